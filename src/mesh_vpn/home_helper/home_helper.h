// VPN helper service messages: the size-prefixed "VLHH" frames that the VPN runtime exchanges
// with the helper service that changes adapters, routes and DNS for a native Home connection.
//
//   auto frame = home_helper::encode_request(home_helper::request::Prepare{});   // nothing sent on error
//   auto answer = home_helper::decode_service_message(reply);                     // HelperAnswer
//   home_helper::TunnelBuilder writer;                                           // one per tunnel writer
//   auto view = home_helper::encode_tunnel_packet(writer, packet);               // valid until the next call
//
// Frames are read in place, at any address.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/home_helper/protocol.h"
#include "mesh_vpn/home_policy.h"

namespace mesh_vpn::home_helper {

// A whole frame, size prefix included, is at most this long.
inline constexpr std::size_t kMaxFrame = 32768;

// The Home tunnel that the helper is to bring up.
struct Activation {
  std::vector<common::ip_network::IpAddress> relays;  // relay exclusions: kept outside the tunnel
  AdmittedHomePolicy policy;
  std::array<std::uint8_t, 4> tunnel_ipv4{};
  std::array<std::uint8_t, 16> tunnel_ipv6{};
  std::uint16_t mtu = 0;
};

namespace request {
struct Prepare {};
struct Activate {
  Activation activation;
};
struct AddRelays {
  std::vector<common::ip_network::IpAddress> relays;
};
struct Release {};
struct Status {};
}  // namespace request
using HelperRequest =
    std::variant<request::Prepare, request::Activate, request::AddRelays, request::Release, request::Status>;

namespace answer {
struct Prepared {};
struct Activated {
  std::uint32_t interface_index;
  std::string interface_name;
  std::optional<std::string> data_channel;
};
struct Acknowledged {};
struct Failed {
  protocol::FailureReport report;
};
struct StatusReport {
  std::uint8_t state;  // 0 to 2
};
}  // namespace answer
using HelperAnswer =
    std::variant<answer::Prepared, answer::Activated, answer::Acknowledged, answer::Failed, answer::StatusReport>;

// The finished frame, or the first failed policy check or the frame's size limit.
common::Result<std::vector<std::uint8_t>, VpnError> encode_request(const HelperRequest& request);
// The checks that an activation passes before anything is written: the admitted route policy,
// the tunnel addresses, the MTU and the relay exclusions.
common::Result<void, VpnError> check_activate_policy(const Activation& activation);
common::Result<void, VpnError> check_relay_exclusions(std::span<const common::ip_network::IpAddress> relays);

// The reusable builder of one tunnel writer.
class TunnelBuilder {
 public:
  TunnelBuilder();
  ~TunnelBuilder();
  TunnelBuilder(const TunnelBuilder&) = delete;
  TunnelBuilder& operator=(const TunnelBuilder&) = delete;
  struct Impl;

 private:
  friend common::Result<std::span<const std::uint8_t>, VpnError> encode_tunnel_packet(TunnelBuilder&,
                                                                                     std::span<const std::uint8_t>);
  std::unique_ptr<Impl> impl_;
};

// One IP packet of 1 to 1,500 bytes as a frame inside `builder`; `Packet` "tunnel packet exceeds
// the Home tunnel MTU" otherwise.
common::Result<std::span<const std::uint8_t>, VpnError> encode_tunnel_packet(TunnelBuilder& builder,
                                                                            std::span<const std::uint8_t> packet);

// Length, identifier and verifier checks of a whole frame; the root table's position.
common::Result<std::size_t, VpnError> verify_frame(std::span<const std::uint8_t> frame);
// An answer of the helper; every failure is `Protocol` "malformed Ostrevane VPN service message".
common::Result<HelperAnswer, VpnError> decode_service_message(std::span<const std::uint8_t> frame);
// The packet bytes inside a tunnel frame.
common::Result<std::span<const std::uint8_t>, VpnError> decode_tunnel_packet(std::span<const std::uint8_t> frame);

}  // namespace mesh_vpn::home_helper
