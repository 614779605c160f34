#include "relay_lib/schema/bandwidth_assignment.h"

#include <algorithm>
#include <limits>

#include "channel_handshake_tables.h"

namespace relay_lib::schema::bandwidth_assignment {
namespace table_reader = flatbuf::table_reader;
namespace tables = generated::tables;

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
  auto& d = out.difficulty;
  d.t_cost = t.t_cost();
  d.m_cost = t.m_cost();
  d.p_cost = t.p_cost();
  d.n_bits = t.n_bits();
  d.hash_len_chars = t.hash_len_chars();
  d.compression_level = t.compression_level();
  d.compression_type = t.compression_type();
  std::uint8_t express = t.express();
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
