#include "mesh_vpn/home_helper/protocol.h"

#include <array>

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
  return FailureReport{kind, std::string(message)};
}

}  // namespace mesh_vpn::home_helper::protocol
