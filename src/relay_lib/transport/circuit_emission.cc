#include "relay_lib/transport/circuit_emission.h"

#include "relay_lib/circuit/hop_layers.h"
#include "relay_lib/circuit/hop_plan.h"
#include "relay_lib/schema/onion_layer.h"

namespace relay_lib::transport::circuit_emission {

BlockRecord new_block_record(std::uint64_t value, Bytes payload, const pow::difficulty::Difficulty& difficulty,
                             std::vector<Bytes> emission, Bytes challenge, std::string author,
                             std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  BlockRecord record;
  record.index = value;
  record.data = std::move(payload);
  record.difficulty = difficulty;
  record.route = std::move(emission);
  record.prev_hash = std::move(challenge);
  record.pub_key = std::move(author);
  record.timestamp = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
  return record;
}

Challenge block_digest(const BlockRecord& record) {
  return schema::block_record::circuit_block_digest(record.index, record.difficulty, record.prev_hash, record.timestamp,
                                                    record.data, record.pub_key);
}

std::expected<std::vector<Bytes>, std::string> assemble(std::span<const std::string> hops, const Challenge& digest,
                                                        const crypto::asymmetric::LocalSigningKey& signing_key,
                                                        std::span<const Bytes> hop_inputs) {
  if (hops.empty()) return std::unexpected(schema::onion_layer::prepare_hops(hops).error());
  auto plan = circuit::plan_hops(hops.front(), hops.subspan(1), false);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return circuit::build_hop_layers(*plan, digest, signing_key, hop_inputs);
}

}  // namespace relay_lib::transport::circuit_emission
