// The relay announcement and the bandwidth assignment that a relay's channel handshake reply
// carries: their decoded forms, their reading rules and the assignment check.
//
//   auto assignment = bandwidth_assignment::read(table);     // none: the table is rejected
//   if (assignment && bandwidth_assignment::check_assignment(*assignment, kMaxCost)) adopt(*assignment);
#pragma once

#include <cstdint>
#include <optional>

#include "flatbuf/table_reader.h"
#include "relay_lib/pow/difficulty.h"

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

// The proof-of-work controller's check of an assignment before it is adopted: a valid difficulty,
// non-zero duration and quantum, consistent cooperative rates, and a proof-of-work cost no greater
// than `max_cost`, the expected work of the process-wide maximum difficulty (a value until the
// controller that owns that maximum exists).
bool check_assignment(const Assignment& assignment, double max_cost);

}  // namespace relay_lib::schema::bandwidth_assignment
