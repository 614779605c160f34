// A stand-in for the product website in tests: an HTTPS server on 127.0.0.1 with a self-signed
// certificate for that address, answering each request with what the test's handler returns,
// and recording the requests it got.
//
//   support::WebsiteServer website([](const auto& request) { return support::WebsiteAnswer{200, "{}"}; });
//   settings.origin = website.origin();              // "https://127.0.0.1:<port>"
//   settings.trusted_roots_pem = website.certificate_pem();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace support {

struct WebsiteRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct WebsiteAnswer {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool silent = false;  // read the request, then never answer (until the client goes)
};

class WebsiteServer {
 public:
  using Handler = std::function<WebsiteAnswer(const WebsiteRequest&)>;
  explicit WebsiteServer(Handler handler);
  ~WebsiteServer();
  WebsiteServer(const WebsiteServer&) = delete;
  WebsiteServer& operator=(const WebsiteServer&) = delete;

  std::string origin() const;
  const std::string& certificate_pem() const { return certificate_pem_; }
  std::vector<WebsiteRequest> requests() const;

 private:
  struct Impl;
  void serve();
  Handler handler_;
  std::string certificate_pem_;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mutex_;
  std::vector<WebsiteRequest> requests_;
  std::thread thread_;
};

}  // namespace support
