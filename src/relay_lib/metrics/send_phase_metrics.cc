/*
 * Counts how long each step of a relay send or receive takes and how it ends, in relaxed atomic
 * cells. A timer holds a pointer to one cell and a start; finishing it clears the pointer and
 * turns the elapsed time into an outcome count, a total, a maximum and a log2 bucket. A receive
 * timer also gathers item counts locally and adds them to the cell at that point. Snapshots load
 * counters one at a time without stopping writers; duration samples are kept apart under a mutex.
 */
#include "relay_lib/metrics/send_phase_metrics.h"

#include <bit>
#include <stdexcept>

namespace relay_lib::metrics {

namespace {

// Names are found by enum value, so the order here must follow Scope exactly; the assertions below
// compare only the counts and would let two swapped names through.
constexpr auto kScopeNames = std::to_array<std::string_view>({
    "ReservedLiveSession",      "GuardedOwnedControl",      "ManagedReservedTransport",
    "UnmanagedDirectTransport", "UnmanagedQueuedTransport", "SampledTransport",
});
static_assert(kScopeCount == static_cast<std::size_t>(Scope::SampledTransport) + 1);
static_assert(kScopeNames.size() == kScopeCount);
constexpr auto kPhaseNames = std::to_array<std::string_view>({
    "SelectedQueueOldest", "SessionRouteReady", "PrepareAndPace", "PackageElapsed",
    "PrewriteReady",       "QuicOpen",          "QuicWrite",      "UploadPacing",
    "SenderCapacity",      "SenderResidence",   "FinishToFirstPoll", "FinishToAcknowledged",
});
static_assert(kPhaseCount == static_cast<std::size_t>(Phase::FinishToAcknowledged) + 1);
static_assert(kPhaseNames.size() == kPhaseCount);

// Adds one to a shared counter; a wrap to zero marks the cell.
void increment(std::atomic<std::uint64_t>& counter, std::atomic<bool>& overflowed) {
  // fetch_add returns the value before the addition, so UINT64_MAX means this very call wrapped
  // the counter to zero.
  if (counter.fetch_add(1, std::memory_order_relaxed) == UINT64_MAX) overflowed.store(true, std::memory_order_relaxed);
}

// A steady clock's elapsed time as whole microseconds. Its nanoseconds are a signed 64-bit count,
// so the microseconds always fit 64 bits; a start after `now` (an injected instant) counts as 0.
std::uint64_t whole_micros(Clock::duration elapsed) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // The division truncates: 1,999 ns counts as 1 µs and 999 ns as 0, which lands in bucket 0.
  return nanos <= 0 ? 0 : static_cast<std::uint64_t>(nanos) / 1000;
}

void copy_counters(const PhaseCell& cell, PhaseCounts& out) {
  out.succeeded = cell.succeeded.load(std::memory_order_relaxed);
  out.failed = cell.failed.load(std::memory_order_relaxed);
  out.cancelled = cell.cancelled.load(std::memory_order_relaxed);
  out.total_micros = cell.total_micros.load(std::memory_order_relaxed);
  out.lifetime_maximum_micros = cell.lifetime_maximum_micros.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < kBucketCount; ++i) out.log2_micros[i] = cell.log2_micros[i].load(std::memory_order_relaxed);
  out.overflowed = cell.overflowed.load(std::memory_order_relaxed);
}

}  // namespace

std::string_view scope_name(Scope scope) { return kScopeNames.at(static_cast<std::size_t>(scope)); }
std::string_view phase_name(Phase phase) { return kPhaseNames.at(static_cast<std::size_t>(phase)); }

// bit_width gives the number of bits up to the highest set one: 1,000 µs needs 10 and goes to
// bucket 10, which covers 512 to 1,023. The largest input gives 64, the last valid index.
std::size_t bucket_of(std::uint64_t micros) { return micros == 0 ? 0 : static_cast<std::size_t>(std::bit_width(micros)); }

void PhaseCell::record(Outcome outcome, Clock::duration elapsed) {
  auto micros = whole_micros(elapsed);
  switch (outcome) {
    case Outcome::Succeeded: increment(succeeded, overflowed); break;
    case Outcome::Failed: increment(failed, overflowed); break;
    case Outcome::Cancelled: increment(cancelled, overflowed); break;
  }
  auto before = total_micros.fetch_add(micros, std::memory_order_relaxed);
  // Unsigned addition wraps, so a sum smaller than the old total shows that this addition passed
  // 64 bits.
  if (before + micros < before) overflowed.store(true, std::memory_order_relaxed);
  auto maximum = lifetime_maximum_micros.load(std::memory_order_relaxed);
  // A failed exchange reloads maximum with the current value, so the loop retries only while this
  // duration is still the larger one, and a higher maximum stored concurrently is not lowered.
  while (micros > maximum && !lifetime_maximum_micros.compare_exchange_weak(maximum, micros, std::memory_order_relaxed)) {
  }
  increment(log2_micros[bucket_of(micros)], overflowed);
}

SendPhaseMetrics& SendPhaseMetrics::global() {
  static SendPhaseMetrics* metrics = new SendPhaseMetrics();  // never freed: sends may run during exit
  return *metrics;
}

SendPhaseMetrics::SendPhaseMetrics() : created_(std::chrono::system_clock::now()) {}

void SendPhaseMetrics::add_bytes(std::uint64_t n) {
  sent_a_.fetch_add(n, std::memory_order_relaxed);
  sent_b_.fetch_add(n, std::memory_order_relaxed);
  // The same counter also takes received bytes. The three additions are separate, so a concurrent
  // reader can see sent_a_ ahead of combined_.
  combined_.fetch_add(n, std::memory_order_relaxed);
}

void SendPhaseMetrics::add_received_bytes(std::uint64_t n) {
  received_a_.fetch_add(n, std::memory_order_relaxed);
  received_b_.fetch_add(n, std::memory_order_relaxed);
  combined_.fetch_add(n, std::memory_order_relaxed);
}

void SendPhaseMetrics::record_sample(double milliseconds) {
  std::lock_guard lock(samples_mutex_);
  if (samples_.size() >= kSampleCapacity) samples_.pop_back();
  samples_.push_front(milliseconds);
}

std::vector<double> SendPhaseMetrics::samples() const {
  std::lock_guard lock(samples_mutex_);
  return {samples_.begin(), samples_.end()};
}

namespace send_phases {

PhaseTimer& PhaseTimer::operator=(PhaseTimer&& other) noexcept {
  if (this != &other) {
    // The running measurement must be recorded before its cell pointer is replaced, or it would
    // vanish uncounted. The self-move test keeps a timer from cancelling itself.
    if (cell_ != nullptr) finish(Outcome::Cancelled);
    cell_ = std::exchange(other.cell_, nullptr);
    start_ = other.start_;
  }
  return *this;
}

void PhaseTimer::finish(Outcome outcome, Clock::time_point now) {
  // Emptying the timer before recording is what makes a later finish, or the destructor, find
  // nullptr and count nothing twice.
  if (auto* cell = std::exchange(cell_, nullptr)) cell->record(outcome, now - start_);
}

PhaseTimer phase_cell(SendPhaseMetrics& metrics, Scope scope, Phase phase, Clock::time_point start) {
  return PhaseTimer(metrics.cell(scope, phase), start);
}

void record_success(SendPhaseMetrics& metrics, Scope scope, Phase phase, Clock::time_point start, Clock::time_point now) {
  metrics.cell(scope, phase).record(Outcome::Succeeded, now - start);
}

std::vector<SendPhaseSnapshot> snapshot(const SendPhaseMetrics& metrics) {
  std::vector<SendPhaseSnapshot> out;
  out.reserve(kScopeCount * kPhaseCount);
  for (std::size_t s = 0; s < kScopeCount; ++s) {
    for (std::size_t p = 0; p < kPhaseCount; ++p) {
      SendPhaseSnapshot entry{};
      entry.scope = static_cast<Scope>(s);
      entry.phase = static_cast<Phase>(p);
      copy_counters(metrics.cell(entry.scope, entry.phase), entry);
      out.push_back(entry);
    }
  }
  return out;
}

}  // namespace send_phases

namespace receive_phases {

void ReceivePhaseTimer::add(ReceiveItem item, std::uint64_t n) {
  auto& count = items_[static_cast<std::size_t>(item)];
  // Comparing with the room left avoids the overflow itself: at UINT64_MAX - 5, adding 10 sticks
  // at UINT64_MAX. The flag stays in the timer until finish passes it to the cell.
  if (count > UINT64_MAX - n) {
    count = UINT64_MAX;
    overflowed_ = true;
  } else {
    count += n;
  }
}

void ReceivePhaseTimer::finish(Outcome outcome, Clock::time_point now) {
  auto* cell = std::exchange(cell_, nullptr);
  if (!cell) return;
  auto& counters = cell->counters[static_cast<std::size_t>(outcome)];
  // Most phases count one or two kinds of item: the others' shared counters are left untouched.
  for (std::size_t i = 0; i < kReceiveItemCount; ++i) {
    if (items_[i] == 0) continue;
    auto before = counters[i].fetch_add(items_[i], std::memory_order_relaxed);
    // The shared counters wrap where the local ones saturate; either event ends in the one flag of
    // the base cell.
    if (before + items_[i] < before) overflowed_ = true;
  }
  if (overflowed_) cell->base.overflowed.store(true, std::memory_order_relaxed);
  cell->base.record(outcome, now - start_);
}

ReceivePhaseTimer start_phase(SendPhaseMetrics& metrics, std::size_t index, Clock::time_point start) {
  // The check comes before a timer exists, so a bad index records nothing.
  if (index >= kReceivePhaseCount) throw std::out_of_range("receive phase index");
  return ReceivePhaseTimer(metrics.receive_cell(index), start);
}

std::vector<ReceivePhaseSnapshot> snapshot(const SendPhaseMetrics& metrics) {
  std::vector<ReceivePhaseSnapshot> out;
  out.reserve(kReceivePhaseCount);
  for (std::size_t i = 0; i < kReceivePhaseCount; ++i) {
    const auto& cell = metrics.receive_cell(i);
    ReceivePhaseSnapshot entry{};
    entry.index = i;
    copy_counters(cell.base, entry);
    for (std::size_t o = 0; o < kOutcomeCount; ++o)
      for (std::size_t k = 0; k < kReceiveItemCount; ++k)
        entry.counters[o][k] = cell.counters[o][k].load(std::memory_order_relaxed);
    out.push_back(entry);
  }
  return out;
}

}  // namespace receive_phases

}  // namespace relay_lib::metrics
