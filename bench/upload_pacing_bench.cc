// The upload budget's pacing: two relays assign (1,000,000 B/s, 65,536) and (500,000 B/s,
// 131,072), so the identity's gate holds 500,000 B/s; a sender admits 1,200-byte packets on it,
// starts each one (as a write would) and lets it go, for 10 s of real time (UPLOAD_BENCH_SECS).
// Reported: the rate reached and its deviation from 500,000 B/s, whose target is within 3 %.
#include <benchmark/benchmark.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "vantor_client_lib/client/upload_pacing.h"

namespace {

using vantor_client_lib::PacingPolicy;
namespace upload_pacing = vantor_client_lib::client::upload_pacing;
namespace emission_gate = relay_lib::transport::emission_gate;

constexpr std::uint64_t kPacket = 1'200;
constexpr double kAssigned = 500'000.0;

std::chrono::seconds run_length() {
  const char* secs = std::getenv("UPLOAD_BENCH_SECS");
  return std::chrono::seconds(secs ? std::max(1, std::atoi(secs)) : 10);
}

boost::asio::awaitable<std::uint64_t> send_for(emission_gate::EmissionGate gate, std::chrono::steady_clock::time_point until) {
  std::uint64_t sent = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto admitted = co_await gate.admit(kPacket, std::nullopt, std::nullopt);
    if (!admitted) break;
    if (!admitted->start()) break;
    admitted->release();
    sent += kPacket;
  }
  co_return sent;
}

void BM_UploadGateAtTheSmallerAssignment(benchmark::State& state) {
  for (auto _ : state) {
    upload_pacing::UploadBudget budget;
    budget.apply_assignment(1, PacingPolicy{.bytes_per_second = 1'000'000, .work_quantum_bytes = 65'536});
    budget.apply_assignment(2, PacingPolicy{.bytes_per_second = 500'000, .work_quantum_bytes = 131'072});
    boost::asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    auto done = boost::asio::co_spawn(io, send_for(budget.gate(), start + run_length()), boost::asio::use_future);
    io.run();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = static_cast<double>(done.get()) / secs;
    state.counters["bytes/s"] = rate;
    state.counters["deviation_%"] = (rate - kAssigned) / kAssigned * 100.0;
    state.counters["within_3%"] = std::abs(rate - kAssigned) <= 0.03 * kAssigned ? 1 : 0;
  }
}
BENCHMARK(BM_UploadGateAtTheSmallerAssignment)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
