#include "quic/runtime/connection/connection.h"

#include <mutex>

#include "quic/core/assert.h"
#include "quic/core/bytes.h"
#include "quic/core/varint.h"
#include "quic/runtime/connection/driver.h"

namespace quic::runtime {

Connection::Connection(const Connection& other) : state_(other.state_) {
  state_->handle_count.fetch_add(1, std::memory_order_relaxed);
}

Connection& Connection::operator=(const Connection& other) {
  if (this != &other) *this = Connection(other);
  return *this;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Connection::~Connection() { release(); }

void Connection::release() {
  if (!state_) return;
  std::shared_ptr<ConnectionState> state = std::move(state_);
  if (state->handle_count.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
  {
    std::lock_guard lock(state->mutex);
    if (state->inner.udp_submission) state->inner.udp_submission->stable_connection_id = state->stable_connection_id();
    state->close_locally(0);
  }
  // `state` goes here; the last reference of all runs the final release.
}

std::optional<core::ConnectionError> Connection::close_reason() const {
  std::lock_guard lock(state_->mutex);
  return state_->inner.error;
}

void Connection::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  core::Bytes copy = core::Bytes::copy_of(reason);
  std::lock_guard lock(state_->mutex);
  auto& in = state_->inner;
  in.core->close(in.runtime->now(), core::VarInt::from_u64_checked(code), std::move(copy));
  state_->terminate(core::ConnectionError::of(core::ConnectionError::Kind::LocallyClosed));
  state_->wake_driver();
}

core::SocketAddress Connection::remote_address() const {
  std::lock_guard lock(state_->mutex);
  return state_->inner.core->path.remote;
}

core::ConnectionStats Connection::stats() const {
  std::lock_guard lock(state_->mutex);
  return state_->inner.core->stats();
}

Connecting Connecting::create(core::ConnectionSlot handle, std::unique_ptr<core::Connection> core,
                              EndpointEventSender endpoint_events, ConnectionEventReceiver connection_events,
                              std::shared_ptr<runtime::SocketOps> socket,
                              std::shared_ptr<runtime::RuntimeAdapter> runtime) {
  auto [handshake_tx, handshake_rx] = common::rt::oneshot::channel<std::monostate>();
  auto [connected_tx, connected_rx] = common::rt::oneshot::channel<bool>();
  const core::congestion::Controller& controller = *core->path.congestion;
  auto udp_submission = connection::udp_submission::is_enabled(controller);
  auto controller_trace = connection::controller_trace::ControllerTrace::create(controller);
  auto writable = socket->writable_poller();
  ConnectionState::Inner inner{
      .core = std::move(core),
      .handle = handle,
      .driver_waker = std::nullopt,
      .timer = std::nullopt,
      .timer_deadline = std::nullopt,
      .handshake_data_signal = std::move(handshake_tx),
      .connected_signal = std::move(connected_tx),
      .connected = false,
      .blocked_writers = {},
      .blocked_readers = {},
      .stopped = {},
      .error = std::nullopt,
      .connection_events = std::move(connection_events),
      .endpoint_events = std::move(endpoint_events),
      .runtime = runtime,
      .socket = std::move(socket),
      .writable = std::move(writable),
      .send_buffer = {},
      .buffered = std::nullopt,
      .last_discard_event = std::nullopt,
      .udp_submission = std::move(udp_submission),
      .controller_trace = std::move(controller_trace),
  };
  auto state = std::make_shared<ConnectionState>(std::move(inner));
  state->handle_count.store(1, std::memory_order_relaxed);
  runtime->spawn(connection::driver_task(ConnectionDriver(state)));
  return Connecting(Connection(std::move(state)), std::move(connected_rx), std::move(handshake_rx));
}

boost::asio::awaitable<std::expected<Connection, core::ConnectionError>> Connecting::established() {
  core::check(handle_.has_value(), "Connecting awaited twice");
  (void)co_await connected_.receive();
  Connection handle = std::move(*handle_);
  handle_.reset();
  std::optional<core::ConnectionError> error;
  {
    std::lock_guard lock(handle.state_->mutex);
    if (handle.state_->inner.connected) co_return std::move(handle);
    error = handle.state_->inner.error;
  }
  core::check(error.has_value(), "connected signaled without connection success or error");
  co_return std::unexpected(std::move(*error));
}

ConnectionState* Connecting::state() const { return handle_ ? handle_->state_.get() : nullptr; }

}  // namespace quic::runtime
