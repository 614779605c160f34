// Proof-of-work kernels: express mining in nonces per second, one Argon2d try in milliseconds
// (beside Debian's `argon2` tool with the same costs).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "relay_lib/pow/computation.h"
#include "relay_lib/pow/hashing.h"

namespace {
namespace hashing = relay_lib::pow::hashing;
using relay_lib::pow::difficulty::Difficulty;

// Fills the challenge with a fixed pattern (1, 14, 27, ...), cut to a byte each, so runs hash the
// same input and their figures can be compared.
hashing::Challenge challenge() {
  hashing::Challenge c;
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return c;
}

void BM_ExpressNonces(benchmark::State& state) {
  auto key = challenge();
  std::uint64_t nonce = 0;
  // One digest per iteration, each with a new nonce; DoNotOptimize keeps the otherwise unused
  // result from being dropped.
  for (auto _ : state) benchmark::DoNotOptimize(hashing::zero_bits_from_first(hashing::express_digest(key, nonce++)));
  state.counters["nonces/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExpressNonces);

void BM_ExpressMine16Bits(benchmark::State& state) {
  // Stays false throughout: no search here is called off.
  std::atomic<bool> abandon{false};
  std::uint64_t tried = 0;
  std::uint8_t seed = 0;
  for (auto _ : state) {
    auto key = challenge();
    // A new first byte gives each iteration its own search, since a fixed challenge would repeat
    // one nonce and one amount of luck. The byte wraps, so iteration 256 mines the challenge of
    // iteration 0 again.
    key[0] = seed++;
    auto nonce = hashing::mine_express(16, key, 0, abandon);
    // Nonces count from 0, so a find at nonce 0 is one try and one at 70,000 is 70,001. A search
    // without a find adds nothing.
    tried += nonce ? *nonce + 1 : 0;
  }
  state.counters["nonces/s"] = benchmark::Counter(static_cast<double>(tried), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExpressMine16Bits)->Unit(benchmark::kMillisecond);

// The benchmarks here time single digests and never test them against `n_bits`.
Difficulty argon2_difficulty(std::uint32_t t, std::uint32_t m, std::uint8_t p) {
  return {.express = false, .t_cost = t, .m_cost = m, .p_cost = p, .n_bits = 8, .hash_len_chars = 32};
}

void BM_Argon2Try(benchmark::State& state) {
  auto d = argon2_difficulty(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)),
                             static_cast<std::uint8_t>(state.range(2)));
  // Built once, outside the timed loop, so the figure leaves out its setup.
  auto context = hashing::Argon2Context::create(d);
  relay_lib::pow::computation::Scratch scratch;
  auto c = challenge();
  std::uint64_t nonce = 0;
  for (auto _ : state) {
    // The scratch is shared by all tries, so each candidate is hashed before the next is made.
    auto digest = hashing::argon2_digest(**context, relay_lib::pow::computation::candidate(c, nonce++, scratch));
    benchmark::DoNotOptimize(digest);
  }
}
// The arguments are t, m (KiB) and p, in that order; the last set has the costs of the tool
// comparison below.
BENCHMARK(BM_Argon2Try)->Args({1, 8, 1})->Args({2, 1024, 1})->Args({3, 4096, 4})->Unit(benchmark::kMillisecond);

void compare_with_argon2_tool() {
  auto d = argon2_difficulty(3, 4096, 4);
  auto context = hashing::Argon2Context::create(d);
  relay_lib::pow::computation::Scratch scratch;
  auto c = challenge();
  constexpr int kRuns = 20;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i)
    benchmark::DoNotOptimize(hashing::argon2_digest(**context, relay_lib::pow::computation::candidate(c, i, scratch)));
  double ours = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kRuns;
  // The tool hashes one password per run; its process start is part of its figure.
  std::string command = "printf candidate | argon2 saltsaltsaltsalt -d -t 3 -k 4096 -p 4 -l 32 -r > /dev/null";
  // The clock restarts here, so our own runs stay out of the tool's figure.
  start = std::chrono::steady_clock::now();
  // A pipeline's status is that of its last command, so a missing or failing `argon2` ends the
  // comparison with nothing printed.
  for (int i = 0; i < kRuns; ++i)
    if (std::system(command.c_str()) != 0) return;
  double theirs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kRuns;
  std::printf("argon2d t=3 m=4096 KiB p=4: ours %.2f ms per try (one thread), argon2 tool %.2f ms per run\n", ours, theirs);
}

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the comparison can follow the benchmarks; it runs
// whatever filter was given, and the exit status is 0 even if it gave up.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  compare_with_argon2_tool();
  return 0;
}
