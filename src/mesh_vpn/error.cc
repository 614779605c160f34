#include "mesh_vpn/error.h"

#include <fmt/format.h>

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
  switch (kind) {
    case Kind::NotAvailable:
      return "kernel host forwarding is not available on this platform; select " + detail;
    case Kind::WindowsNativeUnavailable:
      return "Windows native host forwarding is unavailable: " + detail;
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

std::string VpnError::text() const {
  switch (kind_) {
    case Kind::KernelForwarding:
    case Kind::NativeHome:
    case Kind::Io:
    case Kind::Message:
      return detail_;
    case Kind::Config: return "configuration error: " + detail_;
    case Kind::Identity: return "identity error at " + path_.string() + ": " + detail_;
    case Kind::Mesh: return "mesh transport error: " + detail_;
    case Kind::RelayReadinessTimeout: return "mesh relay readiness timed out: " + detail_;
    case Kind::ConnectionTimeout: return "connection to " + detail_ + " timed out";
    case Kind::HomeUnavailable: return "Home is not responding. Check that your home host is running and connected.";
    case Kind::HomeReadmissionRequired: return "Home authorization needs to be renewed";
    case Kind::HomeNetworkPolicyEnded: return "Home network policy ended: " + detail_;
    case Kind::HomeRouteOverlap: return "Home route overlaps the current network";
    case Kind::Protocol: return "VPN protocol error: " + detail_;
    case Kind::Packet: return "IP packet rejected: " + detail_;
    case Kind::Security: return "security validation failed: " + detail_;
    case Kind::HomeRejected: return "Home admission refused: " + detail_;
    case Kind::Tun: return "TUN device error: " + detail_;
    case Kind::Route: return "route error: " + detail_;
    case Kind::State: return "service state error: " + detail_;
  }
  return detail_;
}

namespace {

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

constexpr std::string_view kKindNames[] = {
    "KernelForwarding", "NativeHome",         "Config",   "Identity", "Mesh",  "RelayReadinessTimeout",
    "ConnectionTimeout", "HomeUnavailable",   "HomeReadmissionRequired", "HomeNetworkPolicyEnded",
    "HomeRouteOverlap", "Protocol",           "Packet",   "Security", "HomeRejected", "Tun",
    "Route",             "State",             "Io",       "Message",
};
static_assert(std::size(kKindNames) == static_cast<std::size_t>(VpnError::Kind::Message) + 1);

}  // namespace

std::string VpnError::debug() const {
  std::string_view name = kKindNames[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case Kind::HomeUnavailable:
    case Kind::HomeReadmissionRequired:
    case Kind::HomeRouteOverlap:
      return std::string(name);
    case Kind::Identity:
      return fmt::format("Identity {{ path: {}, message: {} }}", debug_quoted(path_.string()), debug_quoted(detail_));
    case Kind::RelayReadinessTimeout:
      return fmt::format("RelayReadinessTimeout {{ diagnostics: {} }}", debug_quoted(detail_));
    case Kind::ConnectionTimeout:
      return fmt::format("ConnectionTimeout {{ address: {} }}", debug_quoted(detail_));
    case Kind::HomeRejected:
      return fmt::format("HomeRejected {{ reason: HomeRefusalReason {{ kind: {}, detail: {} }}, message: {} }}",
                         static_cast<int>(reason_->kind), reason_->detail, debug_quoted(detail_));
    case Kind::Io:
      return fmt::format("Io(Os {{ code: {}, message: {} }})", io_error()->code(), debug_quoted(io_error()->error_code().message()));
    default:
      return fmt::format("{}({})", name, debug_quoted(detail_));
  }
}

}  // namespace mesh_vpn
