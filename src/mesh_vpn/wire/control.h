// VPN control messages ("VLVC"): classic admission (connection request, accepted and rejected
// responses) and Home control (request, presence probe, acceptance, rejection), with the checks
// that every sender applies before writing and every receiver before reading.
//
//   auto message = wire::control::decode_home_control(frame);          // HomeControlMessage
//   auto frame = wire::control::encode_home_accepted(accepted);        // refused unless it would decode
//   auto classic = wire::control::decode_classic_control(payload);     // nothing: not a VLVC frame
//
// The classic password and the Home access password are secrets: nothing here logs or formats
// them, and callers must not either. Frames are read in place, at any address.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/random.h"
#include "common/result.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/userspace_gateway/home_dns.h"
#include "mesh_vpn/home_ids.h"
#include "mesh_vpn/home_policy.h"
#include "common/ip_network.h"

namespace mesh_vpn {

inline constexpr std::size_t kVpnControlMaxFrame = 16384;

enum class HomeOperation : std::uint8_t { Initial, Replace, Renew, Probe };
// The detail of an access denial, 0 to 4, travelling one above (1 to 5; 0 is no detail). Value 2
// has no name here: a host may send it, and it reads as a detail of its own.
enum class HomeAccessDenial : std::uint8_t { DeviceNotAllowed = 0, AuthenticationFailed = 1, PolicyPending = 3, HostNotLinked = 4 };
enum class HomeInternetStatus : std::uint8_t { Available, RefusedHostLanOnly };
struct HomeAdmissionRequest;
// Overwrites the request's access password with zeros (its whole buffer) and drops it.
inline void wipe_access_password(HomeAdmissionRequest& request);
struct HomeAdmissionRequest {
  std::uint16_t version = 1;
  std::uint64_t supported_capabilities = 31;
  std::uint64_t required_capabilities = 31;
  HomeAttemptId attempt_id;
  HomeOperation operation = HomeOperation::Initial;
  config::HomeConnectionMode mode = config::HomeConnectionMode::HomeOnly;
  bool strict_dns = false;
  std::optional<HomeSessionId> session_id{};
  std::uint64_t known_policy_generation = 0;
  std::optional<std::string> access_password{};  // secret
  bool sharing_hidden = false;
  std::uint64_t directory_revision = 0;
  // Each copy overwrites its access password with zeros when it goes (a move copies, so the
  // source keeps its own until it goes too).
  ~HomeAdmissionRequest() { wipe_access_password(*this); }
  friend bool operator==(const HomeAdmissionRequest&, const HomeAdmissionRequest&) = default;
};
inline void wipe_access_password(HomeAdmissionRequest& request) {
  if (!request.access_password) return;
  std::string& text = *request.access_password;
  text.resize(text.capacity());
  common::random::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  request.access_password.reset();
}
// The request in words, its access password only by presence.
std::ostream& operator<<(std::ostream& out, const HomeAdmissionRequest& request);

struct HomePresenceProbe {
  HomeSessionId session_id;
  HomePresenceNonce nonce;
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;
  friend bool operator==(const HomePresenceProbe&, const HomePresenceProbe&) = default;
};

struct HomeAdmissionAccepted {
  HomeAttemptId attempt_id;
  HomeSessionId session_id;
  std::uint64_t policy_generation = 0;
  config::HomeConnectionMode mode = config::HomeConnectionMode::HomeOnly;
  HomeDnsPolicy dns_policy = HomeDnsPolicy::StrictHome;
  std::vector<common::ip_network::IpNetwork> routes{};
  std::vector<common::ip_network::IpNetwork> home_networks{};
  std::vector<common::ip_network::IpAddress> virtual_dns{};
  std::array<std::uint8_t, 4> tunnel_ipv4{};
  std::array<std::uint8_t, 16> tunnel_ipv6{};
  std::optional<std::string> host_name{};
  bool directory_available = false;
  std::optional<userspace_gateway::home_dns::HomeDnsObservation> dns_observation{};
  std::optional<HomeInternetStatus> home_internet{};

  AdmittedHomePolicy policy() const;
  friend bool operator==(const HomeAdmissionAccepted&, const HomeAdmissionAccepted&) = default;
};

struct HomeAdmissionRejection {
  HomeAttemptId attempt_id;
  HomeRefusalReason reason;  // AccessDenied: detail a HomeAccessDenial; HomeInternetRefused: detail 0 (HostLanOnly)
  std::string message;
  std::optional<HomeSessionId> current_session_id{};
  std::uint64_t policy_generation = 0;
  friend bool operator==(const HomeAdmissionRejection&, const HomeAdmissionRejection&) = default;
};

using HomeControlMessage =
    std::variant<HomeAdmissionRequest, HomeAdmissionAccepted, HomeAdmissionRejection, HomePresenceProbe>;

enum class ClassicControl : std::uint8_t { ConnectionRequest, AdmissionResponse };

// The decoded classic messages; texts are views into the received frame.
struct ClassicRequest {
  std::vector<common::ip_network::IpNetwork> routes;
  std::string_view password;  // secret; empty when absent
};
struct ClassicAccepted {
  std::array<std::uint8_t, 16> tunnel_ipv6{};
  std::array<std::uint8_t, 4> tunnel_ipv4{};
};
struct ClassicRejected {
  std::string_view message;
};
using ClassicControlMessage = std::variant<ClassicRequest, ClassicAccepted, ClassicRejected>;

namespace wire::control {

// --- Home control ---------------------------------------------------------------------------

common::Result<HomeControlMessage, VpnError> decode_home_control(std::span<const std::uint8_t> frame);
// Only the request variant, without the admission request's version rule.
common::Result<HomeControlMessage, VpnError> home_request_of(std::span<const std::uint8_t> frame);

// The encoder's own buffers are zeroed before they are freed (the request may carry the Home
// access password); the returned frame is the caller's to wipe.
common::Result<std::vector<std::uint8_t>, VpnError> encode_home_request(const HomeAdmissionRequest& request);
// Tests: called with each buffer of encode_home_request's once it is zeroed, before it is freed.
void observe_released_request_buffers(std::function<void(std::span<const std::uint8_t>)> observer);
common::Result<std::vector<std::uint8_t>, VpnError> encode_home_rejected(const HomeAdmissionRejection& rejection);
common::Result<std::vector<std::uint8_t>, VpnError> encode_home_accepted(const HomeAdmissionAccepted& accepted);

// 10.77.0.2 to 10.77.0.254 paired with fd77:a7c1:5e3b::n, n the last IPv4 octet.
bool tunnel_addresses_valid(std::span<const std::uint8_t, 4> ipv4, std::span<const std::uint8_t, 16> ipv6);
// `Protocol` "invalid Home tunnel addresses" unless tunnel_addresses_valid.
common::Result<void, VpnError> check_tunnel_addresses(std::span<const std::uint8_t, 4> ipv4,
                                                     std::span<const std::uint8_t, 16> ipv6);
common::Result<void, VpnError> check_rejection_metadata(const HomeAdmissionRejection& rejection);
// The three bytes of a rejection as a refusal reason with its detail.
common::Result<HomeRefusalReason, VpnError> decode_rejection_reason(std::uint8_t reason, std::uint8_t access_denial,
                                                                   std::uint8_t home_internet);

// --- Classic control ------------------------------------------------------------------------

// True for a verified VLVC frame without a Home table, false for bytes that are no VLVC frame.
common::Result<bool, VpnError> verify_vpn_control(std::span<const std::uint8_t> frame);
common::Result<std::optional<ClassicControl>, VpnError> decode_vpn_control(std::span<const std::uint8_t> frame);
common::Result<std::optional<ClassicControlMessage>, VpnError> decode_classic_control(std::span<const std::uint8_t> frame);
common::Result<std::vector<std::uint8_t>, VpnError> encode_vpn_rejection(std::string_view text);
common::Result<std::vector<std::uint8_t>, VpnError> encode_admission_accepted(std::span<const std::uint8_t, 4> ipv4,
                                                                             std::span<const std::uint8_t, 16> ipv6);

}  // namespace wire::control
}  // namespace mesh_vpn
