// The relay announcement and the bandwidth assignment that a relay's channel handshake reply
// carries, and the assignment a relay sends on its own (relay command 20): their decoded forms,
// their reading rules, the assignment check and the plan tier notes.
//
//   auto assignment = bandwidth_assignment::read(table);     // none: the table is rejected
//   if (assignment && bandwidth_assignment::check_assignment(*assignment)) adopt(*assignment);
//   auto sent = bandwidth_assignment::decode(block_data);    // InvalidAdvertisement or InvalidDifficulty
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "flatbuf/table_reader.h"
#include "relay_lib/pow/difficulty.h"

namespace flatbuffers {
class FlatBufferBuilder;
}

namespace relay_lib::schema::bandwidth_assignment {

struct Announcement {
  enum class State : std::uint8_t { Absent, WithPort, WithoutPort };
  State state = State::Absent;
  std::uint16_t port = 0;
  bool publicly_discoverable = false;
  friend bool operator==(const Announcement&, const Announcement&) = default;
};

struct Assignment {
  pow::difficulty::Difficulty difficulty;
  std::uint64_t total_bytes_per_second = 0;
  std::uint64_t upload_bytes_per_second = 0;
  std::uint64_t download_bytes_per_second = 0;
  std::uint64_t generation = 0;
  std::uint32_t valid_for_milliseconds = 0;
  std::uint32_t work_quantum_bytes = 0;
  std::uint8_t note = 0;            // 0 to 4, or 5 with a custom rate
  std::uint16_t custom_mbps = 0;    // non-zero exactly for note 5
  bool cooperative_pacing = false;
  friend bool operator==(const Assignment&, const Assignment&) = default;
};

// Both read a verified table of the channel handshake's schema.
Announcement read_announcement(const flatbuf::table_reader::Table& table);
// The decoded assignment, or none when the table breaks a reading rule.
std::optional<Assignment> read(const flatbuf::table_reader::Table& table);

// Why bandwidth management refused something: an assignment that fails its check before it is
// adopted, a claimed proof of work below the policy, or the management state itself. The kind's
// number is its place in this list.
struct BandwidthPolicyError {
  enum class Kind : std::uint8_t {
    Disabled,
    InvalidAdvertisement,
    IdentityCapacityExhausted,
    IdentityNotRegistered,
    ChannelClosed,
    InvalidDifficulty,
    ModeMismatch,
    Underworked,
    HashLengthBelowPolicy,
    AssignmentAboveMaximum,
    StateUnavailable,
    InvalidIdentityPolicy,
    IdentityPolicyCapacityExhausted,
    UnrepresentableIdentityExpiry,
  };
  using Work = pow::difficulty::Work;
  Kind kind;
  std::string detail{};  // InvalidDifficulty, InvalidIdentityPolicy
  // Underworked and HashLengthBelowPolicy: claimed, required; AssignmentAboveMaximum: assigned, maximum.
  Work first = 0;
  Work second = 0;
  std::string text() const;
  std::string debug() const;
  friend bool operator==(const BandwidthPolicyError&, const BandwidthPolicyError&) = default;
};

// The check an assignment passes before it is adopted, in this order: a valid difficulty
// (InvalidDifficulty), non-zero duration and quantum and, with cooperative pacing, upload plus
// download equal to the total (InvalidAdvertisement), an Argon2 work no greater than
// pow::policy::kMaximumAssignment (AssignmentAboveMaximum), and an Argon2 cost this host can
// mine (pow::policy::kMiningCostLimit; InvalidDifficulty with the mining limit's text).
common::Result<void, BandwidthPolicyError> check_assignment(const Assignment& assignment);

// The standalone assignment, read by the same rules in its own order: the verifier and the rates
// give InvalidAdvertisement; the proof-of-work mode and difficulty, InvalidDifficulty first.
common::Result<Assignment, BandwidthPolicyError> decode(std::span<const std::uint8_t> bytes);
// "advertised client bandwidth must be greater than zero"
BandwidthPolicyError invalid_advertisement();
// "invalid proof-of-work difficulty: " and the text
BandwidthPolicyError invalid_difficulty(const std::string& text);

// Writing, as a relay does: the table into `fbb` (its offset, for a table that embeds it, as the
// channel handshake reply does), or alone (the data of a relay's command-20 update). With
// cooperative pacing the three rates are written and the assigned rate is the smaller of upload
// and download; otherwise only the total, as the assigned rate.
std::uint32_t write(flatbuffers::FlatBufferBuilder& fbb, const Assignment& assignment);
std::vector<std::uint8_t> encode(const Assignment& assignment);

// The plan tier a bandwidth note names.
struct BandwidthNote {
  enum class Kind : std::uint8_t { None = 0, Tier0 = 1, Tier20 = 2, Tier40 = 3, Tier75 = 4, Custom = 5 };
  Kind kind = Kind::None;
  std::uint16_t custom_mbps = 0;  // Custom only
  // 0, 20, 40 and 75 Mbit/s are their tiers, 1 to 65,535 otherwise Custom, above that none.
  static std::optional<BandwidthNote> from_tier_mbps(std::uint64_t mbps);
  friend bool operator==(const BandwidthNote&, const BandwidthNote&) = default;
};

}  // namespace relay_lib::schema::bandwidth_assignment
