// VpnError: the one error type of the VPN runtime, with the display text that the host logs,
// the status record shows and the owner finally reads.
//
//   return std::unexpected(VpnError::config("VPN requires at least one configured seed relay"));
//   err.text();   // "configuration error: VPN requires at least one configured seed relay"
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "common/error_format.h"
#include "common/io_error.h"

namespace relay_lib::errors {
struct PeerSessionError;
}
namespace platform::private_file {
struct Failure;
}

namespace mesh_vpn {

// The reason of a Home refusal, stored as a kind byte and a detail byte; 255 as kind means none.
struct HomeRefusalReason {
  enum class Kind : std::uint8_t {
    UpdateRequired,
    UnsupportedMode,
    UnsupportedBackend,
    AccessDenied,
    HomeInternetRefused,
    InvalidPolicy,
    StalePolicy,
    StaleSession,
    InvalidRenewal,
    ReconnectRequired,
    AddressCapacity,
    Busy,
    PasswordRequired,
    PasswordRejected,
    Unrecognized,
  };
  static constexpr std::uint8_t kNone = 255;

  Kind kind;
  std::uint8_t detail = kNone;  // meaningful for AccessDenied and HomeInternetRefused only

  friend bool operator==(const HomeRefusalReason& a, const HomeRefusalReason& b) {
    if (a.kind != b.kind) return false;
    bool has_detail = a.kind == Kind::AccessDenied || a.kind == Kind::HomeInternetRefused;
    return !has_detail || a.detail == b.detail;
  }
};

// Why the native Home connection of this computer cannot be used; each kind is a user sentence.
enum class NativeHomeError : std::uint8_t {
  AdapterMissing,
  HelperNotLocalSystem,
  WindowsTooOld,
  HelperUnavailable,
  OtherAccountConnected,
  RemoteSession,
  // The VPN helper service refused this account.
  HelperNotAuthorized,
};
std::string_view text(NativeHomeError e);

// The operating-system prerequisites of kernel forwarding that a failure can name: a capability
// of the process, or a host firewall that blocks forwarding. Each displays as its fixed name.
enum class ForwardingCapability : std::uint8_t { NetAdmin };
std::string_view text(ForwardingCapability c);  // "CAP_NET_ADMIN"
enum class ForwardingFirewall : std::uint8_t { Ufw, Firewalld, Iptables, Ip6tables, Nftables };
// "UFW", "firewalld", "the iptables FORWARD policy", "the ip6tables FORWARD policy", "an nftables
// forward chain with a drop policy"
std::string_view text(ForwardingFirewall f);

// Why kernel forwarding cannot run. Every text but the cleanup failure's ends with the hint to
// select the userspace road (`host_forwarding = "userspace"`). This host reports its Windows
// native start-up only as `Windows` and `WindowsCleanup`; the others describe kernel forwarding
// on other kinds of host.
//
//   VpnError::kernel_forwarding({.kind = KernelForwardingError::Kind::Windows, .detail = "native startup cancelled"});
struct KernelForwardingError {
  enum class Kind : std::uint8_t {
    UnsupportedPlatform,
    UnsupportedBuild,
    TunDeviceUnavailable,      // `subject` the device
    MissingCapability,         // `capability`
    Sysctl,                    // `subject` the sysctl
    Netfilter,
    FirewallBlocksForwarding,  // `firewall`, `subject` the interface (no detail)
    Windows,
    WindowsCleanup,            // owned Windows objects may remain (no hint)
  };
  Kind kind;
  std::string detail;  // the message or the failure's detail
  std::string subject = {};
  ForwardingCapability capability = ForwardingCapability::NetAdmin;
  ForwardingFirewall firewall = ForwardingFirewall::Ufw;
  std::string text() const;
};

class [[nodiscard]] VpnError {
 public:
  enum class Kind : std::uint8_t {
    KernelForwarding,
    NativeHome,
    Config,
    Identity,
    Mesh,
    RelayReadinessTimeout,
    ConnectionTimeout,
    HomeUnavailable,
    HomeReadmissionRequired,
    HomeNetworkPolicyEnded,
    HomeRouteOverlap,
    Protocol,
    Packet,
    Security,
    HomeRejected,
    Tun,
    Route,
    State,
    Io,
    Message,
  };

  static VpnError kernel_forwarding(KernelForwardingError e);
  static VpnError native_home(NativeHomeError e);
  static VpnError config(std::string text) { return VpnError(Kind::Config, std::move(text)); }
  static VpnError identity(std::filesystem::path path, std::string message);
  static VpnError mesh(std::string text) { return VpnError(Kind::Mesh, std::move(text)); }
  static VpnError relay_readiness_timeout(std::string diagnostics) {
    return VpnError(Kind::RelayReadinessTimeout, std::move(diagnostics));
  }
  static VpnError connection_timeout(std::string address) { return VpnError(Kind::ConnectionTimeout, std::move(address)); }
  static VpnError home_unavailable() { return VpnError(Kind::HomeUnavailable, {}); }
  static VpnError home_readmission_required() { return VpnError(Kind::HomeReadmissionRequired, {}); }
  static VpnError home_network_policy_ended(std::string text) {
    return VpnError(Kind::HomeNetworkPolicyEnded, std::move(text));
  }
  static VpnError home_route_overlap() { return VpnError(Kind::HomeRouteOverlap, {}); }
  static VpnError protocol(std::string text) { return VpnError(Kind::Protocol, std::move(text)); }
  static VpnError packet(std::string text) { return VpnError(Kind::Packet, std::move(text)); }
  static VpnError security(std::string text) { return VpnError(Kind::Security, std::move(text)); }
  static VpnError home_rejected(HomeRefusalReason reason, std::string message);
  static VpnError tun(std::string text) { return VpnError(Kind::Tun, std::move(text)); }
  static VpnError route(std::string text) { return VpnError(Kind::Route, std::move(text)); }
  static VpnError state(std::string text) { return VpnError(Kind::State, std::move(text)); }
  static VpnError io(common::IoError e);
  // An error whose display is its fixed text alone ("VPN outbound queue state is poisoned").
  static VpnError message(std::string text) { return VpnError(Kind::Message, std::move(text)); }
  // An error for a condition without a kind of its own: `State` with a copy of the text.
  static VpnError from_message(std::string_view text) { return state(std::string(text)); }
  // A relay peer-session failure: a transport failure is `Mesh` with the transport's text, any
  // other `Security` with the failure's display text. (Defined with the relay-facing code of the
  // runtime library, which links the relay library.)
  static VpnError from_relay_error(const relay_lib::errors::PeerSessionError& error);
  // A failed read of one of the runtime's small private files (platform::private_file::read), as
  // `Config`: "{path} must be a private regular file" for a link or any other non-regular file,
  // "{path} exceeds its size limit" for a longer file, else "cannot access {label} {path}: {error}"
  // (a directory included). A missing file is the caller's to handle before. (Defined with the
  // runtime's private-file storage, which links the platform layer.)
  static VpnError from_private_read(const platform::private_file::Failure& failure, std::string_view label);

  Kind kind() const { return kind_; }
  // The payload text: the message, diagnostics or address of the kinds that carry one.
  const std::string& detail() const { return detail_; }
  const std::filesystem::path& path() const { return path_; }
  // Set only for HomeRejected.
  const HomeRefusalReason* reason() const { return reason_.has_value() ? &*reason_ : nullptr; }
  const common::IoError* io_error() const { return std::get_if<common::IoError>(&inner_); }
  // Set only for KernelForwarding.
  const KernelForwardingError* kernel_forwarding_error() const { return std::get_if<KernelForwardingError>(&inner_); }
  // Set only for NativeHome.
  const NativeHomeError* native_home_error() const { return std::get_if<NativeHomeError>(&inner_); }

  // The display text.
  std::string text() const;
  // The diagnostic form for log fields: `Config("...")`, `Identity { path: "...", message: "..." }`.
  std::string debug() const;

 private:
  VpnError(Kind kind, std::string text) : kind_(kind), detail_(std::move(text)) {}

  Kind kind_;
  std::string detail_;
  std::filesystem::path path_;
  std::optional<HomeRefusalReason> reason_;
  std::variant<std::monostate, common::IoError, KernelForwardingError, NativeHomeError> inner_;
};

}  // namespace mesh_vpn

template <>
inline constexpr bool common::kFormatsAsText<mesh_vpn::NativeHomeError> = true;
template <>
inline constexpr bool common::kFormatsAsText<mesh_vpn::KernelForwardingError> = true;
template <>
inline constexpr bool common::kFormatsAsText<mesh_vpn::VpnError> = true;
