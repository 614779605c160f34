#include "mesh_vpn/home_helper/protocol.h"

#include <array>
#include <utility>

#include "common/log.h"
#include "common/utf8.h"

namespace mesh_vpn::home_helper::protocol {

std::string_view default_failure_text(std::uint8_t kind) {
  static constexpr std::array<std::string_view, 12> kTexts{
      "The Ostrevane VPN service refused a malformed request",
      "This account may not use the Ostrevane VPN service",
      "Another Home connection is active on this computer",
      "Too many requests to the Ostrevane VPN service",
      "The prepared Home connection expired",
      "The Home network configuration was refused",
      "The Home network policy was refused",
      "The Home network policy failed security validation",
      "The Home routes could not be applied",
      "The Home tunnel could not be created",
      "The Ostrevane VPN service could not complete the request",
      "Home DNS settings are unavailable on this system",
  };
  return kind < kTexts.size() ? kTexts[kind] : kTexts[10];
}

FailureReport failure_report(std::uint8_t kind, std::string_view message) {
  constexpr std::size_t kLimit = 1024;
  message = common::utf8::truncate(message, kLimit);
  if (message.empty()) return FailureReport{kind, std::string(default_failure_text(kind))};
  return FailureReport{kind, common::utf8::escape_shown(message)};
}

VpnError failure_error(FailureReport report) {
  switch (report.kind) {
    case 0:
    case 6:
      return VpnError::protocol(std::move(report.message));
    case 1:
      common::log::warn(kLogTarget, "Ostrevane VPN service refused this account", {{"reason", report.message}});
      return VpnError::native_home(NativeHomeError::HelperNotAuthorized);
    case 2:
      return VpnError::native_home(NativeHomeError::OtherAccountConnected);
    case 5:
      return VpnError::config(std::move(report.message));
    case 7:
      return VpnError::security(std::move(report.message));
    case 8:
      return VpnError::route(std::move(report.message));
    case 9:
      return VpnError::tun(std::move(report.message));
    case 11:
      return VpnError::native_home(NativeHomeError::WindowsTooOld);
    default:  // 3, 4, 10: a report holds no other kind
      return VpnError::state(std::move(report.message));
  }
}

FailureReport report_for_error(const VpnError& error) {
  using Kind = VpnError::Kind;
  switch (error.kind()) {
    case Kind::NativeHome: {
      const auto* reason = error.native_home_error();
      return failure_report(reason && *reason == NativeHomeError::WindowsTooOld ? 11 : 5, error.text());
    }
    case Kind::Config:
      return failure_report(5, error.detail());
    case Kind::Protocol:
    case Kind::Packet:
      return failure_report(6, error.detail());
    case Kind::Security:
      return failure_report(7, error.detail());
    case Kind::Route:
      return failure_report(8, error.detail());
    case Kind::Tun:
      return failure_report(9, error.detail());
    case Kind::State:
      return failure_report(10, error.detail());
    default:
      return failure_report(10, error.text());
  }
}

VpnError end_reason(FailureReport report) {
  static const FailureReport kNetworkChanged = report_for_error(
      VpnError::config("The current network changed; reconnect Home to validate its routes and DNS"));
  static const FailureReport kRouteOverlap = report_for_error(VpnError::home_route_overlap());
  if (report == kNetworkChanged || report == kRouteOverlap) return VpnError::home_network_policy_ended(std::move(report.message));
  return failure_error(std::move(report));
}

}  // namespace mesh_vpn::home_helper::protocol
