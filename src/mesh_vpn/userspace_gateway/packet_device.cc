// The gateway as the run's packet device: device packets into its stack, the stack's packets out.
#include <fmt/format.h>

#include <optional>
#include <random>
#include <utility>

#include "common/rt/deadline.h"
#include "common/rt/select.h"
#include "mesh_vpn/userspace_gateway/gateway.h"
#include "mesh_vpn/userspace_gateway/mdns_bridge.h"

namespace mesh_vpn::userspace_gateway {

namespace asio = boost::asio;

namespace {
VpnError cancelled() { return VpnError::state("userspace gateway cancelled"); }
}  // namespace

// Without mDNS queues both optionals stay empty; ingress then sends every packet to the stack, and
// egress reads the stack alone.
UserspaceGateway::UserspaceGateway(common::rt::CancellationToken token, ipstack_bridge::stack::IpPacketStack stack,
                                   std::optional<GatewayMdnsQueues> mdns)
    : token_(std::move(token)), sink_(std::move(stack.sink)), stream_(std::move(stack.stream)) {
  if (mdns) {
    mdns_queries_.emplace(std::move(mdns->queries));
    mdns_answers_.emplace(std::move(mdns->answers));
  }
}

asio::awaitable<common::Result<std::vector<std::uint8_t>, VpnError>> UserspaceGateway::read_packet(
    std::uint64_t buffer_size) {
  auto packet = co_await next_egress_packet();
  if (!packet) co_return packet;
  if (packet->size() > buffer_size) {
    // The length is read before the move, since the message needs it after the packet has gone
    // back to the stream. The oversized packet is used up: the next call goes on with the one
    // after it.
    const std::size_t length = packet->size();
    stream_.recycle(std::move(*packet));
    co_return std::unexpected(VpnError::packet(
        fmt::format("userspace stack produced {} bytes above packet buffer {}", length, buffer_size)));
  }
  co_return packet;
}

// Gives the next packet for the device, from the stack or from the mDNS bridge. The lock is held
// until return, so concurrent readers take turns and only one at a time touches stream_ and
// mdns_answers_.
asio::awaitable<common::Result<std::vector<std::uint8_t>, VpnError>> UserspaceGateway::next_egress_packet() {
  if (token_.is_cancelled()) co_return std::unexpected(cancelled());
  auto locked = co_await common::rt::until_cancelled(egress_lock_.acquire(), token_);
  // The outer result is empty when the token won and the inner one when the lock was not granted;
  // both are reported as cancelled. The token is looked at again because it may have fired while
  // the lock was being granted.
  if (!locked || !*locked || token_.is_cancelled()) co_return std::unexpected(cancelled());
  // With no bridge there is nothing to race, so a plain wait on the stream will do. This also
  // serves the calls made after the loop below has dropped an ended bridge.
  if (!mdns_answers_) {
    auto next = co_await common::rt::until_cancelled(stream_.next(), token_);
    if (!next) co_return std::unexpected(cancelled());
    if (!*next) co_return std::unexpected(VpnError::state("userspace stack egress closed"));
    std::vector<std::uint8_t> packet = std::move(**next);
    co_return packet;
  }
  // Packets are taken without waiting and the waits only watch for them, so a wait that loses
  // the race takes nothing with it.
  thread_local std::minstd_rand coin{std::random_device{}()};
  for (;;) {
    if (token_.is_cancelled()) co_return std::unexpected(cancelled());
    // Both waiters are made before the queues are looked at, so that a packet arriving between the
    // look and the wait still ends the wait.
    auto stack_waiter = stream_.waiter();
    std::optional<common::rt::Notify::Waiter> bridge_waiter;
    if (mdns_answers_) bridge_waiter.emplace(mdns_answers_->item_waiter());
    // A coin toss picks which source is asked first, so a busy one cannot keep the other waiting
    // for good.
    const bool bridge_first = (coin() & 1) != 0;
    for (int turn = 0; turn < 2; ++turn) {
      // With bridge_first true, turn 0 asks the bridge and turn 1 the stack; with it false, turn 0
      // asks the stack and turn 1 the bridge. Both are asked before the loop waits.
      if ((turn == 0) == bridge_first) {
        if (!mdns_answers_) continue;
        if (auto answer = mdns_answers_->try_receive()) co_return std::move(*answer);
      } else if (auto packet = stream_.try_next()) {
        std::vector<std::uint8_t> taken = std::move(*packet);
        co_return taken;
      }
    }
    // Reached only when both sources came up empty. The end of the stack is an error even while
    // the bridge is still open, whereas the end of the bridge is not.
    if (stream_.finished()) co_return std::unexpected(VpnError::state("userspace stack egress closed"));
    if (mdns_answers_ && mdns_answers_->is_finished()) {
      mdns_answers_.reset();  // the bridge has ended: the stack alone from now on
      continue;
    }
    auto cancel = token_.cancelled();
    if (!bridge_waiter) {
      (void)co_await common::rt::select_biased(std::move(cancel), stack_waiter.wait());
      continue;
    }
    auto either = common::rt::select_random(stack_waiter.wait(), bridge_waiter->wait());
    (void)co_await common::rt::select_biased(std::move(cancel), std::move(either));
  }
}

// An mDNS query goes to the bridge's queue and skips the lock; other packets go into the gateway's
// own sink, one sender at a time. A query that cannot be queued is an error and does not fall back
// to the stack.
asio::awaitable<common::Result<void, VpnError>> UserspaceGateway::ingress(std::span<const std::uint8_t> packet) {
  if (mdns_queries_ && mdns::parse_query_packet(packet)) co_return co_await queue_mdns_query(packet);
  if (token_.is_cancelled()) co_return std::unexpected(cancelled());
  auto locked = co_await common::rt::until_cancelled(ingress_lock_.acquire(), token_);
  if (!locked || !*locked || token_.is_cancelled()) co_return std::unexpected(cancelled());
  co_return co_await send_into(packet, sink_);
}

// Same routing as ingress, but into a sink the caller supplies. No lock is taken here, so the
// caller must not share that sink between concurrent sends.
asio::awaitable<common::Result<void, VpnError>> UserspaceGateway::ingress_into(std::span<const std::uint8_t> packet,
                                                                               ipstack_bridge::stack::PacketSink& sink) {
  if (mdns_queries_ && mdns::parse_query_packet(packet)) co_return co_await queue_mdns_query(packet);
  co_return co_await send_into(packet, sink);
}

asio::awaitable<common::Result<void, VpnError>> UserspaceGateway::queue_mdns_query(std::span<const std::uint8_t> packet) {
  // The span only borrows the caller's bytes, while the queue needs a vector of its own.
  std::vector<std::uint8_t> query(packet.begin(), packet.end());
  if (token_.is_cancelled()) co_return std::unexpected(cancelled());
  auto queued = co_await common::rt::until_cancelled(mdns_queries_->send(std::move(query)), token_);
  // An empty outer result means the token fired during a wait for room; a failed inner one means
  // the queue's other end has gone.
  if (!queued) co_return std::unexpected(cancelled());
  if (!*queued) co_return std::unexpected(VpnError::state("userspace gateway mDNS queue closed"));
  co_return common::Result<void, VpnError>{};
}

asio::awaitable<common::Result<void, VpnError>> UserspaceGateway::send_into(std::span<const std::uint8_t> packet,
                                                                            ipstack_bridge::stack::PacketSink& sink) {
  // The sink takes ownership of what it sends, so the borrowed bytes are copied once here and then
  // moved.
  ipstack_bridge::device::Packet copy(packet.begin(), packet.end());
  if (token_.is_cancelled()) co_return std::unexpected(cancelled());
  auto sent = co_await common::rt::until_cancelled(sink.send(std::move(copy)), token_);
  if (!sent) co_return std::unexpected(cancelled());
  if (!*sent) co_return std::unexpected(VpnError::state("userspace stack ingress failed: " + sent->error().text()));
  co_return common::Result<void, VpnError>{};
}

}  // namespace mesh_vpn::userspace_gateway
