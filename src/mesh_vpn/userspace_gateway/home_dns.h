// Small pieces of Home DNS that the framing, the strict resolver and the Home control frames
// share: the TCP framing error, the question key, and the DNS observation with its rule.
//
//   if (length == 0) return std::unexpected(home_dns::tcp_frame_error());
//   if (auto ok = home_dns::check_observation(observation); !ok) return ok;
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::userspace_gateway::home_dns {

enum class HomeDnsTransport : std::uint8_t { UdpAndTcp, UdpOnly };
enum class HomeDnsOutcome : std::uint8_t { Answered, Failed };

// What the host's resolver observed of an upstream query, handed to the device in its acceptance.
struct HomeDnsObservation {
  // The failure kind that reports an upstream error response; kinds 0 to 2 end without one.
  static constexpr std::uint8_t kErrorResponse = 3;

  std::uint64_t sequence = 0;
  std::uint64_t query_ordinal = 0;
  HomeDnsTransport transport = HomeDnsTransport::UdpAndTcp;
  HomeDnsOutcome outcome = HomeDnsOutcome::Answered;
  std::optional<std::uint8_t> failure{};  // failure kind 0 to 3
  std::optional<std::uint16_t> response_code{};
  std::uint64_t age_seconds = 0;
  std::uint32_t age_nanos = 0;
  friend bool operator==(const HomeDnsObservation&, const HomeDnsObservation&) = default;
};


// The age in whole milliseconds, or nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> age_millis(const HomeDnsObservation& observation);
// `Protocol` "Home DNS observation is inconsistent" unless the response code, outcome and
// failure agree.
common::Result<void, VpnError> check_observation_outcome(std::optional<std::uint16_t> response_code,
                                                        HomeDnsOutcome outcome, std::optional<std::uint8_t> failure);
// Non-zero sequence and ordinal, a consistent outcome, an age that fits in milliseconds.
common::Result<void, VpnError> check_observation(const HomeDnsObservation& observation);

// `Protocol` "Home DNS TCP frame is incomplete or has an invalid length".
VpnError tcp_frame_error();

// What matches a DNS response to its pending query: the question's digest, the message
// identifier and the opcode bits.
struct DnsQuestionKey {
  std::array<std::uint8_t, 32> digest{};
  std::uint16_t id = 0;
  std::uint16_t opcode_bits = 0;
  friend bool operator==(const DnsQuestionKey&, const DnsQuestionKey&) = default;
};

}  // namespace mesh_vpn::userspace_gateway::home_dns
