#include "mesh_vpn/error.h"

#include <fmt/format.h>

#include "common/kind_table.h"

namespace mesh_vpn {

std::string_view text(NativeHomeError e) {
  switch (e) {
    case NativeHomeError::AdapterMissing:
      return "The native Home adapter is missing from this build of Ostrevane.";
    case NativeHomeError::HelperNotLocalSystem:
      return "The Ostrevane VPN service must run as the Windows LocalSystem service.";
    case NativeHomeError::WindowsTooOld:
      return "Home DNS requires Windows 10 version 2004 (build 19041) or newer.";
    case NativeHomeError::HelperUnavailable:
      return "The Ostrevane VPN service is not installed or not running.";
    case NativeHomeError::OtherAccountConnected:
      return "Another account on this computer is using its Home connection.";
    case NativeHomeError::RemoteSession:
      return "Only accounts signed in on this computer's own screen may use the Home connection.";
    case NativeHomeError::HelperNotAuthorized:
      return "Ostrevane VPN connects only for accounts signed in on this computer's own screen. Remote (SSH or remote "
             "desktop) sessions and background services cannot use the Home connection.";
  }
  return "";
}

std::string_view text(ForwardingCapability c) {
  switch (c) {
    case ForwardingCapability::NetAdmin:
      return "CAP_NET_ADMIN";
  }
  return "";
}

std::string_view text(ForwardingFirewall f) {
  switch (f) {
    case ForwardingFirewall::Ufw:
      return "UFW";
    case ForwardingFirewall::Firewalld:
      return "firewalld";
    case ForwardingFirewall::Iptables:
      return "the iptables FORWARD policy";
    case ForwardingFirewall::Ip6tables:
      return "the ip6tables FORWARD policy";
    case ForwardingFirewall::Nftables:
      return "an nftables forward chain with a drop policy";
  }
  return "";
}

std::string KernelForwardingError::text() const {
  const std::string hint = "host_forwarding = \"userspace\"";
  switch (kind) {
    case Kind::UnsupportedPlatform:
      return "kernel host forwarding is not available on this platform; select " + hint;
    case Kind::UnsupportedBuild:
      return "kernel host forwarding is not compiled into this build; select " + hint;
    case Kind::TunDeviceUnavailable:
      return "kernel host forwarding requires " + subject + ": " + detail + "; grant the device or select " + hint;
    case Kind::MissingCapability:
      return "kernel host forwarding requires the effective capability " + std::string(mesh_vpn::text(capability)) + ": " +
             detail + "; grant it or select " + hint;
    case Kind::Sysctl:
      return "kernel host forwarding cannot configure sysctl " + subject + ": " + detail +
             "; allow writable net sysctls or select " + hint;
    case Kind::Netfilter:
      return "kernel host forwarding cannot configure nftables NAT: " + detail + "; enable nf_tables or select " + hint;
    case Kind::FirewallBlocksForwarding:
      return "kernel host forwarding through " + subject + " is blocked by " + std::string(mesh_vpn::text(firewall)) +
             "; allow forwarding through " + subject + " in that firewall or select " + hint;
    case Kind::Windows:
      return "Windows native host forwarding is unavailable: " + detail + "; select " + hint;
    case Kind::WindowsCleanup:
      return "Windows native forwarding cleanup failed: " + detail;
  }
  return detail;
}

VpnError VpnError::kernel_forwarding(KernelForwardingError e) {
  VpnError v(Kind::KernelForwarding, e.text());
  v.inner_ = std::move(e);
  return v;
}

VpnError VpnError::native_home(NativeHomeError e) {
  VpnError v(Kind::NativeHome, std::string(mesh_vpn::text(e)));
  v.inner_ = e;
  return v;
}

VpnError VpnError::identity(std::filesystem::path path, std::string message) {
  VpnError v(Kind::Identity, std::move(message));
  v.path_ = std::move(path);
  return v;
}

VpnError VpnError::home_rejected(HomeRefusalReason reason, std::string message) {
  VpnError v(Kind::HomeRejected, std::move(message));
  v.reason_ = reason;
  return v;
}

VpnError VpnError::io(common::IoError e) {
  VpnError v(Kind::Io, e.text());
  v.inner_ = std::move(e);
  return v;
}

namespace {

using VpnKind = VpnError::Kind;

// The texts of the kinds that carry a detail are the text before it (ConnectionTimeout: before
// its address; Identity: before its path).
constexpr common::kind_table::Entry<VpnKind> kVpnErrorKinds[] = {
    {VpnKind::KernelForwarding, "KernelForwarding", ""},
    {VpnKind::NativeHome, "NativeHome", ""},
    {VpnKind::Config, "Config", "configuration error: "},
    {VpnKind::Identity, "Identity", "identity error at "},
    {VpnKind::Mesh, "Mesh", "mesh transport error: "},
    {VpnKind::RelayReadinessTimeout, "RelayReadinessTimeout", "mesh relay readiness timed out: "},
    {VpnKind::ConnectionTimeout, "ConnectionTimeout", "connection to "},
    {VpnKind::HomeUnavailable, "HomeUnavailable",
     "Home is not responding. Check that your home host is running and connected."},
    {VpnKind::HomeReadmissionRequired, "HomeReadmissionRequired", "Home authorization needs to be renewed"},
    {VpnKind::HomeNetworkPolicyEnded, "HomeNetworkPolicyEnded", "Home network policy ended: "},
    {VpnKind::HomeRouteOverlap, "HomeRouteOverlap", "Home route overlaps the current network"},
    {VpnKind::Protocol, "Protocol", "VPN protocol error: "},
    {VpnKind::Packet, "Packet", "IP packet rejected: "},
    {VpnKind::Security, "Security", "security validation failed: "},
    {VpnKind::HomeRejected, "HomeRejected", "Home admission refused: "},
    {VpnKind::Tun, "Tun", "TUN device error: "},
    {VpnKind::Route, "Route", "route error: "},
    {VpnKind::State, "State", "service state error: "},
    {VpnKind::Io, "Io", ""},
    {VpnKind::Message, "Message", ""},
};
static_assert(common::kind_table::complete(kVpnErrorKinds, VpnKind::Message));

bool carries_no_detail(VpnKind kind) {
  return kind == VpnKind::HomeUnavailable || kind == VpnKind::HomeReadmissionRequired ||
         kind == VpnKind::HomeRouteOverlap;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string VpnError::text() const {
  auto out = common::kind_table::text(kVpnErrorKinds, kind_);
  if (carries_no_detail(kind_)) return out;
  if (kind_ == Kind::Identity) return out + path_.string() + ": " + detail_;
  if (kind_ == Kind::ConnectionTimeout) return out + detail_ + " timed out";
  return out + detail_;
}

std::string VpnError::debug() const {
  const auto name = common::kind_table::name(kVpnErrorKinds, kind_);
  if (carries_no_detail(kind_)) return name;
  switch (kind_) {
    case Kind::Identity:
      return fmt::format("{} {{ path: {}, message: {} }}", name, debug_quoted(path_.string()), debug_quoted(detail_));
    case Kind::RelayReadinessTimeout:
      return fmt::format("{} {{ diagnostics: {} }}", name, debug_quoted(detail_));
    case Kind::ConnectionTimeout:
      return fmt::format("{} {{ address: {} }}", name, debug_quoted(detail_));
    case Kind::HomeRejected:
      return fmt::format("{} {{ reason: HomeRefusalReason {{ kind: {}, detail: {} }}, message: {} }}", name,
                         static_cast<int>(reason_->kind), reason_->detail, debug_quoted(detail_));
    case Kind::Io:
      return common::kind_table::name_of_carrying(kVpnErrorKinds, kind_,
                                                  fmt::format("Os {{ code: {}, message: {} }}", io_error()->code(),
                                                              debug_quoted(io_error()->error_code().message())));
    default:
      return common::kind_table::name_of_carrying(kVpnErrorKinds, kind_, debug_quoted(detail_));
  }
}

}  // namespace mesh_vpn
