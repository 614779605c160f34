// BlockRecord: the in-memory block that is built, mined and signed, with its mining challenge
// and, once mined, an immutable copy of what was mined so that a later change is detected.
// Mining itself is pow::mine_block's; the record only computes its challenge and serializes.
//
//   schema::block_record::BlockRecord record;          // fill pub_key, data, difficulty, ...
//   if (auto ok = pow::mine_block(record, abandon); ok) auto bytes = record.serialize();
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "relay_lib/pow/difficulty.h"

namespace relay_lib::schema::block_record {

using Bytes = std::vector<std::uint8_t>;
using Challenge = std::array<std::uint8_t, 32>;
using pow::difficulty::Difficulty;

// The fields a block was mined over and the proof that mining produced. Serialized bytes are
// checked against this copy, never against the record's fields, which the owner may still change.
struct MinedBlock {
  std::uint64_t index = 0;
  std::uint64_t timestamp = 0;
  std::string pub_key;
  Bytes prev_hash;
  Bytes data;
  std::optional<Bytes> signature;
  std::vector<Bytes> route;
  std::uint64_t mined_nonce = 0;
  Difficulty mined_difficulty;
};

// One value for each route entry of a block being mined, built or checked: a route is a handful
// of entries, so they stay in place; a longer one (a peer's block may claim more) goes to the heap.
template <typename T>
class PerRouteEntry {
 public:
  explicit PerRouteEntry(std::size_t n) : size_(n) {
    if (n > kInline) heap_.resize(n);
  }
  std::span<T> span() { return {size_ > kInline ? heap_.data() : inline_.data(), size_}; }

 private:
  static constexpr std::size_t kInline = 8;
  std::array<T, kInline> inline_{};
  std::vector<T> heap_;
  std::size_t size_;
};

struct BlockRecord {
  std::optional<std::uint64_t> nonce;
  Bytes prev_hash;
  std::vector<Bytes> route;  // the original route; entry 0 names the first hop
  Bytes data;
  std::string pub_key;  // the author's identity text
  std::optional<Bytes> signature;
  Difficulty difficulty;
  std::optional<std::pair<Challenge, Difficulty>> challenge;  // filled by mining
  std::uint64_t index = 0;
  std::uint64_t timestamp = 0;  // Unix nanoseconds
  std::optional<MinedBlock> mined;

  // The mining challenge over the record's fields; also stored in `challenge`.
  Challenge compute_challenge();
  // The `Block` bytes (no identifier), or "block builder capacity overflow".
  common::Result<Bytes, std::string> serialize() const;
  // The same bytes written over `out`, whose room is kept.
  common::Result<void, std::string> serialize_into(Bytes& out) const;
};

// The serializer's initial builder size: 269 + the lengths of the signature, `pub_key`,
// `prev_hash` and `data` + 64 and the length of every route entry; none when a step overflows or
// the sum exceeds 2^31.
std::optional<std::size_t> serialize_capacity(std::size_t signature_len, std::size_t pub_key_len, std::size_t prev_hash_len,
                                              std::size_t data_len, std::span<const std::size_t> route_lens);

// The mining challenge of a block's fields: BLAKE3 (from the express hasher in express mode) over
// the low 5 bytes of `index`, the 13 difficulty bytes, `prev_hash`, `timestamp` read as signed and
// absorbed as the little-endian bytes of a double, `data`, `pub_key`, the route length (8 bytes)
// and each route entry. Received blocks and records produce the same bytes this way.
struct ChallengeFields {
  std::uint64_t index = 0;
  const Difficulty& difficulty;
  std::span<const std::uint8_t> prev_hash;
  std::int64_t timestamp = 0;
  std::span<const std::uint8_t> data;
  std::string_view pub_key;
  std::span<const std::span<const std::uint8_t>> route;
};
Challenge mining_challenge(const ChallengeFields& fields);

// The circuit block digest: BLAKE3 (from the express hasher in express mode) over the circuit-block
// label, `index` (8 bytes), the difficulty bytes, then length-prefixed `prev_hash`, `timestamp` as an
// unsigned integer, and length-prefixed `data` and `pub_key`.
Challenge circuit_block_digest(std::uint64_t index, const Difficulty& difficulty, std::span<const std::uint8_t> prev_hash,
                               std::uint64_t timestamp, std::span<const std::uint8_t> data, std::string_view pub_key);
// The circuit block digest of a record's fields.
Challenge circuit_block_digest(const BlockRecord& record);

// A circuit block record, not yet mined, as a circuit set-up builds it: `value` as its index, the
// payload as its previous hash, the emission list as its route (outside the circuit block digest;
// a set-up passes none and places the assembled emission there afterwards), the challenge as its
// data, the author's identity text, created at `now` (Unix nanoseconds; 0 before 1970). So the
// digest reads value, payload, created, challenge and author, and the record is mined over the
// mining challenge of those fields with the emission.
BlockRecord new_circuit_record(std::uint64_t value, Bytes payload, const Difficulty& difficulty, std::vector<Bytes> emission,
                               Bytes challenge, std::string author,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace relay_lib::schema::block_record
