// The kernel gateway: the packet device of native forwarding. A paired device's packets for the
// host itself (the Home tunnel gateway 10.77.0.1) are written to the host's TUN device, where the
// kernel's own stack takes them, only while the device's Home authorization holds; every other
// Home packet (the LAN, the Internet, and DNS to the granted Home DNS addresses) goes to the
// device's Home forwarder. Nothing else is written here: classic packets and a Home client's
// tunnel packets are refused.
//
//   auto gateway = std::make_shared<kernel_gateway::KernelGateway>(tun, forwarders);
//   HostLoop loop{..., .packet_device = service::packet_device_road(gateway)};
#pragma once

#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "mesh_vpn/admission/client_leases.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/service/validated_home_packet.h"
#include "platform/tun.h"

namespace mesh_vpn::kernel_gateway {

// What a read of the gateway ends with once it was cancelled: "kernel gateway cancelled".
VpnError cancelled_error();

// The gateway's Home forwarders, one per served Home device.
class HomeForwarders {
 public:
  virtual ~HomeForwarders() = default;
  // Hands the packet to the Home stack of the device it came from: true when taken.
  virtual boost::asio::awaitable<common::Result<bool, VpnError>> check_packet_source(
      const service::ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization& authorization) = 0;
  // Stops the lease's Home forwarder session and revokes its authorization.
  virtual boost::asio::awaitable<common::Result<void, VpnError>> retire_session(const admission::LeaseHandle& lease) = 0;
};

class KernelGateway {
 public:
  KernelGateway(std::shared_ptr<platform::tun::TunDevice> tun, std::shared_ptr<HomeForwarders> forwarders)
      : tun_(std::move(tun)), forwarders_(std::move(forwarders)) {}

  // The host side: the gateway carries no tunnel of its own.
  std::optional<admission::home_authorization::HomeAuthorization> home_binding() const { return std::nullopt; }

  // Whether the packet may go to the host's own stack: not when it has ports, is for port 53 and
  // for one of the Home DNS addresses granted to the device (those always reach the Home DNS).
  // `Security` "Validated Home packet authorization differs" unless it was validated against this
  // handle's record, "Validated Home packet authorization or direction differs" unless from the
  // device.
  common::Result<bool, VpnError> check_host_access(const service::ValidatedHomePacket& packet,
                                                   const admission::home_authorization::HomeAuthorization& authorization) const;

  // To the TUN device (IPv4 to 10.77.0.1 that may go to the host) under the authorization guard,
  // else to the device's Home forwarder. TUN: `Tun` "packet write failed: {system text}", "short
  // packet write: {written}/{length}"; the guard's errors; the forwarder's result.
  boost::asio::awaitable<common::Result<bool, VpnError>> forward_home_packet(
      const service::ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization& authorization);

  // Always `Security` "kernel gateway forwards only authorized Home packets"; touches nothing.
  boost::asio::awaitable<common::Result<bool, VpnError>> write_packet(std::span<const std::uint8_t> packet);

  boost::asio::awaitable<common::Result<void, VpnError>> retire_home(const admission::LeaseHandle& lease);

 private:
  boost::asio::awaitable<common::Result<bool, VpnError>> write_to_host(std::span<const std::uint8_t> packet);

  std::shared_ptr<platform::tun::TunDevice> tun_;
  std::shared_ptr<HomeForwarders> forwarders_;
};

}  // namespace mesh_vpn::kernel_gateway
