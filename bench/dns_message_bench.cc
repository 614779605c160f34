// The strict DNS parser's cost per byte: a plain 512-byte answer (a question and A records
// pointing at it) beside a 65,535-byte response whose ~5,300 records all reuse one chain of 127
// compression pointers. The parser keeps one stamp per message byte, so a name's loop check is
// one comparison per step and the chained message should cost at most a few times the plain one
// per byte; the ratio is printed after the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "mesh_vpn/userspace_stack/dns_message.h"

namespace {

namespace dns = mesh_vpn::userspace_stack::dns_message;

void u16(std::vector<std::uint8_t>& m, std::uint16_t v) {
  m.push_back(static_cast<std::uint8_t>(v >> 8));
  m.push_back(static_cast<std::uint8_t>(v));
}

std::vector<std::uint8_t> header(std::uint16_t answers) {
  std::vector<std::uint8_t> m;
  for (std::uint16_t v : {std::uint16_t{1}, std::uint16_t{0x8180}, std::uint16_t{1}, answers, std::uint16_t{0},
                          std::uint16_t{0}}) {
    u16(m, v);
  }
  return m;
}

void set_answers(std::vector<std::uint8_t>& m, std::uint16_t n) {
  m[6] = static_cast<std::uint8_t>(n >> 8);
  m[7] = static_cast<std::uint8_t>(n);
}

std::vector<std::uint8_t> plain_answer() {
  auto m = header(0);
  for (const char* label : {"\x03www", "\x07" "example", "\x03" "com"}) m.insert(m.end(), label, label + 1 + label[0]);
  m.push_back(0);
  u16(m, 1);
  u16(m, 1);
  std::uint16_t n = 0;
  while (m.size() + 16 <= 512) {
    u16(m, 0xC00C);
    u16(m, 1);
    u16(m, 1);
    m.insert(m.end(), {0, 0, 0, 60, 0, 4, 192, 0, 2, static_cast<std::uint8_t>(n)});
    ++n;
  }
  set_answers(m, n);
  return m;
}

std::vector<std::uint8_t> chained_answer() {
  auto m = header(0);
  m.insert(m.end(), {0, 0, 99, 0, 1});  // the root name
  std::uint16_t previous = 12;
  std::uint16_t n = 0;
  for (; n < 126; ++n) {
    const auto at = static_cast<std::uint16_t>(m.size());
    u16(m, static_cast<std::uint16_t>(0xC000 | previous));
    m.insert(m.end(), {0, 99, 0, 1, 0, 0, 0, 0, 0, 0});
    previous = at;
  }
  while (m.size() + 12 <= 65'535) {
    u16(m, static_cast<std::uint16_t>(0xC000 | previous));
    m.insert(m.end(), {0, 99, 0, 1, 0, 0, 0, 0, 0, 0});
    ++n;
  }
  set_answers(m, n);
  return m;
}

double nanos_per_byte(const std::vector<std::uint8_t>& m) {
  const int rounds = m.size() > 4096 ? 200 : 20'000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(dns::parse(m));
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / rounds / static_cast<double>(m.size());
}

void BM_ParsePlain512(benchmark::State& state) {
  const auto m = plain_answer();
  for (auto _ : state) benchmark::DoNotOptimize(dns::parse(m));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_ParsePlain512);

void BM_ParseSharedChain64k(benchmark::State& state) {
  const auto m = chained_answer();
  for (auto _ : state) benchmark::DoNotOptimize(dns::parse(m));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_ParseSharedChain64k);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const auto plain = plain_answer();
  const auto chained = chained_answer();
  if (!dns::parse(plain) || !dns::parse(chained)) {
    std::fprintf(stderr, "a benchmark message does not parse\n");
    return 1;
  }
  double ratios[5];
  for (double& r : ratios) r = nanos_per_byte(chained) / nanos_per_byte(plain);
  std::sort(std::begin(ratios), std::end(ratios));
  std::printf("per-byte time, 64 KiB shared chain / 512-byte answer: %.2f (target at most 4)\n", ratios[2]);
  return ratios[2] <= 4.0 ? 0 : 1;
}
