// The host's own cost per packet on each road for a paired device's packets to the host itself:
// 1,200-byte UDP datagrams from the device 10.77.0.2 to 10.77.0.1:9000, in batches of 32 (the
// most a device's batch holds), each batch handed to the run's packet device as the host loop
// hands it on (the device's batch road: each packet inspected, through the Home packet gate, to
// the device, counted), until each datagram reaches a UDP endpoint of this process on 10.77.0.1.
// Kernel road: the kernel gateway writes the batch's datagrams to a TUN (one write per run of
// one flow where the kernel joins UDP runs), whose kernel stack delivers them to a socket bound
// there; the socket's thread reads them as a host service does, with UDP_GRO (a joined run comes
// whole in one read), or, given "plain", one recv per datagram. Userspace road: the userspace
// gateway's stack takes each datagram, and the stack's own UDP part, whose reader a task of the
// host's loop drains (every queued datagram at each wake), is the endpoint (that road never hands
// a datagram for the host's own addresses to a host socket). Both run in one network namespace
// (a TUN rig whose tun0 holds 10.77.0.1), in one run, in alternating rounds. Printed per road:
// the median of the rounds' packets per second and of the process CPU (user + system,
// getrusage) per packet, and the host loop's thread's share of it. Target (not asserted): kernel
// road CPU per packet at most 1.0x the userspace road's, printed as the ratio, "met" or
// "missed". Then, for information only and in a build with the test seams, iperf3 UDP from a
// paired device's namespace through the real executable on the kernel road. Build optimised and
// run as root:
//
//   build/bench/bench/kernel_road_bench [rounds=5] [datagrams=20000] [gro|plain] [join|nojoin]
//
// ("nojoin": a TUN that writes each datagram alone, to tell the joining's share.)
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "proc_usage.h"
#include "common/internet_checksum.h"
#include "ipstack_bridge/stack/build.h"
#include "mesh_vpn/admission/inspection.h"
#include "mesh_vpn/kernel_gateway/gateway.h"
#include "mesh_vpn/service/gateway_device.h"
#include "mesh_vpn/service/host_loop.h"
#include "mesh_vpn/service/packet_path.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/userspace_gateway/gateway.h"
#include "mesh_vpn/wire/vpn_batch.h"
// g++ 12 at -O2 takes the fixture's request, whose password is empty, for one that may be
// read uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "mesh_vpn_runtime/admission/admission_fixture.h"
#pragma GCC diagnostic pop
#include "support/tun_rig.h"
#ifdef OSTREVANE_KERNEL_ROAD_IPERF
#include <variant>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/device_tunnel.h"
#include "support/home_host_process.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"
#endif

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace mesh_vpn;
using admission::home_authorization::HomeAuthorization;

constexpr std::size_t kPayload = 1200;
constexpr std::uint16_t kPort = 9000;
constexpr int kUdpGro = 104;  // UDP_GRO (linux/udp.h)

// User + system CPU of the whole process (RUSAGE_SELF) or of the calling thread (RUSAGE_THREAD).
double cpu_seconds(int who = RUSAGE_SELF) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The device's datagram to 10.77.0.1:9000, checksums set as the device's stack sets them.
std::vector<std::uint8_t> datagram() {
  std::vector<std::uint8_t> p(28 + kPayload, 0x5a);
  const std::size_t total = p.size();
  p[0] = 0x45, p[1] = 0, p[2] = static_cast<std::uint8_t>(total >> 8), p[3] = static_cast<std::uint8_t>(total);
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = 64, p[9] = 17, p[10] = p[11] = 0;
  p[12] = 10, p[13] = 77, p[14] = 0, p[15] = 2;
  p[16] = 10, p[17] = 77, p[18] = 0, p[19] = 1;
  const std::size_t udp = 8 + kPayload;
  p[20] = 0x9c, p[21] = 0x40, p[22] = kPort >> 8, p[23] = kPort & 0xff;
  p[24] = static_cast<std::uint8_t>(udp >> 8), p[25] = static_cast<std::uint8_t>(udp), p[26] = p[27] = 0;
  common::write_ipv4_header_checksum(std::span(p).first(20));
  return p;
}

// The bench's socket on 10.77.0.1:9000 and a thread counting what arrives: with `gro` the kernel
// hands a joined run up whole (its datagrams' size in a control message), else one datagram a read.
class Receiver {
 public:
  explicit Receiver(bool gro) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int buffer = 16 << 20;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    const int on = 1;
    gro_ = gro && ::setsockopt(fd_, IPPROTO_UDP, kUdpGro, &on, sizeof on) == 0;
    timeval wait{.tv_sec = 0, .tv_usec = 100'000};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    ::inet_pton(AF_INET, "10.77.0.1", &address.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    thread_ = std::thread([this] {
      std::vector<char> buffer(65'536);
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      while (!stop_.load()) {
        iovec part{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const auto n = ::recvmsg(fd_, &message, 0);
        if (n <= 0) continue;
        std::size_t size = static_cast<std::size_t>(n);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
          if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == kUdpGro) {
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
            size = static_cast<std::size_t>(segment);
          }
        }
        if (size == kPayload && static_cast<std::size_t>(n) % kPayload == 0) received_.fetch_add(static_cast<std::size_t>(n) / kPayload);
      }
    });
  }
  bool gro() const { return gro_; }
  ~Receiver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::uint64_t received() const { return received_.load(); }

 private:
  int fd_ = -1;
  bool bound_ = false;
  bool gro_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

struct Round {
  double packets_per_second = 0;
  double cpu_us_per_packet = 0;
  double loop_us_per_packet = 0;  // of them, the host loop's thread (the hand-over and what it calls)
  std::uint64_t lost = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Both roads in this process, on the calling thread (which enters the rig's namespace): 0, or
// the exit status of a run that cannot be made (77) or failed.
int in_process(int rounds, std::uint64_t count, bool gro, bool join) {
  admission::testing::AdmissionFixture fixture;
  fixture.make_state();
  auto& io = fixture.io;
  // As the owned tunnel is opened (unless told not to join).
  auto rig = support::TunRig::create(io.get_executor(),
                                     {.mtu = 1500, .ipv4 = "10.77.0.1", .ipv6 = "fd77:a7c1:5e3b::1", .udp_segments = join});
  if (!rig) {
    std::fprintf(stderr, "kernel_road_bench: %s\n", rig.error().c_str());
    return 77;
  }
  // This thread, and the sockets it makes (the bench's and the userspace gateway's), in the rig's
  // namespace from here on.
  const int ns = ::open(("/var/run/netns/" + rig->ns_name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "kernel_road_bench: cannot enter the rig's namespace\n");
    return 77;
  }
  ::close(ns);
  (void)rig->ns.run("ip link set lo up");

  // The device's Home lease, granted 10.77.0.1 as its Home DNS (the host's tunnel address is
  // reachable through the Home packet gate only so), and a batch as the host loop hands it on.
  auto grant = admission::testing::AdmissionFixture::grant(0x51, 2);
  grant.route_set.routes.push_back(admission::testing::net("10.77.0.1/32"));
  grant.route_set.virtual_dns = {asio::ip::make_address("10.77.0.1")};
  auto lease = fixture.lease("device", 2, true, 0x51, false, 0, grant);
  fixture.index(lease);
  const HomeAuthorization authorization(lease->home->authorization());
  const auto bytes = datagram();
  const std::vector<std::span<const std::uint8_t>> batch(wire::vpn_batch::kMaxPackets, std::span<const std::uint8_t>(bytes));
  const service::ServiceContext context{.gateway_identity = std::nullopt, .gateway_admission = fixture.state, .home_host = true};
  auto runtime = status::VpnRuntimeState::create();

  // Kernel road: the gateway over the rig's TUN (nothing reads the TUN here: the kernel sends
  // nothing back for a datagram its socket takes).
  auto kernel = std::make_shared<kernel_gateway::KernelGateway>(rig->tun, nullptr);

  // Userspace road: the gateway stack with its runner; its UDP part is the host's own endpoint at
  // 10.77.0.1 here (on this road the gateway never sends a datagram for one of the host's own
  // addresses out of a host socket), read by a task that counts the datagrams as the socket's
  // thread does.
  common::rt::CancellationToken token;
  auto built = ipstack_bridge::stack::build(ipstack_bridge::stack::gateway_options(64, 1500));
  if (!built || !built->tcp || !built->udp) {
    std::fprintf(stderr, "kernel_road_bench: cannot build the gateway stack\n");
    return 1;
  }
  asio::co_spawn(io, userspace_gateway::UserspaceGateway::run_stack(std::move(built->tcp->runner), token),
                 asio::detached);
  auto stack_received = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [reader, writer] = std::move(*built->udp).split();
  asio::co_spawn(
      io,
      [](ipstack_bridge::udp::UdpDatagramReader reader, std::shared_ptr<std::atomic<std::uint64_t>> received)
          -> asio::awaitable<void> {
        auto count = [&](const ipstack_bridge::udp::Datagram& datagram) {
          if (datagram.payload.size() == kPayload && datagram.destination.port == kPort) received->fetch_add(1);
        };
        while (auto datagram = co_await reader.next()) {
          count(*datagram);
          while (auto queued = reader.try_next()) count(*queued);
        }
      }(std::move(reader), stack_received),
      asio::detached);
  auto stack = std::make_shared<userspace_gateway::UserspaceGateway>(token, std::move(built->stack));
  auto userspace = std::make_shared<service::forwarding::GatewayPacketDevice>(stack, fixture.state, 1500, nullptr, token);

  Receiver receiver(gro);
  if (gro && !receiver.gro()) std::printf("(the kernel refuses UDP_GRO: one datagram a read)\n");
  if (!receiver.bound()) {
    std::fprintf(stderr, "kernel_road_bench: cannot bind 10.77.0.1:%u\n", kPort);
    return 1;
  }

  // One round: `count` packets handed on in batches one after another, then until the endpoint
  // has them all (or 2 s without progress); the time and the process CPU from the first hand-over
  // to the last arrival.
  auto round = [&](auto& road, auto received) -> Round {
    const std::uint64_t before = received();
    const double cpu = cpu_seconds();
    const double loop_cpu = cpu_seconds(RUSAGE_THREAD);
    const auto start = std::chrono::steady_clock::now();
    auto sent = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::uint64_t> {
          const std::uint64_t accepted = runtime->packets_received.load();
          service::BatchSender sender{.sender = {.lease = lease}};
          for (std::uint64_t i = 0; i < count; i += batch.size()) {
            const auto members = std::span(batch).first(std::min<std::uint64_t>(batch.size(), count - i));
            co_await road->deliver(service::HomeBatch{.packets = members,
                                                      .frame = bytes,
                                                      .sender = sender,
                                                      .validated = authorization,
                                                      .context = context,
                                                      .mtu = 1500,
                                                      .runtime = *runtime});
          }
          co_return count - (runtime->packets_received.load() - accepted);
        },
        asio::use_future);
    while (sent.wait_for(0s) != std::future_status::ready) io.run_one_for(10ms);
    const std::uint64_t failed = sent.get();
    auto last = std::chrono::steady_clock::now();
    std::uint64_t seen = received() - before;
    for (auto quiet = last; seen < count && std::chrono::steady_clock::now() - quiet < 2s;) {
      io.run_one_for(1ms);
      const std::uint64_t now_seen = received() - before;
      if (now_seen != seen) {
        seen = now_seen;
        quiet = last = std::chrono::steady_clock::now();
      }
    }
    const double seconds = std::chrono::duration<double>(last - start).count();
    const double cpu_used = cpu_seconds() - cpu;
    const double loop_used = cpu_seconds(RUSAGE_THREAD) - loop_cpu;
    if (failed) std::fprintf(stderr, "kernel_road_bench: %llu hand-overs failed\n", static_cast<unsigned long long>(failed));
    return Round{.packets_per_second = static_cast<double>(seen) / seconds,
                 .cpu_us_per_packet = cpu_used * 1e6 / static_cast<double>(std::max<std::uint64_t>(seen, 1)),
                 .loop_us_per_packet = loop_used * 1e6 / static_cast<double>(std::max<std::uint64_t>(seen, 1)),
                 .lost = count - seen};
  };

  auto by_socket = [&] { return receiver.received(); };
  auto by_stack = [&] { return stack_received->load(); };
  auto kernel_road = service::packet_device_road(kernel);
  auto userspace_road = service::packet_device_road(userspace);
  // A warm-up of each, then alternating rounds.
  (void)round(kernel_road, by_socket);
  (void)round(userspace_road, by_stack);
  std::vector<double> kernel_pps, kernel_cpu, kernel_loop, user_pps, user_cpu, user_loop;
  std::uint64_t kernel_lost = 0, user_lost = 0;
  for (int r = 0; r < rounds; ++r) {
    const Round k = round(kernel_road, by_socket);
    const Round u = round(userspace_road, by_stack);
    kernel_pps.push_back(k.packets_per_second), kernel_cpu.push_back(k.cpu_us_per_packet), kernel_lost += k.lost;
    user_pps.push_back(u.packets_per_second), user_cpu.push_back(u.cpu_us_per_packet), user_lost += u.lost;
    kernel_loop.push_back(k.loop_us_per_packet), user_loop.push_back(u.loop_us_per_packet);
    std::printf("round %d: kernel %.0f packets/s %.2f us/packet, userspace %.0f packets/s %.2f us/packet\n", r + 1,
                k.packets_per_second, k.cpu_us_per_packet, u.packets_per_second, u.cpu_us_per_packet);
  }
  token.cancel();
  const double ratio = median(kernel_cpu) / median(user_cpu);
  std::printf("%d rounds of %llu datagrams of %zu bytes to 10.77.0.1 in batches of %zu, %s, medians:\n", rounds,
              static_cast<unsigned long long>(count), kPayload, batch.size(),
              rig->tun->joins_udp() ? "the TUN joins UDP runs" : "the TUN writes each datagram alone");
  std::printf("  (kernel road: the batches' delivery, the TUN writes and the kernel's receive in them, and the\n"
              "   socket thread's %s; userspace road: the batches' delivery into the gateway stack and the\n"
              "   reader task draining the stack's UDP queue)\n",
              receiver.gro() ? "UDP_GRO reads" : "reads of one datagram each");
  std::printf("  kernel road:    %.0f packets/s, %.2f us process CPU per packet, %.2f of it the host loop's thread (%llu lost)\n",
              median(kernel_pps), median(kernel_cpu), median(kernel_loop), static_cast<unsigned long long>(kernel_lost));
  std::printf("  userspace road: %.0f packets/s, %.2f us process CPU per packet, %.2f of it the host loop's thread (%llu lost)\n",
              median(user_pps), median(user_cpu), median(user_loop), static_cast<unsigned long long>(user_lost));
  std::printf("  kernel / userspace CPU per packet: %.2f (target <= 1.0: %s)\n", ratio, ratio <= 1.0 ? "met" : "missed");
  return 0;
}

#ifdef OSTREVANE_KERNEL_ROAD_IPERF
// For information: iperf3 UDP (1,200-byte datagrams) from a paired device's namespace through the
// real executable on the kernel road, over the test relay, to iperf3 -s on the host's own
// 10.77.0.1 (the owned adapter and the kernel's stack) and on the LAN's 192.168.77.20 (the
// device's own Home stack); the device's sealing and the relay dominate both.
void through_the_executable(int seconds) {
  support::HomeHostProcess run(true);
  if (run.skip) {
    std::printf("iperf3 through the executable: not run (%s)\n", run.skip->c_str());
    return;
  }
  run.environment.push_back("OSTREVANE_TEST_HOST_FORWARDING=kernel");
  if (const auto failed = run.start(); !failed.empty()) {
    std::printf("iperf3 through the executable: the host did not start: %s\n", failed.substr(0, 400).c_str());
    return;
  }
  const std::string ready = "Windows TUN host access ready; LAN and Internet traffic use userspace forwarding";
  if (!support::TestRelay::wait([&] { return run.logged(ready); }, 60s)) {
    std::printf("iperf3 through the executable: no kernel road\n");
    return;
  }
  auto answer = run.admit(run.phone, HomeAdmissionRequest{.attempt_id = *HomeAttemptId::draw(), .strict_dns = true});
  auto device = answer && std::holds_alternative<HomeAdmissionAccepted>(*answer)
                    ? support::DeviceTunnel::create(run)
                    : common::Result<std::unique_ptr<support::DeviceTunnel>, std::string>(std::unexpected("not admitted"));
  if (!device) {
    std::printf("iperf3 through the executable: %s\n", device.error().c_str());
    return;
  }
  support::TempDir logs;
  support::ChildProcess host_server("/usr/bin/iperf3", {"-s", "-B", "10.77.0.1", "-p", "5201", "--logfile",
                                                        (logs.path() / "host.log").string()},
                                    support::child_environment({}));
  support::ChildProcess lan_server("/usr/sbin/ip",
                                   {"netns", "exec", run.lan->lan_ns(), "/usr/bin/iperf3", "-s", "-B", "192.168.77.20",
                                    "-p", "5201", "--logfile", (logs.path() / "lan.log").string()},
                                   support::child_environment({}));
  std::this_thread::sleep_for(500ms);  // both listening
  for (const char* target : {"10.77.0.1", "192.168.77.20"}) {
    const std::string json = bench::capture("ip netns exec " + (*device)->ns_name() + " timeout " + std::to_string(seconds + 30) +
                                     " iperf3 -u -b 200M -l 1200 -c " + target + " -t " + std::to_string(seconds) +
                                     " -J 2>/dev/null");
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("end") || !parsed["end"].contains("sum")) {
      std::printf("iperf3 UDP to %s: no result\n", target);
      continue;
    }
    const auto& sum = parsed["end"]["sum"];
    std::printf("iperf3 UDP to %-13s through the executable (information): %.1f Mbit/s offered, %.1f %% lost, jitter %.3f ms\n",
                target, sum.value("bits_per_second", 0.0) / 1e6, sum.value("lost_percent", 0.0), sum.value("jitter_ms", 0.0));
  }
  device->reset();
  run.host->signal(SIGTERM);
  (void)run.host->wait(60s);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::uint64_t count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000;
  const bool gro = !(argc > 3 && std::string(argv[3]) == "plain");
  const bool join = !(argc > 4 && std::string(argv[4]) == "nojoin");
  if (::geteuid() != 0) {
    std::fprintf(stderr, "kernel_road_bench: needs root (a TUN in a network namespace)\n");
    return 77;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // On a thread of its own, whose namespace is the rig's: the main thread stays where it is.
  int measured = 0;
  std::thread([&] { measured = in_process(rounds, count, gro, join); }).join();
  if (measured != 0) return measured;
#ifdef OSTREVANE_KERNEL_ROAD_IPERF
  // (Left out for a profile of the in-process part alone.)
  if (std::getenv("KERNEL_ROAD_BENCH_NO_IPERF") == nullptr) through_the_executable(3);
#else
  std::printf("iperf3 through the executable: not built (a build without the test seams)\n");
#endif
  return 0;
}
