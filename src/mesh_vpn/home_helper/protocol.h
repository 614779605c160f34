// What the helper link makes of a `Failed` answer: a failure kind and a bounded message, with a
// fixed sentence for each kind when the helper sent no text; and the VPN runtime's error for a
// report, the report that stands for an error, and why a Home connection the helper ended ended.
//
//   auto report = home_helper::protocol::failure_report(3, "");
//   report.message;                                   // "Too many requests to the Ostrevane VPN service"
//   VpnError e = home_helper::protocol::failure_error(std::move(report));   // State(message)
//   VpnError why = home_helper::protocol::end_reason(received);             // HomeNetworkPolicyEnded or as above
//
// The message is the helper's own text: its control characters and ill-formed bytes are escaped
// when the report is built, so that it never cuts a log line or a status text in two.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mesh_vpn/error.h"

namespace mesh_vpn::home_helper::protocol {

// The log target of this module.
inline constexpr std::string_view kLogTarget = "mesh_vpn::home_helper::protocol";

struct FailureReport {
  std::uint8_t kind;  // 0 to 11
  std::string message;
  friend bool operator==(const FailureReport&, const FailureReport&) = default;
};

// The default sentence of a failure kind (0 to 11).
std::string_view default_failure_text(std::uint8_t kind);
// Keeps at most 1,024 bytes of `message`, cut at a character boundary, and escapes its control
// characters and ill-formed bytes (the escaped text may be longer); an empty message becomes the
// kind's default sentence.
FailureReport failure_report(std::uint8_t kind, std::string_view message);

// The error a report stands for: by kind, Protocol, State, Config, Security, Route or Tun with the
// message, or NativeHome for kinds 1 (after a WARN "Ostrevane VPN service refused this account"
// with the message as `reason`), 2 and 11, whose own sentence replaces the message.
VpnError failure_error(FailureReport report);
// The report that stands for `error`: the kind by the error's kind, its own message where it has
// one and its display text otherwise, through failure_report.
FailureReport report_for_error(const VpnError& error);
// Why the helper ended a Home connection: HomeNetworkPolicyEnded with the message when the report
// is, byte for byte, the one for a changed network or for a Home route overlap; failure_error
// otherwise.
VpnError end_reason(FailureReport report);

}  // namespace mesh_vpn::home_helper::protocol
