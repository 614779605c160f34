// Bulk TCP through the running host beside a socat relay. The real executable (`ostrevane-host
// run`, a test build) runs as a Home host on its saved home network; its paired device, attached
// to the test relay and admitted as 10.77.0.2, is a network namespace whose kernel sends through
// a TUN, each batch of its packets one live session packet over the relay (support/device_tunnel.h).
// iperf3 in the device namespace reaches iperf3 -s in the home network (192.168.77.20) through the
// relay, the host's packet checks and the device's own Home stack, each way (-c, then -R: the LAN
// sends). In the same run, the same two programs between the same two namespaces go through a
// one-process relay instead: socat in the host's namespace, reached from the device namespace
// over a veth pair, connecting to the same server over the home network. Printed per direction:
// Gbit/s of each, their ratio, and the CPU time per MB (10^6 bytes received) of the host and of
// socat, with the rig's own (the test relay and the device's loops, in this process), and the
// packets and packet batches a MB each way as the device counts them (how many segments and
// ACKs ride in one batch, and so in one envelope), and the QUIC datagrams a MB each way between
// the relay and the host, as the relay counts them (their mean size, the ACK frames among them,
// the relay's packets declared lost and the path MTU), with the device kernel's TCP segments sent
// again, the reorderings and recoveries its SACK processing found and the segments it queued out
// of order a MB (reordering on the way shows there). Targets (not asserted; printed as "met" or
// "missed"): at least 2 Gbit/s each way and at most 5 ms of host CPU per MB. Build optimised, with OSTREVANE_TEST_SEAMS, and run as root:
//
//   build/bench/bench/host_tcp_bench [seconds=5]
//   OSTREVANE_TEST_HOST_EXE=/other/build/ostrevane-host build/bench/bench/host_tcp_bench   # another build's host, same rig
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc_usage.h"
#include "quic/core/connection_stats.h"
#include "support/child_process.h"
#include "support/device_tunnel.h"
#include "support/home_host_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kServer = "192.168.77.20";
constexpr int kServerPort = 5201;
constexpr int kRelayPort = 5300;

// The CPU time the process `pid` has used so far, with that of the ended children it waited for
// (socat forks one a connection), in milliseconds.
double cpu_ms(pid_t pid) { return bench::cpu_ms(pid) + bench::ended_children_cpu_ms(pid); }

// The device kernel's TCP counters that tell of reordering and loss on the way, from the
// namespace's netstat: segments sent again, reorderings and recoveries its SACK processing
// found (the host's stack got the device's segments out of order or lost), and segments it
// queued out of order (the host's reached it so).
struct DeviceTcp {
  std::uint64_t retransmitted = 0, sack_reorders = 0, sack_recoveries = 0, out_of_order = 0;
};

struct Transfer {
  double bits_per_second = 0;
  double megabytes = 0;  // received, 10^6 bytes
  double cpu_ms = 0;     // of the measured process during the transfer
  double rig_ms = 0;     // of this process (the relay and the device) meanwhile
  // The packets and packet batches each way meanwhile, as the device counts them (through the
  // host only).
  std::uint64_t device_packets = 0, device_batches = 0, host_packets = 0, host_batches = 0;
  // The relay's QUIC connections meanwhile: what it sent (to the host) and received (from it).
  quic::core::ConnectionStats quic{};
  DeviceTcp device_tcp{};  // the device kernel's counters meanwhile
  double cpu_per_mb() const { return megabytes > 0 ? cpu_ms / megabytes : 0; }
  double rig_per_mb() const { return megabytes > 0 ? rig_ms / megabytes : 0; }
};

DeviceTcp device_tcp(const std::string& ns) {
  const std::string text = bench::capture("ip netns exec " + ns + " cat /proc/net/snmp /proc/net/netstat");
  DeviceTcp d;
  // Each group is a line of names and a line of values, both led by the group's name.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string::npos || lines[i + 1].compare(0, colon + 1, lines[i], 0, colon + 1) != 0) continue;
    std::vector<std::string> names, values;
    for (auto* out : {&names, &values}) {
      const std::string& line = out == &names ? lines[i] : lines[i + 1];
      for (std::size_t at = colon + 1; at < line.size();) {
        while (at < line.size() && line[at] == ' ') ++at;
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) out->push_back(line.substr(at, end - at));
        at = end;
      }
    }
    const std::string group = lines[i].substr(0, colon);
    for (std::size_t k = 0; k < names.size() && k < values.size(); ++k) {
      const std::uint64_t v = std::strtoull(values[k].c_str(), nullptr, 10);
      if (group == "Tcp" && names[k] == "RetransSegs") d.retransmitted = v;
      if (group == "TcpExt" && names[k] == "TCPSACKReorder") d.sack_reorders = v;
      if (group == "TcpExt" && names[k] == "TCPSackRecovery") d.sack_recoveries = v;
      if (group == "TcpExt" && names[k] == "TCPOFOQueue") d.out_of_order = v;
    }
    ++i;
  }
  return d;
}

// `op` on each QUIC counter the benchmark prints, of `a` with `b`'s.
template <class Op>
void each_counter(quic::core::ConnectionStats& a, const quic::core::ConnectionStats& b, Op op) {
  op(a.udp_tx.datagrams, b.udp_tx.datagrams);
  op(a.udp_tx.bytes, b.udp_tx.bytes);
  op(a.udp_tx.ios, b.udp_tx.ios);
  op(a.udp_rx.datagrams, b.udp_rx.datagrams);
  op(a.udp_rx.bytes, b.udp_rx.bytes);
  op(a.frame_tx.acks, b.frame_tx.acks);
  op(a.frame_rx.acks, b.frame_rx.acks);
  op(a.path.lost_packets, b.path.lost_packets);
}

// The relay's QUIC counters summed over its connections (the path MTU: the largest).
quic::core::ConnectionStats relay_stats(const support::TestRelay& relay) {
  quic::core::ConnectionStats sum{};
  for (const auto& s : relay.transport_stats()) {
    each_counter(sum, s, [](std::uint64_t& to, std::uint64_t v) { to += v; });
    sum.path.current_mtu = std::max(sum.path.current_mtu, s.path.current_mtu);
  }
  return sum;
}

quic::core::ConnectionStats minus(quic::core::ConnectionStats after, const quic::core::ConnectionStats& before) {
  each_counter(after, before, [](std::uint64_t& to, std::uint64_t v) { to -= v; });
  return after;
}

// iperf3 in the device namespace against `target`:`port` for `seconds`, reversed (the server
// sends) when `reverse`; the CPU time of `pid` meanwhile.
Transfer transfer(const std::string& ns, const std::string& target, int port, int seconds, bool reverse, pid_t pid,
                  const support::DeviceTunnel::Counters& counters, const support::TestRelay& quic_relay) {
  Transfer t;
  const auto quic_before = relay_stats(quic_relay);
  const DeviceTcp tcp_before = device_tcp(ns);
  const std::uint64_t packets_before[] = {counters.sent_packets.load(), counters.sent_batches.load(),
                                          counters.received_packets.load(), counters.received_batches.load()};
  const double before = cpu_ms(pid);
  const double own_before = bench::cpu_ms(::getpid());
  const std::string json = bench::capture("ip netns exec " + ns + " timeout " + std::to_string(seconds + 60) + " iperf3 -c " + target +
                                   " -p " + std::to_string(port) + " -t " + std::to_string(seconds) +
                                   (reverse ? " -R" : "") + " -J 2>/dev/null");
  // socat's children end (and count for it) once the test's connections closed.
  std::this_thread::sleep_for(500ms);
  t.cpu_ms = cpu_ms(pid) - before;
  t.rig_ms = bench::cpu_ms(::getpid()) - own_before;
  t.device_packets = counters.sent_packets.load() - packets_before[0];
  t.device_batches = counters.sent_batches.load() - packets_before[1];
  t.host_packets = counters.received_packets.load() - packets_before[2];
  t.host_batches = counters.received_batches.load() - packets_before[3];
  t.quic = minus(relay_stats(quic_relay), quic_before);
  const DeviceTcp tcp_after = device_tcp(ns);
  t.device_tcp = {tcp_after.retransmitted - tcp_before.retransmitted, tcp_after.sack_reorders - tcp_before.sack_reorders,
                  tcp_after.sack_recoveries - tcp_before.sack_recoveries, tcp_after.out_of_order - tcp_before.out_of_order};
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("end") || !parsed["end"].contains("sum_received")) {
    std::fprintf(stderr, "iperf3 gave no result: %s\n", json.substr(0, 400).c_str());
    return t;
  }
  const auto& received = parsed["end"]["sum_received"];
  t.bits_per_second = received.value("bits_per_second", 0.0);
  t.megabytes = received.value("bytes", 0.0) / 1e6;
  return t;
}

const char* verdict(bool met) { return met ? "met" : "missed"; }

void print(const char* name, const Transfer& host, const Transfer& relay) {
  const double gbit = host.bits_per_second / 1e9;
  std::printf("%-13s through the host %6.3f Gbit/s, %7.2f ms host CPU per MB   socat relay %6.3f Gbit/s, %6.2f ms CPU per MB   ratio %.3f\n",
              name, gbit, host.cpu_per_mb(), relay.bits_per_second / 1e9, relay.cpu_per_mb(),
              relay.bits_per_second > 0 ? host.bits_per_second / relay.bits_per_second : 0.0);
  std::printf("  %s: throughput (target >= 2 Gbit/s: %s), host CPU per MB (target <= 5 ms: %s); the rig's own CPU (relay and device) %.2f ms per MB\n",
              name, verdict(gbit >= 2.0), verdict(host.megabytes > 0 && host.cpu_per_mb() <= 5.0), host.rig_per_mb());
  const auto per_batch = [](std::uint64_t packets, std::uint64_t batches) {
    return batches ? static_cast<double>(packets) / static_cast<double>(batches) : 0.0;
  };
  const double mb = host.megabytes > 0 ? host.megabytes : 1;
  std::printf("  %s: the device sent %.0f packets a MB in %.0f batches (%.1f a batch), the host %.0f packets a MB in %.0f batches (%.1f a batch)\n",
              name, static_cast<double>(host.device_packets) / mb, static_cast<double>(host.device_batches) / mb,
              per_batch(host.device_packets, host.device_batches), static_cast<double>(host.host_packets) / mb,
              static_cast<double>(host.host_batches) / mb, per_batch(host.host_packets, host.host_batches));
  const auto& q = host.quic;
  const auto mean = [](std::uint64_t bytes, std::uint64_t datagrams) {
    return datagrams ? static_cast<double>(bytes) / static_cast<double>(datagrams) : 0.0;
  };
  std::printf("  %s: QUIC relay->host %.0f datagrams a MB (%.0f bytes each, %.0f sends a MB, %.0f ACK frames), host->relay %.0f a MB (%.0f bytes each, %.0f ACK frames); the relay declared %llu of its packets lost, path MTU %u\n",
              name, static_cast<double>(q.udp_tx.datagrams) / mb, mean(q.udp_tx.bytes, q.udp_tx.datagrams),
              static_cast<double>(q.udp_tx.ios) / mb, static_cast<double>(q.frame_tx.acks) / mb,
              static_cast<double>(q.udp_rx.datagrams) / mb, mean(q.udp_rx.bytes, q.udp_rx.datagrams),
              static_cast<double>(q.frame_rx.acks) / mb, static_cast<unsigned long long>(q.path.lost_packets),
              static_cast<unsigned>(q.path.current_mtu));
  std::printf("  %s: the device's kernel a MB: %.1f segments sent again, %.2f reorderings and %.2f recoveries found by SACK, %.1f segments queued out of order\n",
              name, static_cast<double>(host.device_tcp.retransmitted) / mb, static_cast<double>(host.device_tcp.sack_reorders) / mb,
              static_cast<double>(host.device_tcp.sack_recoveries) / mb, static_cast<double>(host.device_tcp.out_of_order) / mb);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "run as root (network namespaces, a TUN)\n");
    return 77;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is printed, also into a file
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  support::HomeHostProcess run(true);
  if (run.skip) {
    std::fprintf(stderr, "%s\n", run.skip->c_str());
    return 77;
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
  support::TempDir logs;
  support::ChildProcess server("/usr/sbin/ip",
                               {"netns", "exec", run.lan->lan_ns(), "/usr/bin/iperf3", "-s", "-B", kServer, "-p",
                                std::to_string(kServerPort), "--logfile", (logs.path() / "iperf3-server.log").string()},
                               support::child_environment({}));
  auto device = support::DeviceTunnel::create(run);
  if (!device) {
    std::fprintf(stderr, "%s\n", device.error().c_str());
    return 1;
  }
  const std::string& device_ns = (*device)->ns_name();
  // The socat relay's way in: a veth pair from the device namespace to the host's.
  const std::string veth = "ip link add rv0 netns " + device_ns + " type veth peer name rv1 netns " + run.lan->host_ns();
  if (std::system(veth.c_str()) != 0 || (*device)->run("ip address add 10.88.0.2/24 dev rv0 && ip link set rv0 up") != 0 ||
      run.lan->run_in_host("ip address add 10.88.0.1/24 dev rv1 && ip link set rv1 up") != 0) {
    std::fprintf(stderr, "cannot join the device namespace to the host's\n");
    return 1;
  }
  support::ChildProcess relay("/usr/sbin/ip",
                              {"netns", "exec", run.lan->host_ns(), "/usr/bin/socat",
                               "TCP-LISTEN:" + std::to_string(kRelayPort) + ",bind=10.88.0.1,fork,reuseaddr",
                               std::string("TCP:") + kServer + ":" + std::to_string(kServerPort)},
                              support::child_environment({}));
  std::this_thread::sleep_for(500ms);  // both listening

  const pid_t host = run.host->pid();
  std::printf("%d s per run, device MTU 1500\n", seconds);
  const auto& tunnel = (*device)->counters();
  const auto& quic_relay = *run.relay;
  const Transfer up = transfer(device_ns, kServer, kServerPort, seconds, false, host, tunnel, quic_relay);
  const Transfer up_relay = transfer(device_ns, "10.88.0.1", kRelayPort, seconds, false, relay.pid(), tunnel, quic_relay);
  print("device -> LAN", up, up_relay);
  const Transfer down = transfer(device_ns, kServer, kServerPort, seconds, true, host, tunnel, quic_relay);
  const Transfer down_relay = transfer(device_ns, "10.88.0.1", kRelayPort, seconds, true, relay.pid(), tunnel, quic_relay);
  print("LAN -> device", down, down_relay);
  const auto& counters = tunnel;
  const auto batches = counters.sent_batches.load();
  std::printf("the device sent %llu packets in %llu batches (%.1f a batch), dropped %llu; took %llu packets from the host\n",
              static_cast<unsigned long long>(counters.sent_packets.load()), static_cast<unsigned long long>(batches),
              batches ? static_cast<double>(counters.sent_packets.load()) / static_cast<double>(batches) : 0.0,
              static_cast<unsigned long long>(counters.dropped.load()),
              static_cast<unsigned long long>(counters.received_packets.load()));
  device->reset();
  run.host->signal(SIGTERM);
  (void)run.host->wait(30s);
  return 0;
}
