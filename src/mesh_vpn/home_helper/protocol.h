// What the helper link makes of a `Failed` answer: a failure kind and a bounded message, with a
// fixed sentence for each kind when the helper sent no text.
//
//   auto report = home_helper::protocol::failure_report(3, "");
//   report.message;   // "Too many requests to the Ostrevane VPN service"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mesh_vpn::home_helper::protocol {

struct FailureReport {
  std::uint8_t kind;  // 0 to 11
  std::string message;
  friend bool operator==(const FailureReport&, const FailureReport&) = default;
};

// The default sentence of a failure kind (0 to 11).
std::string_view default_failure_text(std::uint8_t kind);
// Keeps at most 1,024 bytes of `message`, cut at a character boundary; an empty message becomes
// the kind's default sentence.
FailureReport failure_report(std::uint8_t kind, std::string_view message);

}  // namespace mesh_vpn::home_helper::protocol
