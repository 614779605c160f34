// Planning a circuit before its layers are built: one hop plan per relay (its prepared sealing
// context, the node it forwards to, its hop index), and the filter the circuit manager applies to
// its registry while it sweeps stale circuits.
//
//   auto plan = circuit::plan_hops(local_text, {relay_a, relay_b, target}, wants_request);
//   for (const auto& hop : plan->hops) seal(*hop.relay, ...);   // last relay first
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "relay_lib/crypto/payload_encryption.h"

namespace relay_lib::circuit {

struct HopPlan {
  std::uint16_t hop_index = 0;  // 0 for the first relay
  std::shared_ptr<const crypto::asymmetric::PreparedSender> relay;
  std::string next_hop;
};

struct CircuitPlan {
  std::vector<std::string> nodes;  // source first, target last
  std::vector<HopPlan> hops;       // last relay first: the order layers are wrapped in
  bool request = false;
};

// "Circuit path must contain source, relay, and target (got N nodes)", "Invalid circuit relay
// ID: ...", "Invalid next-hop ID: ..." or the sealing context's EncryptionError text.
common::Result<CircuitPlan, std::string> plan_hops(std::string_view source, std::span<const std::string> others, bool request);

// Keeps a registry entry while the circuit manager sweeps: every entry in modes above 1; otherwise
// only a circuit that extends the reference path from the same first node and that neither
// registry knows.
struct SweepFilter {
  std::uint8_t mode = 0;
  std::vector<std::string> reference_path;
  std::function<bool(std::string_view circuit_id)> first_registry_reports;
  std::function<bool(std::string_view circuit_id)> second_registry_holds;

  bool keep(std::string_view circuit_id, std::span<const std::string> circuit_path) const;
};

}  // namespace relay_lib::circuit
