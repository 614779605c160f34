// The host's HTTPS client for the product website: one origin, TLS with certificate and host
// name checks, no proxy (none is ever looked up), no redirects followed (a 3xx answer is the
// caller's), a bound on the time to connect and on the whole request, and a bound on the answer.
//
//   auto client = website_client::WebsiteClient::create({.origin = "https://website.example"});
//   auto answer = co_await (*client)->send({"POST", "/api/hosts/report", headers, body}, 65536);
//   if (answer && answer->status == 200) read(answer->body);
//
// Include only in Asio users: send is a coroutine.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::host_pairing::website_client {

struct Settings {
  std::string origin;  // "https://" and a host, optionally a port; no path
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(20)};
  // Certificate authorities in PEM form; none: the system's.
  std::optional<std::string> trusted_roots_pem;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // begins with "/"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class WebsiteClient {
 public:
  // The error names what is wrong: an origin that is not "https://host[:port]", or roots that
  // do not load.
  static common::Result<std::shared_ptr<WebsiteClient>, std::string> create(Settings settings);
  ~WebsiteClient();
  WebsiteClient(const WebsiteClient&) = delete;
  WebsiteClient& operator=(const WebsiteClient&) = delete;

  const std::string& origin() const;

  // One request on a new connection, on the calling coroutine's executor. `State` errors:
  // "website connection failed: <why>", "website request timed out", "website response
  // exceeds its size limit" (a body longer than `max_body` bytes), "website request failed:
  // <why>".
  boost::asio::awaitable<common::Result<Response, VpnError>> send(Request request, std::size_t max_body) const;

 private:
  struct State;
  explicit WebsiteClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mesh_vpn::host_pairing::website_client
