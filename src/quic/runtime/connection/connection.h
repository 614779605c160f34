// Connection: a counted handle of one QUIC connection; Connecting: the connection while its
// handshake runs. The caller holds handles (every stream handle holds one too); the connection
// closes (application code 0, empty reason) when the last of them goes, and then finishes its
// closing handshake and drains on its own.
//
//   auto connecting = endpoint.connect(relay, "relay.example");        // starts the driver task
//   auto connection = co_await connecting->established();              // or the terminal error
//   auto send = co_await connection->open_uni();                       // waits for stream credit
//   auto error = co_await connection->closed();                        // the terminal error
//
// Every operation holds the connection's lock for a short synchronous section only. Copies and
// drops of any but the last handle never take it. The poll forms (poll_open_uni, ...) register
// the caller's waker and suit a hand-written poll loop; the awaitable forms wrap them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/oneshot.h"
#include "quic/core/connection_error.h"
#include "quic/core/connection_stats.h"
#include "quic/core/crypto/tls_session.h"
#include "quic/core/socket_address.h"
#include "quic/core/streams/admission.h"
#include "quic/core/streams/transmission_sample.h"
#include "quic/runtime/connection/state.h"
#include "quic/runtime/runtime/poll.h"
#include "quic/runtime/stream_errors.h"

namespace quic::runtime {

class SendStream;  // quic/runtime/send_stream.h
class RecvStream;  // quic/runtime/recv_stream.h

template <typename T>
using Opened = common::Result<T, core::ConnectionError>;
using BiStreams = std::pair<SendStream, RecvStream>;

class Connection {
 public:
  Connection(const Connection& other);
  Connection(Connection&& other) noexcept = default;
  Connection& operator=(const Connection& other);
  Connection& operator=(Connection&& other) noexcept;
  // The last handle of all closes the connection unless it is already closed.
  ~Connection();

  // The terminal error; none while the connection lives.
  std::optional<core::ConnectionError> close_reason() const;
  // Closes with `code` and `reason`; the terminal error becomes LocallyClosed.
  void close(std::uint64_t code, std::span<const std::uint8_t> reason);
  core::SocketAddress remote_address() const;
  core::ConnectionStats stats() const;
  std::uint64_t stable_connection_id() const { return state_->stable_connection_id(); }

  // ---- streams ----------------------------------------------------------------------------
  // A new stream of ours, once the peer's stream limit allows one; the terminal error once the
  // connection has ended. Pending: the waker is woken when the peer raises its limit or the
  // connection ends.
  runtime::Poll<Opened<SendStream>> poll_open_uni(const runtime::Waker& waker) const;
  runtime::Poll<Opened<BiStreams>> poll_open_bi(const runtime::Waker& waker) const;
  // The next stream the peer opened; those already received come first, even after the
  // connection ended, then the terminal error.
  runtime::Poll<Opened<RecvStream>> poll_accept_uni(const runtime::Waker& waker) const;
  runtime::Poll<Opened<BiStreams>> poll_accept_bi(const runtime::Waker& waker) const;
  // A new stream of ours when the peer's limit allows one now (or the terminal error); none,
  // with nothing registered, when the caller would have to wait.
  std::optional<Opened<SendStream>> try_open_uni() const;
  // The awaitable forms refer to this handle: it must outlive them.
  boost::asio::awaitable<Opened<SendStream>> open_uni() const;
  boost::asio::awaitable<Opened<BiStreams>> open_bi() const;
  boost::asio::awaitable<Opened<RecvStream>> accept_uni() const;
  boost::asio::awaitable<Opened<BiStreams>> accept_bi() const;

  // ---- the connection ---------------------------------------------------------------------
  // Waits until the connection has ended and gives its terminal error (at once when it has).
  boost::asio::awaitable<core::ConnectionError> closed() const;
  // A waiter notified when the connection closes; register it, then look at close_reason().
  common::rt::Notify::Waiter closed_waiter() const;
  // The negotiated application protocol and server name; none before the handshake yields them.
  std::optional<core::crypto::TlsHandshakeData> handshake_data() const;
  // Fills all of `out` from the TLS exporter.
  common::Result<void, ExportKeyingMaterialError> export_keying_material(
      std::span<std::uint8_t> out, std::span<const std::uint8_t> label, std::span<const std::uint8_t> context) const;
  // Stream pacing admission: its counters (none while it is off), and switching it on, which
  // fails once the connection is closed or any stream data was taken.
  std::optional<core::streams::UnsentAdmissionStats> admission_snapshot() const;
  common::Result<void, core::streams::PacingAdmissionError> activate_pacing_admission() const;
  // The transmission sample of `generation`, taken out so that a new one can be registered;
  // none (and the registration stays) for any other generation.
  std::optional<core::streams::TransmissionObservation> take_recovery_sample(std::uint64_t generation) const;

  // The shared record, for the stream handles and the tests of this layer.
  ConnectionState& state() const { return *state_; }
  // False for a handle that was moved from.
  bool has_state() const { return state_ != nullptr; }

 private:
  friend class Connecting;
  friend class Endpoint;
  // Takes over one handle already counted.
  explicit Connection(std::shared_ptr<ConnectionState> state) : state_(std::move(state)) {}
  void release();
  struct OpenedId {
    core::StreamId id;
    bool zero_rtt = false;
  };
  // Pending registers `waker` for the peer's next raise, unless it is null.
  runtime::Poll<Opened<OpenedId>> poll_open(core::Dir dir, const runtime::Waker* waker) const;
  runtime::Poll<Opened<OpenedId>> poll_accept(core::Dir dir, const runtime::Waker& waker) const;

  std::shared_ptr<ConnectionState> state_;
};

class Connecting {
 public:
  // Builds the connection's record and spawns its driver task. The result holds the one handle.
  static Connecting create(core::ConnectionSlot handle, std::unique_ptr<core::Connection> core,
                           EndpointEventSender endpoint_events, ConnectionEventReceiver connection_events,
                           std::shared_ptr<runtime::SocketOps> socket, std::shared_ptr<runtime::RuntimeAdapter> runtime);
  Connecting(Connecting&&) noexcept = default;
  Connecting& operator=(Connecting&&) noexcept = default;

  // Waits until the handshake completes: the connection, or the error that ended it first (the
  // handle is then dropped). Awaited at most once.
  boost::asio::awaitable<common::Result<Connection, core::ConnectionError>> established();

  // The record, for diagnostics; null once established() took the handle.
  ConnectionState* state() const;
  // The record without a claim on it, for the endpoint that routes the connection's datagrams;
  // empty once established() took the handle.
  std::weak_ptr<ConnectionState> weak_state() const;

 private:
  Connecting(Connection handle, common::rt::oneshot::Receiver<bool> connected,
             common::rt::oneshot::Receiver<std::monostate> handshake_data)
      : handle_(std::move(handle)), connected_(std::move(connected)), handshake_data_(std::move(handshake_data)) {}

  std::optional<Connection> handle_;
  common::rt::oneshot::Receiver<bool> connected_;
  common::rt::oneshot::Receiver<std::monostate> handshake_data_;
};

}  // namespace quic::runtime
