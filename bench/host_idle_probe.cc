// What an always-on host costs while it has nothing to carry. The real executable (`ostrevane-host
// run`, a test build) runs as a Home host on its saved home network with its paired device
// admitted over the test relay, as in host_run_bench. After 20 echoed datagrams (as many as
// host_run_bench sends before its idle figure: what traffic leaves behind is part of what an idle
// host does) the probe only watches: it prints the host's process id (to attach strace, perf or
// tcpdump in the relay's namespace, whose id it prints too) and then, for each window, the host's
// CPU time per second and its thread switches per second. Target (not asserted): at most 2 ms of CPU a second; the mean
// over all windows is printed with "met" or "missed". Build optimised, with OSTREVANE_TEST_SEAMS,
// and run as root:
//
//   build/bench/bench/host_idle_probe [seconds=60] [window seconds=10]
//
// OSTREVANE_LOG set for the probe is passed on to the host (a trace of its timers, say).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "mesh_vpn/wire/vpn_batch.h"
#include "proc_usage.h"
#include "support/home_host_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Echoed datagrams of `count` sent one at a time (each waited for at most 2 s).
std::size_t echoes(support::HomeHostProcess& run, std::size_t count) {
  std::size_t index = run.phone.received(0, 0ms).size();
  std::size_t echoed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::vector<std::vector<std::uint8_t>> packets{support::device_udp_packet({192, 168, 77, 2}, 7, "idle probe")};
    auto batch = mesh_vpn::wire::vpn_batch::encode(packets);
    if (!batch) continue;
    run.phone.send(*run.side, run.host_identity, std::move(*batch));
    if (run.phone.received_at(index, 2s)) {
      ++index;
      ++echoed;
    }
  }
  return echoed;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "run as root (network namespaces)\n");
    return 77;
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int window = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  support::HomeHostProcess run(true);
  if (run.skip) {
    std::fprintf(stderr, "%s\n", run.skip->c_str());
    return 77;
  }
  if (const char* filter = std::getenv("OSTREVANE_LOG")) run.environment.push_back(std::string("OSTREVANE_LOG=") + filter);
  if (!run.lan->start_udp_echo()) {
    std::fprintf(stderr, "the home network's echo did not start\n");
    return 1;
  }
  if (const auto failed = run.start(); !failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }
  auto answer = run.admit();
  if (!answer || !std::holds_alternative<mesh_vpn::HomeAdmissionAccepted>(*answer)) {
    std::fprintf(stderr, "the device was not admitted: %s\n", answer ? "refused" : answer.error().c_str());
    return 1;
  }
  std::printf("%zu of 20 datagrams echoed through the host\n", echoes(run, 20));
  std::printf("host pid %d, relay namespace of pid %d; the log: %s\n", run.host->pid(), ::getpid(),
              run.log_path().c_str());
  std::fflush(stdout);

  double total_cpu = 0;
  double total_seconds = 0;
  for (int done = 0; done < seconds; done += window) {
    const double cpu_before = bench::cpu_ms(run.host->pid());
    const double switches_before = bench::context_switches(run.host->pid());
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(std::min(window, seconds - done)));
    const double elapsed = std::chrono::duration<double>(Clock::now() - from).count();
    const double cpu = bench::cpu_ms(run.host->pid()) - cpu_before;
    total_cpu += cpu;
    total_seconds += elapsed;
    std::printf("idle %4d s: %.2f ms of CPU per second, %.1f thread switches per second\n", done + window,
                cpu / elapsed, (bench::context_switches(run.host->pid()) - switches_before) / elapsed);
    std::fflush(stdout);
  }
  const double mean = total_seconds > 0 ? total_cpu / total_seconds : 0;
  std::printf("the host's CPU time while idle: %.2f ms per second (target <= 2: %s)\n", mean, mean <= 2.0 ? "met" : "missed");
  run.host->signal(SIGTERM);
  (void)run.host->wait(30s);
  return 0;
}
