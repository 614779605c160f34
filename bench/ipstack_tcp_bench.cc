// Bulk TCP through the userspace stack beside the kernel's own TCP. A device namespace runs
// iperf3 -c (and -c -R) against 198.51.100.7; its packets cross a TUN and the rig's pump into a
// stack built with the gateway's values, whose runner hands each connection to this program, which
// splices it to iperf3 -s on host loopback. In the same run iperf3 runs over a veth pair between
// two namespaces (the kernel's stack on both ends), and through a plain relay of ours with no TCP
// stack (two namespaces whose TUNs this program joins through a pair of loopback UDP sockets: the
// cost of carrying the same packets through user space at all). Printed per direction: Gbit/s of
// each, the stack's ratio to the veth pair, packets per second per core (the pump's packets over
// this process's CPU time) and CPU seconds per GB, the allocations per segment on the packet path
// (counted on the runner's thread only while a pass does its packet work: the interface polls, the
// walk over the sockets and the grants; not the pump, the splice or the runtime; the target is
// judged on the steady state, from 1 s into the transfer until 0.5 s before its end, and the whole
// run's count is printed beside it), and segments per runner pass; then the relay's figures; then RSS per idle connection with 1,000 idle
// connections (socket limit 1,024), each closed by this program once its peer closed it, and after
// they closed; then a run with 1 % drop each way and a 20 ms pump delay: the bytes the stack
// retransmitted (delivery telemetry) against the bytes dropped towards the device (nft counters), and
// the duplicates the device's kernel reported back (D-SACKs) against the bytes retransmitted.
// Targets (printed "met" or "missed", not asserted): at least 0.3 of the veth throughput, at most
// 2.5 CPU s/GB, 0 allocations per segment on the packet path; RSS per
// idle connection at most 1,411,160 bytes; after they closed at most 10 % of that peak figure (the
// connections' memory goes back, also after the bulk runs); under loss at most 1.5 bytes
// retransmitted per byte dropped and at most 10 % of them reported back as duplicates. Build optimised and run as root:
//
// The device's TUN is opened for large TCP segments both ways (the kernel hands over and takes
// segments of many MSS; see platform/tun.h), as the stack's TUN is wherever we open one, and the
// stack leaves its TCP checksums to it (the kernel completes them), and takes the kernel's segments
// with their TCP checksums left partial, unsummed (vouched for by the device); "plain" as the third argument
// keeps it on one packet per read and write with every checksum summed, for the comparison. The veth
// pair and the relay keep their plain devices (the anchors).
//
// The TUN's pump, the stack's runner and the host sockets (the splice) share one thread; "split" as
// the fourth argument gives each a thread of its own, for the comparison (measured beside each
// other, the split cost about twice the CPU per GB for the same throughput: the hand-offs wake a
// thread per few segments where one thread takes a batch per pass).
//
//   build/release/bench/ipstack_tcp_bench [seconds=5] [device_mtu=1500] [large|plain] [one|split]   # also try 65520
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "proc_usage.h"
#include "common/log.h"
#include "ipstack_bridge/stack/build.h"
#include "ipstack_bridge/tcp/host_socket.h"
#include "ipstack_bridge/tcp/runner.h"
#include "support/allocation_counter.h"
#include "support/child_process.h"
#include "support/paths.h"
#include "support/tun_rig.h"

namespace {
namespace asio = boost::asio;
namespace tcp = ipstack_bridge::tcp;
using namespace std::chrono_literals;

constexpr std::uint16_t kIperfPort = 5301;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::uint64_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The received rate of an iperf3 JSON report, in bit/s (0 when it cannot be read).
double iperf_rate(const std::string& json) {
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded()) return 0;
  auto end = parsed.find("end");
  if (end == parsed.end()) return 0;
  auto received = end->find("sum_received");
  if (received == end->end()) return 0;
  return received->value("bits_per_second", 0.0);
}

// The byte count of the first "counter packets N bytes M" in an nft listing (0 when none).
std::uint64_t counter_bytes(const std::string& listing) {
  const auto at = listing.find("counter packets ");
  if (at == std::string::npos) return 0;
  const auto bytes = listing.find(" bytes ", at);
  return bytes == std::string::npos ? 0 : std::strtoull(listing.c_str() + bytes + 7, nullptr, 10);
}

// The value of `name` in nstat's output (0 when absent).
std::uint64_t nstat_value(const std::string& out, const std::string& name) {
  const auto at = out.find(name + " ");
  return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + name.size(), nullptr, 10);
}

std::uint64_t field_number(const common::log::CaptureSink::Record& r, const char* name) {
  const auto* v = r.field(name);
  return v != nullptr ? std::strtoull(v->c_str(), nullptr, 10) : 0;
}

// Copies one direction until its end, then half-closes the other side: straight between the
// stream's staging rings and the socket, as the gateway's copy does.
asio::awaitable<void> copy_stream_to_socket(std::shared_ptr<tcp::TcpStream> stream,
                                            std::shared_ptr<asio::ip::tcp::socket> socket) {
  const int error = co_await tcp::send_staged(*stream, *socket);
  if (error != 0) co_return;
  boost::system::error_code ignored;
  socket->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> copy_socket_to_stream(std::shared_ptr<asio::ip::tcp::socket> socket,
                                            std::shared_ptr<tcp::TcpStream> stream) {
  const int error = co_await tcp::receive_to_stream(*socket, *stream);
  if (error != 0) co_return;
  co_await stream->shutdown();
}

struct StackRun {
  // The runner's context; with `split` the TUN and its pump, and the host sockets with the accept
  // loop, run on contexts of their own, each on its own thread (the queues and streams between them
  // are the ones the stack shares across threads anyway).
  asio::io_context io;
  asio::io_context pump_io;
  asio::io_context splice_io;
  std::optional<support::TunRig> rig;
  std::shared_ptr<support::PumpCounters> counters;
  // Connections to other ports: held open until their peer closes them, then closed.
  std::atomic<std::size_t> idle_count{0};
  std::atomic<std::size_t> idle_ended{0};
  // Allocations during the runner's packet work, and its passes.
  std::atomic<std::uint64_t> path_allocations{0};
  std::atomic<std::uint64_t> passes{0};
  std::thread thread;
  std::thread pump_thread;
  std::thread splice_thread;
  std::string failure;

  StackRun(std::size_t mtu, support::PumpSettings pump, std::size_t socket_limit, bool large_segments, bool split) {
    auto& device_io = split ? pump_io : io;
    auto& host_io = split ? splice_io : io;
    auto made = support::TunRig::create(device_io.get_executor(),
                                        {.mtu = static_cast<std::uint16_t>(std::min<std::size_t>(mtu, 65'535)),
                                         .large_segments = large_segments});
    if (!made) {
      failure = made.error();
      return;
    }
    rig.emplace(std::move(*made));
    auto options = ipstack_bridge::stack::gateway_options(socket_limit, mtu);
    options.device_completes_tcp_checksums = rig->tun->offloads();
    auto built = ipstack_bridge::stack::build(std::move(options));
    if (!built) {
      failure = built.error().text();
      return;
    }
    auto [sink, stream] = std::move(built->stack).split();
    counters = support::start_pump(device_io.get_executor(), rig->tun, std::move(sink), std::move(stream), pump);
    built->tcp->runner.on_packet_work = [this](bool start) {
      if (start) passes.fetch_add(1, std::memory_order_relaxed);
      support::count_thread_into(start ? &path_allocations : nullptr);
    };
    asio::co_spawn(io, [runner = std::move(built->tcp->runner)]() mutable -> asio::awaitable<void> {
      auto ended = co_await tcp::run(std::move(runner));
      if (!ended) std::fprintf(stderr, "runner ended: %s\n", ended.error().text().c_str());
    }, asio::detached);
    asio::co_spawn(host_io, accept(std::move(built->tcp->listener)), asio::detached);
    thread = std::thread([this] { io.run(); });
    if (split) {
      pump_thread = std::thread([this] { pump_io.run(); });
      splice_thread = std::thread([this] { splice_io.run(); });
    }
  }
  ~StackRun() {
    io.stop();
    pump_io.stop();
    splice_io.stop();
    for (auto* t : {&thread, &pump_thread, &splice_thread}) {
      if (t->joinable()) t->join();
    }
  }

  asio::awaitable<void> accept(tcp::TcpListener listener) {
    auto executor = co_await asio::this_coro::executor;
    while (auto stream = co_await listener.next()) {
      if (stream->local().port != kIperfPort) {
        ++idle_count;
        asio::co_spawn(executor, hold_until_closed(std::move(*stream), idle_ended), asio::detached);
        continue;
      }
      auto shared = std::make_shared<tcp::TcpStream>(std::move(*stream));
      auto socket = std::make_shared<asio::ip::tcp::socket>(executor);
      auto [ec] = co_await socket->async_connect({asio::ip::make_address("127.0.0.1"), kIperfPort},
                                                  asio::as_tuple(asio::use_awaitable));
      if (ec) continue;
      socket->set_option(asio::ip::tcp::no_delay(true));
      asio::co_spawn(executor, copy_stream_to_socket(shared, socket), asio::detached);
      asio::co_spawn(executor, copy_socket_to_stream(socket, shared), asio::detached);
    }
  }
  // Reads what the peer sends until its end, then lets go of the stream (which closes it).
  static asio::awaitable<void> hold_until_closed(tcp::TcpStream stream, std::atomic<std::size_t>& ended) {
    std::uint8_t buffer[64];
    while (co_await stream.read(buffer) > 0) {
    }
    ++ended;
  }
  std::string in_device(const std::string& command) {
    return bench::capture("ip netns exec " + rig->ns_name() + " " + command);
  }
};

struct Measured {
  double bits_per_second = 0;
  double cpu = 0;
  std::uint64_t packets = 0;
  std::uint64_t allocations = 0;
  std::uint64_t passes = 0;
  std::uint64_t steady_allocations = 0;
  std::uint64_t steady_packets = 0;
};

Measured through_stack(StackRun& run, int seconds, bool reverse) {
  const double cpu_before = cpu_seconds();
  const std::uint64_t packets_before = run.counters->to_stack + run.counters->to_device;
  const std::uint64_t allocations_before = run.path_allocations.load();
  const std::uint64_t passes_before = run.passes.load();
  auto transfer = std::async(std::launch::async, [&] {
    return run.in_device("iperf3 -c 198.51.100.7 -p " + std::to_string(kIperfPort) + " -t " + std::to_string(seconds) +
                         (reverse ? " -R" : "") + " -J");
  });
  // The steady state: from 1 s into the transfer until 0.5 s before its end (the connections'
  // set-up and teardown, and the pool's first fill, fall outside).
  Measured m;
  if (seconds >= 2) {
    std::this_thread::sleep_for(1s);
    const std::uint64_t a0 = run.path_allocations.load();
    const std::uint64_t p0 = run.counters->to_stack + run.counters->to_device;
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 - 1500));
    m.steady_allocations = run.path_allocations.load() - a0;
    m.steady_packets = run.counters->to_stack + run.counters->to_device - p0;
  }
  const std::string json = transfer.get();
  m.bits_per_second = iperf_rate(json);
  if (m.bits_per_second == 0) std::fprintf(stderr, "iperf3: %s\n", json.substr(0, 2000).c_str());
  m.cpu = cpu_seconds() - cpu_before;
  m.packets = run.counters->to_stack + run.counters->to_device - packets_before;
  m.allocations = run.path_allocations.load() - allocations_before;
  m.passes = run.passes.load() - passes_before;
  return m;
}

void print(const char* name, const Measured& stack, double veth, int seconds) {
  const double gigabytes = stack.bits_per_second / 8 * seconds / 1e9;
  std::printf("%-8s stack %6.2f Gbit/s  veth %6.2f Gbit/s  ratio %.2f  %8.0f packets/s per core  %6.2f CPU s/GB  "
              "%.3f allocations/segment  %.1f segments/pass\n",
              name, stack.bits_per_second / 1e9, veth / 1e9, veth > 0 ? stack.bits_per_second / veth : 0,
              stack.cpu > 0 ? static_cast<double>(stack.packets) / stack.cpu : 0,
              gigabytes > 0 ? stack.cpu / gigabytes : 0,
              stack.packets > 0 ? static_cast<double>(stack.allocations) / static_cast<double>(stack.packets) : 0,
              stack.passes > 0 ? static_cast<double>(stack.packets) / static_cast<double>(stack.passes) : 0);
}

const char* verdict(bool met) { return met ? "met" : "missed"; }

// The targets of one direction at MTU 1,500.
void print_targets(const char* name, const Measured& stack, double veth, int seconds) {
  const double gigabytes = stack.bits_per_second / 8 * seconds / 1e9;
  const double ratio = veth > 0 ? stack.bits_per_second / veth : 0;
  const double cpu_per_gb = gigabytes > 0 ? stack.cpu / gigabytes : 0;
  std::printf("%-8s targets: ratio %.2f >= 0.3: %s; %.2f CPU s/GB <= 2.5: %s; %llu allocations on the packet path "
              "in %llu segments of the steady state (0 per segment): %s (%llu in the whole run)\n",
              name, ratio, verdict(ratio >= 0.3), cpu_per_gb, verdict(gigabytes > 0 && cpu_per_gb <= 2.5),
              static_cast<unsigned long long>(stack.steady_allocations),
              static_cast<unsigned long long>(stack.steady_packets),
              verdict(stack.steady_packets > 0 && stack.steady_allocations == 0),
              static_cast<unsigned long long>(stack.allocations));
}

// The plain relay: two namespaces, each with a TUN whose default route leads into this program,
// joined packet by packet through two loopback UDP sockets (TUN -> socket -> socket -> TUN). The
// kernel's TCP runs at both ends; no stack of ours is in the way.
struct RelayRun {
  asio::io_context io;
  std::optional<support::TunRig> device;
  std::optional<support::TunRig> lan;
  std::optional<asio::ip::udp::socket> device_side;
  std::optional<asio::ip::udp::socket> lan_side;
  std::optional<support::ChildProcess> server;  // iperf3 -s in the LAN namespace
  std::thread thread;
  std::string failure;

  explicit RelayRun(std::size_t mtu) {
    const auto m = static_cast<std::uint16_t>(std::min<std::size_t>(mtu, 65'535));
    auto a = support::TunRig::create(io.get_executor(), {.mtu = m});
    auto b = support::TunRig::create(io.get_executor(), {.mtu = m, .ipv4 = "198.51.100.7", .ipv6 = "fd00::7"});
    if (!a || !b) {
      failure = !a ? a.error() : b.error();
      return;
    }
    device.emplace(std::move(*a));
    lan.emplace(std::move(*b));
    const asio::ip::udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    device_side.emplace(io, any);
    lan_side.emplace(io, any);
    // Room for a burst: a drop here would be the relay's loss, not the path's cost.
    for (auto* socket : {&*device_side, &*lan_side}) {
      socket->set_option(asio::socket_base::receive_buffer_size(8 << 20));
      socket->set_option(asio::socket_base::send_buffer_size(8 << 20));
    }
    device_side->connect(lan_side->local_endpoint());
    lan_side->connect(device_side->local_endpoint());
    asio::co_spawn(io, tun_to_socket(device->tun, *device_side), asio::detached);
    asio::co_spawn(io, socket_to_tun(*lan_side, lan->tun), asio::detached);
    asio::co_spawn(io, tun_to_socket(lan->tun, *lan_side), asio::detached);
    asio::co_spawn(io, socket_to_tun(*device_side, device->tun), asio::detached);
    server.emplace("/usr/sbin/ip",
                   std::vector<std::string>{"netns", "exec", lan->ns_name(), "/usr/bin/iperf3", "-s", "-B",
                                            "198.51.100.7", "-p", "5303"},
                   support::child_environment({}));
    thread = std::thread([this] { io.run(); });
  }
  ~RelayRun() {
    if (server) {
      server->signal(SIGTERM);
      (void)server->wait(5s);
    }
    io.stop();
    if (thread.joinable()) thread.join();
  }
  static asio::awaitable<void> tun_to_socket(std::shared_ptr<platform::tun::TunDevice> tun, asio::ip::udp::socket& out) {
    std::vector<std::uint8_t> buffer(65'536);
    for (;;) {
      auto n = co_await tun->read_packet(buffer);
      if (!n) co_return;
      auto [ec, sent] = co_await out.async_send(asio::buffer(buffer.data(), *n), asio::as_tuple(asio::use_awaitable));
      if (ec && ec != asio::error::message_size && ec != asio::error::connection_refused) co_return;
    }
  }
  static asio::awaitable<void> socket_to_tun(asio::ip::udp::socket& in, std::shared_ptr<platform::tun::TunDevice> tun) {
    std::vector<std::uint8_t> buffer(65'536);
    for (;;) {
      auto [ec, n] = co_await in.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::connection_refused) continue;
        co_return;
      }
      (void)co_await tun->write_packet(std::span<const std::uint8_t>(buffer.data(), n));
    }
  }
  Measured measure(int seconds, bool reverse) {
    const double cpu_before = cpu_seconds();
    const std::string json = bench::capture("ip netns exec " + device->ns_name() + " iperf3 -c 198.51.100.7 -p 5303 -t " +
                                     std::to_string(seconds) + (reverse ? " -R" : "") + " -J");
    Measured m;
    m.bits_per_second = iperf_rate(json);
    m.cpu = cpu_seconds() - cpu_before;
    return m;
  }
};

void print_relay(const char* name, const Measured& relay, const Measured& stack, int seconds) {
  const double gigabytes = relay.bits_per_second / 8 * seconds / 1e9;
  std::printf("%-8s relay %6.2f Gbit/s  %6.2f CPU s/GB  (the stack at %.2f of the relay)\n", name,
              relay.bits_per_second / 1e9, gigabytes > 0 ? relay.cpu / gigabytes : 0,
              relay.bits_per_second > 0 ? stack.bits_per_second / relay.bits_per_second : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::size_t mtu = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1500;
  const bool large_segments = !(argc > 3 && std::string(argv[3]) == "plain");
  const bool split = argc > 4 && std::string(argv[4]) == "split";
  if (::geteuid() != 0) {
    std::fprintf(stderr, "run as root (network namespaces, a TUN, nft)\n");
    return 77;
  }
  support::ChildProcess server("/usr/bin/iperf3", {"-s", "-B", "127.0.0.1", "-p", std::to_string(kIperfPort)},
                               support::child_environment({}));
  std::this_thread::sleep_for(300ms);

  // The kernel on both ends of a veth pair.
  double veth_forward = 0, veth_reverse = 0;
  {
    auto a = support::NamedNamespace::create("benchA");
    auto b = support::NamedNamespace::create("benchB");
    if (a && b) {
      const std::string link = "ip link add va netns " + a->name() + " type veth peer name vb netns " + b->name();
      if (std::system(link.c_str()) == 0 && a->run("ip address add 10.9.0.1/24 dev va && ip link set va up") == 0 &&
          b->run("ip address add 10.9.0.2/24 dev vb && ip link set vb up && (iperf3 -s -D -p 5302)") == 0) {
        std::this_thread::sleep_for(300ms);
        const std::string c = "ip netns exec " + a->name() + " iperf3 -c 10.9.0.2 -p 5302 -t " + std::to_string(seconds) + " -J";
        veth_forward = iperf_rate(bench::capture(c));
        veth_reverse = iperf_rate(bench::capture(c + " -R"));
        (void)b->run("pkill -f 'iperf3 -s -D -p 5302'");
      }
    }
  }

  {
    StackRun run(mtu, {.seed = 80}, 1'024, large_segments, split);
    if (!run.failure.empty()) {
      std::fprintf(stderr, "%s\n", run.failure.c_str());
      return 1;
    }
    std::printf("device MTU %zu, %d s per run, the device's TUN %s, %s\n", mtu, seconds,
                run.rig->tun->offloads() ? "with large segments" : "on plain packets",
                split ? "the pump, the runner and the host sockets on three threads" : "all on one thread");
    const auto device_side = [&](const char* name, std::uint64_t writes_before, std::uint64_t out_before,
                                 std::uint64_t partial_before) {
      std::printf("%-8s the device's TUN: %llu packets out in %llu writes (%llu with the TCP checksum left to the "
                  "device), the longest packet in %llu bytes\n",
                  name, static_cast<unsigned long long>(run.counters->to_device - out_before),
                  static_cast<unsigned long long>(run.counters->device_writes - writes_before),
                  static_cast<unsigned long long>(run.counters->partial_to_device - partial_before),
                  static_cast<unsigned long long>(run.counters->largest_to_stack));
    };
    std::uint64_t writes0 = run.counters->device_writes, out0 = run.counters->to_device;
    std::uint64_t partial0 = run.counters->partial_to_device;
    const Measured forward = through_stack(run, seconds, false);
    print("-c", forward, veth_forward, seconds);
    device_side("-c", writes0, out0, partial0);
    writes0 = run.counters->device_writes, out0 = run.counters->to_device, partial0 = run.counters->partial_to_device;
    const Measured reverse = through_stack(run, seconds, true);
    print("-c -R", reverse, veth_reverse, seconds);
    device_side("-c -R", writes0, out0, partial0);
    print_targets("-c", forward, veth_forward, seconds);
    print_targets("-c -R", reverse, veth_reverse, seconds);
    {
      RelayRun relay(mtu);
      if (relay.failure.empty()) {
        std::this_thread::sleep_for(300ms);
        print_relay("-c", relay.measure(seconds, false), forward, seconds);
        print_relay("-c -R", relay.measure(seconds, true), reverse, seconds);
      } else {
        std::fprintf(stderr, "relay: %s\n", relay.failure.c_str());
      }
    }

    // 1,000 idle connections (socket limit 1,024), then closed.
    const std::uint64_t rss_before = rss_bytes();
    std::string out;
    std::vector<std::string> argv_peer = {"netns", "exec", run.rig->ns_name(), "/usr/bin/python3",
                                          (support::source_dir() / "tests/ipstack_bridge/kernel_tcp_peer.py").string(),
                                          "limit", "198.51.100.7", "11", "1000", "0", "5", "3"};
    auto peer = std::async(std::launch::async, [&] {
      support::ChildProcess child("/usr/sbin/ip", argv_peer, support::child_environment({}));
      return child.wait(120s);
    });
    std::uint64_t peak = rss_before;
    while (peer.wait_for(50ms) != std::future_status::ready) peak = std::max(peak, rss_bytes());
    const std::size_t held = run.idle_count.load();
    for (int i = 0; i < 100 && run.idle_ended.load() < held; ++i) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(2s);  // the closes' last ACKs, and the runner's removals
    const std::uint64_t after = rss_bytes();
    const double at_peak = held ? static_cast<double>(peak - rss_before) / static_cast<double>(held) : 0.0;
    const double after_closed =
        held ? (static_cast<double>(after) - static_cast<double>(rss_before)) / static_cast<double>(held) : 0.0;
    std::printf("idle: %zu connections (%zu closed), RSS %+.0f bytes per connection at the peak (target <= 1411160: %s), "
                "%+.0f bytes per connection after they closed (target <= 10 %% of the peak: %s)\n",
                held, run.idle_ended.load(), at_peak, at_peak <= 1'411'160 ? "met" : "not met", after_closed,
                held > 0 && after_closed <= 0.1 * at_peak ? "met" : "not met");
  }

  {
    auto sink = std::make_shared<common::log::CaptureSink>();
    common::log::install(*common::log::Filter::parse("warn,ipstack_bridge::tcp::delivery=info"), {sink});
    std::uint64_t dropped_to_device = 0, dropped_from_device = 0, dsacks_sent = 0;
    {
      StackRun run(mtu, {.seed = 81, .max_delay = 0us, .swap_per_mille = 0, .base_delay = 20ms}, 1'024, large_segments,
                   split);
      (void)run.rig->ns.run("nft add table inet loss && "
                            "nft add chain inet loss out '{ type filter hook output priority 0; }' && "
                            "nft add chain inet loss in '{ type filter hook input priority 0; }' && "
                            "nft add rule inet loss out meta l4proto tcp numgen random mod 100 '<' 1 counter drop && "
                            "nft add rule inet loss in meta l4proto tcp numgen random mod 100 '<' 1 counter drop");
      print("lossy -c", through_stack(run, seconds, false), 0, seconds);
      print("lossy -R", through_stack(run, seconds, true), 0, seconds);
      std::this_thread::sleep_for(1s);
      dropped_to_device = counter_bytes(run.in_device("nft list chain inet loss in"));
      dropped_from_device = counter_bytes(run.in_device("nft list chain inet loss out"));
      const std::string nstat = run.in_device("nstat -az TcpExtTCPDSACKOldSent TcpExtTCPDSACKOfoSent");
      dsacks_sent = nstat_value(nstat, "TcpExtTCPDSACKOldSent") + nstat_value(nstat, "TcpExtTCPDSACKOfoSent");
    }
    std::uint64_t delivered = 0, resent = 0, dsack_bytes = 0, dsack_reports = 0;
    for (const auto& r : sink->records()) {
      if (r.message != "TCP delivery group stopped") continue;
      delivered += field_number(r, "delivered_bytes");
      resent += field_number(r, "retransmitted_payload_bytes");
      dsack_bytes += field_number(r, "dsack_reported_bytes");
      dsack_reports += field_number(r, "dsack_reports");
    }
    // What the stack resends is set against the drops of what it sent (IP bytes towards the
    // device; the drops the other way are the device kernel's to repair); what the device's kernel
    // reports back as duplicates against what was resent.
    std::printf("lossy: delivered %llu bytes, retransmitted %llu bytes (%.2f %% of delivered); dropped %llu bytes towards "
                "the device, %llu from it\n",
                static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(resent),
                delivered > 0 ? 100.0 * static_cast<double>(resent) / static_cast<double>(delivered) : 0.0,
                static_cast<unsigned long long>(dropped_to_device), static_cast<unsigned long long>(dropped_from_device));
    std::printf("lossy: retransmitted/dropped %.2f (target <= 1.5: %s)\n",
                dropped_to_device > 0 ? static_cast<double>(resent) / static_cast<double>(dropped_to_device) : 0.0,
                dropped_to_device > 0 && 2 * resent <= 3 * dropped_to_device ? "met" : "missed");
    std::printf("lossy: D-SACKs back %llu (%llu bytes; the device's kernel sent %llu), duplicates/retransmitted %.2f %% "
                "(target <= 10 %%: %s)\n",
                static_cast<unsigned long long>(dsack_reports), static_cast<unsigned long long>(dsack_bytes),
                static_cast<unsigned long long>(dsacks_sent),
                resent > 0 ? 100.0 * static_cast<double>(dsack_bytes) / static_cast<double>(resent) : 0.0,
                10 * dsack_bytes <= resent ? "met" : "missed");
  }
  server.signal(SIGTERM);
  (void)server.wait(5s);
  return 0;
}
