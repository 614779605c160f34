/*
 * Keeps a client's endpoint, its current connection and the parts bound to that connection in
 * step, and sends over it. create() makes the endpoint, and install_connection() replaces the
 * connection together with its observer, batch sender, guard and token, which the send functions
 * then read from the client. send_message_uni() uses the batch sender when there is one and
 * otherwise send_on_stream_until(), which send_on_stream() shares. send_direct() and
 * send_direct_now() pass packets on to batched_uni_sender::direct. Without a connection, sends end
 * in a "Not connected" error and do not wait.
 */
#include "relay_lib/transport/quic_client/quic_client.h"

#include <chrono>

#include "common/log.h"
#include "common/result.h"
#include "common/rt/clock.h"
#include "common/rt/deadline.h"
#include "relay_lib/transport/batched_uni_sender/batch_sender.h"
#include "relay_lib/transport/batched_uni_sender/direct.h"
#include "relay_lib/failure_text.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/transport/quic.h"

namespace relay_lib::transport::quic_client {

namespace asio = boost::asio;
namespace core = ::quic::core;
namespace log = common::log;

namespace {

constexpr std::string_view kTarget = "relay_lib::transport::quic_client";

// The wildcard address with port 0, which leaves the choice of a free local port to the system.
core::SocketAddress unspecified(core::IpAddress::Family family) {
  if (family == core::IpAddress::Family::V4) return core::SocketAddress::v4({0, 0, 0, 0}, 0);
  return core::SocketAddress::v6({}, 0);
}

}  // namespace

common::Result<QuicClient, common::IoError> QuicClient::create(core::ClientConfig config,
                                                              const client_socket::SocketApi& api) {
  auto endpoint = client_socket::create_endpoint(unspecified(core::IpAddress::Family::V4), api);
  if (!endpoint) {
    log::debug(kTarget, "IPv4 QUIC client endpoint creation failed; trying IPv6", {{"error", endpoint.error().text()}});
    endpoint = client_socket::create_endpoint(unspecified(core::IpAddress::Family::V6), api);
    // Only the IPv6 error reaches the caller; the IPv4 one is found in the debug log alone.
    if (!endpoint) return std::unexpected(endpoint.error());
  }
  // Must come before the return, which moves config into the client.
  endpoint->set_default_client_config(config);
  return QuicClient(std::move(*endpoint), std::move(config), api);
}

common::Result<::quic::runtime::Endpoint, common::IoError> QuicClient::endpoint_for(
    const core::SocketAddress& target) const {
  auto local = endpoint_.local_addr();
  // An unreadable local address counts as a match, so the client's own endpoint is used and no
  // second socket is made.
  if (!local || local->ip.family() == target.ip.family()) return endpoint_;
  // The new endpoint is not stored here. It becomes the client's only through set_endpoint(), when
  // the attempt that uses it wins.
  auto endpoint = client_socket::create_endpoint(unspecified(target.ip.family()), *api_);
  if (!endpoint) return std::unexpected(endpoint.error());
  // A client made by create() has a configuration; without one, the default relay settings are
  // used.
  if (config_) {
    endpoint->set_default_client_config(*config_);
  } else {
    endpoint->set_default_client_config(quic::client_config(quic::transport_config(config::default_relay_transport_settings())));
  }
  return endpoint;
}

ConnectionToken::ConnectionToken() = default;

ConnectionToken::~ConnectionToken() {
  // Takes back the fetch_add that install_connection() made for this token. Relaxed ordering keeps
  // the count itself exact but orders no other memory.
  metrics::SendPhaseMetrics::global().open_connections().fetch_sub(1, std::memory_order_relaxed);
}

void QuicClient::install_connection(::quic::runtime::Connection connection) {
  // Made first because the batch sender below is built with it.
  observer_ = std::make_shared<completion_observer::CompletionObserver>();
  const auto handshake = connection.handshake_data();
  // Stays false when there is no handshake data or no protocol was negotiated; otherwise the whole
  // name has to match, not a prefix.
  const bool batch = handshake && handshake->protocol &&
                     std::string_view(reinterpret_cast<const char*>(handshake->protocol->data()),
                                      handshake->protocol->size()) == kBatchProtocol;
  batch_sender_.reset();
  // Has to run before the connection is moved into the client below.
  if (batch) batch_sender_ = batched_uni_sender::BatchSender::create(connection, observer_);
  connection_.reset();
  connection_.emplace(std::move(connection));
  guard_.reset();
  auto& registry = metrics::SendPhaseMetrics::global();
  // Raised before the old token is replaced: with no other holder of that token, a reconnect takes
  // the count from 1 to 2 and back to 1, never through 0.
  registry.open_connections().fetch_add(1, std::memory_order_relaxed);
  registry.installed_connections().fetch_add(1, std::memory_order_relaxed);
  token_ = std::make_shared<ConnectionToken>();
}

std::optional<core::ConnectionError> QuicClient::close_reason() const {
  if (!connection_) return std::nullopt;
  return connection_->close_reason();
}

bool connection_is_open(const QuicClient& client) {
  return client.connection() && !client.connection()->close_reason();
}

void log_transport_closing(QuicClient& client) {
  if (!client.connection()) return;
  ::quic::runtime::Connection connection = *client.connection();
  // Logged before close() so that the figures describe the connection while it was still open.
  if (!connection.close_reason()) {
    const auto stats = connection.stats();
    // Whole microseconds, with the rest cut off: 1.5 ms is logged as 1500.
    const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(stats.path.rtt).count();
    log::info(kTarget, "QUIC transport closing",
              {{"stable_connection_id", connection.stable_connection_id()},
               {"remote_address", connection.remote_address().to_string()},
               {"round_trip_micros", rtt},
               {"congestion_window_bytes", stats.path.cwnd},
               {"congestion_events", stats.path.congestion_events},
               {"sent_packets", stats.path.sent_packets},
               {"lost_packets", stats.path.lost_packets},
               {"sent_bytes", stats.udp_tx.bytes},
               {"received_bytes", stats.udp_rx.bytes}});
  }
  // An array of characters has no terminating zero, so the reason is exactly six bytes.
  static constexpr std::uint8_t kReason[] = {'c', 'l', 'o', 's', 'e', 'd'};
  connection.close(0, kReason);
}

namespace {

using metrics::Phase;
using metrics::Scope;
namespace send_phases = metrics::send_phases;

// The timeout text names the five seconds, so the two have to be changed together.
constexpr std::chrono::seconds kUniSendTimeout{5};
constexpr std::string_view kUniSendTimedOut = failure_text::kStreamSendTimedOut;

SendError connection_error(std::string_view text) { return SendError::of(SendError::Kind::Connection, text); }

// send_on_stream whose write ends by `deadline` (with `timeout_text`).
asio::awaitable<common::Result<void, SendError>> send_on_stream_until(QuicClient& client,
                                                                    std::span<const std::uint8_t> payload,
                                                                    common::rt::Clock::Instant deadline,
                                                                    std::string_view timeout_text) {
  auto& registry = metrics::SendPhaseMetrics::global();
  auto open_timer = send_phases::phase_cell(registry, Scope::UnmanagedDirectTransport, Phase::QuicOpen);
  auto stream = co_await open_uni_stream(client);
  // Finished before the early return, so a failed open is recorded too.
  open_timer.finish(stream ? metrics::Outcome::Succeeded : metrics::Outcome::Failed);
  if (!stream) co_return std::unexpected(stream.error());
  // The write step resets the stream with code 0 on every path that does not finish it, also
  // when this send is dropped mid-write (a send under a timeout).
  auto finished_at = co_await batched_uni_sender::direct::write_stream_before_deadline(
      *stream, payload, std::nullopt, deadline, timeout_text, std::nullopt, Scope::UnmanagedDirectTransport,
      Phase::QuicWrite);
  if (!finished_at) co_return std::unexpected(finished_at.error());
  // Bytes are counted only once the whole payload is written; a failed send adds nothing.
  registry.add_bytes(payload.size());
  // Checked again because the client's connection is read anew after the awaits. Without one the
  // send still succeeds and only the sample is skipped.
  if (client.connection()) {
    // The time is carried over as a count since the epoch, which relies on both clocks sharing
    // that epoch.
    const auto at = std::chrono::time_point_cast<::quic::core::Duration>(*finished_at);
    admit_recovery_sample(*client.completion_observer(), *client.connection(), std::move(*stream), payload.size(),
                          ::quic::core::Instant(at.time_since_epoch()), false);
  }
  co_return common::Result<void, SendError>();
}

}  // namespace

asio::awaitable<common::Result<::quic::runtime::SendStream, SendError>> open_uni_stream(const QuicClient& client) {
  if (!client.connection()) co_return std::unexpected(connection_error("Not connected"));
  // This copy of the handle lives in the coroutine's frame, so the connection stays usable during
  // the wait even if the client lets go of its own.
  const ::quic::runtime::Connection connection = *client.connection();
  auto opened = co_await connection.open_uni();
  if (!opened) co_return std::unexpected(connection_error(opened.error().text()));
  co_return std::move(*opened);
}

asio::awaitable<common::Result<void, SendError>> send_on_stream(QuicClient& client,
                                                              std::span<const std::uint8_t> payload) {
  // The latest possible instant stands for no deadline, so the caller has to bound the send if it
  // needs to. The payload is only a view and must stay valid until the send has ended.
  return send_on_stream_until(client, payload, common::rt::Clock::Instant::max(), kUniSendTimedOut);
}

asio::awaitable<common::Result<void, SendError>> send_message_uni(QuicClient& client,
                                                                std::span<const std::uint8_t> payload) {
  // The shared pointer is copied, so the sender outlives the wait even if the client replaces it.
  // The five-second limit below is not applied on this path.
  if (auto sender = client.batch_sender()) co_return co_await sender->send(payload);
  const auto deadline = common::rt::Clock::steady()->now() + kUniSendTimeout;
  // Two limits work together: the deadline inside covers only the write, while with_deadline also
  // covers the wait for a stream. An open that takes 4 s leaves about 1 s for the write.
  auto sent = co_await common::rt::with_deadline(send_on_stream_until(client, payload, deadline, kUniSendTimedOut),
                                                 kUniSendTimeout);
  // An error at this level means that time ran out; the send's own success or failure is the value
  // inside, returned below.
  if (!sent) co_return std::unexpected(SendError::of(SendError::Kind::TimedOut, kUniSendTimedOut));
  co_return std::move(*sent);
}

namespace {

// The reservation is held until the refusal is awaited, as it was when the refusal came from a
// frame of the send's own.
asio::awaitable<common::Result<void, common::Error>> not_connected(emission_gate::EmissionReservation reservation) {
  (void)reservation;
  auto error = connection_error("Not connected");
  co_return std::unexpected(common::Error::of(error, error.message));
}

}  // namespace

asio::awaitable<common::Result<void, common::Error>> send_direct(
    const QuicClient& client, std::span<const std::uint8_t> packet, std::optional<common::rt::Clock::Instant> expiry,
    emission_gate::EmissionReservation reservation, const std::function<bool()>& session_is_current,
    metrics::Scope scope, common::rt::Clock& clock) {
  // Not a coroutine, so the connection is checked when this is called and not when the result is
  // awaited.
  if (!client.connection()) return not_connected(std::move(reservation));
  // The send itself, without a frame of this function's around it: its connection and
  // reservation are copied into the send's own frame.
  return batched_uni_sender::direct::send_packet({*client.connection(), *client.completion_observer()}, packet, expiry,
                                                 std::move(reservation), session_is_current, scope, clock);
}

common::rt::NowOrRest<common::Result<void, common::Error>> send_direct_now(
    const QuicClient& client, std::span<const std::uint8_t> packet, std::optional<common::rt::Clock::Instant> expiry,
    emission_gate::EmissionReservation& reservation, const std::function<bool()>& session_is_current,
    metrics::Scope scope, common::rt::Clock& clock) {
  if (!client.connection()) {
    // The reservation belongs to the caller and came by reference, so it does not end with this
    // call and is released by hand. In send_direct() it is passed by value and goes with the
    // coroutine's frame.
    reservation.release();
    auto error = connection_error("Not connected");
    // Alternative 1 carries a finished result, here the error, so there is nothing left to await.
    return common::rt::NowOrRest<common::Result<void, common::Error>>(
        std::in_place_index<1>, std::unexpected(common::Error::of(error, error.message)));
  }
  return batched_uni_sender::direct::send_packet_now({*client.connection(), *client.completion_observer()}, packet, expiry,
                                                     reservation, session_is_current, scope, clock);
}

common::Result<QuicClient, std::string> build_client_config(const config::QuicConfig& settings,
                                                           const client_socket::SocketApi& api) {
  // The settings are checked before the client is created, so a bad value opens no socket.
  auto transport = config::relay_transport_settings(settings);
  if (!transport) return std::unexpected(transport.error());
  auto client = QuicClient::create(quic::client_config(quic::transport_config(*transport)), api);
  if (!client) return std::unexpected(client.error().text());
  // Moves the client out of a result with another error type; the IoError has already been turned
  // into text above.
  return std::move(*client);
}

}  // namespace relay_lib::transport::quic_client
