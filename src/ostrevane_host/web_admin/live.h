// The live stream of the administration page: GET /api/live becomes a WebSocket that carries the
// host status, with the paired devices, whenever the administration change signal says it may
// have changed, and that ends as soon as the administrator is no longer signed in.
//
// The upgrade is decided by `admit_upgrade` (session, Host, Origin, a live-stream permit of the
// caller's class); `live_upgrade_handler` answers 101 and runs `live_stream` on the upgraded
// connection. Every wait of the stream (its pings, the pong it expects, the 250 ms between two
// status messages, the session expiry and the 5 s bound of each send) is on the clock of the
// authentication state, so tests move time by hand.
//
//   auto permit = live::admit_upgrade(*state, request, CookieSecurity::Plain, peer);
//   if (!permit) return bare(permit.error());                      // 401, 403, 429 or 500
//   co_await live::live_upgrade_handler(live::ServerLineFilter(std::move(stream)), std::move(request), headers,
//                                       std::move(*permit), state, security, peer, document);
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "common/rt/semaphore.h"
#include "ostrevane_host/web_admin/answer_filter.h"
#include "ostrevane_host/web_admin/authentication.h"
#include "ostrevane_host/web_admin/live_document.h"
#include "ostrevane_host/web_admin/request_guard.h"
#include "ostrevane_host/web_admin/transport.h"

namespace ostrevane_host::web_admin {
struct AdminState;
}

namespace ostrevane_host::web_admin::live {

using authentication::CookieSecurity;
using authentication::Status;
using WebSocket = boost::beast::websocket::stream<ServerLineFilter>;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

// The bounds of every live stream.
inline constexpr std::size_t kReadLimit = 4096;        // one incoming message, frame and read buffer
inline constexpr std::size_t kUnsentLimit = 262144;    // outgoing data not yet written out
inline constexpr std::chrono::seconds kSendDeadline{5};
inline constexpr std::chrono::seconds kPingInterval{30};
inline constexpr std::chrono::seconds kPongDeadline{10};
inline constexpr std::chrono::milliseconds kStatusInterval{250};
inline constexpr std::uint16_t kSignInRequiredCode = 4401;
inline constexpr std::string_view kSignInRequiredReason = "Administration sign-in required";

// One live-stream permit of the peer's class (loopback: 127.0.0.0/8 and ::1; an IPv4-mapped
// address is network), taken without waiting; none when the class has none left.
std::optional<common::rt::Semaphore::Permit> acquire_stream_permit(transport::ConnectionLimits& limits,
                                                                   const boost::asio::ip::address& peer);

// Whether a request is a WebSocket upgrade this host speaks: GET over HTTP/1.1, Connection
// "upgrade", Upgrade "websocket", version 13 and a 24-character key. Anything else is refused
// before the checks of `admit_upgrade`.
bool valid_upgrade(const Request& request);

// The checks of an upgrade, in order: the session (read-only; 401 or 500), the Host header (403),
// the Origin equal to the listener's scheme, "://" and Host exactly (403), then a live-stream
// permit (429). A refusal uses up no permit.
common::Result<common::rt::Semaphore::Permit, Status> admit_upgrade(AdminState& state, const Request& request,
                                                                     CookieSecurity security,
                                                                     const boost::asio::ip::address& peer);

// One outgoing message of a stream.
struct Text {
  std::string text;
};
struct Ping {};
struct SignInRequired {};  // the close frame 4401 "Administration sign-in required"
using Outgoing = std::variant<Text, Ping, SignInRequired>;

// Sends one message and waits until it is written out, within 5 s on `clock`: 0 when sent, 408
// when the deadline passed (the connection is then closed), 502 when the send failed. A text
// longer than the unsent-data bound is never started (502).
boost::asio::awaitable<Status> send_with_deadline(std::shared_ptr<WebSocket> socket, Outgoing message,
                                                  std::shared_ptr<common::rt::Clock> clock);

// Logs the WARN "administration WebSocket upgrade failed".
void report_upgrade_failure();

// Configures the WebSocket, answers the upgrade 101 with `headers` (the guard's answer headers)
// and, once upgraded, runs `live_stream` until it ends. A failed upgrade is reported and releases
// the permit.
// `connection` is the loopback listener's TCP stream or the LAN listener's TLS stream, its
// handshake done.
boost::asio::awaitable<void> live_upgrade_handler(ServerLineFilter connection, Request request, Headers headers,
                                                  common::rt::Semaphore::Permit permit,
                                                  std::shared_ptr<AdminState> state, CookieSecurity security,
                                                  boost::asio::ip::address peer, StatusDocument document);

// Serves one upgraded stream until it ends: a LiveUpdate at once, then one per 250 ms at most
// after change signals and never the same text twice; a ping every 30 s, its pong within 10 s;
// the session, source and Host checked again on every wake-up. Lost authorization closes with
// 4401; shutdown and a client close end silently; any other end is logged as a WARN with its
// status. The permit is released when it ends.
boost::asio::awaitable<void> live_stream(std::shared_ptr<WebSocket> socket, common::rt::Semaphore::Permit permit,
                                         std::shared_ptr<AdminState> state, boost::beast::http::fields headers,
                                         CookieSecurity security, boost::asio::ip::address peer,
                                         StatusDocument document);

// The `devices` member of a LiveUpdate: null without a Home host runtime, else the registry's
// devices in its order, each {identity, display_name, confirmed, connected}. Without admission
// state, no device is connected.
nlohmann::ordered_json live_devices(AdminState& state);

}  // namespace ostrevane_host::web_admin::live
