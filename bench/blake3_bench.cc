// BLAKE3 throughput on 64 MiB, and the ratio against b3sum with one thread on the same data.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/blake3.h"
#include "common/random.h"

namespace {

constexpr std::size_t kSize = 64u << 20;

const std::vector<std::uint8_t>& data() {
  static std::vector<std::uint8_t> d = [] {
    std::vector<std::uint8_t> v(kSize);
    common::random::fill(v);
    return v;
  }();
  return d;
}

void BM_Blake3_64MiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(common::Blake3::hash(data()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Blake3_64MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

double seconds_of(auto&& fn, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void compare_with_b3sum() {
  char path[] = "/tmp/ostrevane-blake3-bench-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return;
  ::close(fd);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data().data()), static_cast<std::streamsize>(kSize));
  }
  std::string command = std::string("b3sum --num-threads 1 --no-names ") + path + " > /dev/null";
  double ours = seconds_of([] { benchmark::DoNotOptimize(common::Blake3::hash(data())); }, 3);
  double theirs = seconds_of([&] { (void)std::system(command.c_str()); }, 3);
  std::remove(path);
  std::printf("blake3 64 MiB: ours %.1f ms (%.0f MiB/s), b3sum --num-threads 1 %.1f ms; ours/b3sum time ratio %.2f\n",
              ours * 1e3, 64 / ours, theirs * 1e3, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  compare_with_b3sum();
  return 0;
}
