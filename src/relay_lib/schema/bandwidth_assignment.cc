#include "relay_lib/schema/bandwidth_assignment.h"

#include <algorithm>
#include <limits>

namespace relay_lib::schema::bandwidth_assignment {
namespace verifier = flatbuf::verifier;
namespace table_reader = flatbuf::table_reader;
namespace {

using verifier::Field;
using verifier::FieldType;

constexpr std::uint16_t slot(std::uint16_t field) { return static_cast<std::uint16_t>(4 + 2 * field); }

enum : std::uint16_t {
  kAssigned = slot(0),
  kGeneration = slot(1),
  kValidFor = slot(2),
  kQuantum = slot(3),
  kTCost = slot(4),
  kMCost = slot(5),
  kPCost = slot(6),
  kNBits = slot(7),
  kHashLen = slot(8),
  kCompressionLevel = slot(9),
  kCompressionType = slot(10),
  kCooperative = slot(11),
  kTotal = slot(12),
  kUpload = slot(13),
  kDownload = slot(14),
  kNote = slot(15),
  kExpress = slot(16),
  kCustomMbps = slot(17),
};
constexpr std::uint16_t kDiscoverable = slot(0), kPort = slot(1);

const Field kAnnouncementFields[] = {
    {.name = "publicly_discoverable", .slot = kDiscoverable, .type = FieldType::Bool},
    {.name = "listening_port", .slot = kPort, .type = FieldType::U16},
};
const verifier::TableDescriptor kAnnouncement{kAnnouncementFields};

const Field kAssignmentFields[] = {
    {.name = "assigned_bytes_per_second", .slot = kAssigned, .type = FieldType::U64},
    {.name = "generation", .slot = kGeneration, .type = FieldType::U64},
    {.name = "valid_for_milliseconds", .slot = kValidFor, .type = FieldType::U32},
    {.name = "work_quantum_bytes", .slot = kQuantum, .type = FieldType::U32},
    {.name = "t_cost", .slot = kTCost, .type = FieldType::U32},
    {.name = "m_cost", .slot = kMCost, .type = FieldType::U32},
    {.name = "p_cost", .slot = kPCost, .type = FieldType::U8},
    {.name = "n_bits", .slot = kNBits, .type = FieldType::U8},
    {.name = "hash_len_chars", .slot = kHashLen, .type = FieldType::U8},
    {.name = "compression_level", .slot = kCompressionLevel, .type = FieldType::U8},
    {.name = "compression_type", .slot = kCompressionType, .type = FieldType::U8},
    {.name = "cooperative_pacing", .slot = kCooperative, .type = FieldType::Bool},
    {.name = "assigned_total_bytes_per_second", .slot = kTotal, .type = FieldType::U64},
    {.name = "assigned_upload_bytes_per_second", .slot = kUpload, .type = FieldType::U64},
    {.name = "assigned_download_bytes_per_second", .slot = kDownload, .type = FieldType::U64},
    {.name = "note", .slot = kNote, .type = FieldType::U8},
    {.name = "express", .slot = kExpress, .type = FieldType::U8},
    {.name = "custom_mbps", .slot = kCustomMbps, .type = FieldType::U16},
};
const verifier::TableDescriptor kAssignment{kAssignmentFields};

template <typename T>
std::optional<T> present(const table_reader::Table& t, std::uint16_t s) {
  if (!t.has(s)) return std::nullopt;
  return t.scalar<T>(s);
}

}  // namespace

const verifier::TableDescriptor& announcement_descriptor() { return kAnnouncement; }
const verifier::TableDescriptor& assignment_descriptor() { return kAssignment; }

Announcement read_announcement(const table_reader::Table& t) {
  Announcement a;
  a.publicly_discoverable = t.scalar<std::uint8_t>(kDiscoverable) != 0;
  a.port = t.scalar<std::uint16_t>(kPort);
  a.state = a.port == 0 ? Announcement::State::WithoutPort : Announcement::State::WithPort;
  return a;
}

std::optional<Assignment> read(const table_reader::Table& t) {
  Assignment out;
  std::uint64_t a = t.scalar<std::uint64_t>(kAssigned);
  out.cooperative_pacing = t.scalar<std::uint8_t>(kCooperative) != 0;
  auto total = present<std::uint64_t>(t, kTotal);
  auto upload = present<std::uint64_t>(t, kUpload);
  auto download = present<std::uint64_t>(t, kDownload);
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
  out.note = t.scalar<std::uint8_t>(kNote);
  auto custom = present<std::uint16_t>(t, kCustomMbps);
  if (custom ? out.note != 5 || *custom == 0 : out.note > 4) return std::nullopt;
  out.custom_mbps = custom.value_or(0);
  out.generation = t.scalar<std::uint64_t>(kGeneration);
  out.valid_for_milliseconds = t.scalar<std::uint32_t>(kValidFor);
  out.work_quantum_bytes = t.scalar<std::uint32_t>(kQuantum);
  auto& d = out.difficulty;
  d.t_cost = t.scalar<std::uint32_t>(kTCost);
  d.m_cost = t.scalar<std::uint32_t>(kMCost);
  d.p_cost = t.scalar<std::uint8_t>(kPCost);
  d.n_bits = t.scalar<std::uint8_t>(kNBits);
  d.hash_len_chars = t.scalar<std::uint8_t>(kHashLen);
  d.compression_level = t.scalar<std::uint8_t>(kCompressionLevel);
  d.compression_type = t.scalar<std::uint8_t>(kCompressionType);
  std::uint8_t express = t.scalar<std::uint8_t>(kExpress);
  if (express > 1) return std::nullopt;
  d.express = express == 1;
  return out;
}

bool check_assignment(const Assignment& a, double max_cost) {
  if (!a.difficulty.validate()) return false;
  if (a.valid_for_milliseconds == 0 || a.work_quantum_bytes == 0) return false;
  if (a.cooperative_pacing) {
    if (a.upload_bytes_per_second > std::numeric_limits<std::uint64_t>::max() - a.download_bytes_per_second ||
        a.upload_bytes_per_second + a.download_bytes_per_second != a.total_bytes_per_second)
      return false;
  }
  return a.difficulty.expected_work() <= max_cost;
}

}  // namespace relay_lib::schema::bandwidth_assignment
