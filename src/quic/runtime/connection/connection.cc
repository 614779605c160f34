/*
 * Opens and accepts streams and ends connections through handles that share one mutex-guarded
 * record with the driver task. A separate count of handles, not the shared pointer's own, decides
 * when the connection closes. Connecting::create builds the record and spawns the driver;
 * established() later gives its handle to the caller. Stream calls go from an awaitable form
 * through a poll form to poll_open or poll_accept, which ask the core under the lock and leave a
 * waker behind when they must wait.
 */
#include "quic/runtime/connection/connection.h"

#include <mutex>

#include "common/result.h"
#include "quic/core/assert.h"
#include "quic/core/bytes.h"
#include "quic/core/varint.h"
#include "quic/runtime/connection/direction_index.h"
#include "quic/runtime/connection/driver.h"
#include "quic/runtime/recv_stream.h"
#include "quic/runtime/send_stream.h"

namespace quic::runtime {

Connection::Connection(const Connection& other) : state_(other.state_) {
  state_->handle_count.fetch_add(1, std::memory_order_relaxed);
}

Connection& Connection::operator=(const Connection& other) {
  // The copy is counted before the old handle is released, so assigning between two handles of one
  // connection takes the count from 2 to 3 and back to 2, never to the zero that would close it.
  if (this != &other) *this = Connection(other);
  return *this;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Overwriting state_ alone would drop the shared pointer but leave the old connection's
    // handle_count one too high, so it would not close with its last handle.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Connection::~Connection() { release(); }

void Connection::release() {
  if (!state_) return;
  // Emptying state_ makes a second release() a no-op, and the local pointer keeps the record and
  // its mutex alive through the close below.
  std::shared_ptr<ConnectionState> state = std::move(state_);
  // fetch_sub gives the value before the subtraction: 2 means another handle remains, 1 means this
  // was the last. Acquire-release makes what other threads did before dropping their handles
  // visible to the one that closes.
  if (state->handle_count.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
  {
    // The block ends before `state` does, since dropping the last reference with the lock held
    // would destroy a locked mutex.
    std::lock_guard lock(state->mutex);
    if (state->inner.udp_submission) state->inner.udp_submission->stable_connection_id = state->stable_connection_id();
    state->close_locally(0);
  }
  // `state` goes here; the last reference of all runs the final release.
}

std::optional<core::ConnectionError> Connection::close_reason() const {
  if (!state_->terminated.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->inner.error;
}

void Connection::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  core::Bytes copy = core::Bytes::copy_of(reason);
  std::lock_guard lock(state_->mutex);
  auto& in = state_->inner;
  in.core->close(in.runtime->now(), core::VarInt::from_u64_checked(code), std::move(copy));
  state_->terminate(core::ConnectionError::of(core::ConnectionError::Kind::LocallyClosed));
  // Datagrams leave in a driver step, so without this wake the peer might not hear of the close
  // until something else ran the driver.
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

// ---- streams ------------------------------------------------------------------------------

namespace {

// While an awaited open or accept lives, its waker stays registered; it goes with it.
class WakerRegistration {
 public:
  WakerRegistration(runtime::WakerSet& set, const runtime::Waker& waker) : set_(set), waker_(waker) {}
  WakerRegistration(const WakerRegistration&) = delete;
  WakerRegistration& operator=(const WakerRegistration&) = delete;
  ~WakerRegistration() { set_.withdraw(waker_); }

 private:
  runtime::WakerSet& set_;
  runtime::Waker waker_;
};

}  // namespace

runtime::Poll<Opened<Connection::OpenedId>> Connection::poll_open(core::Dir dir, const runtime::Waker* waker) const {
  std::lock_guard lock(state_->mutex);
  auto& in = state_->inner;
  // The terminal error is checked before asking for a stream, the reverse of poll_accept: an ended
  // connection opens nothing new.
  if (in.error) return Opened<OpenedId>(std::unexpected(*in.error));
  if (auto id = in.core->streams.open(dir, in.core->state.is_closed())) {
    // Only a client's stream opened while the handshake runs is marked; a server opening one in
    // that state gets false.
    const bool zero_rtt = in.core->side.side() == core::Side::Client && in.core->state.is_handshake();
    return Opened<OpenedId>(OpenedId{*id, zero_rtt});
  }
  // The peer's limit is reached: its next raise (or the end) wakes us. Registered under the lock
  // that the notification is made under, so it cannot slip in between.
  if (waker != nullptr) state_->stream_budget[direction_index(dir)].register_waker(*waker);
  return runtime::kPending;
}

runtime::Poll<Opened<Connection::OpenedId>> Connection::poll_accept(core::Dir dir,
                                                                    const runtime::Waker& waker) const {
  std::unique_lock lock(state_->mutex);
  auto& in = state_->inner;
  if (auto id = in.core->streams.accept(dir)) {
    // Read before the driver step, which may move the handshake on and also releases the lock.
    const bool zero_rtt = in.core->state.is_handshake();
    // The driver's step runs here, in the accepting task's turn, not in a turn of its own.
    connection::drive_now(*state_, lock);
    // drive_now returns with the lock released on each of its paths, so only local values are used
    // from here on.
    return Opened<OpenedId>(OpenedId{*id, zero_rtt});
  }
  if (in.error) return Opened<OpenedId>(std::unexpected(*in.error));
  state_->incoming_stream[direction_index(dir)].register_waker(waker);
  return runtime::kPending;
}

// The new handles are taken after the lock is released.
runtime::Poll<Opened<SendStream>> Connection::poll_open_uni(const runtime::Waker& waker) const {
  auto opened = poll_open(core::Dir::Uni, &waker);
  if (!opened) return runtime::kPending;
  if (!*opened) return Opened<SendStream>(std::unexpected(std::move(opened->error())));
  // The stream gets its own counted handle, so it keeps the connection from closing when the
  // caller drops this one.
  return Opened<SendStream>(std::in_place, Connection(*this), (*opened)->id, (*opened)->zero_rtt);
}

std::optional<Opened<SendStream>> Connection::try_open_uni() const {
  auto opened = poll_open(core::Dir::Uni, nullptr);
  if (!opened) return std::nullopt;
  if (!*opened) return Opened<SendStream>(std::unexpected(std::move(opened->error())));
  return Opened<SendStream>(std::in_place, Connection(*this), (*opened)->id, (*opened)->zero_rtt);
}

runtime::Poll<Opened<BiStreams>> Connection::poll_open_bi(const runtime::Waker& waker) const {
  auto opened = poll_open(core::Dir::Bi, &waker);
  if (!opened) return runtime::kPending;
  if (!*opened) return Opened<BiStreams>(std::unexpected(std::move(opened->error())));
  // Both halves carry the same id and flag but a counted handle each: with one handle before, the
  // count is 3 afterwards, and dropping one half does not close the connection.
  const OpenedId o = **opened;
  return Opened<BiStreams>(std::in_place, SendStream(Connection(*this), o.id, o.zero_rtt),
                           RecvStream(Connection(*this), o.id, o.zero_rtt));
}

runtime::Poll<Opened<RecvStream>> Connection::poll_accept_uni(const runtime::Waker& waker) const {
  auto accepted = poll_accept(core::Dir::Uni, waker);
  if (!accepted) return runtime::kPending;
  if (!*accepted) return Opened<RecvStream>(std::unexpected(std::move(accepted->error())));
  return Opened<RecvStream>(std::in_place, Connection(*this), (*accepted)->id, (*accepted)->zero_rtt);
}

runtime::Poll<Opened<BiStreams>> Connection::poll_accept_bi(const runtime::Waker& waker) const {
  auto accepted = poll_accept(core::Dir::Bi, waker);
  if (!accepted) return runtime::kPending;
  if (!*accepted) return Opened<BiStreams>(std::unexpected(std::move(accepted->error())));
  const OpenedId o = **accepted;
  return Opened<BiStreams>(std::in_place, SendStream(Connection(*this), o.id, o.zero_rtt),
                           RecvStream(Connection(*this), o.id, o.zero_rtt));
}

boost::asio::awaitable<Opened<SendStream>> Connection::open_uni() const {
  runtime::WakeSignal signal;
  // Must name the set that poll_open registers in, here index 1, or the waker would stay behind
  // after the wait. Declared after `signal`, it is destroyed first, also when the coroutine is
  // destroyed while suspended.
  WakerRegistration registration(state_->stream_budget[direction_index(core::Dir::Uni)], signal.waker());
  co_return co_await runtime::poll_with(signal, [this](const runtime::Waker& w) { return poll_open_uni(w); });
}

boost::asio::awaitable<Opened<BiStreams>> Connection::open_bi() const {
  runtime::WakeSignal signal;
  WakerRegistration registration(state_->stream_budget[direction_index(core::Dir::Bi)], signal.waker());
  co_return co_await runtime::poll_with(signal, [this](const runtime::Waker& w) { return poll_open_bi(w); });
}

boost::asio::awaitable<Opened<RecvStream>> Connection::accept_uni() const {
  runtime::WakeSignal signal;
  WakerRegistration registration(state_->incoming_stream[direction_index(core::Dir::Uni)], signal.waker());
  co_return co_await runtime::poll_with(signal, [this](const runtime::Waker& w) { return poll_accept_uni(w); });
}

boost::asio::awaitable<Opened<BiStreams>> Connection::accept_bi() const {
  runtime::WakeSignal signal;
  WakerRegistration registration(state_->incoming_stream[direction_index(core::Dir::Bi)], signal.waker());
  co_return co_await runtime::poll_with(signal, [this](const runtime::Waker& w) { return poll_accept_bi(w); });
}

// ---- the connection ---------------------------------------------------------------------------

boost::asio::awaitable<core::ConnectionError> Connection::closed() const {
  // Hold the record itself: the answer must not depend on the caller keeping this handle.
  std::shared_ptr<ConnectionState> state = state_;
  // The record held here is not counted as a handle, so a pending wait does not stop the last
  // handle from closing the connection. A wake without an error goes round again with a new
  // waiter.
  for (;;) {
    auto waiter = state->closed.waiter();  // before the check: a termination in between is kept
    {
      std::lock_guard lock(state->mutex);
      // The guard's block ends before the wait below: the driver needs this mutex, so it must not
      // stay held while suspended.
      if (state->inner.error) co_return *state->inner.error;
    }
    co_await waiter.wait();
  }
}

common::rt::Notify::Waiter Connection::closed_waiter() const { return state_->closed.waiter(); }

std::optional<core::crypto::TlsHandshakeData> Connection::handshake_data() const {
  std::lock_guard lock(state_->mutex);
  return state_->inner.core->crypto->handshake_data();
}

common::Result<void, ExportKeyingMaterialError> Connection::export_keying_material(
    std::span<std::uint8_t> out, std::span<const std::uint8_t> label, std::span<const std::uint8_t> context) const {
  if (out.empty()) return std::unexpected(ExportKeyingMaterialError{ExportKeyingMaterialError::Kind::ZeroLengthOutput});
  std::lock_guard lock(state_->mutex);
  if (!state_->inner.core->crypto->export_keying_material(out, label, context))
    return std::unexpected(ExportKeyingMaterialError{ExportKeyingMaterialError::Kind::Failed});
  return {};
}

std::optional<core::streams::UnsentAdmissionStats> Connection::admission_snapshot() const {
  std::lock_guard lock(state_->mutex);
  return state_->inner.core->admission_snapshot();
}

common::Result<void, core::streams::PacingAdmissionError> Connection::activate_pacing_admission() const {
  std::lock_guard lock(state_->mutex);
  return state_->inner.core->activate_pacing_admission();
}

std::optional<core::streams::TransmissionObservation> Connection::take_recovery_sample(
    std::uint64_t generation) const {
  std::lock_guard lock(state_->mutex);
  return state_->inner.core->streams.take_sample(generation);
}

Connecting Connecting::create(core::ConnectionSlot handle, std::unique_ptr<core::Connection> core,
                              EndpointEventSender endpoint_events, ConnectionEventReceiver connection_events,
                              std::shared_ptr<runtime::SocketOps> socket,
                              std::shared_ptr<runtime::RuntimeAdapter> runtime) {
  auto [handshake_tx, handshake_rx] = common::rt::oneshot::channel<std::monostate>();
  auto [connected_tx, connected_rx] = common::rt::oneshot::channel<bool>();
  // What is read through `core` and `socket` must be taken before the initializer below moves them
  // away; `runtime` is copied there because spawn still needs it.
  const core::congestion::Controller& controller = *core->path.congestion;
  auto udp_submission = connection::udp_submission::is_enabled(controller);
  auto controller_trace = connection::controller_trace::ControllerTrace::create(controller);
  auto writable = socket->writable_poller();
  ConnectionState::Inner inner{
      .core = std::move(core),
      .handle = handle,
      .driver_waker = std::nullopt,
      .task_waker = std::nullopt,
      .ended_in_place = std::nullopt,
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
  // This one count belongs to the handle returned below, whose constructor takes it over without
  // adding. The driver's hold on the record is not counted, or dropping the handles would not
  // close a connection whose driver still runs.
  state->handle_count.store(1, std::memory_order_relaxed);
  runtime->spawn(connection::driver_task(ConnectionDriver(state)));
  return Connecting(Connection(std::move(state)), std::move(connected_rx), std::move(handshake_rx));
}

boost::asio::awaitable<common::Result<Connection, core::ConnectionError>> Connecting::established() {
  core::check(handle_.has_value(), "Connecting awaited twice");
  (void)co_await connected_.receive();
  // The received value is not consulted: the signal says that the outcome is settled, and the
  // record tells which it is. From here on state() gives null and weak_state() an empty pointer.
  Connection handle = std::move(*handle_);
  // A moved-from optional still has a value, so without the reset a second call would pass the
  // check above.
  handle_.reset();
  std::optional<core::ConnectionError> error;
  {
    std::lock_guard lock(handle.state_->mutex);
    // Success is looked at first: a connection that completed its handshake and then failed is
    // still returned, and its error shows through close_reason().
    if (handle.state_->inner.connected) co_return std::move(handle);
    // Copied out so that the lock is released before `handle` goes: if that is the last handle,
    // its release() takes the same mutex and would deadlock.
    error = handle.state_->inner.error;
  }
  core::check(error.has_value(), "connected signaled without connection success or error");
  co_return std::unexpected(std::move(*error));
}

ConnectionState* Connecting::state() const { return handle_ ? handle_->state_.get() : nullptr; }

std::weak_ptr<ConnectionState> Connecting::weak_state() const {
  return handle_ ? std::weak_ptr<ConnectionState>(handle_->state_) : std::weak_ptr<ConnectionState>();
}

}  // namespace quic::runtime
