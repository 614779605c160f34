// Connection: a counted handle of one QUIC connection; Connecting: the connection while its
// handshake runs. The caller holds handles; the connection closes (application code 0, empty
// reason) when the last of them goes, and then finishes its closing handshake and drains on its
// own.
//
//   auto connecting = endpoint.connect(relay, "relay.example");        // starts the driver task
//   auto connection = co_await connecting->established();              // or the terminal error
//   auto copy = *connection;                                           // one more handle
//
// Copies and drops of any but the last handle never take the connection's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/rt/oneshot.h"
#include "quic/core/connection_error.h"
#include "quic/core/connection_stats.h"
#include "quic/core/socket_address.h"
#include "quic/runtime/connection/state.h"

namespace quic::runtime {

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

 private:
  friend class Connecting;
  // Takes over one handle already counted.
  explicit Connection(std::shared_ptr<ConnectionState> state) : state_(std::move(state)) {}
  void release();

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
  boost::asio::awaitable<std::expected<Connection, core::ConnectionError>> established();

  // The record, for diagnostics; null once established() took the handle.
  ConnectionState* state() const;

 private:
  Connecting(Connection handle, common::rt::oneshot::Receiver<bool> connected,
             common::rt::oneshot::Receiver<std::monostate> handshake_data)
      : handle_(std::move(handle)), connected_(std::move(connected)), handshake_data_(std::move(handshake_data)) {}

  std::optional<Connection> handle_;
  common::rt::oneshot::Receiver<bool> connected_;
  common::rt::oneshot::Receiver<std::monostate> handshake_data_;
};

}  // namespace quic::runtime
