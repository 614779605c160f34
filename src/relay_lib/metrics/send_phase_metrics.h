// Send-phase metrics: process-wide, lock-free counts of how long each step of sending a relay
// packet takes and how it ends, one cell per (scope, phase), plus the receive-phase cells, the
// sent-byte totals and a buffer of recent duration samples that other parts of the relay stack keep.
//
//   auto& metrics = relay_lib::metrics::SendPhaseMetrics::global();
//   auto timer = send_phases::phase_cell(metrics, Scope::SampledTransport, Phase::QuicWrite, now);
//   ... timer.finish(Outcome::Succeeded);   // a timer dropped unfinished counts as cancelled
//   for (const auto& cell : send_phases::snapshot(metrics)) report(cell);
//
// Recording is three atomic additions and one compare-and-swap loop; nothing locks or allocates.
// A snapshot taken while others record may see an observation half applied.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace relay_lib::metrics {

using Clock = std::chrono::steady_clock;

enum class Scope : std::uint8_t {
  ReservedLiveSession,
  GuardedOwnedControl,
  ManagedReservedTransport,
  UnmanagedDirectTransport,
  UnmanagedQueuedTransport,
  SampledTransport,
};
inline constexpr std::size_t kScopeCount = 6;

enum class Phase : std::uint8_t {
  SelectedQueueOldest,
  SessionRouteReady,
  PrepareAndPace,
  PackageElapsed,
  PrewriteReady,
  QuicOpen,
  QuicWrite,
  UploadPacing,
  SenderCapacity,
  SenderResidence,
  FinishToFirstPoll,
  FinishToAcknowledged,
};
inline constexpr std::size_t kPhaseCount = 12;

std::string_view scope_name(Scope scope);
std::string_view phase_name(Phase phase);

enum class Outcome : std::uint8_t { Succeeded, Failed, Cancelled };
inline constexpr std::size_t kOutcomeCount = 3;

// Bucket 0 counts durations of 0 µs, bucket k (1..64) durations d with 2^(k-1) <= d < 2^k µs.
inline constexpr std::size_t kBucketCount = 65;
std::size_t bucket_of(std::uint64_t micros);

// One cell's counters. Counters wrap; `overflowed` records that one did.
struct PhaseCell {
  std::atomic<std::uint64_t> succeeded{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> cancelled{0};
  std::atomic<std::uint64_t> total_micros{0};
  std::atomic<std::uint64_t> lifetime_maximum_micros{0};
  std::array<std::atomic<std::uint64_t>, kBucketCount> log2_micros{};
  std::atomic<bool> overflowed{false};

  void record(Outcome outcome, Clock::duration elapsed);
};

// A plain copy of a cell's counters.
struct PhaseCounts {
  std::uint64_t succeeded;
  std::uint64_t failed;
  std::uint64_t cancelled;
  std::uint64_t total_micros;
  std::uint64_t lifetime_maximum_micros;
  std::array<std::uint64_t, kBucketCount> log2_micros;
  bool overflowed;
};

struct SendPhaseSnapshot : PhaseCounts {
  Scope scope;
  Phase phase;
};

// The per-phase item counts of a receive phase, summed over its observations of each outcome.
enum class ReceiveItem : std::uint8_t {
  Frames,
  Envelopes,
  EncodedBytes,
  RejectedMessages,
  LegacyMessages,
  DataQueueItems,
  TunWriters,
  IpPackets,
  IpBytes,
  WriteAttempts,
  WouldBlocks,
};
inline constexpr std::size_t kReceiveItemCount = 11;
inline constexpr std::size_t kReceivePhaseCount = 10;

using ReceiveItemCounts = std::array<std::uint64_t, kReceiveItemCount>;

struct ReceivePhaseCell {
  PhaseCell base;
  // Indexed by Outcome: the items of the observations that ended that way.
  std::array<std::array<std::atomic<std::uint64_t>, kReceiveItemCount>, kOutcomeCount> counters{};
};

struct ReceivePhaseSnapshot : PhaseCounts {
  std::size_t index;
  std::array<ReceiveItemCounts, kOutcomeCount> counters;  // by Outcome
  const ReceiveItemCounts& counters_of(Outcome outcome) const { return counters[static_cast<std::size_t>(outcome)]; }
};

class SendPhaseMetrics {
 public:
  static constexpr std::size_t kSampleCapacity = 1000;

  // The process's registry, created on first use and never freed.
  static SendPhaseMetrics& global();

  SendPhaseMetrics();
  SendPhaseMetrics(const SendPhaseMetrics&) = delete;
  SendPhaseMetrics& operator=(const SendPhaseMetrics&) = delete;

  PhaseCell& cell(Scope scope, Phase phase) {
    return send_cells_[static_cast<std::size_t>(scope)][static_cast<std::size_t>(phase)];
  }
  ReceivePhaseCell& receive_cell(std::size_t index) { return receive_cells_.at(index); }
  const PhaseCell& cell(Scope scope, Phase phase) const {
    return send_cells_[static_cast<std::size_t>(scope)][static_cast<std::size_t>(phase)];
  }
  const ReceivePhaseCell& receive_cell(std::size_t index) const { return receive_cells_.at(index); }

  // Every path that writes packet bytes to a relay stream adds them here (wrapping).
  void add_bytes(std::uint64_t n);
  std::uint64_t sent_bytes_a() const { return sent_a_.load(std::memory_order_relaxed); }
  std::uint64_t sent_bytes_b() const { return sent_b_.load(std::memory_order_relaxed); }
  std::uint64_t sent_bytes_combined() const { return combined_.load(std::memory_order_relaxed); }
  // Every answer read whole from a relay stream adds its length here (wrapping); the combined
  // total counts both directions.
  void add_received_bytes(std::uint64_t n);
  std::uint64_t received_bytes_a() const { return received_a_.load(std::memory_order_relaxed); }
  std::uint64_t received_bytes_b() const { return received_b_.load(std::memory_order_relaxed); }

  // Open and installed relay connections, kept by the relay QUIC client.
  std::atomic<std::uint64_t>& open_connections() { return open_connections_; }
  std::atomic<std::uint64_t>& installed_connections() { return installed_connections_; }

  // Keeps the newest 1,000 durations in milliseconds; samples() reads newest first.
  void record_sample(double milliseconds);
  std::vector<double> samples() const;

  std::chrono::system_clock::time_point created() const { return created_; }

 private:
  std::array<std::array<PhaseCell, kPhaseCount>, kScopeCount> send_cells_;
  std::array<ReceivePhaseCell, kReceivePhaseCount> receive_cells_;
  std::atomic<std::uint64_t> sent_a_{0};
  std::atomic<std::uint64_t> sent_b_{0};
  std::atomic<std::uint64_t> combined_{0};
  std::atomic<std::uint64_t> received_a_{0};
  std::atomic<std::uint64_t> received_b_{0};
  std::atomic<std::uint64_t> open_connections_{0};
  std::atomic<std::uint64_t> installed_connections_{0};
  mutable std::mutex samples_mutex_;
  std::deque<double> samples_;  // newest first
  std::chrono::system_clock::time_point created_;
};

namespace send_phases {

// The running measurement of one send step. Finish it once with an outcome; dropped (or moved
// from and dropped) unfinished, it records a cancelled observation with its elapsed time. An
// empty timer records nothing.
class PhaseTimer {
 public:
  PhaseTimer() = default;
  PhaseTimer(PhaseCell& cell, Clock::time_point start) : cell_(&cell), start_(start) {}
  PhaseTimer(PhaseTimer&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)), start_(other.start_) {}
  PhaseTimer& operator=(PhaseTimer&& other) noexcept;
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;
  // An empty timer (moved from, or finished) reads no clock as it goes.
  ~PhaseTimer() {
    if (cell_ != nullptr) finish(Outcome::Cancelled);
  }

  // Records the observation and empties the timer; a second finish does nothing.
  void finish(Outcome outcome, Clock::time_point now = Clock::now());
  bool running() const { return cell_ != nullptr; }
  Clock::time_point start() const { return start_; }

 private:
  PhaseCell* cell_ = nullptr;
  Clock::time_point start_{};
};

PhaseTimer phase_cell(SendPhaseMetrics& metrics, Scope scope, Phase phase, Clock::time_point start = Clock::now());
// One succeeded observation from `start` without a timer.
void record_success(SendPhaseMetrics& metrics, Scope scope, Phase phase, Clock::time_point start,
                    Clock::time_point now = Clock::now());
// The 72 cells scope-major: entry i is scope i / 12, phase i % 12.
std::vector<SendPhaseSnapshot> snapshot(const SendPhaseMetrics& metrics);

}  // namespace send_phases

namespace receive_phases {

// A receive-phase measurement with its item counts; the caller adds to the counts (saturating),
// finishing adds them to the cell's counters of the outcome and the elapsed time to the phase's
// cell. Dropped unfinished: cancelled.
class ReceivePhaseTimer {
 public:
  ReceivePhaseTimer(ReceivePhaseCell& cell, Clock::time_point start) : cell_(&cell), start_(start) {}
  ReceivePhaseTimer(ReceivePhaseTimer&& other) noexcept
      : cell_(std::exchange(other.cell_, nullptr)), start_(other.start_), items_(other.items_),
        overflowed_(other.overflowed_) {}
  // The measurement held before is cancelled, as a drop would.
  ReceivePhaseTimer& operator=(ReceivePhaseTimer&& other) noexcept {
    if (this != &other) {
      cancel();
      cell_ = std::exchange(other.cell_, nullptr);
      start_ = other.start_;
      items_ = other.items_;
      overflowed_ = other.overflowed_;
    }
    return *this;
  }
  ReceivePhaseTimer(const ReceivePhaseTimer&) = delete;
  ReceivePhaseTimer& operator=(const ReceivePhaseTimer&) = delete;
  ~ReceivePhaseTimer() { cancel(); }

  void add(ReceiveItem item, std::uint64_t n);
  void finish(Outcome outcome, Clock::time_point now = Clock::now());
  bool running() const { return cell_ != nullptr; }

 private:
  // A timer moved from or finished holds no measurement: it reads no clock for it (a stream's
  // timers are moved several times on their way, and each moved-from one is dropped).
  void cancel() {
    if (cell_ != nullptr) finish(Outcome::Cancelled);
  }

  ReceivePhaseCell* cell_;
  Clock::time_point start_;
  std::array<std::uint64_t, kReceiveItemCount> items_{};
  bool overflowed_ = false;
};

// `index` is 0..9; a larger one throws std::out_of_range (a caller's fault).
ReceivePhaseTimer start_phase(SendPhaseMetrics& metrics, std::size_t index, Clock::time_point start = Clock::now());
std::vector<ReceivePhaseSnapshot> snapshot(const SendPhaseMetrics& metrics);

}  // namespace receive_phases

}  // namespace relay_lib::metrics

template <>
struct fmt::formatter<relay_lib::metrics::Scope> : fmt::formatter<std::string_view> {
  auto format(relay_lib::metrics::Scope s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(relay_lib::metrics::scope_name(s), ctx);
  }
};
template <>
struct fmt::formatter<relay_lib::metrics::Phase> : fmt::formatter<std::string_view> {
  auto format(relay_lib::metrics::Phase p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(relay_lib::metrics::phase_name(p), ctx);
  }
};
