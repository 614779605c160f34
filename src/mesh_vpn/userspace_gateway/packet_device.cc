// The gateway as the run's packet device: device packets into its stack, the stack's packets out.
#include <fmt/format.h>

#include <utility>

#include "common/rt/deadline.h"
#include "common/rt/select.h"
#include "mesh_vpn/userspace_gateway/gateway.h"

namespace mesh_vpn::userspace_gateway {

namespace asio = boost::asio;

namespace {
VpnError cancelled() { return VpnError::state("userspace gateway cancelled"); }
}  // namespace

UserspaceGateway::UserspaceGateway(common::rt::CancellationToken token, ipstack_bridge::stack::IpPacketStack stack)
    : token_(std::move(token)), sink_(std::move(stack.sink)), stream_(std::move(stack.stream)) {}

asio::awaitable<common::Result<std::vector<std::uint8_t>, VpnError>> UserspaceGateway::read_packet(
    std::uint64_t buffer_size) {
  auto packet = co_await next_egress_packet();
  if (!packet) co_return packet;
  if (packet->size() > buffer_size) {
    const std::size_t length = packet->size();
    stream_.recycle(std::move(*packet));
    co_return std::unexpected(VpnError::packet(
        fmt::format("userspace stack produced {} bytes above packet buffer {}", length, buffer_size)));
  }
  co_return packet;
}

asio::awaitable<common::Result<std::vector<std::uint8_t>, VpnError>> UserspaceGateway::next_egress_packet() {
  if (token_.is_cancelled()) co_return std::unexpected(cancelled());
  auto locked = co_await common::rt::until_cancelled(egress_lock_.acquire(), token_);
  if (!locked || !*locked || token_.is_cancelled()) co_return std::unexpected(cancelled());
  auto next = co_await common::rt::until_cancelled(stream_.next(), token_);
  if (!next) co_return std::unexpected(cancelled());
  if (!*next) co_return std::unexpected(VpnError::state("userspace stack egress closed"));
  std::vector<std::uint8_t> packet = std::move(**next);
  co_return packet;
}

asio::awaitable<common::Result<void, VpnError>> UserspaceGateway::ingress(std::span<const std::uint8_t> packet) {
  ipstack_bridge::device::Packet copy(packet.begin(), packet.end());
  if (token_.is_cancelled()) co_return std::unexpected(cancelled());
  auto locked = co_await common::rt::until_cancelled(ingress_lock_.acquire(), token_);
  if (!locked || !*locked || token_.is_cancelled()) co_return std::unexpected(cancelled());
  auto sent = co_await common::rt::until_cancelled(sink_.send(std::move(copy)), token_);
  if (!sent) co_return std::unexpected(cancelled());
  if (!*sent) co_return std::unexpected(VpnError::state("userspace stack ingress failed: " + sent->error().text()));
  co_return common::Result<void, VpnError>{};
}

}  // namespace mesh_vpn::userspace_gateway
