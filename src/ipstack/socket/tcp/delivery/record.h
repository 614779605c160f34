// The delivery-rate model of a group of TCP sockets that share one path (the bridge keeps one
// group per peer): how fast the peer takes data, the minimum round trip, and from these the
// number of bytes the group should keep in flight (`target_bytes`), with the group's
// retransmission and D-SACK counters. There is no pacing and no congestion window in the sockets;
// the bridge reads the snapshot once per socket step and grants bytes by it.
//
//   DeliveryRecordTable table(/*max_records=*/64);
//   auto group = table.new_record(/*byte_cap=*/1 << 20, now);
//   (void)attach(socket, table, *group, send_capacity);
//   auto snapshot = table.update_and_snapshot(*group, now, inflight, cap, floor, std::nullopt, mss);
//
// Integer arithmetic throughout, with 128-bit intermediates for rate × time. Every inconsistency
// is a DeliveryError value; the socket hooks record theirs in the table's first error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "ipstack/base/instant.h"
#include "ipstack/socket/tcp/delivery/link.h"

namespace ipstack::socket::tcp::delivery {

namespace detail {
// Products of rates and times need more than 64 bits before their division.
__extension__ typedef unsigned __int128 u128;
inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
}  // namespace detail

enum class DeliveryError : std::uint8_t { Capacity, StaleGroup, Sequence, Accounting };
std::string_view to_string(DeliveryError error);

enum class Phase : std::uint8_t { Cruise, ProbeDrain, ProbeHold };

inline constexpr std::uint64_t kSpanBytes = 49'152;
inline constexpr base::Duration kProbeInterval = 5 * base::kSecond;
inline constexpr base::Duration kIdleReset = 10 * base::kSecond;

struct DeliveryRecord {
  // Window and rate state.
  std::optional<std::uint64_t> startup_window;
  std::uint64_t initial_window = 0;
  std::uint64_t byte_cap = 0;
  std::uint64_t target_bytes = 0;
  std::uint64_t delivered = 0;
  std::uint64_t retransmitted_bytes = 0;
  std::uint64_t outstanding = 0;
  base::Instant delivered_time{};
  base::Instant latest_sent_time{};
  base::Instant last_sample_time{};
  std::uint64_t bandwidth = 0;  // bytes per second
  std::uint64_t inflight_hint = 0;
  std::uint64_t mss = 0;
  base::Duration probe_floor{};
  std::optional<base::Instant> probe_deadline_cap;
  // RTT state.
  std::optional<base::Duration> min_rtt;
  std::optional<base::Duration> latest_rtt;
  // Bandwidth and ACK-aggregation filters over three rounds.
  std::array<std::uint64_t, 3> bw_slot{};
  std::array<std::uint64_t, 3> agg_slot{};
  std::size_t slot = 0;
  std::uint64_t round_count = 0;
  std::uint64_t round_start_delivered = 0;
  base::Instant agg_epoch_start{};
  std::uint64_t agg_epoch_delivered = 0;
  // Startup.
  bool startup = true;
  std::uint64_t full_bw = 0;
  std::uint8_t full_bw_count = 0;
  bool growth_frozen = false;
  // Probing.
  Phase phase = Phase::Cruise;
  base::Instant probe_deadline{};
  std::uint64_t probe_count = 0;
  std::uint64_t probe_id = 0;
  std::uint64_t probe_inflight = 0;
  base::Instant probe_end{};
  base::Instant probe_hold_start{};
  std::uint64_t probe_round = 0;
  bool probe_sampled = false;
  std::optional<base::Duration> probe_min_rtt;
  std::uint64_t saved_target = 0;
  // Group epochs.
  std::uint64_t limited_sockets = 0;
  std::uint64_t limited_epoch = 0;
  std::uint64_t epoch = 0;
  // Recovery counters.
  std::uint64_t fast_retransmit_transitions = 0;
  std::uint64_t timeout_retransmit_transitions = 0;
  // The fast retransmits in which the SACK scoreboard chose what to resend (the others go back to
  // the oldest unacknowledged octet).
  std::uint64_t scoreboard_recoveries = 0;
  std::uint64_t fast_retransmitted_bytes = 0;
  std::uint64_t timeout_retransmitted_bytes = 0;
  std::uint64_t unclassified_retransmitted_bytes = 0;
  std::optional<base::Duration> rto_last;
  std::optional<base::Duration> rto_min;
  std::optional<base::Duration> rto_max;
  base::Duration overdue_max{};
  std::uint64_t dsack_reports = 0;
  std::uint64_t dsack_bytes = 0;
  bool counters_saturated = false;
};

// A group's figures as the bridge's grants and the delivery telemetry read them.
struct DeliverySnapshot {
  bool probing = false;
  base::Instant probe_end{};
  std::optional<base::Duration> rto_last, rto_min, rto_max;
  std::uint64_t fast_retransmit_transitions = 0;
  std::uint64_t timeout_retransmit_transitions = 0;
  std::uint64_t fast_retransmitted_bytes = 0;
  std::uint64_t timeout_retransmitted_bytes = 0;
  std::uint64_t unclassified_retransmitted_bytes = 0;
  base::Duration overdue_max{};
  std::uint64_t dsack_reports = 0;
  std::uint64_t dsack_bytes = 0;
  bool counters_saturated = false;
  std::optional<base::Duration> min_rtt;
  std::uint64_t target_bytes = 0;
  std::uint64_t delivered = 0;
  std::uint64_t retransmitted_bytes = 0;
  std::uint64_t outstanding = 0;
  std::uint64_t bandwidth = 0;
  bool startup = false;
};

// The model's steps, exposed for the table's tests.
// ⌈bandwidth × min_rtt / 1 s⌉, 0 without a minimum RTT.
std::uint64_t bdp(const DeliveryRecord& record);
void recompute_target(DeliveryRecord& record);
// A new bandwidth round; in startup, the full-pipe test against `full_bw`.
void start_round(DeliveryRecord& record, bool app_limited);

// The bounded table of group records of one interface; handles carry a generation, so a handle
// kept after its record's release no longer resolves.
class DeliveryRecordTable {
 public:
  explicit DeliveryRecordTable(std::size_t max_records = 0) : max_records_(max_records) {}
  void set_max_records(std::size_t max_records) { max_records_ = max_records; }
  std::size_t max_records() const { return max_records_; }

  common::Result<DeliveryHandle, DeliveryError> new_record(std::uint64_t byte_cap, base::Instant now);
  // StaleGroup (not recorded) for an unknown handle; Accounting for a vacant slot or bytes still
  // outstanding (the record stays).
  common::Result<void, DeliveryError> release(DeliveryHandle handle);
  common::Result<void, DeliveryError> add_inflight_hint(DeliveryHandle handle, std::uint64_t bytes);
  common::Result<DeliverySnapshot, DeliveryError> update_and_snapshot(DeliveryHandle handle, base::Instant now,
                                                                     std::uint64_t inflight, std::uint64_t byte_cap,
                                                                     base::Duration probe_floor,
                                                                     std::optional<base::Instant> deadline_cap,
                                                                     std::uint64_t mss);

  // The live record of `handle`, or null.
  DeliveryRecord* resolve(DeliveryHandle handle);
  const DeliveryRecord* find(DeliveryHandle handle) const;
  std::optional<DeliveryError> first_error() const { return first_error_; }
  // Keeps the first error; a stale handle always writes StaleGroup.
  void record_error(DeliveryError error);
  void record_stale() { first_error_ = DeliveryError::StaleGroup; }
  std::size_t live() const;

 private:
  struct Slot {
    std::optional<DeliveryRecord> record;
    std::uint64_t generation = 0;
  };
  std::vector<Slot> slots_;  // size() is `top`, the slots ever used
  std::vector<std::size_t> free_;
  std::size_t max_records_;
  std::optional<DeliveryError> first_error_;
};

// Socket operations of the bridge.
common::Result<void, DeliveryError> attach(TcpSocket& socket, DeliveryRecordTable& table, DeliveryHandle handle,
                                          std::size_t send_capacity);
common::Result<void, DeliveryError> detach(TcpSocket& socket, DeliveryRecordTable& table);
struct LimitedUpdate {
  base::Duration rto{};  // µs
  std::size_t effective_mss = 0;
};
common::Result<LimitedUpdate, DeliveryError> limited_update(TcpSocket& socket, DeliveryRecordTable& table,
                                                           bool app_pending, std::size_t mtu);

}  // namespace ipstack::socket::tcp::delivery
