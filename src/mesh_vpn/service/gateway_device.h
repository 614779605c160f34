// The userspace gateway as the host loop's packet device (forwarding::gateway_device builds the
// run's): the host loop's packets into the gateway, what the gateway and the Home devices' own
// stacks emit read for the packet-enqueue task, each packet under the Home session it belongs to.
//
//   auto device = std::make_shared<GatewayPacketDevice>(gateway, admission, mtu, forwarder, gateway_token);
//   holder->road = packet_device_road(device);
//
// Without a binding (a run's gateway) a packet read from the gateway stack belongs to the device
// that holds its destination address now, and one from a Home device's stack to that device. A
// binding ties the whole gateway to one device instead: everything the gateway emits is that
// device's, only that device's packets are taken, and they go into the binding's own sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/race.h"
#include "ipstack_bridge/stack/ip_packet_stack.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/service/packet_gates.h"
#include "mesh_vpn/service/sender/sender.h"

namespace mesh_vpn::userspace_gateway {
struct UserspaceGateway;
namespace home_forwarder {
class HomeForwarder;
}
}  // namespace mesh_vpn::userspace_gateway

namespace mesh_vpn::service::forwarding {

// The one device a gateway is tied to: its authorization (with its live session when the handle
// carries one) and the sink its packets are written into.
struct GatewayDeviceBinding {
  admission::home_authorization::HomeAuthorization authorization;
  std::shared_ptr<ipstack_bridge::stack::PacketSink> sink;
};

// One packet the device's read hands on: a gateway stack packet (its owner looked up by address)
// or a Home stack's (under its device's authorization), or the failure that ended its source.
struct PumpedPacket {
  common::Result<std::vector<std::uint8_t>, VpnError> packet;
  std::optional<admission::home_authorization::HomeAuthorization> authorization;
};

class GatewayPacketDevice final : public sender::OutboundPacketReader {
 public:
  GatewayPacketDevice(std::shared_ptr<userspace_gateway::UserspaceGateway> gateway,
                      std::shared_ptr<admission::AdmissionState> admission, std::uint16_t mtu,
                      std::shared_ptr<userspace_gateway::home_forwarder::HomeForwarder> forwarder,
                      common::rt::CancellationToken gateway_token,
                      std::optional<GatewayDeviceBinding> binding = std::nullopt);

  // The gateway carries no Home client's tunnel: the host loop hands it packets from devices.
  std::optional<admission::home_authorization::HomeAuthorization> home_binding() const { return std::nullopt; }
  // Bound: `Security` "Home packet authorization does not own its stack" for another device's
  // packet, else into the binding's sink. Else, with a forwarder, the device's own stack (its
  // packet source check); else the gateway stack.
  boost::asio::awaitable<common::Result<bool, VpnError>> forward_home_packet(
      const ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization& authorization);
  // Into the gateway (the binding's sink when bound): UserspaceGateway::ingress.
  boost::asio::awaitable<common::Result<bool, VpnError>> write_packet(std::span<const std::uint8_t> bytes);
  // What is left of a forward that could not finish in place: the whole forward (no write was
  // started), or the write into the device's stack that must wait for room.
  struct PendingForward;
  struct ForwardWait {
    std::unique_ptr<PendingForward> write;  // none: nothing was done
    ForwardWait();
    ForwardWait(ForwardWait&&) noexcept;
    ForwardWait& operator=(ForwardWait&&) noexcept;
    ~ForwardWait();
  };
  // forward_home_packet without a frame: its answer when the packet goes into its Home stack
  // without a wait, else what is left, for finish_home_packet.
  std::variant<common::Result<bool, VpnError>, ForwardWait> forward_home_packet_now(
      const ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization& authorization);
  boost::asio::awaitable<common::Result<bool, VpnError>> finish_home_packet(
      const ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization& authorization,
      ForwardWait wait);
  // With a forwarder, the session's own stack goes with it; else nothing is held per session.
  boost::asio::awaitable<common::Result<void, VpnError>> retire_home(const admission::LeaseHandle& lease);

  // Bound: the gateway's next packet, the binding's device's. Else, with a forwarder, the next of
  // the gateway's packets (pumped into a queue by a task that ends with the gateway token) and the
  // Home stacks' (read from the forwarder's egress queue itself), taking turns; else the
  // gateway's. A packet above the buffer: `Packet` "userspace stack produced {} bytes above
  // packet buffer {}" or "Home stack produced ...".
  boost::asio::awaitable<sender::ReadOutcome> read_device(const common::rt::CancellationToken& cancel,
                                                          std::span<std::uint8_t> buffer) override;
  // A Home stack's packet (or the end of the pumps) already queued, read without a frame;
  // nullopt when the read must wait or look the packet's owner up: then read_device.
  std::optional<sender::ReadOutcome> read_device_now(const common::rt::CancellationToken& cancel,
                                                     std::span<std::uint8_t> buffer) override;

 private:
  void start_pumps(const boost::asio::any_io_executor& executor);
  // The next packet or failure of either output that is there now (`after_wait`: the look after
  // a wait, see HomeForwarder::try_next_egress).
  std::optional<PumpedPacket> take_ready(bool after_wait);
  // A pumped Home stack packet or failure as the read's outcome.
  static sender::ReadOutcome pumped_outcome(const common::rt::CancellationToken& cancel, PumpedPacket next,
                                            std::size_t limit);
  boost::asio::awaitable<sender::ReadOutcome> read_pumped(const common::rt::CancellationToken& cancel,
                                                          std::size_t limit);
  // The wait on `cancel` that read_pumped's races keep from one read to the next.
  common::rt::KeptWait& kept_cancel(const common::rt::CancellationToken& cancel);
  // The gateway stack's own read (a bound gateway's, or without a forwarder).
  boost::asio::awaitable<sender::ReadOutcome> read_gateway(const common::rt::CancellationToken& cancel,
                                                           std::size_t limit);
  // A pumped gateway stack packet, with its owner looked up.
  boost::asio::awaitable<sender::ReadOutcome> read_unattributed(std::vector<std::uint8_t> packet, std::size_t limit);
  // The read's owner of a gateway stack packet: the device at its destination now, if any.
  boost::asio::awaitable<void> attribute_by_destination(sender::DevicePacket& read);

  std::shared_ptr<userspace_gateway::UserspaceGateway> gateway_;
  std::shared_ptr<admission::AdmissionState> admission_;
  std::uint16_t mtu_;
  std::shared_ptr<userspace_gateway::home_forwarder::HomeForwarder> forwarder_;
  common::rt::CancellationToken gateway_token_;
  std::optional<GatewayDeviceBinding> binding_;
  // The binding's handle as the live session every read packet carries: made once, shared by all.
  std::shared_ptr<const admission::home_authorization::HomeAuthorization> binding_session_;
  // A gateway stack packet read_device_now took and left for read_pumped to attribute.
  std::optional<PumpedPacket> unattributed_;
  bool pumps_started_ = false;  // the enqueue task is the one reader
  bool home_first_ = false;     // which output take_ready looked at first last time
  std::pair<common::rt::BoundedSender<PumpedPacket>, common::rt::Receiver<PumpedPacket>> pumped_;
  // The one reader's token loses nearly every race of its reads: its wait stays registered
  // across them, made anew for another token.
  std::optional<std::pair<common::rt::CancellationToken, common::rt::KeptWait>> kept_cancel_;
};

}  // namespace mesh_vpn::service::forwarding
