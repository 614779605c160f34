// What route selection weighs: the request for one route, and each eligible circuit as a
// candidate with its score (latency, the work its first relay demands, hops, whether it is held
// back by failures, its delivery cost), plus why a route changed circuit.
//
//   route::RouteRequest request{.source = local, .target = peer, .target_relays = relays,
//                               .payload_bytes = n, .difficulty = d};
//   auto lease = select_route(manager, request, held);
//   fmt::format("{}", candidate.score);   // "CandidateScore { latency_us: Some(30000), ... }"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "relay_lib/circuit/delivery_cost.h"
#include "relay_lib/pow/difficulty.h"

namespace relay_lib::circuit::route {

__extension__ typedef unsigned __int128 Micros128;

// Borrowed for one call of select_route.
struct RouteRequest {
  std::string_view source{};                     // the local identity that owns the route
  std::string_view target{};                     // the peer identity to reach
  std::span<const std::string> target_relays{};  // a circuit must end at one of them
  std::uint64_t payload_bytes = 0;
  pow::difficulty::Difficulty difficulty{};      // the requested difficulty
};

struct CandidateScore {
  std::optional<Micros128> latency_us{};
  std::optional<delivery_cost::DeliveryCost> delivery{};
  std::uint64_t authenticated_work = 0;  // t_cost × m_cost × 2^n_bits, saturating
  std::uint64_t relay_hops = 0;          // hops − 1
  bool verified = true;
  bool held = false;                     // the circuit has consecutive failures
  friend bool operator==(const CandidateScore&, const CandidateScore&) = default;
};

struct RouteCandidate {
  std::string circuit_id{};
  CandidateScore score{};
};

enum class RouteChangeReason : std::uint8_t {
  InitialNoPrior = 0,        // the route had no lease
  IneligiblePrior = 1,       // the route's lease became ineligible
  InitialDominance = 2,      // a circuit dominated a lease chosen without an improvement
  SustainedImprovement = 3,  // a better circuit kept winning for 10 s
};
std::string_view name(RouteChangeReason reason);

// t_cost × m_cost × 2^n_bits in 64 bits, saturating; t_cost and m_cost count in express mode too.
std::uint64_t authenticated_work(const pow::difficulty::Difficulty& d);

}  // namespace relay_lib::circuit::route

// "CandidateScore { latency_us: Some(30000), authenticated_work: 2, relay_hops: 1, verified: true,
// held: false, delivery: None }".
template <>
struct fmt::formatter<relay_lib::circuit::route::CandidateScore> : fmt::formatter<std::string_view> {
  auto format(const relay_lib::circuit::route::CandidateScore& s, fmt::format_context& ctx) const {
    auto out = fmt::format_to(ctx.out(), "CandidateScore {{ latency_us: ");
    out = s.latency_us ? fmt::format_to(out, "Some({})", *s.latency_us) : fmt::format_to(out, "None");
    out = fmt::format_to(out, ", authenticated_work: {}, relay_hops: {}, verified: {}, held: {}, delivery: ",
                         s.authenticated_work, s.relay_hops, s.verified, s.held);
    out = s.delivery ? fmt::format_to(out, "Some({})", *s.delivery) : fmt::format_to(out, "None");
    return fmt::format_to(out, " }}");
  }
};
