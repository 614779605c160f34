// Packet-path tracing: the process-wide switch, clock and budget of the TRACE records on the
// target "vantorlink::packet_path" that follow sampled packets through the relay stack. Every
// record carries a process-wide sequence number and microseconds since one trace epoch, so records
// of different tasks merge into one timeline. A process writes at most 131,072 sequenced records,
// then one "record_budget_exhausted" record, and never traces again.
//
//   if (auto digest = packet_path::trace_envelope(bytes)) {
//     if (auto stamp = packet_path::record_stage()) log::trace(packet_path::kTarget, "...",
//         {{"trace_sequence", stamp->trace_sequence}, {"trace_us", stamp->trace_us}, ...});
//   }
//
// With TRACE off for the target every operation costs one cached check: no clock read, no counter
// traffic, no hashing. A packet is sampled by its digest alone (low four bits of byte 0 zero), so
// every hop that sees the same bytes decides alike.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace relay_lib::telemetry::packet_path {

inline constexpr std::string_view kTarget = "vantorlink::packet_path";
inline constexpr std::uint64_t kRecordLimit = 131'072;

using Digest = std::array<std::uint8_t, 32>;

struct TraceStamp {
  std::uint64_t trace_sequence;
  std::uint64_t trace_us;
};

bool enabled();
// The next sequence number with its time stamp; none while tracing is off or the budget is spent.
std::optional<TraceStamp> record_stage();
// Microseconds since the trace epoch without taking a sequence number; none while disabled.
std::optional<std::uint64_t> now_us();
std::optional<Digest> sampled_digest(const Digest& digest);
// BLAKE3-256 of `bytes`, sampled as above; while disabled nothing is hashed.
std::optional<Digest> trace_envelope(std::span<const std::uint8_t> bytes);

// Whether a digest is one of the traced sixteenth, whatever the switch says.
constexpr bool is_sampled(const Digest& digest) { return (digest[0] & 0x0F) == 0; }

namespace testing {
// The process's record counter, for tests that start near the end of the budget.
void set_record_counter(std::uint64_t value);
// How many digests trace_envelope has computed in this process.
std::uint64_t hashes_computed();
}  // namespace testing

}  // namespace relay_lib::telemetry::packet_path
