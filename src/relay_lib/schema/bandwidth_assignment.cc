#include "relay_lib/schema/bandwidth_assignment.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "channel_handshake_generated.h"
#include "channel_handshake_tables.h"
#include "common/kind_table.h"
#include "common/result.h"
#include "flatbuf/verifier.h"
#include "relay_lib/pow/policy.h"

namespace relay_lib::schema::bandwidth_assignment {

namespace kind_table = common::kind_table;

namespace {

using ErrorKind = BandwidthPolicyError::Kind;
constexpr kind_table::Entry<ErrorKind> kErrorKinds[] = {
    {ErrorKind::Disabled, "Disabled", "bandwidth management is disabled"},
    {ErrorKind::InvalidAdvertisement, "InvalidAdvertisement", "advertised client bandwidth must be greater than zero"},
    {ErrorKind::IdentityCapacityExhausted, "IdentityCapacityExhausted", "bandwidth identity capacity is exhausted"},
    {ErrorKind::IdentityNotRegistered, "IdentityNotRegistered", "bandwidth identity is not registered"},
    {ErrorKind::ChannelClosed, "ChannelClosed", "bandwidth channel is closed"},
    {ErrorKind::InvalidDifficulty, "InvalidDifficulty", "invalid proof-of-work difficulty: "},
    {ErrorKind::ModeMismatch, "ModeMismatch", "proof-of-work mode differs from the bandwidth policy"},
    {ErrorKind::Underworked, "Underworked", "proof-of-work is below bandwidth policy: claimed "},
    {ErrorKind::HashLengthBelowPolicy, "HashLengthBelowPolicy", "proof-of-work hash length is below bandwidth policy: claimed "},
    {ErrorKind::AssignmentAboveMaximum, "AssignmentAboveMaximum", "bandwidth assignment work "},
    {ErrorKind::StateUnavailable, "StateUnavailable", "bandwidth manager state is unavailable"},
    {ErrorKind::InvalidIdentityPolicy, "InvalidIdentityPolicy", "invalid identity bandwidth policy: "},
    {ErrorKind::IdentityPolicyCapacityExhausted, "IdentityPolicyCapacityExhausted",
     "identity bandwidth policy capacity is exhausted"},
    {ErrorKind::UnrepresentableIdentityExpiry, "UnrepresentableIdentityExpiry",
     "identity bandwidth policy expiry cannot be represented by the local clock"},
};
static_assert(kind_table::complete(kErrorKinds, ErrorKind::UnrepresentableIdentityExpiry));

}  // namespace

std::string BandwidthPolicyError::text() const {
  using pow::difficulty::work_text;
  auto out = kind_table::text(kErrorKinds, kind);
  switch (kind) {
    case ErrorKind::InvalidDifficulty:
    case ErrorKind::InvalidIdentityPolicy: return out + detail;
    case ErrorKind::Underworked:
    case ErrorKind::HashLengthBelowPolicy: return out + work_text(first) + ", required " + work_text(second);
    case ErrorKind::AssignmentAboveMaximum: return out + work_text(first) + " exceeds the maximum scaled work " + work_text(second);
    default: return out;
  }
}

std::string BandwidthPolicyError::debug() const {
  using pow::difficulty::work_text;
  auto name = kind_table::name(kErrorKinds, kind);
  switch (kind) {
    case ErrorKind::InvalidDifficulty:
    case ErrorKind::InvalidIdentityPolicy: return kind_table::name_of_carrying(kErrorKinds, kind, kind_table::quoted(detail));
    case ErrorKind::Underworked:
    case ErrorKind::HashLengthBelowPolicy:
      return name + " { claimed: " + work_text(first) + ", required: " + work_text(second) + " }";
    case ErrorKind::AssignmentAboveMaximum:
      return name + " { assigned: " + work_text(first) + ", maximum: " + work_text(second) + " }";
    default: return name;
  }
}

namespace table_reader = flatbuf::table_reader;
namespace tables = generated::tables;
namespace {

pow::difficulty::Difficulty difficulty_of(const tables::BandwidthAssignment& t) {
  pow::difficulty::Difficulty d;
  d.t_cost = t.t_cost();
  d.m_cost = t.m_cost();
  d.p_cost = t.p_cost();
  d.n_bits = t.n_bits();
  d.hash_len_chars = t.hash_len_chars();
  d.compression_level = t.compression_level();
  d.compression_type = t.compression_type();
  d.express = t.express() == 1;
  return d;
}

}  // namespace

Announcement read_announcement(const table_reader::Table& table) {
  tables::RelayAnnouncement t(table);
  Announcement a;
  a.publicly_discoverable = t.publicly_discoverable();
  a.port = t.listening_port();
  a.state = a.port == 0 ? Announcement::State::WithoutPort : Announcement::State::WithPort;
  return a;
}

std::optional<Assignment> read(const table_reader::Table& table) {
  tables::BandwidthAssignment t(table);
  Assignment out;
  std::uint64_t a = t.assigned_bytes_per_second();
  out.cooperative_pacing = t.cooperative_pacing();
  auto total = t.assigned_total_bytes_per_second();
  auto upload = t.assigned_upload_bytes_per_second();
  auto download = t.assigned_download_bytes_per_second();
  if (!total) {
    if (upload || download) return std::nullopt;
    out.total_bytes_per_second = a;
    out.upload_bytes_per_second = out.cooperative_pacing ? a / 2 : a;
    out.download_bytes_per_second = out.cooperative_pacing ? a - a / 2 : a;
  } else {
    if (!upload || !download || !out.cooperative_pacing) return std::nullopt;
    if (*upload > std::numeric_limits<std::uint64_t>::max() - *download || *upload + *download != *total) return std::nullopt;
    if (a != std::min(*upload, *download)) return std::nullopt;
    out.total_bytes_per_second = *total;
    out.upload_bytes_per_second = *upload;
    out.download_bytes_per_second = *download;
  }
  out.note = t.note();
  auto custom = t.custom_mbps();
  if (custom ? out.note != 5 || *custom == 0 : out.note > 4) return std::nullopt;
  out.custom_mbps = custom.value_or(0);
  out.generation = t.generation();
  out.valid_for_milliseconds = t.valid_for_milliseconds();
  out.work_quantum_bytes = t.work_quantum_bytes();
  if (t.express() > 1) return std::nullopt;
  out.difficulty = difficulty_of(t);
  return out;
}

common::Result<Assignment, BandwidthPolicyError> decode(std::span<const std::uint8_t> bytes) {
  auto root = flatbuf::verifier::verify_root(bytes, tables::BandwidthAssignment::kDescriptor, {});
  if (!root) return std::unexpected(invalid_advertisement());
  table_reader::Table table(bytes, *root);
  tables::BandwidthAssignment t(table);
  if (t.express() > 1) return std::unexpected(invalid_difficulty("unsupported proof-of-work mode"));
  if (auto valid = difficulty_of(t).validate(); !valid) return std::unexpected(invalid_difficulty(valid.error()));
  // Absent reads as 0: both must be written, and non-zero.
  if (t.valid_for_milliseconds() == 0 || t.work_quantum_bytes() == 0) return std::unexpected(invalid_advertisement());
  auto assignment = read(table);
  if (!assignment) return std::unexpected(invalid_advertisement());
  return *assignment;
}

std::uint32_t write(flatbuffers::FlatBufferBuilder& fbb, const Assignment& a) {
  const auto& d = a.difficulty;
  flatbuffers::Optional<std::uint64_t> total, upload, download;
  std::uint64_t assigned = a.total_bytes_per_second;
  if (a.cooperative_pacing) {
    assigned = std::min(a.upload_bytes_per_second, a.download_bytes_per_second);
    total = a.total_bytes_per_second;
    upload = a.upload_bytes_per_second;
    download = a.download_bytes_per_second;
  }
  flatbuffers::Optional<std::uint16_t> custom;
  if (a.note == 5) custom = a.custom_mbps;
  return generated::CreateBandwidthAssignment(fbb, assigned, a.generation, a.valid_for_milliseconds, a.work_quantum_bytes,
                                              d.t_cost, d.m_cost, d.p_cost, d.n_bits, d.hash_len_chars, d.compression_level,
                                              d.compression_type, a.cooperative_pacing, total, upload, download, a.note,
                                              d.express ? 1 : 0, custom)
      .o;
}

std::vector<std::uint8_t> encode(const Assignment& assignment) {
  flatbuffers::FlatBufferBuilder fbb(128);
  fbb.Finish(flatbuffers::Offset<generated::BandwidthAssignment>(write(fbb, assignment)));
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

BandwidthPolicyError invalid_advertisement() { return {.kind = BandwidthPolicyError::Kind::InvalidAdvertisement}; }

BandwidthPolicyError invalid_difficulty(const std::string& text) {
  return {.kind = BandwidthPolicyError::Kind::InvalidDifficulty, .detail = text};
}

std::optional<BandwidthNote> BandwidthNote::from_tier_mbps(std::uint64_t mbps) {
  switch (mbps) {
    case 0: return BandwidthNote{Kind::Tier0};
    case 20: return BandwidthNote{Kind::Tier20};
    case 40: return BandwidthNote{Kind::Tier40};
    case 75: return BandwidthNote{Kind::Tier75};
    default: break;
  }
  if (mbps > 65'535) return std::nullopt;
  return BandwidthNote{Kind::Custom, static_cast<std::uint16_t>(mbps)};
}

common::Result<void, BandwidthPolicyError> check_assignment(const Assignment& a) {
  if (auto valid = a.difficulty.validate(); !valid) return std::unexpected(invalid_difficulty(valid.error()));
  if (a.valid_for_milliseconds == 0 || a.work_quantum_bytes == 0) return std::unexpected(invalid_advertisement());
  if (a.cooperative_pacing) {
    if (a.upload_bytes_per_second > std::numeric_limits<std::uint64_t>::max() - a.download_bytes_per_second ||
        a.upload_bytes_per_second + a.download_bytes_per_second != a.total_bytes_per_second)
      return std::unexpected(invalid_advertisement());
  }
  if (!a.difficulty.express) {
    const auto& maximum = pow::policy::kMaximumAssignment;
    if (a.difficulty.expected_work() > maximum.expected_work())
      return std::unexpected(BandwidthPolicyError{.kind = BandwidthPolicyError::Kind::AssignmentAboveMaximum,
                                                  .first = a.difficulty.work(),
                                                  .second = maximum.work()});
  }
  // Within the bound, a hash may still take minutes on this host: such an assignment is not adopted.
  if (pow::policy::exceeds_mining_limit(a.difficulty))
    return std::unexpected(invalid_difficulty(std::string(pow::policy::kMiningLimitText)));
  return {};
}

}  // namespace relay_lib::schema::bandwidth_assignment
