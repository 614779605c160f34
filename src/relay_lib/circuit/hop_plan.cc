#include "relay_lib/circuit/hop_plan.h"

#include "common/result.h"
#include "relay_lib/schema/onion_layer.h"

namespace relay_lib::circuit {

common::Result<CircuitPlan, std::string> plan_hops(std::string_view source, std::span<const std::string> others, bool request) {
  CircuitPlan plan{.nodes = {}, .hops = {}, .request = request};
  plan.nodes.reserve(others.size() + 1);
  plan.nodes.emplace_back(source);
  plan.nodes.insert(plan.nodes.end(), others.begin(), others.end());
  auto records = schema::onion_layer::prepare_hops(plan.nodes);
  if (!records) return std::unexpected(std::move(records.error()));
  plan.hops.reserve(records->size());
  for (auto& record : *records) {
    auto sender = crypto::asymmetric::prepare_sender_with_fresh_key(record.relay);
    if (!sender) return std::unexpected(sender.error().text());
    plan.hops.push_back({.hop_index = record.hop_index,
                         .relay = std::make_shared<const crypto::asymmetric::PreparedSender>(std::move(*sender)),
                         .next_hop = std::move(record.next_hop)});
  }
  return plan;
}

bool SweepFilter::keep(std::string_view circuit_id, std::span<const std::string> circuit_path) const {
  if (mode > 1) return true;
  return !circuit_path.empty() && !reference_path.empty() && circuit_path.front() == reference_path.front() &&
         reference_path.size() < circuit_path.size() && !first_registry_reports(circuit_id) && !second_registry_holds(circuit_id);
}

}  // namespace relay_lib::circuit
