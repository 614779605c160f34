// BLAKE3 throughput in-process at 1 KiB, 64 KiB, 1 MiB and 256 MiB; then our rate on 256 MiB
// against `b3sum --num-threads 1 --no-mmap` hashing the same bytes from a memory-backed file,
// and the cost of one express proof-of-work nonce in the real mining loop.
//
// Both sides are CPU time, so that other work on the machine does not count: ours is this thread's
// CPU time, b3sum's its user CPU time (reading the file is system time, and its process start is
// small beside 256 MiB). The two sides alternate over several rounds so that a slow spell of the
// machine hits both, and the median of the per-round ratios is printed.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/blake3.h"
#include "common/hex.h"
#include "common/random.h"
#include "relay_lib/pow/hashing.h"

extern char** environ;

namespace {

constexpr std::size_t kLarge = 256u << 20;
constexpr int kRounds = 11;

const std::vector<std::uint8_t>& data() {
  static std::vector<std::uint8_t> d = [] {
    std::vector<std::uint8_t> v(kLarge);  // every page written, so none is faulted in while timing
    common::random::fill(v);
    return v;
  }();
  return d;
}

void BM_Blake3Hash(benchmark::State& state) {
  std::span<const std::uint8_t> input(data().data(), static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(common::Blake3::hash(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3Hash)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Blake3Hash)->Arg(kLarge)->Unit(benchmark::kMillisecond)->MinTime(2.0);

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct B3sumRun {
  std::string digest;
  double user_seconds = 0;
};

// Runs b3sum on `path` and returns its output digest and user CPU time.
std::optional<B3sumRun> run_b3sum(const std::string& path) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string args[] = {"b3sum", "--num-threads", "1", "--no-mmap", "--no-names", path};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(), args[5].data(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "b3sum", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  B3sumRun run;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.digest.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  run.digest = run.digest.substr(0, 64);
  run.user_seconds = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) * 1e-6;
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void compare_with_b3sum() {
  int fd = ::memfd_create("blake3-bench", MFD_CLOEXEC);
  if (fd < 0) return std::perror("memfd_create");
  for (std::size_t done = 0; done < kLarge;) {
    ssize_t n = ::write(fd, data().data() + done, kLarge - done);
    if (n <= 0) return std::perror("write");
    done += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  const double mib = static_cast<double>(kLarge) / (1 << 20);

  std::vector<double> ours_wall, ours, theirs, ratios;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    double cpu_start = thread_cpu_seconds();
    auto digest = common::Blake3::hash(data());
    double ours_s = thread_cpu_seconds() - cpu_start;
    double ours_wall_s = seconds_since(start);
    auto run = run_b3sum(path);
    if (!run) {
      std::printf("b3sum could not be run; no comparison\n");
      break;
    }
    if (run->digest != common::hex::encode(digest)) {
      std::printf("b3sum printed %s, we hashed %s: the comparison is void\n", run->digest.c_str(),
                  common::hex::encode(digest).c_str());
      break;
    }
    ours_wall.push_back(ours_wall_s);
    ours.push_back(ours_s);
    theirs.push_back(run->user_seconds);
    ratios.push_back(run->user_seconds / ours_s);  // our rate over b3sum's rate
  }
  ::close(fd);
  if (ratios.empty()) return;
  std::printf("blake3 %.0f MiB, %zu rounds (medians): ours %.1f ms CPU = %.2f GB/s (%.1f ms wall); "
              "b3sum --num-threads 1 --no-mmap %.1f ms user = %.2f GB/s\n",
              mib, ratios.size(), median(ours) * 1e3, static_cast<double>(kLarge) / median(ours) / 1e9,
              median(ours_wall) * 1e3, median(theirs) * 1e3, static_cast<double>(kLarge) / median(theirs) / 1e9);
  std::printf("blake3 rate ratio ours/b3sum: median %.2f (rounds from %.2f to %.2f)\n", median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
}

// The express mining loop as the producer runs it, stopped through its abandon flag after a second;
// the nonce it reports tells how many it tried, and this thread's CPU time what they cost.
void express_nonce_cost() {
  namespace hashing = relay_lib::pow::hashing;
  hashing::Challenge key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 1);
  std::atomic<bool> abandon{false};
  std::uint64_t start_nonce = 0, tried = 0;
  double cpu_start = thread_cpu_seconds();
  std::thread timer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    abandon.store(true);
  });
  while (!abandon.load()) {
    // 32 zero bits: a win is rare, and mining resumes after one.
    auto nonce = hashing::mine_express(32, key, start_nonce, abandon);
    std::uint64_t reached = nonce ? *nonce + 1 : nonce.error().nonce;
    tried += reached - start_nonce;
    start_nonce = reached;
  }
  double elapsed = thread_cpu_seconds() - cpu_start;
  timer.join();
  std::printf("express mining: %.1f ns per nonce (%.2f M nonces/s, one thread)\n", elapsed * 1e9 / static_cast<double>(tried),
              static_cast<double>(tried) / elapsed / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  compare_with_b3sum();
  express_nonce_cost();
  return 0;
}
