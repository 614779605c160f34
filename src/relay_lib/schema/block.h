// Reading relay blocks: verification under given limits, a view over verified bytes with its
// field readers, decoding into an owned BlockRecord, the mining challenge and proof check of a
// received block, and its circuit block digest.
//
//   auto view = block::verify(bytes);                    // "FlatBuffer block error: ..." on failure
//   if (view && block::decode_express(*view)) { auto record = block::from_bytes(bytes); }
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "flatbuf/table_reader.h"
#include "flatbuf/verifier.h"
#include "relay_lib/pow/difficulty.h"
#include "relay_lib/pow/policy.h"
#include "relay_lib/schema/block_record.h"

namespace relay_lib::schema::block {

using block_record::Bytes;
using block_record::Challenge;
using pow::difficulty::Difficulty;

// The limits of a block inside a session envelope: the block and its one route entry.
inline constexpr flatbuf::verifier::Options kSessionBlockOptions{
    .max_depth = 2, .max_tables = 2, .max_apparent_size = 1'048'576};

// A block that passed verification; it borrows the bytes.
class View {
 public:
  View(std::span<const std::uint8_t> bytes, std::size_t root) : table_(bytes, root) {}

  std::span<const std::uint8_t> bytes() const { return table_.buffer(); }
  std::optional<std::string_view> pub_key() const;
  std::optional<std::span<const std::uint8_t>> data() const;
  std::optional<std::span<const std::uint8_t>> prev_hash() const;
  std::optional<std::span<const std::uint8_t>> signature() const;
  std::optional<std::span<const std::uint8_t>> diff_bytes() const;
  std::uint64_t index() const;
  std::uint64_t nonce() const;
  std::int64_t timestamp() const;  // 0 when absent
  std::uint8_t express() const;
  bool has_route() const;
  std::size_t route_len() const;  // 0 when absent
  // Entry i's `data`, none when the entry has none.
  std::optional<std::span<const std::uint8_t>> route_entry(std::size_t i) const;
  // Entry 0's `data`; none when the route is absent or empty or the entry has no `data`.
  std::optional<std::span<const std::uint8_t>> first_route_entry() const;
  // The block's difficulty from `diff` and `express`; "Missing difficulty" when `diff` is absent.
  common::Result<Difficulty, std::string> diff() const;
  // Where the block's table sits in its bytes.
  std::size_t root() const { return table_.position(); }

 private:
  flatbuf::table_reader::Table table_;
};

class SessionReading;

// Verifies bytes as a `Block` under the given limits, and refuses one whose route entries hold
// more bytes together than the block has (entries sharing their data), as an apparent size too
// large.
common::Result<View, flatbuf::verifier::Failure> run_verifier(const flatbuf::verifier::Options& options,
                                                             std::span<const std::uint8_t> bytes);
// Default limits; "FlatBuffer block error: " and the verifier's text on failure.
common::Result<View, std::string> verify(std::span<const std::uint8_t> bytes);
// The owned record of a block, or "FlatBuffer block error: ...", "Missing difficulty" or a
// difficulty text.
common::Result<block_record::BlockRecord, std::string> from_bytes(std::span<const std::uint8_t> bytes);

// The block's mining challenge, its difficulty and its nonce (0 when absent).
struct ChallengeReading {
  Challenge challenge;
  Difficulty difficulty;
  std::uint64_t nonce;
};
common::Result<ChallengeReading, std::string> read_challenge(const View& view);
// A received block's proof of work against the difficulty its receiver requires (none: the
// ceiling alone): the claimed difficulty passes `pow::policy::check_claim` before anything is
// hashed (a block without one is an invalid claim); then whether the nonce meets the claim.
common::Result<bool, pow::policy::PowClaimError> check_proof(const View& view,
                                                                         const std::optional<Difficulty>& required,
                                                                         const pow::policy::ClaimLimits& limits = {});
// The proof of work of a block whose claim already passed `pow::policy::check_claim`, with the
// difficulty read from this view then: whether the nonce meets it. The claim is not decoded or
// checked again; the difficulty is part of what was mined, so another one fails the proof.
bool proof_meets_claim(const View& view, const Difficulty& claimed);
// True when the block's proof of work is valid; false when it cannot be read or falls short.
bool decode_express(const View& view);

common::Result<Challenge, std::string> circuit_digest_of(const View& view);
common::Result<Challenge, std::string> circuit_digest(std::span<const std::uint8_t> bytes);

// Same number of entries, each entry's `data` equal to the string at its position; an entry
// without `data` never matches.
bool route_matches(const View& view, std::span<const Bytes> route);

// Checks serialized bytes against the record's immutable mined copy: "serialized fields do not
// match the immutable mined block" when a covered field differs, "serialized block does not match
// its mined proof" when the route, difficulty or nonce differs (or the record was never mined).
common::Result<void, std::string> check_mined_bytes(const block_record::BlockRecord& record,
                                                                 std::span<const std::uint8_t> bytes);
// check_mined_bytes for a record mined without its copy (pow::mine_for_serializing): the same
// checks and texts, against the record's own fields, nonce and mined difficulty.
common::Result<void, std::string> check_serialized_record(const block_record::BlockRecord& record,
                                                          std::span<const std::uint8_t> bytes);

// check_serialized_record for a block a session envelope is to carry, with the bytes read once
// for both: they are verified under kSessionBlockOptions (bytes within those limits are within
// the default ones, which are wider and otherwise the same) and checked against the record, and
// that reading is returned for the envelope's block rules. Bytes beyond the session limits are
// checked as check_serialized_record checks them, with the same failures, and no reading is
// returned (the envelope's preparation then verifies them itself, and refuses them).
common::Result<std::optional<SessionReading>, std::string> check_serialized_session_record(
    const block_record::BlockRecord& record, std::span<const std::uint8_t> bytes);

// Bytes that passed the session block verifier as check_serialized_session_record read them: the
// reading of those very bytes, unchanged since (it holds no bytes of its own). Only that check
// makes one.
class SessionReading {
 public:
  View view(std::span<const std::uint8_t> bytes) const { return View(bytes, root_); }

 private:
  explicit SessionReading(std::size_t root) : root_(root) {}
  friend common::Result<std::optional<SessionReading>, std::string> check_serialized_session_record(
      const block_record::BlockRecord& record, std::span<const std::uint8_t> bytes);
  std::size_t root_;
};

}  // namespace relay_lib::schema::block
