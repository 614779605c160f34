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
#include <cstdint>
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

// The step of an exchange that failed, for callers whose texts tell them apart.
enum class FailureKind : std::uint8_t {
  Send,       // no answer: connection, name, TLS, sending, the answer's head, or the time ran out first
  BodyLimit,  // the answer's body is longer than the caller's bound (refused as it arrives)
  Body,       // the answer's body could not be read to its end
};
struct Failure {
  FailureKind kind;
  VpnError error;  // the same texts as `send` gives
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
  // `send` with the failing step told apart.
  boost::asio::awaitable<common::Result<Response, Failure>> fetch(Request request, std::size_t max_body) const;
  // One request as `send` makes it, with the failing step told apart. The body of an answer with a
  // status from 200 to 299 is read up to `max_success_body` bytes; any other answer, and every
  // answer when `max_success_body` is none, comes back with its body unread (empty).
  boost::asio::awaitable<common::Result<Response, Failure>> exchange(Request request,
                                                                     std::optional<std::size_t> max_success_body) const;

 private:
  struct State;
  struct BodyRule {
    std::size_t limit = 0;
    bool success_only = false;  // the body of an answer outside 200 to 299 stays unread
  };
  explicit WebsiteClient(std::unique_ptr<State> state);
  // None: no body is read.
  boost::asio::awaitable<common::Result<Response, Failure>> run(Request request, std::optional<BodyRule> body) const;
  std::unique_ptr<State> state_;
};

}  // namespace mesh_vpn::host_pairing::website_client
