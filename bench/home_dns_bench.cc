// Home DNS through a device's Home stack beside the same resolver reached directly. A device
// namespace runs dnsperf against the Home DNS address 10.77.0.1: its queries cross a TUN, the
// packet-source check and the device's own stack, and the host resolves them with dnsmasq in the
// home network (192.168.77.53), over UDP and over one pipelined TCP connection. In the same run
// dnsperf queries dnsmasq straight from the device namespace over a veth pair into the home
// network. Printed per transport: queries per second of each, their ratio and the 99th
// percentile latency of each with the latency the Home path adds, and the host's CPU time per
// answer on the Home path (the rig's stacks run in this process; dnsperf and dnsmasq do not).
// The rig's tasks run on as many threads as the host's runtime gives its workers on this
// machine (2 to 4), or on the number given.
// Targets (not asserted): over UDP (at most 31 outstanding) at least 0.5 of the direct rate, printed
// as "met" or "missed"; over TCP (at most 8 outstanding) the ratio is printed. Each transport runs in rounds, the Home path
// and the direct one back to back in each, and the median ratio of the rounds is the figure: on a
// shared or virtual machine the direct rate alone moves by half from one run to the next. Build
// optimised and run as root:
//
//   build/release/bench/home_dns_bench [seconds=5] [udp|tcp|both: that transport alone] [threads] [rounds=3]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/home_rig.h"
#include "unwound_main.h"

namespace {
using namespace mesh_vpn::userspace_gateway::home_forwarder::home_rig;
using mesh_vpn::HomeDnsPolicy;

struct Run {
  double qps = 0;
  double p99_ms = 0;
  std::size_t answered = 0;
  std::size_t lost = 0;  // queries dnsperf gave up on: each held one outstanding slot until its timeout
  double cpu_s = 0;  // this process's CPU time (user and system) during the run
};

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// dnsperf's rate and, from its per-query lines ("> NOERROR q1.example.test. A 0.000233"), the
// 99th percentile latency.
Run read_run(const std::string& path) {
  Run run;
  std::ifstream in(path);
  std::vector<double> latencies;
  for (std::string line; std::getline(in, line);) {
    if (const auto at = line.find("Queries per second:"); at != std::string::npos) {
      run.qps = std::atof(line.c_str() + at + 19);
    } else if (const auto lost = line.find("Queries lost:"); lost != std::string::npos) {
      run.lost = static_cast<std::size_t>(std::atol(line.c_str() + lost + 13));
    } else if (line.starts_with("> ")) {
      const auto last = line.rfind(' ');
      if (last != std::string::npos) latencies.push_back(std::atof(line.c_str() + last + 1));
    }
  }
  run.answered = latencies.size();
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    run.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)] * 1000.0;
  }
  return run;
}

}  // namespace

namespace {
int run_bench(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "run as root (network namespaces, a TUN)\n");
    return 77;
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string only = argc > 2 && std::string(argv[2]) != "both" ? argv[2] : "";
  // As the host's runtime sizes its workers.
  const std::size_t threads = argc > 3 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[3])))
                                       : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  HomeRig rig(common::rt::Clock::steady(), 1500, threads);
  if (rig.skip) {
    std::fprintf(stderr, "%s\n", rig.skip->c_str());
    return 77;
  }
  if (!rig.lan().start_dnsmasq({"/example.test/192.0.2.7"})) {
    std::fprintf(stderr, "dnsmasq did not start\n");
    return 1;
  }
  auto device = rig.device(2, 0x41, HomeDnsPolicy::StrictHome,
                           {asio::ip::udp::endpoint(asio::ip::make_address("192.168.77.53"), 53)});
  if (!device) {
    std::fprintf(stderr, "%s\n", device.error().c_str());
    return 1;
  }
  const auto& ns = (*device)->rig.ns;
  // The direct road: a veth from the device namespace into the home network, taken only for
  // dnsmasq's address.
  if (ns.run("ip link add hdb0 type veth peer name hdb1 netns " + rig.lan().lan_ns() +
             " && ip address add 10.99.0.1/30 dev hdb0 && ip link set hdb0 up && "
             "ip route add 192.168.77.53/32 via 10.99.0.2") != 0 ||
      rig.in_lan("ip address add 10.99.0.2/30 dev hdb1 && ip link set hdb1 up") != 0) {
    std::fprintf(stderr, "cannot make the direct road\n");
    return 1;
  }
  const std::string base = "/tmp/home-dns-bench-" + std::to_string(::getpid());
  {
    std::ofstream queries(base + ".queries");
    for (int i = 1; i <= 1000; ++i) queries << "q" << i << ".example.test A\n";
  }
  const auto dnsperf = [&](const std::string& server, const std::string& mode, int outstanding) {
    const std::string out = base + ".out";
    const double cpu_before = cpu_seconds();
    (void)ns.run("timeout " + std::to_string(seconds + 30) + " dnsperf -v -s " + server + " -m " + mode + " -q " +
                 std::to_string(outstanding) + " -l " + std::to_string(seconds) + " -d " + base +
                 ".queries > " + out + " 2>/dev/null");
    auto run = read_run(out);
    run.cpu_s = cpu_seconds() - cpu_before;
    std::remove(out.c_str());
    return run;
  };
  std::printf("%d s per run, the rig on %zu threads\n", seconds, threads);
  struct Transport {
    const char* mode;
    int outstanding;
    double target;  // the least ratio; none at 0
  };
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  };
  for (const Transport t : {Transport{"udp", 31, 0.5}, Transport{"tcp", 8, 0.0}}) {
    if (!only.empty() && only != t.mode) continue;
    std::vector<double> ratios, added, cpu;
    for (int round = 1; round <= rounds; ++round) {
      const Run home = dnsperf("10.77.0.1", t.mode, t.outstanding);
      const Run direct = dnsperf("192.168.77.53", t.mode, t.outstanding);
      const double ratio = direct.qps > 0 ? home.qps / direct.qps : 0;
      const double cpu_us = home.answered > 0 ? home.cpu_s * 1e6 / static_cast<double>(home.answered) : 0.0;
      ratios.push_back(ratio);
      added.push_back(home.p99_ms - direct.p99_ms);
      cpu.push_back(cpu_us);
      std::printf("%s (%2d outstanding) round %d  home %8.0f qps  direct %8.0f qps  ratio %.2f  p99 home %.3f ms  "
                  "direct %.3f ms  added %.3f ms  (%zu and %zu answers, %zu and %zu lost)  host CPU %.1f us an answer\n",
                  t.mode, t.outstanding, round, home.qps, direct.qps, ratio, home.p99_ms, direct.p99_ms,
                  home.p99_ms - direct.p99_ms, home.answered, direct.answered, home.lost, direct.lost, cpu_us);
      std::fflush(stdout);
    }
    const double ratio = median(ratios);
    const std::string target =
        t.target > 0 ? fmt::format(" (target >= {:.2f}: {})", t.target, ratio >= t.target ? "met" : "missed") : "";
    std::printf("%s (%2d outstanding) median of %d rounds  ratio %.2f%s  p99 added %.3f ms  host CPU %.1f us an answer\n",
                t.mode, t.outstanding, rounds, ratio, target.c_str(), median(added), median(cpu));
  }
  std::remove((base + ".queries").c_str());
  return 0;
}
}  // namespace

int main(int argc, char** argv) { return bench::unwound(run_bench, argc, argv); }
