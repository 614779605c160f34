#include "ostrevane_host/web_admin/live.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/rt/notify.h"
#include "mesh_vpn/controller/controller.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/session_headers.h"
#include "ostrevane_host/web_admin/supervisor.h"

namespace ostrevane_host::web_admin::live {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace log = common::log;
using Permit = common::rt::Semaphore::Permit;
using Instant = common::rt::Clock::Instant;

namespace {

constexpr std::string_view kTarget = "ostrevane_host::web_admin::live";

std::optional<std::string_view> first_header(const http::fields& fields, http::field name) {
  auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

RemoteAddress remote_of(const asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_v4();
  return std::nullopt;
}

// What the client sent, as the reader saw it. The stream reacts to the first that is not a
// requested pong, so the reader stops after a data message or an error.
enum class Input { Pong, Closed, Unexpected };

struct Inbox {
  std::deque<Input> events;
  common::rt::Notify ready;
  void push(Input input) {
    events.push_back(input);
    ready.notify_one();
  }
};

// The one read of a stream: pongs arrive through the control callback while it waits; a close,
// the end of input, a message or an error completes it.
asio::awaitable<void> read_client(std::shared_ptr<WebSocket> socket, std::shared_ptr<Inbox> inbox) {
  // Unbounded here: the stream's own message limit (4,096 bytes) bounds what is read, and only
  // the stream's refusal of a longer message sends the client its close frame (1009); a full
  // buffer of ours would end the read with no frame at all.
  beast::flat_buffer buffer;
  auto [error, bytes] = co_await socket->async_read(buffer, asio::as_tuple(asio::use_awaitable));
  (void)bytes;
  if (error == websocket::error::closed || error == asio::error::eof) {
    inbox->push(Input::Closed);
  } else {
    inbox->push(Input::Unexpected);  // a message of any kind, a message too big, a broken read
  }
}

// The close frame 4401: written as it stands, so that the stream does not wait for the client's
// answering close (Beast's close reads until that arrives).
std::string sign_in_required_frame() {
  std::string frame;
  frame.push_back(static_cast<char>(0x88));  // FIN, close
  frame.push_back(static_cast<char>(2 + kSignInRequiredReason.size()));
  frame.push_back(static_cast<char>(kSignInRequiredCode >> 8));
  frame.push_back(static_cast<char>(kSignInRequiredCode & 0xff));
  frame.append(kSignInRequiredReason);
  return frame;
}

void close_connection(WebSocket& socket) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(socket).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(socket).socket().close(ignored);
}

// The loop state of one stream.
struct Loop {
  bool status_due = true;
  Instant next_status_at;
  Instant ping_due_at;
  bool awaiting_pong = false;
  std::optional<std::string> last_sent;
  Instant expiry;
  authentication::SecretText csrf;
};

}  // namespace

std::string without_server_line(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  // The start line is kept; each header line after it goes unless its name is "Server".
  std::size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    end = end == std::string_view::npos ? head.size() : end + 2;
    const std::string_view line = head.substr(at, end - at);
    constexpr std::string_view kName = "server:";
    bool server = !first && line.size() >= kName.size();
    for (std::size_t i = 0; server && i < kName.size(); ++i) {
      server = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
    }
    if (!server) out.append(line);
    first = false;
    at = end;
  }
  return out;
}

std::optional<Permit> acquire_stream_permit(transport::ConnectionLimits& limits, const asio::ip::address& peer) {
  auto& semaphore = authentication::loopback_source(peer) ? limits.live_loopback : limits.live_network;
  return semaphore.try_acquire();
}

bool valid_upgrade(const Request& request) {
  if (request.version() != 11 || !websocket::is_upgrade(request)) return false;
  if (first_header(request, http::field::sec_websocket_version) != "13") return false;
  auto key = first_header(request, http::field::sec_websocket_key);
  return key && key->size() == 24;
}

common::Result<Permit, Status> admit_upgrade(AdminState& state, const Request& request, CookieSecurity security,
                                             const asio::ip::address& peer) {
  auto csrf = authentication::check_session(*state.authentication, session_headers(request), security, false);
  if (!csrf) return std::unexpected(csrf.error());
  const auto host = first_header(request, http::field::host);
  if (!host || !visible(*host)) return std::unexpected(403u);
  const auto origin = first_header(request, http::field::origin);
  if (!origin || !visible(*origin) ||
      *origin != fmt::format("{}://{}", authentication::origin_scheme(security), *host)) {
    return std::unexpected(403u);
  }
  auto permit = acquire_stream_permit(*state.limits, peer);
  if (!permit) return std::unexpected(429u);
  return std::move(*permit);
}

asio::awaitable<Status> send_with_deadline(std::shared_ptr<WebSocket> socket, Outgoing message,
                                           std::shared_ptr<common::rt::Clock> clock) {
  if (auto* text = std::get_if<Text>(&message); text && text->text.size() > kUnsentLimit) co_return 502;
  auto executor = co_await asio::this_coro::executor;
  // The watch closes the connection when the deadline comes first; that ends the send.
  // The signal lives as long as the watch's task, whose slot it holds.
  struct Watch {
    bool done = false;
    bool expired = false;
    asio::cancellation_signal stop;
  };
  auto watch = std::make_shared<Watch>();
  const Instant deadline = clock->now() + kSendDeadline;
  asio::co_spawn(
      executor,
      [socket, clock, deadline, watch]() -> asio::awaitable<void> {
        try {
          co_await clock->sleep_until(deadline);
        } catch (const boost::system::system_error&) {
          co_return;  // the send finished first
        }
        if (watch->done) co_return;
        watch->expired = true;
        close_connection(*socket);
      },
      asio::bind_cancellation_slot(watch->stop.slot(), asio::detached));

  boost::system::error_code error;
  if (auto* text = std::get_if<Text>(&message)) {
    socket->text(true);
    auto [e, n] = co_await socket->async_write(asio::buffer(text->text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    error = e;
  } else if (std::holds_alternative<Ping>(message)) {
    const websocket::ping_data empty;
    auto [e] = co_await socket->async_ping(empty, asio::as_tuple(asio::use_awaitable));
    error = e;
  } else {
    static const std::string frame = sign_in_required_frame();
    // Through the connection's own layer, so that under TLS it is sealed like every frame.
    auto [e, n] = co_await asio::async_write(socket->next_layer(), asio::buffer(frame),
                                             asio::as_tuple(asio::use_awaitable));
    (void)n;
    error = e;
  }
  watch->done = true;
  watch->stop.emit(asio::cancellation_type::terminal);
  if (watch->expired) co_return 408;
  co_return error ? 502 : 0;
}

void report_upgrade_failure() { log::warn(kTarget, "administration WebSocket upgrade failed"); }

nlohmann::ordered_json live_devices(AdminState& state) {
  if (!state.controller) return nullptr;
  auto runtime = state.controller->home_runtime();
  if (!runtime || !*runtime || !(*runtime)->device_registry) return nullptr;
  // The admission state that tells which devices are connected is not kept by this host yet:
  // until it is, no device counts as connected.
  auto list = nlohmann::ordered_json::array();
  for (const auto& [identity, device] : (*runtime)->device_registry->devices()) {
    list.push_back({{"identity", device.client_identity},
                    {"display_name", device.display_name},
                    {"confirmed", device.confirmed},
                    {"connected", false}});
  }
  return list;
}

asio::awaitable<void> live_upgrade_handler(ServerLineFilter connection, Request request, Headers headers,
                                           Permit permit, std::shared_ptr<AdminState> state, CookieSecurity security,
                                           asio::ip::address peer, StatusDocument document) {
  connection.next_layer().expires_never();
  auto socket = std::make_shared<WebSocket>(std::move(connection));
  // The stream's own bounds: small messages in, every message written out at once, no timers of
  // the WebSocket layer (the stream keeps its own on the injected clock).
  socket->read_message_max(kReadLimit);
  socket->auto_fragment(false);
  socket->set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                     false});
  socket->set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::response_type& answer) {
    for (const auto& [name, value] : headers) answer.set(beast::string_view(name.data(), name.size()), value);
  }));
  auto [error] = co_await socket->async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (error) {
    report_upgrade_failure();
    co_return;  // the permit goes with this frame
  }
  http::fields captured = request.base();
  co_await live_stream(std::move(socket), std::move(permit), std::move(state), std::move(captured), security, peer,
                       std::move(document));
}

asio::awaitable<void> live_stream(std::shared_ptr<WebSocket> socket, Permit permit, std::shared_ptr<AdminState> state,
                                  http::fields headers, CookieSecurity security, asio::ip::address peer,
                                  StatusDocument document) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto clock = state->authentication->clock;
  auto& auth = *state->authentication;
  const auto remote = remote_of(peer);

  auto inbox = std::make_shared<Inbox>();
  socket->control_callback([inbox](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) inbox->push(Input::Pong);
    if (kind == websocket::frame_type::ping) inbox->push(Input::Unexpected);
  });
  asio::co_spawn(executor, read_client(socket, inbox), asio::detached);

  Loop loop;
  loop.next_status_at = clock->now();
  loop.ping_due_at = loop.next_status_at + kPingInterval;
  Status stop_status = 0;

  // The session check of the captured headers; the token is kept for the next status message.
  auto check = [&]() -> Status {
    auto csrf = authentication::check_session(auth, session_headers(headers), security, false);
    if (!csrf) return csrf.error();
    loop.csrf = std::move(*csrf);
    return 0;
  };

  for (;;) {
    // 1. Registered before anything is read, so that a change during this iteration is kept.
    auto change = state->changes->waiter();
    // 2. Still authorised?
    if ((stop_status = check()) != 0) break;
    if (!source_allowed(*state->lan->state, remote)) {
      stop_status = 403;
      break;
    }
    const auto host = first_header(headers, http::field::host);
    if (!host || !visible(*host) || !host_header_allowed(*state->lan->state, state->port, *host)) {
      stop_status = 403;
      break;
    }
    auto expiry = authentication::session_expiry(auth, security);
    if (!expiry) {
      stop_status = expiry.error();
      break;
    }
    loop.expiry = *expiry;

    // 3. A status message, when one is owed and its time has come.
    if (loop.status_due && clock->now() >= loop.next_status_at) {
      auto built = document(*state, loop.csrf.view());
      if (!built) {
        stop_status = built.error();
        break;
      }
      (*built)["devices"] = live_devices(*state);
      if ((stop_status = check()) != 0) break;
      std::string text;
      try {
        text = built->dump();
      } catch (const nlohmann::json::exception&) {
        stop_status = 500;
        break;
      }
      if (loop.last_sent != text) {
        // Named first: g++ 12 destroys a temporary argument of a co_await expression twice.
        Outgoing update = Text{text};
        const Status sent = co_await send_with_deadline(socket, std::move(update), clock);
        if (sent != 0) {
          stop_status = sent;
          break;
        }
        loop.last_sent = std::move(text);
      }
      loop.status_due = false;
      loop.next_status_at = clock->now() + kStatusInterval;
    }

    // 4. and 5. Wait for the first event, then take the events in their fixed order.
    const Instant wake = loop.status_due ? std::min(loop.ping_due_at, loop.next_status_at) : loop.ping_due_at;
    auto ready = [&] {
      return state->shutdown.is_cancelled() || clock->now() >= loop.expiry || !inbox->events.empty() ||
             clock->now() >= wake || (!loop.status_due && change.notified());
    };
    if (!ready()) {
      if (loop.status_due) {
        co_await (state->shutdown.cancelled() || clock->sleep_until(loop.expiry) || inbox->ready.notified() ||
                  clock->sleep_until(wake));
      } else {
        co_await (state->shutdown.cancelled() || clock->sleep_until(loop.expiry) || inbox->ready.notified() ||
                  clock->sleep_until(wake) || change.wait());
      }
    }
    if (state->shutdown.is_cancelled()) {
      stop_status = 0;
      break;
    }
    const Instant now = clock->now();
    if (now >= loop.expiry) {
      stop_status = 401;
      break;
    }
    if (!inbox->events.empty()) {
      const Input input = inbox->events.front();
      inbox->events.pop_front();
      if (input == Input::Closed) {
        stop_status = 0;
        break;
      }
      if (input == Input::Pong && loop.awaiting_pong) {
        loop.awaiting_pong = false;
        loop.ping_due_at = now + kPingInterval;
        continue;
      }
      stop_status = 400;
      break;
    }
    if (now >= wake) {
      if (now < loop.ping_due_at) continue;  // the held-back status message is due
      if (loop.awaiting_pong) {
        stop_status = 408;
        break;
      }
      Outgoing ping = Ping{};
      const Status sent = co_await send_with_deadline(socket, std::move(ping), clock);
      if (sent != 0) {
        stop_status = sent;
        break;
      }
      loop.awaiting_pong = true;
      loop.ping_due_at = clock->now() + kPongDeadline;
      continue;
    }
    if (!loop.status_due && change.notified()) loop.status_due = true;
  }

  if (stop_status == 401 || stop_status == 403) {
    Outgoing close = SignInRequired{};
    (void)co_await send_with_deadline(socket, std::move(close), clock);
  } else if (stop_status != 0) {
    log::warn(kTarget, "administration live stream stopped", {{"status", stop_status}});
  }
  close_connection(*socket);
  permit.release();
}

}  // namespace ostrevane_host::web_admin::live
