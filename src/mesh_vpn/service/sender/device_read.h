// The packet device's read of its next outbound packet, as the packet-enqueue task
// (service/sender/sender.h) takes it: the read's outcome and the interface a device implements.
// A light header: the packet devices below the service implement it without the task.
//
//   class Tunnel final : public sender::OutboundPacketReader { ... read_device(cancel, buffer) ... };
//   co_return sender::ReadOutcome(sender::NoPacket{});
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/rt/cancellation.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/service/sender/flow_key.h"
#include "mesh_vpn/service/sender/flow_queue.h"

namespace mesh_vpn::service::sender {

// One packet as the packet device hands it over: parsed already (a summary over shared bytes),
// raw in the first `length` bytes of the task's read buffer, or raw in a buffer of its own; with
// the destination device's authorization and live session when the device knows them.
struct DevicePacket {
  enum class Form : std::uint8_t { Parsed, InReadBuffer, Owned };
  Form form = Form::Owned;
  InspectedPacket summary;               // Parsed: its bytes lie in `shared`, or in the read buffer
  std::shared_ptr<const Bytes> shared;   // Parsed
  std::size_t length = 0;                // InReadBuffer
  Bytes owned;                           // Owned
  // The authorization the device produced the packet under (none: it knows none), and with it
  // the bound handle (a `home_authorization::HomeAuthorization`) a send of it is guarded by.
  AuthorizationHandle context;
  std::shared_ptr<const void> context_extra;
  // The identity the device already knows the packet belongs to (none: to be looked up).
  SharedBytes destination;
};
struct ReadCancelled {};
struct NoPacket {};
using ReadOutcome = std::variant<ReadCancelled, NoPacket, DevicePacket, VpnError>;

// The device's read of its next outbound packet, which also watches the run's cancellation.
class OutboundPacketReader {
 public:
  virtual ~OutboundPacketReader() = default;
  virtual boost::asio::awaitable<ReadOutcome> read_device(const common::rt::CancellationToken& cancel,
                                                          std::span<std::uint8_t> buffer) = 0;
  // read_device's answer when it needs no wait; nullopt (nothing read) when it does.
  virtual std::optional<ReadOutcome> read_device_now(const common::rt::CancellationToken& cancel,
                                                     std::span<std::uint8_t> buffer) {
    (void)cancel;
    (void)buffer;
    return std::nullopt;
  }
};

}  // namespace mesh_vpn::service::sender
