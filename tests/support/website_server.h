// A stand-in for the product website in tests: an HTTPS server on 127.0.0.1 with a self-signed
// certificate for that address, answering each request with what the test's handler returns,
// and recording the requests it got. It checks every bearer token it gets as the website would
// (the header, the eight claims in their order, a 60 s lifetime, the audience, the receipt, the
// signature by the issuer's key, a token id never seen before) and answers 401 to a token that
// fails; the handler answers the others. A handler can also play a broken or hostile website: an
// answer that never comes, that drips a byte at a time, resets the connection, carries raw bytes
// of its own or a body without end, or a certificate the client must refuse.
//
//   support::WebsiteServer website([](const auto& request) { return support::WebsiteAnswer{200, "{}"}; });
//   settings.origin = website.origin();              // "https://127.0.0.1:<port>"
//   settings.trusted_roots_pem = website.certificate_pem();
//   EXPECT_EQ(website.requests().back().token_problem, "");
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace support {

struct WebsiteRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // Why the bearer token was refused ("" when it passed or there was none).
  std::string token_problem;
};

struct WebsiteAnswer {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool silent = false;  // read the request, then never answer (until the client goes)
  // The formatted answer, one byte every `drip` (until the client goes).
  std::chrono::milliseconds drip{0};
  bool reset = false;  // read the request, then reset the connection
  // These bytes as they stand in place of a formatted answer, then the connection closes.
  std::optional<std::string> raw;
  bool endless = false;  // a 200 with a chunked body that never ends (until the client goes)
};

// The certificate the website presents: one `certificate_pem` names (for 127.0.0.1), one for
// 127.0.0.1 signed by another authority, or `certificate_pem` itself naming another host.
enum class WebsiteCertificate { Trusted, ForeignAuthority, OtherName };

class WebsiteServer {
 public:
  using Handler = std::function<WebsiteAnswer(const WebsiteRequest&)>;
  explicit WebsiteServer(Handler handler, WebsiteCertificate certificate = WebsiteCertificate::Trusted);
  ~WebsiteServer();
  WebsiteServer(const WebsiteServer&) = delete;
  WebsiteServer& operator=(const WebsiteServer&) = delete;

  std::string origin() const;
  const std::string& certificate_pem() const { return certificate_pem_; }
  std::vector<WebsiteRequest> requests() const;

  // The website's check of a bearer token carried by `request` (its "authorization" header): ""
  // when it passes, else why not. A token id passes once only, also across calls.
  std::string check_token(const WebsiteRequest& request);

 private:
  struct Impl;
  void serve();
  void serve_one(boost::asio::ip::tcp::socket socket, void* connection);
  void answer(void* stream, const WebsiteAnswer& answer);
  Handler handler_;
  std::string certificate_pem_;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mutex_;
  std::vector<WebsiteRequest> requests_;
  std::set<std::string> token_ids_;
  std::thread thread_;
};

}  // namespace support
