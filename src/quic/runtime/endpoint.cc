#include "quic/runtime/endpoint.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "common/log.h"
#include "common/result.h"
#include "quic/core/assert.h"
#include "quic/core/bytes.h"
#include "quic/core/connection/connection.h"
#include "quic/runtime/connection/driver.h"
#include "quic/udp/error_kind.h"
#include "quic/udp/transmit.h"

namespace quic::runtime {

namespace {

constexpr std::string_view kEndpointTarget = "quic::runtime::endpoint";
constexpr auto kReceiveCycle = std::chrono::microseconds(50);

// Received batches stay pinned while their stream pieces wait to be read: this many buffers are
// reused, each with the room of several receives, so that the batches of a few datagrams each
// fill a buffer before the next is taken (at most about 6 MB); past them a batch is copied out,
// as every batch once was.
constexpr std::size_t kReceiveBuffers = 16;
constexpr std::size_t kReceivesPerBuffer = 4;
// Batches one receive call may bring: two, so that a lone datagram (the usual case) comes with
// the news that nothing else is queued, and the endpoint waits without a would-block call.
constexpr std::size_t kReceivesPerCall = 2;

RecvBufferPool receive_buffers(const runtime::SocketOps& socket, const core::EndpointConfig& config) {
  const std::uint64_t payload = std::min<std::uint64_t>(config.max_udp_payload_size.value(), 65536);
  const std::uint64_t size = socket.max_recv_segments() * payload;
  core::check(size > 0, "chunk size must be non-zero");
  core::check(size <= std::numeric_limits<std::uint32_t>::max(), "assertion failed: buf.len() <= u32::MAX as usize");
  return RecvBufferPool(size, kReceiveBuffers, kReceivesPerBuffer);
}

// The IPv4-mapped IPv6 form of an IPv4 address (::ffff:a.b.c.d), with the same port.
core::SocketAddress mapped(const core::SocketAddress& address) {
  std::array<std::uint8_t, 16> octets{};
  octets[10] = 0xff;
  octets[11] = 0xff;
  std::ranges::copy(address.ip.octets(), octets.begin() + 12);
  return core::SocketAddress::v6(octets, address.port);
}

endpoint::ConnectionEntry& table_entry(endpoint::ConnectionTable& table, core::ConnectionSlot slot) {
  auto it = table.find(slot.value);
  core::check(it != table.end(), "the endpoint named a connection missing from its table");
  return it->second;
}

using Routed = std::vector<std::shared_ptr<ConnectionState>>;

// Queues the datagram for its connection, to be stepped in place once the endpoint's lock is
// free; a connection whose record is gone has a closed channel, which drops it.
void route(endpoint::ConnectionEntry& entry, core::ConnectionInput input, Routed& routed) {
  auto state = entry.state.lock();
  if (!state) {
    (void)entry.events.send(ConnectionEvent{std::move(input)});
    return;
  }
  if (!entry.events.send_without_wake(ConnectionEvent{std::move(input)})) return;
  if (std::ranges::find(routed, state) == routed.end()) routed.push_back(std::move(state));
}

// Each routed connection takes its datagrams now, in the endpoint's turn.
void step_routed(Routed& routed) {
  for (auto& state : routed) {
    std::unique_lock lock(state->mutex);
    connection::drive_now(*state, lock);
  }
  routed.clear();
}

// The endpoint's own answer; any failure is dropped (the UDP layer logs it when it is not a full
// socket).
void respond(EndpointInner::Locked& state, const core::Transmit& transmit, const std::vector<std::uint8_t>& response) {
  core::check(transmit.size <= response.size(), "endpoint response longer than its buffer");
  (void)state.socket->send_logged(udp::Transmit{.destination = transmit.destination,
                                                .ecn = transmit.ecn,
                                                .contents = std::span(response).first(transmit.size),
                                                .segment_size = transmit.segment_size,
                                                .src_ip = transmit.src_ip});
}

struct Received {
  bool received = false;    // a datagram went to a connection
  bool keep_going = false;  // the work limiter stopped the loop
};

runtime::Result<Received> drive_recv(EndpointInner::Locked& state, core::Instant now, const runtime::Waker& waker,
                                     Routed& routed) {
  udp::ReceiveMeta meta[kReceivesPerCall];
  Received outcome;
  for (;;) {
    // Two rooms where the current buffer has them, else one: a lone room costs this call the
    // would-block read, a buffer left half used costs a pinned buffer under a bulk receive.
    const std::span<std::uint8_t> rooms = state.recv.recv_buffers.next(kReceivesPerCall);
    const std::size_t room = state.recv.recv_buffers.buffer_size();
    std::array<std::span<std::uint8_t>, kReceivesPerCall> buffers;
    const std::size_t slots = rooms.size() / room;
    for (std::size_t i = 0; i < slots; ++i) buffers[i] = rooms.subspan(i * room, room);
    auto polled = state.socket->poll_recv(waker, std::span(buffers).first(slots), meta);
    if (!polled) return outcome;
    if (!*polled) {
      if (udp::error_kind(polled->error()) == udp::ErrorKind::ConnectionReset) continue;
      return std::unexpected(polled->error());
    }
    const std::size_t batches = **polled;
    state.recv.recv_limiter.record_work(batches);
    for (std::size_t i = 0; i < batches; ++i) {
      const udp::ReceiveMeta& m = meta[i];
      core::Bytes data = state.recv.recv_buffers.take(i * room, m.len);
      const std::size_t stride = m.stride == 0 ? m.len : m.stride;
      while (!data.empty()) {
        core::Bytes datagram = data.split_to(std::min(stride, data.size()));
        std::vector<std::uint8_t> response;
        auto handled = state.inner.handle(now, m.source, m.dst_ip, m.ecn, std::move(datagram), response);
        if (!handled) continue;
        if (auto* input = std::get_if<core::DatagramOutcome::ConnectionInput>(&handled->kind)) {
          route(table_entry(state.recv.connections, input->slot), std::move(input->input), routed);
          outcome.received = true;
        } else if (auto* attempt = std::get_if<core::DatagramOutcome::NewConnection>(&handled->kind)) {
          state.recv.incoming.push_back(std::move(attempt->incoming));
        } else if (auto* answer = std::get_if<core::DatagramOutcome::Response>(&handled->kind)) {
          respond(state, answer->transmit, response);
        }
      }
    }
    if (!state.recv.recv_limiter.allow_work()) {
      outcome.keep_going = true;
      return outcome;
    }
  }
}

// True when the bound was reached with perhaps more waiting.
bool relay_endpoint_events(EndpointInner& inner, const runtime::Waker& waker) {
  auto& state = inner.state;
  for (std::size_t taken = 0; taken < endpoint::kMaxRelayedEventsPerPoll; ++taken) {
    std::optional<EndpointMessage> message;
    const runtime::Received received = state.events.poll_recv(waker, message);
    if (received == runtime::Received::Pending) return false;
    core::check(received == runtime::Received::Message,
                "internal error: entered unreachable code: EndpointInner owns one sender");
    auto& [slot, notice] = *message;
    if (std::holds_alternative<core::EndpointNotice::Drained>(notice.kind)) {
      state.recv.connections.erase(slot.value);
      if (state.recv.connections.empty()) inner.idle.notify_waiters();
    }
    if (auto answer = state.inner.handle_event(slot, notice))
      (void)table_entry(state.recv.connections, slot).events.send(ConnectionEvent{std::move(*answer)});
  }
  return true;
}

}  // namespace

EndpointInner::EndpointInner(std::shared_ptr<runtime::SocketOps> socket,
                             std::shared_ptr<const core::EndpointConfig> config,
                             std::shared_ptr<const core::ServerConfig> server_config, bool ipv6,
                             std::shared_ptr<runtime::RuntimeAdapter> runtime)
    : EndpointInner(std::move(socket), std::move(config), std::move(server_config), ipv6, std::move(runtime),
                    runtime::unbounded_channel<EndpointMessage>()) {}

EndpointInner::EndpointInner(std::shared_ptr<runtime::SocketOps> socket,
                             std::shared_ptr<const core::EndpointConfig> config,
                             std::shared_ptr<const core::ServerConfig> server_config, bool ipv6,
                             std::shared_ptr<runtime::RuntimeAdapter> runtime, EndpointChannel channel)
    : state{.socket = socket,
            .inner = core::Endpoint(config, std::move(server_config), !socket->may_fragment(), std::nullopt),
            .ipv6 = ipv6,
            .events = std::move(channel.second),
            .driver_waker = std::nullopt,
            .driver_lost = false,
            .recv = endpoint::ReceiveState{.incoming = {},
                                           .connections = {},
                                           .endpoint_events = std::move(channel.first),
                                           .recv_buffers = receive_buffers(*socket, *config),
                                           .recv_limiter = WorkLimiter(kReceiveCycle, [runtime] { return runtime->now(); })},
            .runtime = runtime} {}

EndpointInner::~EndpointInner() {
  // ignore_queued_attempts
  while (!state.recv.incoming.empty()) {
    core::Incoming attempt = std::move(state.recv.incoming.front());
    state.recv.incoming.pop_front();
    state.inner.ignore(std::move(attempt));
  }
}

runtime::Result<Endpoint> Endpoint::create(core::EndpointConfig config,
                                           std::shared_ptr<const core::ServerConfig> server_config,
                                           common::UniqueFd socket, std::shared_ptr<runtime::RuntimeAdapter> runtime) {
  auto wrapped = runtime::UdpSocket::wrap(*runtime, std::move(socket));
  if (!wrapped) return std::unexpected(wrapped.error());
  return create(std::move(config), std::move(server_config), std::shared_ptr<runtime::SocketOps>(std::move(*wrapped)),
                std::move(runtime));
}

runtime::Result<Endpoint> Endpoint::create(core::EndpointConfig config,
                                           std::shared_ptr<const core::ServerConfig> server_config,
                                           std::shared_ptr<runtime::SocketOps> socket,
                                           std::shared_ptr<runtime::RuntimeAdapter> runtime) {
  auto local = socket->local_addr();
  if (!local) return std::unexpected(local.error());
  auto inner = std::make_shared<EndpointInner>(socket, std::make_shared<const core::EndpointConfig>(std::move(config)),
                                               std::move(server_config), !local->ip.is_v4(), runtime);
  inner->handle_count.store(1, std::memory_order_relaxed);
  runtime->spawn(endpoint::driver_task(EndpointDriver(inner)));
  return Endpoint(std::move(inner), std::move(runtime));
}

Endpoint::Endpoint(const Endpoint& other)
    : inner_(other.inner_), default_client_config_(other.default_client_config_), runtime_(other.runtime_) {
  inner_->handle_count.fetch_add(1, std::memory_order_relaxed);
}

Endpoint& Endpoint::operator=(const Endpoint& other) {
  if (this != &other) *this = Endpoint(other);
  return *this;
}

Endpoint& Endpoint::operator=(Endpoint&& other) noexcept {
  if (this != &other) {
    drop_handle();
    inner_ = std::move(other.inner_);
    default_client_config_ = std::move(other.default_client_config_);
    runtime_ = std::move(other.runtime_);
  }
  return *this;
}

Endpoint::~Endpoint() { drop_handle(); }

void Endpoint::drop_handle() {
  if (!inner_) return;
  std::shared_ptr<EndpointInner> inner = std::move(inner_);
  if (inner->handle_count.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
  std::optional<runtime::Waker> waker;
  {
    std::lock_guard lock(inner->mutex);
    waker = std::move(inner->state.driver_waker);
    inner->state.driver_waker.reset();
  }
  // The driver re-checks whether it may finish.
  if (waker) waker->wake();
}

common::Result<Connecting, core::ConnectError> Endpoint::connect(const core::SocketAddress& address,
                                                                std::string_view server_name) {
  if (!default_client_config_) return std::unexpected(core::ConnectError::of(core::ConnectError::Kind::NoDefaultClientConfig));
  const core::ClientConfig config = *default_client_config_;
  return endpoint::connect_with(*this, config, address, server_name);
}

runtime::Result<core::SocketAddress> Endpoint::local_addr() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->state.socket->local_addr();
}

boost::asio::awaitable<void> Endpoint::wait_idle() const {
  auto inner = inner_;
  for (;;) {
    auto waiter = inner->idle.waiter();
    {
      std::lock_guard lock(inner->mutex);
      if (inner->state.recv.connections.empty()) co_return;
    }
    co_await waiter.wait();
  }
}

boost::asio::awaitable<std::optional<Connecting>> Endpoint::accept(std::shared_ptr<const core::TransportConfig> transport) {
  if (!transport) transport = std::make_shared<const core::TransportConfig>(core::TransportConfig::defaults());
  auto inner = inner_;
  auto runtime = runtime_;
  for (;;) {
    auto waiter = inner->incoming.waiter();  // before the check: an attempt queued in between is kept
    {
      std::lock_guard lock(inner->mutex);
      auto& state = inner->state;
      while (!state.recv.incoming.empty()) {
        core::Incoming attempt = std::move(state.recv.incoming.front());
        state.recv.incoming.pop_front();
        auto accepted = state.inner.accept(runtime->now(), std::move(attempt), transport, core::make_connection);
        if (!accepted) continue;
        auto [slot, connection, inputs] = std::move(*accepted);
        // register_connection, with the attempt's datagrams queued before the driver first runs
        auto [sender, receiver] = runtime::unbounded_channel<ConnectionEvent>();
        for (auto& input : inputs) (void)sender.send(ConnectionEvent{std::move(input)});
        auto connecting = Connecting::create(slot, std::move(connection), state.recv.endpoint_events,
                                             std::move(receiver), state.socket, runtime);
        state.recv.connections.insert_or_assign(
            slot.value, endpoint::ConnectionEntry{.events = std::move(sender), .state = connecting.weak_state()});
        co_return connecting;
      }
      if (state.driver_lost) co_return std::nullopt;
    }
    co_await waiter.wait();
  }
}

EndpointDriver::~EndpointDriver() {
  if (!inner_) return;
  endpoint::ConnectionTable dropped;
  {
    std::lock_guard lock(inner_->mutex);
    inner_->state.driver_lost = true;
    inner_->incoming.notify_waiters();
    dropped.swap(inner_->state.recv.connections);
  }
  // Each connection's channel closes; its driver ends the connection.
}

runtime::Poll<runtime::Result<void>> EndpointDriver::poll(const runtime::Waker& waker) {
  EndpointInner& inner = *inner_;
  std::unique_lock lock(inner.mutex);
  auto& state = inner.state;
  if (!state.driver_waker) state.driver_waker = waker;
  const core::Instant now = state.runtime->now();

  state.recv.recv_limiter.start_cycle();
  auto received = drive_recv(state, now, waker, routed_);
  state.recv.recv_limiter.finish_cycle();
  if (!received) {
    lock.unlock();
    step_routed(routed_);
    return std::unexpected(received.error());
  }

  const bool relay_more = relay_endpoint_events(inner, waker);
  if (!state.recv.incoming.empty()) inner.incoming.notify_waiters();
  const bool finished = inner.handle_count.load(std::memory_order_acquire) == 0 && state.recv.connections.empty();
  lock.unlock();
  step_routed(routed_);
  if (finished) return runtime::Result<void>{};
  if (received->keep_going || relay_more) waker.wake();
  return runtime::kPending;
}

}  // namespace quic::runtime

namespace quic::runtime::endpoint {

common::Result<Connecting, core::ConnectError> connect_with(Endpoint& endpoint, const core::ClientConfig& config,
                                                           const core::SocketAddress& address,
                                                           std::string_view server_name) {
  EndpointInner& inner = *endpoint.inner();
  std::lock_guard lock(inner.mutex);
  auto& state = inner.state;
  if (state.driver_lost) return std::unexpected(core::ConnectError::of(core::ConnectError::Kind::EndpointStopping));
  const bool v4 = address.ip.is_v4();
  if (!v4 && !state.ipv6) return std::unexpected(core::ConnectError::invalid_remote_address(address));
  const core::SocketAddress remote = state.ipv6 && v4 ? mapped(address) : address;
  const core::Instant now = endpoint.runtime()->now();
  auto made = state.inner.connect(now, config, remote, server_name, core::make_connection);
  if (!made) return std::unexpected(made.error());
  auto [slot, connection] = std::move(*made);
  // register_connection
  auto [sender, receiver] = runtime::unbounded_channel<ConnectionEvent>();
  auto connecting = Connecting::create(slot, std::move(connection), state.recv.endpoint_events, std::move(receiver),
                                       state.socket, endpoint.runtime());
  state.recv.connections.insert_or_assign(
      slot.value, endpoint::ConnectionEntry{.events = std::move(sender), .state = connecting.weak_state()});
  return connecting;
}

boost::asio::awaitable<void> driver_task(EndpointDriver driver) {
  runtime::Result<void> outcome =
      co_await runtime::poll_fn([&driver](const runtime::Waker& waker) { return driver.poll(waker); });
  { EndpointDriver done = std::move(driver); }
  if (!outcome) common::log::error(kEndpointTarget, "I/O error: " + outcome.error().text());
}

}  // namespace quic::runtime::endpoint
