#include "mesh_vpn/userspace_gateway/home_dns.h"

#include "common/result.h"

namespace mesh_vpn::userspace_gateway::home_dns {

namespace {
VpnError inconsistent() { return VpnError::protocol("Home DNS observation is inconsistent"); }
}  // namespace

std::optional<std::uint64_t> age_millis(const HomeDnsObservation& o) {
  std::uint64_t ms;
  if (__builtin_mul_overflow(o.age_seconds, std::uint64_t{1000}, &ms)) return std::nullopt;
  if (__builtin_add_overflow(ms, std::uint64_t{o.age_nanos / 1'000'000}, &ms)) return std::nullopt;
  return ms;
}

common::Result<void, VpnError> check_observation_outcome(std::optional<std::uint16_t> response_code,
                                                        HomeDnsOutcome outcome, std::optional<std::uint8_t> failure) {
  bool ok;
  if (response_code) {
    std::uint16_t code = *response_code;
    ok = code <= 4095 && (outcome == HomeDnsOutcome::Answered
                              ? !failure
                              : failure == HomeDnsObservation::kErrorResponse && code != 0 && code != 3);
  } else {
    ok = outcome == HomeDnsOutcome::Failed && failure && *failure < HomeDnsObservation::kErrorResponse;
  }
  if (!ok) return std::unexpected(inconsistent());
  return {};
}

common::Result<void, VpnError> check_observation(const HomeDnsObservation& o) {
  if (o.sequence == 0 || o.query_ordinal == 0) return std::unexpected(inconsistent());
  if (auto ok = check_observation_outcome(o.response_code, o.outcome, o.failure); !ok) return ok;
  if (!age_millis(o)) return std::unexpected(inconsistent());
  return {};
}

VpnError tcp_frame_error() { return VpnError::protocol("Home DNS TCP frame is incomplete or has an invalid length"); }

}  // namespace mesh_vpn::userspace_gateway::home_dns
