#include "relay_lib/telemetry/packet_path.h"

#include <atomic>
#include <chrono>

#include "common/blake3.h"
#include "common/log.h"

namespace relay_lib::telemetry::packet_path {

namespace log = common::log;

namespace {

// Sequence numbers handed out, plus the one increment of the caller that found the budget spent.
std::atomic<std::uint64_t> record_counter{0};
std::atomic<std::uint64_t> hash_count{0};

const log::CachedEnabled trace_on(log::Level::Trace, kTarget);

// Fixed by the first time stamp of the process; concurrent first callers agree on one.
std::chrono::steady_clock::time_point epoch() {
  static const auto first = std::chrono::steady_clock::now();
  return first;
}

// The steady clock counts signed 64-bit nanoseconds, so the microseconds always fit 64 bits.
std::uint64_t micros_since_epoch() {
  auto start = epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return nanos <= 0 ? 0 : static_cast<std::uint64_t>(nanos) / 1000;
}

}  // namespace

bool enabled() { return trace_on() && record_counter.load(std::memory_order_relaxed) <= kRecordLimit; }

std::optional<TraceStamp> record_stage() {
  if (!enabled()) return std::nullopt;
  auto c = record_counter.load(std::memory_order_relaxed);
  do {
    if (c > kRecordLimit) return std::nullopt;
  } while (!record_counter.compare_exchange_weak(c, c + 1, std::memory_order_relaxed));
  auto us = micros_since_epoch();
  if (c < kRecordLimit) return TraceStamp{c, us};
  log::emit(log::Level::Trace, kTarget, "",
            {{"trace_sequence", kRecordLimit}, {"trace_us", us}, {"stage", "record_budget_exhausted"},
             {"record_limit", kRecordLimit}});
  return std::nullopt;
}

std::optional<std::uint64_t> now_us() {
  if (!enabled()) return std::nullopt;
  return micros_since_epoch();
}

std::optional<Digest> sampled_digest(const Digest& digest) {
  if (!enabled() || !is_sampled(digest)) return std::nullopt;
  return digest;
}

std::optional<Digest> trace_envelope(std::span<const std::uint8_t> bytes) {
  if (!enabled()) return std::nullopt;
  hash_count.fetch_add(1, std::memory_order_relaxed);
  auto digest = common::Blake3::hash(bytes);
  if (!is_sampled(digest)) return std::nullopt;
  return digest;
}

namespace testing {
void set_record_counter(std::uint64_t value) { record_counter.store(value, std::memory_order_relaxed); }
std::uint64_t hashes_computed() { return hash_count.load(std::memory_order_relaxed); }
}  // namespace testing

}  // namespace relay_lib::telemetry::packet_path
