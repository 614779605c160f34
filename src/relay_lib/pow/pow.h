// Mining a block: the nonce that meets the record's difficulty, found over the record's mining
// challenge, and the immutable copy of what was mined so that a later change to the record is
// detected when it is serialized.
//
//   std::atomic<bool> abandon{false};
//   if (auto ok = pow::mine_block(record, abandon); ok) { /* record.nonce and record.mined are set */ }
//   auto took = pow::mine_block_timed(record, abandon);   // the same, with the mining time
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "relay_lib/schema/block_record.h"

namespace relay_lib::pow {

// Mines the nonce in the difficulty's mode, reading `abandon` before every try. An Argon2
// difficulty above the host's mining limit is refused first ("proof-of-work difficulty exceeds
// the host's mining limit"), unhashed. On success `nonce` and `mined` are set; on failure
// `nonce`, `challenge` and `mined` are cleared.
// `attempts`, when given, counts the nonces tried.
common::Result<void, std::string> mine_block(schema::block_record::BlockRecord& record, const std::atomic<bool>& abandon,
                                             std::uint64_t* attempts = nullptr);
// mine_block without the immutable copy, for a record that only its caller holds and serializes
// at once, before anything could change it: `nonce` and `challenge` are set, `mined` stays empty
// (the serialized bytes are checked against the record itself: block::check_serialized_record).
common::Result<void, std::string> mine_for_serializing(schema::block_record::BlockRecord& record,
                                                       const std::atomic<bool>& abandon);
// mine_block, also giving the time it took on the monotonic clock, from after the difficulty
// check (the challenge included) to the found nonce.
common::Result<std::chrono::steady_clock::duration, std::string> mine_block_timed(schema::block_record::BlockRecord& record,
                                                                                  const std::atomic<bool>& abandon,
                                                                                  std::uint64_t* attempts = nullptr);

}  // namespace relay_lib::pow
