#include "mesh_vpn/host_pairing/website_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "common/rt/deadline.h"

namespace mesh_vpn::host_pairing::website_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Debian's bundle of the system's certificate authorities.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

struct Origin {
  std::string host;  // without brackets
  std::string port;
  bool host_is_address = false;
};

// "https://" and a host name, an IPv4 address or an IPv6 address in brackets, optionally ":" and
// a port; nothing else (no user, path, query or fragment).
std::optional<Origin> parse_origin(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = text.substr(kScheme.size());
  if (rest.empty() || rest.find_first_of("/?#@\\ ") != std::string_view::npos) return std::nullopt;
  Origin origin;
  std::string_view port;
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    origin.host = std::string(rest.substr(1, close - 1));
    boost::system::error_code ec;
    asio::ip::make_address_v6(origin.host, ec);
    if (ec) return std::nullopt;
    origin.host_is_address = true;
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    port = rest.empty() ? "" : rest.substr(1);
    if (!rest.empty() && port.empty()) return std::nullopt;
  } else {
    auto colon = rest.find(':');
    origin.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (origin.host.empty()) return std::nullopt;
    boost::system::error_code ec;
    asio::ip::make_address_v4(origin.host, ec);
    origin.host_is_address = !ec;
  }
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos || std::stoul(std::string(port)) > 65535 ||
        std::stoul(std::string(port)) == 0) {
      return std::nullopt;
    }
  }
  origin.port = port.empty() ? "443" : std::string(port);
  return origin;
}

// The longest answer head read.
constexpr std::size_t kHeadLimit = 16 * 1024;

// A Content-Length value as this client reads it: visible ASCII (tab allowed) around an optional
// "+" and decimal digits, saturating; none for anything else.
std::optional<std::uint64_t> declared_length(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x21 || u > 0x7e)) return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    n = n * 10 + digit;
  }
  return n;
}

// The answer head with each Content-Length that reads as a number written plainly (so that "+7"
// is 7 and a declared length above a bound is refused as one) and each that does not dropped
// (the body then runs to the connection's end, bounded as any other).
std::string normalise_content_length(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  bool first = true;
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    const auto colon = line.find(':');
    if (!first && colon != std::string_view::npos && beast::iequals(line.substr(0, colon), "content-length")) {
      if (auto length = declared_length(line.substr(colon + 1))) out += "Content-Length: " + std::to_string(*length) + "\r\n";
      continue;
    }
    first = false;
    out.append(line);
    out += "\r\n";
  }
  return out;
}

VpnError failed(std::string_view stage, const boost::system::error_code& ec) {
  return VpnError::state(std::string(stage) + ": " + ec.message());
}

}  // namespace

struct WebsiteClient::State {
  Settings settings;
  std::string host;
  std::string port;
  bool host_is_address = false;
  asio::ssl::context tls{asio::ssl::context::tls_client};
};

WebsiteClient::WebsiteClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
WebsiteClient::~WebsiteClient() = default;

const std::string& WebsiteClient::origin() const { return state_->settings.origin; }

common::Result<std::shared_ptr<WebsiteClient>, std::string> WebsiteClient::create(Settings settings) {
  auto origin = parse_origin(settings.origin);
  if (!origin) return std::unexpected("the website origin must be https:// and a host: " + settings.origin);
  auto state = std::make_unique<State>();
  state->host = std::move(origin->host);
  state->port = std::move(origin->port);
  state->host_is_address = origin->host_is_address;
  try {
    state->tls.set_verify_mode(asio::ssl::verify_peer);
    state->tls.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
    if (settings.trusted_roots_pem) {
      state->tls.add_certificate_authority(asio::buffer(*settings.trusted_roots_pem));
    } else {
      state->tls.set_default_verify_paths();
      std::error_code ec;
      if (std::filesystem::is_regular_file(kSystemRoots, ec)) state->tls.load_verify_file(kSystemRoots);
    }
  } catch (const boost::system::system_error& e) {
    return std::unexpected(std::string("the website's certificate authorities do not load: ") + e.what());
  }
  state->settings = std::move(settings);
  return std::shared_ptr<WebsiteClient>(new WebsiteClient(std::move(state)));
}

asio::awaitable<common::Result<Response, VpnError>> WebsiteClient::send(Request request, std::size_t max_body) const {
  auto answer = co_await fetch(std::move(request), max_body);
  if (!answer) co_return std::unexpected(std::move(answer.error().error));
  co_return std::move(*answer);
}

asio::awaitable<common::Result<Response, Failure>> WebsiteClient::fetch(Request request, std::size_t max_body) const {
  co_return co_await run(std::move(request), BodyRule{.limit = max_body, .success_only = false});
}

asio::awaitable<common::Result<Response, Failure>> WebsiteClient::exchange(Request request,
                                                                         std::optional<std::size_t> max_success_body) const {
  if (!max_success_body) co_return co_await run(std::move(request), std::nullopt);
  co_return co_await run(std::move(request), BodyRule{.limit = *max_success_body, .success_only = true});
}

asio::awaitable<common::Result<Response, Failure>> WebsiteClient::run(Request request, std::optional<BodyRule> body) const {
  State& s = *state_;
  auto send_failure = [](VpnError error) { return std::unexpected(Failure{FailureKind::Send, std::move(error)}); };
  auto exchange = [&]() -> asio::awaitable<common::Result<Response, Failure>> {
    auto executor = co_await asio::this_coro::executor;
    const auto start = std::chrono::steady_clock::now();
    const auto overall = start + s.settings.request_timeout;
    auto expiry_of_connect = std::min(overall, start + s.settings.connect_timeout);
    auto tuple = asio::as_tuple(asio::use_awaitable);
    const auto timed_out = [] { return VpnError::state("website request timed out"); };

    tcp::resolver resolver(executor);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(s.host, s.port, tuple);
    if (resolve_ec) co_return send_failure(failed("website connection failed", resolve_ec));

    // The context is only read from here on; the stream takes it by reference.
    beast::ssl_stream<beast::tcp_stream> stream(executor, s.tls);
    auto& socket = beast::get_lowest_layer(stream);
    socket.expires_at(expiry_of_connect);
    auto [connect_ec, endpoint] = co_await socket.async_connect(endpoints, tuple);
    if (connect_ec == beast::error::timeout) co_return send_failure(timed_out());
    if (connect_ec) co_return send_failure(failed("website connection failed", connect_ec));

    if (!s.host_is_address && !SSL_set_tlsext_host_name(stream.native_handle(), s.host.c_str())) {
      co_return send_failure(VpnError::state("website connection failed: cannot set the server name"));
    }
    stream.set_verify_callback(asio::ssl::host_name_verification(s.host));
    socket.expires_at(overall);
    auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, tuple);
    if (handshake_ec == beast::error::timeout) co_return send_failure(timed_out());
    if (handshake_ec) co_return send_failure(failed("website connection failed", handshake_ec));

    http::request<http::string_body> message;
    message.method(http::string_to_verb(request.method));
    if (message.method() == http::verb::unknown) {
      co_return send_failure(VpnError::state("website request failed: unknown method " + request.method));
    }
    message.target(request.path);
    message.version(11);
    std::string authority = s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
    message.set(http::field::host, s.port == "443" ? authority : authority + ":" + s.port);
    message.set(http::field::connection, "close");
    for (const auto& [name, value] : request.headers) message.set(name, value);
    if (!request.body.empty() || message.method() == http::verb::post || message.method() == http::verb::put) {
      message.body() = std::move(request.body);
      message.prepare_payload();
    }
    auto [write_ec, written] = co_await http::async_write(stream, message, tuple);
    if (write_ec == beast::error::timeout) co_return send_failure(timed_out());
    if (write_ec) co_return send_failure(failed("website request failed", write_ec));

    // The head is read here, its Content-Length read by this client's rule, and the head as the
    // parser may take it handed on with the bytes that followed it.
    std::string raw_head;
    auto [raw_ec, raw_length] =
        co_await asio::async_read_until(stream, asio::dynamic_buffer(raw_head, kHeadLimit), "\r\n\r\n", tuple);
    if (raw_ec == beast::error::timeout) co_return send_failure(timed_out());
    if (raw_ec) co_return send_failure(failed("website request failed", raw_ec));
    beast::flat_buffer buffer;
    {
      const std::string head_text = normalise_content_length(std::string_view(raw_head).substr(0, raw_length));
      const std::string_view rest = std::string_view(raw_head).substr(raw_length);
      auto space = buffer.prepare(head_text.size() + rest.size());
      asio::buffer_copy(space, std::array{asio::buffer(head_text), asio::buffer(rest)});
      buffer.commit(head_text.size() + rest.size());
    }
    http::response_parser<http::string_body> parser;
    // The head first: whether the body is read, and under which bound, may depend on the status.
    const bool bound_now = body && !body->success_only;
    if (bound_now) parser.body_limit(body->limit);
    else parser.body_limit(boost::none);
    auto [head_ec, head] = co_await http::async_read_header(stream, buffer, parser, tuple);
    if (head_ec == beast::error::timeout) co_return send_failure(timed_out());
    if (head_ec == http::error::body_limit) {
      co_return std::unexpected(Failure{FailureKind::BodyLimit, VpnError::state("website response exceeds its size limit")});
    }
    if (head_ec) co_return send_failure(failed("website request failed", head_ec));

    Response response;
    auto& answer = parser.get();
    response.status = answer.result_int();
    for (const auto& field : answer) response.headers.emplace_back(field.name_string(), field.value());
    const bool success = response.status >= 200 && response.status <= 299;
    if (!body || (body->success_only && !success)) co_return response;
    if (!bound_now) {
      // The head is parsed and no body octet yet: a bound set now applies to the whole body, and a
      // declared length beyond it is refused before any of it is read.
      if (auto declared = parser.content_length(); declared && *declared > body->limit) {
        co_return std::unexpected(Failure{FailureKind::BodyLimit, VpnError::state("website response exceeds its size limit")});
      }
      parser.body_limit(body->limit);
    }

    auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, tuple);
    if (read_ec == http::error::body_limit) {
      co_return std::unexpected(Failure{FailureKind::BodyLimit, VpnError::state("website response exceeds its size limit")});
    }
    if (read_ec == beast::error::timeout) co_return std::unexpected(Failure{FailureKind::Body, timed_out()});
    if (read_ec) co_return std::unexpected(Failure{FailureKind::Body, failed("website request failed", read_ec)});
    response.body = std::move(answer.body());
    // The answer is complete; a peer that does not close cleanly changes nothing of it.
    socket.expires_after(std::chrono::seconds(1));
    (void)co_await stream.async_shutdown(tuple);
    co_return response;
  };
  // The stream's expiry bounds every network step; the deadline also bounds the name lookup.
  auto outcome = co_await common::rt::with_deadline(exchange(), s.settings.request_timeout + std::chrono::seconds(1));
  if (!outcome) co_return send_failure(VpnError::state("website request timed out"));
  co_return std::move(*outcome);
}

}  // namespace mesh_vpn::host_pairing::website_client
