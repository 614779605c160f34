#include "mesh_vpn/kernel_gateway/gateway.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/rt/optional_arm.h"
#include "common/rt/select.h"
#include "mesh_vpn/admission/inspection.h"

namespace mesh_vpn::kernel_gateway {

namespace {

constexpr std::array<std::uint8_t, 4> kHostTunnelIpv4{10, 77, 0, 1};

namespace sender = service::sender;

// The drops a TUN packet meets before its inspection, told without building anything: the
// inspection's refusal is a text, and a drop must cost nothing. Only IPv4 from 10.77.0.1 within
// the MTU goes on to the inspection.
bool from_host_within(std::span<const std::uint8_t> packet, std::uint16_t mtu) {
  return packet.size() <= mtu && packet.size() >= 20 && (packet[0] >> 4) == 4 &&
         std::equal(kHostTunnelIpv4.begin(), kHostTunnelIpv4.end(), packet.begin() + 12);
}

// The inspection's summary of a host packet; its refusal is dropped here, unread.
std::optional<sender::InspectedPacket> host_packet_summary(std::span<const std::uint8_t> packet, std::uint16_t mtu) {
  auto inspected = admission::inspection::inspect_tunnel_packet(packet, mtu);
  if (!inspected) return std::nullopt;
  return *inspected;
}

VpnError write_error(const platform::tun::TunError& failure) {
  if (failure.kind == platform::tun::TunError::Kind::ShortWrite)
    return VpnError::tun(fmt::format("short packet write: {}/{}", failure.accepted, failure.length));
  return VpnError::tun("packet write failed: " + failure.text());
}

bool for_host_tunnel(const service::ValidatedHomePacket& packet) {
  const auto& destination = packet.packet.destination;
  return destination.is_v4() && destination.to_v4().to_bytes() == kHostTunnelIpv4;
}

sender::ReadOutcome routed(const sender::InspectedPacket& summary, sender::AuthorizationHandle authorization) {
  sender::DevicePacket read;
  read.form = sender::DevicePacket::Form::Parsed;
  read.summary = summary;
  read.context = std::move(authorization);
  return read;
}

}  // namespace

VpnError cancelled_error() { return VpnError::from_message("kernel gateway cancelled"); }

common::Result<bool, VpnError> KernelGateway::check_host_access(
    const service::ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization& authorization) const {
  if (packet.authorization != authorization.inner())
    return std::unexpected(VpnError::security("Validated Home packet authorization differs"));
  if (packet.direction != HomePacketDirection::FromDevice)
    return std::unexpected(VpnError::security("Validated Home packet authorization or direction differs"));
  if (!packet.transport.has_ports || packet.transport.destination_port != 53) return true;
  const auto& granted = packet.authorization->grant().route_set.virtual_dns;
  // Same family and every address byte: an IPv4 destination never matches an IPv6 entry.
  return std::find(granted.begin(), granted.end(), packet.packet.destination) == granted.end();
}

boost::asio::awaitable<common::Result<bool, VpnError>> KernelGateway::forward_home_packet(
    const service::ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization& authorization) {
  auto to_host = check_host_access(packet, authorization);
  if (!to_host) co_return std::unexpected(std::move(to_host.error()));
  if (*to_host && for_host_tunnel(packet)) {
    // Made once, before the guard looks at the authorization; a renewal meanwhile never repeats it.
    auto writing = write_to_host(packet.packet.bytes);
    co_return co_await admission::home_authorization::run_while_valid<bool>(authorization, std::move(writing));
  }
  if (!forwarders_) co_return std::unexpected(VpnError::state("Home forwarder state is unavailable"));
  co_return co_await forwarders_->check_packet_source(packet, authorization);
}

bool KernelGateway::hold_home_packet(const service::ValidatedHomePacket& packet,
                                     const admission::home_authorization::HomeAuthorization& authorization) const {
  const auto to_host = check_host_access(packet, authorization);
  return to_host && *to_host && for_host_tunnel(packet);
}

boost::asio::awaitable<common::Result<bool, VpnError>> KernelGateway::write_held_packets(
    std::span<const std::span<const std::uint8_t>> packets,
    const admission::home_authorization::HomeAuthorization& authorization) {
  // One guard for the batch: made before it looks at the authorization, as for one packet.
  auto writing = write_batch_to_host(packets);
  co_return co_await admission::home_authorization::run_while_valid<bool>(authorization, std::move(writing));
}

boost::asio::awaitable<common::Result<bool, VpnError>> KernelGateway::write_packet(std::span<const std::uint8_t>) {
  co_return std::unexpected(VpnError::security("kernel gateway forwards only authorized Home packets"));
}

boost::asio::awaitable<common::Result<void, VpnError>> KernelGateway::retire_home(const admission::LeaseHandle& lease) {
  if (!forwarders_) co_return std::unexpected(VpnError::state("Home forwarder state is unavailable"));
  co_return co_await forwarders_->retire_session(lease);
}

boost::asio::awaitable<common::Result<bool, VpnError>> KernelGateway::write_to_host(std::span<const std::uint8_t> packet) {
  auto written = co_await tun_->write_packet(packet);
  if (written) co_return true;
  co_return std::unexpected(write_error(written.error()));
}

boost::asio::awaitable<common::Result<bool, VpnError>> KernelGateway::write_batch_to_host(
    std::span<const std::span<const std::uint8_t>> packets) {
  auto written = co_await tun_->write_packets(packets);
  if (written) co_return true;
  co_return std::unexpected(write_error(written.error()));
}

// The read's coroutines hold little: a frame above what Asio recycles (about 1 KiB) would cost an
// allocation per packet, also per dropped one. What needs no wait is done by plain functions.
boost::asio::awaitable<sender::ReadOutcome> KernelGateway::read_device(const common::rt::CancellationToken& cancel,
                                                                       std::span<std::uint8_t> buffer) {
  const bool host = !read_.bound_peer;
  for (;;) {
    // Registered before the forwarders are looked at: a packet queued after the look still
    // ends the wait.
    std::optional<common::rt::Notify::Waiter> egress =
        host && forwarders_ ? forwarders_->egress_waiter() : std::nullopt;
    std::size_t host_packet = 0;
    if (auto now = look(cancel, buffer, egress.has_value(), host_packet)) co_return std::move(*now);
    if (host_packet != 0) co_return co_await admit_host_packet(std::span<const std::uint8_t>(buffer).first(host_packet));
    co_await wait_for_sources(cancel, egress);
  }
}

std::optional<sender::ReadOutcome> KernelGateway::look(const common::rt::CancellationToken& cancel,
                                                       std::span<std::uint8_t> buffer, bool forwarders,
                                                       std::size_t& host_packet) {
  if (cancel.is_cancelled()) return sender::ReadCancelled{};
  if (read_.cancel.is_cancelled()) return cancelled_error();
  if (forwarders) {
    if (auto next = forwarders_->try_next_egress()) {
      if (!*next) return std::move(next->error());
      sender::DevicePacket read;
      read.form = sender::DevicePacket::Form::Owned;
      read.owned = std::move((*next)->packet);
      read.context = (*next)->authorization.inner();
      return read;
    }
  }
  auto taken = tun_->try_read_packet(buffer);
  if (!taken) return VpnError::tun("packet read failed: " + taken.error().text());
  if (!*taken) return std::nullopt;
  if (read_.bound_peer) return bound_packet(**taken);
  // Only IPv4 from 10.77.0.1 within the MTU is worth a lease lookup.
  if (!from_host_within(buffer.first(**taken), read_.mtu)) return sender::NoPacket{};
  host_packet = **taken;
  return std::nullopt;
}

boost::asio::awaitable<void> KernelGateway::wait_for_sources(const common::rt::CancellationToken& cancel,
                                                             std::optional<common::rt::Notify::Waiter>& egress) {
  namespace rt = common::rt;
  auto forwarder = egress ? std::optional(rt::arm::notified(*egress)) : std::nullopt;
  // (Named first: g++ 12 destroys a temporary argument of a co_await twice.)
  auto readable = tun_->wait_readable();
  co_await rt::first_of(rt::Race::Fixed, rt::arm::cancelled(cancel), rt::arm::cancelled(read_.cancel),
                        rt::arm::optional(std::move(forwarder)), std::move(readable));
}

sender::ReadOutcome KernelGateway::bound_packet(std::size_t length) const {
  sender::DevicePacket read;
  read.form = sender::DevicePacket::Form::InReadBuffer;
  read.length = length;
  read.context = read_.bound_peer->inner();
  read.context_extra = std::make_shared<admission::home_authorization::HomeAuthorization>(*read_.bound_peer);
  return read;
}

boost::asio::awaitable<sender::ReadOutcome> KernelGateway::admit_host_packet(std::span<const std::uint8_t> packet) {
  const std::optional<sender::InspectedPacket> inspected = host_packet_summary(packet, read_.mtu);
  if (!inspected || !read_.admission) co_return sender::NoPacket{};
  // A fresh lease, or none: a stale one found is retired on the way, under the write lock and
  // only if no refresh came first, and the change is signalled.
  const admission::LeaseHandle lease =
      co_await admission::leases::live_lease_by_address(*read_.admission, inspected->destination);
  // Home traffic only: a classic client's lease carries nothing here.
  if (!lease || !lease->home) co_return sender::NoPacket{};
  co_return routed(*inspected, lease->home->authorization());
}

}  // namespace mesh_vpn::kernel_gateway
