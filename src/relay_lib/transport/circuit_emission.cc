#include "relay_lib/transport/circuit_emission.h"

#include "common/result.h"
#include "relay_lib/circuit/hop_layers.h"
#include "relay_lib/circuit/hop_plan.h"
#include "relay_lib/schema/onion_layer.h"

namespace relay_lib::transport::circuit_emission {

common::Result<std::vector<Bytes>, std::string> assemble(std::span<const std::string> hops, const Challenge& digest,
                                                        const crypto::asymmetric::LocalSigningKey& signing_key,
                                                        std::span<const Bytes> hop_inputs) {
  if (hops.empty()) return std::unexpected(schema::onion_layer::prepare_hops(hops).error());
  auto plan = circuit::plan_hops(hops.front(), hops.subspan(1), false);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return circuit::build_hop_layers(*plan, digest, signing_key, hop_inputs);
}

}  // namespace relay_lib::transport::circuit_emission
