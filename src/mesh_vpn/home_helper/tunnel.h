// HelperTunnel: the packet device of a native Home session, whose adapter belongs to the VPN
// helper service. Every IP packet goes to the helper as one size-prefixed tunnel frame over the
// helper's Unix stream socket, whose peer was checked (platform/unix_stream.h).
//
//   auto socket = platform::unix_stream::connect_checked(path, helper_uid);
//   auto tunnel = std::make_shared<home_helper::HelperTunnel>(executor, std::move(*socket), binding);
//   HostLoop loop{..., .packet_device = service::packet_device_road(tunnel)};
//
// The read half: the packet-enqueue task reads the helper's frames (read_device), each one IP
// packet of the device's, while the host loop writes.
//
// Frames are never torn: a frame that was handed to the socket is finished even when its writer
// stops waiting for it (a revocation during the write), and a frame that the socket does not take
// whole within 2 s closes the socket, so the helper sees whole frames and then the end. Writes
// are served one at a time, in the order they came.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/home_helper/windows.h"
#include "mesh_vpn/service/validated_home_packet.h"
#include "mesh_vpn/service/sender/device_read.h"
#include "platform/unix_stream.h"

namespace mesh_vpn::home_helper {

inline constexpr std::chrono::seconds kFrameWriteBound{2};

class HelperTunnel final : public service::sender::OutboundPacketReader {
 public:
  // `binding`: the run's Home client authorization, whose packets this tunnel carries; none: the
  // run has none, and every Home packet is refused as one for forwarding. `clock`: the write
  // bound's (none: the steady clock).
  HelperTunnel(boost::asio::any_io_executor executor, platform::unix_stream::Descriptor socket,
               std::optional<admission::home_authorization::HomeAuthorization> binding,
               std::shared_ptr<common::rt::Clock> clock = nullptr);
  ~HelperTunnel() override;
  HelperTunnel(const HelperTunnel&) = delete;
  HelperTunnel& operator=(const HelperTunnel&) = delete;

  std::optional<admission::home_authorization::HomeAuthorization> home_binding() const { return binding_; }

  // One frame for `packet` (1 to 1,500 bytes, else `Packet` "tunnel packet exceeds the Home
  // tunnel MTU", nothing written). Every completed write is accepted; `Tun` "Home tunnel relay
  // write failed: " and the socket's error text (or "timed out" after 2 s, the socket then
  // closed) otherwise.
  boost::asio::awaitable<common::Result<bool, VpnError>> write_packet(std::span<const std::uint8_t> packet);
  // The tunnel has no Home forwarder: `State` "Packet device does not support Home forwarding".
  boost::asio::awaitable<common::Result<bool, VpnError>> forward_home_packet(
      const service::ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization& validated);

  // The next IP packet the helper hands over, one size-prefixed tunnel frame each (L at most
  // 2,048), in the read buffer and under the run's Home client authorization: a frame is read
  // whole even across cancelled reads (what a cancelled read had taken stays for the next), and
  // the frames behind it that came with the same socket read wait for the next calls. `Protocol`
  // "Ostrevane VPN service frame exceeds its size limit" (as soon as the length is in; the socket
  // is then closed), "Ostrevane VPN service frame was truncated" (closed inside a frame),
  // "malformed Ostrevane VPN service message"; `Tun` "The Ostrevane VPN service closed the Home
  // tunnel" (closed between frames); `Packet` "Home tunnel packet exceeds the receive buffer";
  // `Io` for a failed read. A packet of a run without a client authorization is dropped
  // (NoPacket).
  boost::asio::awaitable<service::sender::ReadOutcome> read_device(const common::rt::CancellationToken& cancel,
                                                                   std::span<std::uint8_t> buffer) override;

  struct Writer;

 private:
  std::shared_ptr<Writer> writer_;
  windows::FrameReader reader_{windows::kTunnelFrameLimit};  // the frames read so far
  std::optional<admission::home_authorization::HomeAuthorization> binding_;
};

}  // namespace mesh_vpn::home_helper
