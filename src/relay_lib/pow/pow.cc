#include "relay_lib/pow/pow.h"

#include "relay_lib/pow/hashing.h"
#include "relay_lib/pow/policy.h"

namespace relay_lib::pow {
namespace {

using schema::block_record::BlockRecord;
using schema::block_record::Challenge;
using schema::block_record::MinedBlock;

// `elapsed`, when given, is the time from after the difficulty check to the found nonce; the
// immutable copy is kept only when `keep_copy`.
common::Result<void, std::string> mine_from(BlockRecord& record, const std::atomic<bool>& abandon, std::uint64_t* attempts,
                                           std::chrono::steady_clock::duration* elapsed, bool keep_copy = true) {
  record.nonce.reset();
  record.mined.reset();
  auto fail = [&](std::string text) -> common::Result<void, std::string> {
    record.nonce.reset();
    record.challenge.reset();
    record.mined.reset();
    return std::unexpected(std::move(text));
  };
  if (auto ok = record.difficulty.validate(); !ok) return fail(std::move(ok.error()));
  // Every miner of the host comes through here: an Argon2 difficulty whose one hash would take
  // this machine more than about a second is refused before anything is hashed.
  if (policy::exceeds_mining_limit(record.difficulty)) return fail(std::string(policy::kMiningLimitText));
  const auto started = std::chrono::steady_clock::now();
  Challenge c = record.compute_challenge();
  const difficulty::Difficulty& d = record.challenge->second;
  if (auto ok = d.validate(); !ok) return fail(std::move(ok.error()));
  common::Result<std::uint64_t, hashing::MiningFailure> found;
  if (d.express) {
    found = hashing::mine_express(d.n_bits, c, 0, abandon);
    if (attempts && found) *attempts += *found + 1;
  } else {
    found = hashing::mine_argon2(d, c, 0, abandon, attempts);
  }
  if (!found) return fail(std::move(found.error().text));
  if (elapsed) *elapsed = std::chrono::steady_clock::now() - started;
  record.nonce = *found;
  if (!keep_copy) return {};
  record.mined = MinedBlock{.index = record.index,
                            .timestamp = record.timestamp,
                            .pub_key = record.pub_key,
                            .prev_hash = record.prev_hash,
                            .data = record.data,
                            .signature = record.signature,
                            .route = record.route,
                            .mined_nonce = *found,
                            .mined_difficulty = d};
  return {};
}

}  // namespace

common::Result<void, std::string> mine_block(BlockRecord& record, const std::atomic<bool>& abandon, std::uint64_t* attempts) {
  return mine_from(record, abandon, attempts, nullptr);
}

common::Result<void, std::string> mine_for_serializing(BlockRecord& record, const std::atomic<bool>& abandon) {
  return mine_from(record, abandon, nullptr, nullptr, false);
}

common::Result<std::chrono::steady_clock::duration, std::string> mine_block_timed(BlockRecord& record,
                                                                                  const std::atomic<bool>& abandon,
                                                                                  std::uint64_t* attempts) {
  std::chrono::steady_clock::duration elapsed{};
  if (auto ok = mine_from(record, abandon, attempts, &elapsed); !ok) return std::unexpected(std::move(ok.error()));
  return elapsed;
}

}  // namespace relay_lib::pow
