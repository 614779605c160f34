// The gateway's TCP forwarding end to end: a device namespace connects through a TUN into a
// gateway stack, the accept loop and egress tasks connect from this host over a veth into a
// `lan` namespace, whose python servers echo (port 7) or send without end (port 19); port 9 is
// closed. The lease check is the test's own switch.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipstack_bridge/stack/build.h"
#include "ipstack_bridge/tcp/captured_log.h"
#include "ipstack_bridge/tcp/runner.h"
#include "mesh_vpn/userspace_gateway/gateway.h"
#include "support/child_process.h"
#include "support/paths.h"
#include "support/tun_rig.h"

namespace mesh_vpn::userspace_gateway {
namespace tcp_egress_kernel_test {
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kLanServers = R"PY(
import socket, sys, threading
def serve(port, handle):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port)); s.listen(64)
    def loop():
        while True:
            c, _ = s.accept()
            threading.Thread(target=handle, args=(c,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()
def echo(c):
    while True:
        b = c.recv(65536)
        if not b: break
        c.sendall(b)
    c.shutdown(socket.SHUT_WR); c.close()
def chargen(c):
    try:
        while True: c.sendall(b"x" * 65536)
    except OSError: pass
serve(7, echo); serve(19, chargen)
def udp_echo(family, address):
    u = socket.socket(family, socket.SOCK_DGRAM)
    if family == socket.AF_INET6: u.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    u.bind((address, 7))
    while True:
        b, a = u.recvfrom(65535); u.sendto(b, a)
threading.Thread(target=udp_echo, args=(socket.AF_INET, "0.0.0.0"), daemon=True).start()
threading.Thread(target=udp_echo, args=(socket.AF_INET6, "::"), daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
)PY";

class Gateway {
 public:
  // `ceiling`: the accept loop's connection ceiling; `sockets`: the stack's socket limit.
  explicit Gateway(std::uint64_t ceiling = 64, std::size_t sockets = 64) {
    auto made = support::TunRig::create(io_.get_executor(), {.mtu = 1500});
    if (!made) {
      skip = made.error();
      return;
    }
    rig_.emplace(std::move(*made));
    auto lan = support::NamedNamespace::create("lan");
    if (!lan) {
      skip = lan.error();
      return;
    }
    lan_.emplace(std::move(*lan));
    // The lan's /24 is routed in this process's own namespace, which the other test processes
    // share: two of them on one /24 would reach each other's lan. A lock per /24, held while this
    // rig lives, keeps each one to itself.
    int net = 0;
    for (int i = 0; i < 250 && net == 0; ++i) {
      const int candidate = 1 + (::getpid() + i) % 250;
      const std::string lock_path = "/tmp/ostrevane-test-net-10.201." + std::to_string(candidate) + ".lock";
      const int fd = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        net = candidate;
        net_lock_ = fd;
      } else {
        ::close(fd);
      }
    }
    if (net == 0) {
      skip = "no free lan network";
      return;
    }
    lan_address = "10.201." + std::to_string(net) + ".2";
    host_address = "10.201." + std::to_string(net) + ".1";
    host_link_ = "gw" + std::to_string(::getpid() % 100000) + "h";
    const std::string lan_link = "gw" + std::to_string(::getpid() % 100000) + "l";
    const std::string prefix = "10.201." + std::to_string(net);
    // The lan's IPv6 network carries the same number, under the same lock.
    const std::string prefix6 = "fd20:201:" + std::to_string(net) + "::";
    lan_address6 = prefix6 + "2";
    host_address6 = prefix6 + "1";
    const std::string setup = "ip link add " + host_link_ + " type veth peer name " + lan_link + " netns " +
                              lan_->name() + " && ip addr add " + prefix + ".1/24 dev " + host_link_ +
                              " && ip -6 addr add " + prefix6 + "1/64 dev " + host_link_ + " nodad" +
                              " && ip link set " + host_link_ + " up";
    if (std::system(setup.c_str()) != 0 ||
        lan_->run("ip link set lo up && ip addr add " + prefix + ".2/24 dev " + lan_link + " && ip -6 addr add " +
                  prefix6 + "2/64 dev " + lan_link + " nodad && ip link set " + lan_link + " up") != 0) {
      skip = "cannot make the lan veth";
      return;
    }
    servers_.emplace("/usr/sbin/ip",
                     std::vector<std::string>{"netns", "exec", lan_->name(), "/usr/bin/python3", "-c", kLanServers},
                     support::child_environment({}));
    if (!servers_->wait_for_line("ready", 20s)) {
      skip = "the lan servers did not start";
      return;
    }

    auto options = ipstack_bridge::stack::gateway_options(sockets, 1500);
    auto built = ipstack_bridge::stack::build(std::move(options));
    if (!built || !built->tcp || !built->udp) {
      skip = "build failed";
      return;
    }
    auto [sink, stream] = std::move(built->stack).split();
    counters_ = support::start_pump(io_.get_executor(), rig_->tun, std::move(sink), std::move(stream), {.seed = 81});
    auto allowed = allowed_;
    inputs_leases_ = [allowed](common::ip_network::IpAddress, bool) -> asio::awaitable<std::shared_ptr<void>> {
      if (!allowed->load()) co_return nullptr;
      co_return std::make_shared<int>(0);
    };
    auto checks = tcp_checks;
    ForwardingCheck check = [allowed, checks](common::ip_network::IpAddress,
                                              bool) -> asio::awaitable<std::shared_ptr<void>> {
      checks->fetch_add(1);
      if (!allowed->load()) co_return nullptr;
      co_return std::make_shared<int>(0);
    };
    asio::co_spawn(io_, UserspaceGateway::run_stack(std::move(built->tcp->runner), token_), asio::detached);
    TcpCapacityInputs inputs{.ceiling = ceiling,
                             .memory_bytes = 0,
                             .dns_servers = {},
                             .listener = std::move(built->tcp->listener),
                             .leases = std::move(check),
                             .cancel = token_};
    asio::co_spawn(io_, UserspaceGateway::tcp_capacity(std::move(inputs)), asio::detached);
    auto [reader, writer] = std::move(*built->udp).split();
    UdpSessionInputs udp{.reader = std::move(reader),
                         .writer = std::move(writer),
                         .dns_servers = {},
                         .leases = inputs_leases_,
                         .cancel = token_,
                         .tunnel_mtu = 1500,
                         .ipv6_egress = nullptr,
                         .clock = nullptr,
                         .local_lookup = nullptr};
    asio::co_spawn(io_, UserspaceGateway::udp_sessions(std::move(udp)), asio::detached);
    // Until the test ends (its destructor stops it), bounded like every test.
    thread_ = std::thread([this] { io_.run_for(600s); });
  }
  ~Gateway() {
    token_.cancel();
    if (thread_.joinable()) {
      io_.stop();
      thread_.join();
    }
    if (servers_) servers_->signal(SIGKILL);
    if (!host_link_.empty()) (void)std::system(("ip link del " + host_link_ + " 2>/dev/null").c_str());
    if (net_lock_ >= 0) ::close(net_lock_);
  }

  // A python snippet run in the device namespace; its exit status.
  int device_python(const std::string& code, std::string* output, std::chrono::seconds limit) {
    support::ChildProcess child("/usr/sbin/ip", {"netns", "exec", rig_->ns_name(), "/usr/bin/python3", "-c", code},
                                support::child_environment({}));
    const int status = child.wait(limit);
    *output = child.output() + child.errors();
    return status;
  }

  // A command in the `lan` namespace; its exit status.
  int lan(const std::string& command) { return lan_->run(command); }
  // A program left running in the `lan` namespace.
  support::ChildProcess lan_program(std::vector<std::string> command) {
    command.insert(command.begin(), {"netns", "exec", lan_->name()});
    return support::ChildProcess("/usr/sbin/ip", std::move(command), support::child_environment({}));
  }
  // A program in the device namespace; its exit status, with its stdout and stderr in `output`.
  int device_program(std::vector<std::string> command, std::string* output, std::chrono::seconds limit) {
    command.insert(command.begin(), {"netns", "exec", rig_->ns_name()});
    support::ChildProcess child("/usr/sbin/ip", std::move(command), support::child_environment({}));
    const int status = child.wait(limit);
    *output = child.output() + child.errors();
    return status;
  }

  // The device's peer script; its exit status.
  int peer(const std::vector<std::string>& args, std::string* output, std::chrono::seconds limit) {
    return rig_->peer(args, output, limit);
  }

  std::string skip;
  std::string lan_address;
  std::string lan_address6;
  // The host's own end of the lan link.
  std::string host_address;
  std::string host_address6;
  std::shared_ptr<std::atomic<bool>> allowed_ = std::make_shared<std::atomic<bool>>(true);
  // The TCP lease checks so far: one as a connection is accepted, then one a second while it forwards.
  std::shared_ptr<std::atomic<int>> tcp_checks = std::make_shared<std::atomic<int>>(0);

 private:
  asio::io_context io_;
  std::optional<support::TunRig> rig_;
  std::optional<support::NamedNamespace> lan_;
  std::optional<support::ChildProcess> servers_;
  std::string host_link_;
  int net_lock_ = -1;  // the lan /24's lock, released after the link is gone
  ForwardingCheck inputs_leases_;
  std::shared_ptr<support::PumpCounters> counters_;
  common::rt::CancellationToken token_;
  std::thread thread_;
};

TEST(GatewayTcpEgressKernel, BytesCrossBothWaysAClosedPortResetsAndARefusedLeaseEndsQuietly) {
  ipstack_bridge_test::CapturedLog log("mesh_vpn::userspace_gateway=debug");
  Gateway gateway;
  if (!gateway.skip.empty()) GTEST_SKIP() << gateway.skip;

  std::string output;
  // 3 MB each way through the instrumented stack: room for a machine whose every core is busy.
  EXPECT_EQ(gateway.peer({"echo", gateway.lan_address, "7", "3000000"}, &output, 240s), 0) << output;
  EXPECT_EQ(gateway.peer({"echo", gateway.lan_address, "7", "1000"}, &output, 60s), 0) << output;

  // The LAN's refusal may reset the device's stream before the device's first bytes reach the
  // stack; those bytes then meet a forgotten connection and are answered with a reset of their
  // own: one reset, or two.
  EXPECT_EQ(gateway.peer({"reset", gateway.lan_address, "9", "2"}, &output, 30s), 0) << output;
  auto failed = log.named("TCP egress failed");
  ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(*failed[0].field("destination"), gateway.lan_address + ":9");
  EXPECT_NE(failed[0].field("error")->find("refused"), std::string::npos) << *failed[0].field("error");

  // A lease refused while bytes flow: the connection closes (the device's sink ends) without an
  // event, at the next re-authorization (within a second; the bound below leaves room for load).
  // The refusal waits for the connection's first re-authorization, so it never comes before the
  // device has connected (the device's start takes its time on a busy machine): bytes have been
  // flowing for a second by then.
  std::atomic<double> refused_at{0};
  const int checks_before = gateway.tcp_checks->load();
  std::thread refuse([&] {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         gateway.tcp_checks->load() < checks_before + 2 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    gateway.allowed_->store(false);
    refused_at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  });
  const int sunk = gateway.peer({"sink", gateway.lan_address, "19", "1000000000000"}, &output, 30s);
  refuse.join();
  EXPECT_GE(gateway.tcp_checks->load(), checks_before + 2) << "the connection was refused before it forwarded";
  EXPECT_EQ(sunk, 1) << "the device's sink did not end with a close: " << output;
  const auto received_field = output.find("\"received\": ");
  ASSERT_NE(received_field, std::string::npos) << output;
  EXPECT_GT(std::stoull(output.substr(received_field + 12)), 0u) << output;
  const auto ended_field = output.find("\"ended\": ");
  ASSERT_NE(ended_field, std::string::npos) << output;
  const double closed_after = std::stod(output.substr(ended_field + 9)) - refused_at.load();
  EXPECT_GT(closed_after, 0.0) << output;
  EXPECT_LT(closed_after, 1.5) << "closed " << closed_after << " s after the refusal";
  EXPECT_TRUE(log.named("TCP forwarding ended").empty());
  EXPECT_TRUE(log.named("TCP egress timed out").empty());

  // Refused from the start: no host connection, an orderly close. The stack's FIN comes at once
  // (its socket was still in SYN-RECEIVED when the stream was released): the device's peer
  // reports its empty echo by itself, long before the 30 s this call allows it.
  const auto refused_start = std::chrono::steady_clock::now();
  EXPECT_NE(gateway.peer({"echo", gateway.lan_address, "7", "1000"}, &output, 30s), 0) << output;
  const auto refused_took = std::chrono::steady_clock::now() - refused_start;
  EXPECT_LT(refused_took, 5s) << "the device saw its connection end after "
                              << std::chrono::duration<double>(refused_took).count() << " s: " << output;
  EXPECT_NE(output.find("\"received\": 0,"), std::string::npos) << output;
  EXPECT_NE(output.find("\"errors\": []"), std::string::npos) << "not an orderly close: " << output;
  EXPECT_EQ(log.named("TCP egress failed").size(), 1u);
}

// iperf3 from the device to the lan's server through the gateway, one way and then the other:
// each run completes, and the receiving side never counts more than was sent. (iperf3 stops
// counting at its end message on the control connection, which overtakes the bytes the gateway
// has taken but not yet handed on, so its two counts differ by what is in flight; the byte-exact
// check both ways is the 3 MB echo above.)
TEST(GatewayTcpEgressKernel, Iperf3RunsThroughTheGatewayBothWays) {
  Gateway gateway;
  if (!gateway.skip.empty()) GTEST_SKIP() << gateway.skip;
  auto server = gateway.lan_program({"/usr/bin/iperf3", "--server", "--port", "5201"});
  for (const bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "lan to device" : "device to lan");
    std::vector<std::string> client{"/usr/bin/iperf3", "--client", gateway.lan_address, "--port", "5201",
                                    "--bytes", "2M", "--json", "--connect-timeout", "5000"};
    if (reverse) client.push_back("--reverse");
    std::string output;
    int status = -1;
    nlohmann::json report;
    // The server may still be starting (a refused connection), or still ending the previous run
    // (iperf3 then reports an error, or a run without its byte counts, and exits 0 all the same):
    // such a run is tried again. Only a whole report counts.
    const auto whole = [](const nlohmann::json& r) {
      const auto counted = [&](const char* sum) {
        return r["end"].contains(sum) && r["end"][sum].contains("bytes") && r["end"][sum]["bytes"].is_number_unsigned();
      };
      return !r.is_discarded() && r.is_object() && r.contains("end") && counted("sum_sent") && counted("sum_received");
    };
    for (int attempt = 0; attempt < 20; ++attempt) {
      status = gateway.device_program(client, &output, 120s);
      const auto brace = output.find('{');
      report = brace == std::string::npos ? nlohmann::json(nlohmann::json::value_t::discarded)
                                          : nlohmann::json::parse(output.substr(brace), nullptr, false);
      if (status == 0 && whole(report)) break;
      const bool again = output.find("Connection refused") != std::string::npos || (!report.is_discarded() && report.contains("error")) ||
                         (status == 0 && !whole(report));
      if (!again) break;
      std::this_thread::sleep_for(250ms);
    }
    ASSERT_EQ(status, 0) << output;
    ASSERT_TRUE(whole(report)) << output;
    const auto sent = report["end"]["sum_sent"]["bytes"].get<std::uint64_t>();
    const auto received = report["end"]["sum_received"]["bytes"].get<std::uint64_t>();
    EXPECT_GE(sent, 2u << 20);
    EXPECT_GT(received, 0u);
    EXPECT_LE(received, sent);
  }
  server.signal(SIGKILL);
}

// A ceiling of 100: with 100 connections carried the loop warns and takes no further stream, so a
// 101st (whose handshake the stack completes by itself) carries nothing until one of them ends.
TEST(GatewayTcpEgressKernel, AtTheCeilingTheNextConnectionWaitsForAnEnd) {
  ipstack_bridge_test::CapturedLog log("mesh_vpn::userspace_gateway=info");
  Gateway gateway(100, 128);
  if (!gateway.skip.empty()) GTEST_SKIP() << gateway.skip;
  const std::string code = "import socket, select\n"
                           "lan = ('" + gateway.lan_address + "', 7)\n"
                           "socks = []\n"
                           "for i in range(100):\n"
                           "    s = socket.create_connection(lan, timeout=20); s.sendall(b'x'); socks.append(s)\n"
                           "for s in socks:\n"
                           "    assert s.recv(1) == b'x'\n"
                           "print('100 carried', flush=True)\n"
                           "last = socket.create_connection(lan, timeout=20); last.sendall(b'y')\n"
                           "r, _, _ = select.select([last], [], [], 1.5)\n"
                           "assert not r, 'the 101st was carried while 100 were'\n"
                           "print('the 101st waits', flush=True)\n"
                           "socks[0].close()\n"
                           "last.settimeout(20)\n"
                           "assert last.recv(1) == b'y'\n"
                           "print('the 101st carried', flush=True)\n";
  std::string output;
  EXPECT_EQ(gateway.device_python(code, &output, 90s), 0) << output;
  EXPECT_NE(output.find("the 101st carried"), std::string::npos) << output;
  auto ready = log.named("userspace gateway TCP capacity ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(*ready[0].field("initial"), "100");
  EXPECT_TRUE(log.named("userspace gateway TCP capacity increased").empty());
  // Once at 100 carried, once more when the 101st took the freed permit.
  auto reached = log.named("TCP connection capacity reached; applying backpressure");
  ASSERT_EQ(reached.size(), 2u) << ::testing::PrintToString(log.lines());
  for (const auto& warning : reached) EXPECT_EQ(*warning.field("capacity"), "100");
}

// A destination that never answers (nft drops its SYNs in `lan`): after 15 s the device is reset.
TEST(GatewayTcpEgressKernel, ADestinationThatNeverAnswersIsResetAfterFifteenSeconds) {
  ipstack_bridge_test::CapturedLog log("mesh_vpn::userspace_gateway=debug");
  Gateway gateway;
  if (!gateway.skip.empty()) GTEST_SKIP() << gateway.skip;
  ASSERT_EQ(gateway.lan("nft add table inet gwblack && nft add chain inet gwblack input "
                        "'{ type filter hook input priority 0 ; }' && nft add rule inet gwblack input tcp dport 8888 drop"),
            0);
  const std::string code = "import socket, time\n"
                           "start = time.monotonic()\n"
                           "s = socket.create_connection(('" + gateway.lan_address + "', 8888), timeout=20)\n"
                           "s.sendall(b'hello')\n"
                           "s.settimeout(40)\n"
                           "try:\n"
                           "    print('data', s.recv(10))\n"
                           "except ConnectionResetError:\n"
                           "    print('reset after %.2f' % (time.monotonic() - start), flush=True)\n";
  std::string output;
  EXPECT_EQ(gateway.device_python(code, &output, 60s), 0) << output;
  const auto reset = output.find("reset after ");
  ASSERT_NE(reset, std::string::npos) << output;
  const double after = std::stod(output.substr(reset + 12));
  EXPECT_GE(after, 14.9) << output;
  EXPECT_LT(after, 25.0) << output;
  auto timed_out = log.named("TCP egress timed out");
  ASSERT_EQ(timed_out.size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(*timed_out[0].field("destination"), gateway.lan_address + ":8888");
  EXPECT_TRUE(log.named("TCP egress failed").empty());
}

TEST(GatewayUdpKernel, DatagramsEchoThroughOneSessionAndLoopbackIsRefused) {
  ipstack_bridge_test::CapturedLog log("mesh_vpn::userspace_gateway=debug");
  Gateway gateway;
  if (!gateway.skip.empty()) GTEST_SKIP() << gateway.skip;
  // Over IPv4 and over IPv6 (the device's fd00::2 to the lan's own IPv6 address), each datagram
  // comes back byte for byte from the lan's echo.
  for (const auto& [family, to] : {std::pair{"AF_INET", gateway.lan_address}, std::pair{"AF_INET6", gateway.lan_address6}}) {
    SCOPED_TRACE(to);
    const std::string code = "import socket, sys\n"
                             "u = socket.socket(socket." + std::string(family) + ", socket.SOCK_DGRAM); u.settimeout(5)\n"
                             "for i in range(20):\n"
                             "    m = b'datagram %d ' % i * 50\n"
                             "    u.sendto(m, ('" + to + "', 7))\n"
                             "    b, a = u.recvfrom(65535)\n"
                             "    assert b == m, (b, m)\n"
                             "    assert a[0] == '" + to + "', a\n"
                             "print('echoed')\n";
    std::string output;
    EXPECT_EQ(gateway.device_python(code, &output, 60s), 0) << output;
    EXPECT_NE(output.find("echoed"), std::string::npos) << output;
  }
  EXPECT_TRUE(log.named("UDP egress connection failed").empty());

  asio::io_context io;
  asio::ip::udp::socket listener(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = listener.local_endpoint().port();
  for (const char* to : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
    std::optional<common::Result<asio::ip::udp::socket, common::IoError>> socket;
    const asio::ip::udp::endpoint destination(asio::ip::make_address(to), port);
    asio::co_spawn(io, [&socket, destination]() -> asio::awaitable<void> {
      socket.emplace(co_await UserspaceGateway::connect_udp_socket(destination));
    }, asio::detached);
    io.run_for(5s);
    io.restart();
    ASSERT_TRUE(socket.has_value()) << to;
    ASSERT_FALSE(*socket) << to;
    EXPECT_EQ(socket->error().code(), ECONNREFUSED);
  }
  EXPECT_EQ(listener.available(), 0u) << "nothing reached the host's loopback listener";
}

// The host's own addresses on the lan link, both families, are no destination for a device, TCP
// or UDP: listeners on every address of the host count nothing, each attempt refused before any
// connect. (The host's services listen on these addresses, and a connection to one would go over
// lo.)
TEST(GatewayEgressKernel, TheHostsOwnLanAddressesReachNoListener) {
  ipstack_bridge_test::CapturedLog log("mesh_vpn::userspace_gateway=debug");
  Gateway gateway;
  if (!gateway.skip.empty()) GTEST_SKIP() << gateway.skip;
  asio::io_context io;
  asio::ip::tcp::acceptor tcp(io);
  tcp.open(asio::ip::tcp::v6());
  tcp.set_option(asio::ip::v6_only(false));
  tcp.bind(asio::ip::tcp::endpoint(asio::ip::tcp::v6(), 0));
  tcp.listen();
  tcp.non_blocking(true);
  asio::ip::udp::socket udp(io);
  udp.open(asio::ip::udp::v6());
  udp.set_option(asio::ip::v6_only(false));
  udp.bind(asio::ip::udp::endpoint(asio::ip::udp::v6(), 0));
  const std::string tcp_port = std::to_string(tcp.local_endpoint().port());
  const std::string udp_port = std::to_string(udp.local_endpoint().port());
  const std::string code = "import socket\n"
                           "for a in ('" + gateway.host_address + "', '" + gateway.host_address6 + "'):\n"
                           "    family = socket.AF_INET6 if ':' in a else socket.AF_INET\n"
                           "    try:\n"
                           "        s = socket.create_connection((a, " + tcp_port + "), timeout=5)\n"
                           "        s.sendall(b'x'); s.recv(1)\n"
                           "    except OSError:\n"
                           "        pass\n"
                           "    socket.socket(family, socket.SOCK_DGRAM).sendto(b'x', (a, " + udp_port + "))\n"
                           "print('sent', flush=True)\n";
  std::string output;
  ASSERT_EQ(gateway.device_python(code, &output, 60s), 0) << output;

  const std::vector<std::string> tcp_refused{gateway.host_address + ":" + tcp_port,
                                             "[" + gateway.host_address6 + "]:" + tcp_port};
  auto refusals = [&] {
    std::vector<std::string> tcp_seen;
    for (const auto& r : log.named("TCP egress failed")) {
      if (r.field("error")->find("host address is not a TCP egress destination") != std::string::npos)
        tcp_seen.push_back(*r.field("destination"));
    }
    std::sort(tcp_seen.begin(), tcp_seen.end());
    std::size_t udp_seen = 0;
    for (const auto& r : log.named("UDP egress connection failed"))
      udp_seen += r.field("error")->find("host address is not a UDP egress destination") != std::string::npos;
    return std::pair{tcp_seen, udp_seen};
  };
  auto expected_tcp = tcp_refused;
  std::sort(expected_tcp.begin(), expected_tcp.end());
  for (int i = 0; i < 400 && refusals() != std::pair{expected_tcp, std::size_t{2}}; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(refusals(), (std::pair{expected_tcp, std::size_t{2}})) << ::testing::PrintToString(log.lines());

  boost::system::error_code ec;
  asio::ip::tcp::socket accepted(io);
  tcp.accept(accepted, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "a device reached the host's TCP listener";
  EXPECT_EQ(udp.available(), 0u) << "a device reached the host's UDP socket";
}

// A datagram that the device's kernel cuts into fragments (4,097 bytes over a 1,500-byte link)
// is no datagram at the gateway: nothing reassembles it, and no fragment is taken for one. The
// second fragment begins with bytes that read as a UDP header from port 4242 to the lan's echo:
// taken for a datagram, it would be echoed back to the device's port 4242.
TEST(GatewayUdpKernel, AKernelFragmentedDatagramGivesNoDatagram) {
  Gateway gateway;
  if (!gateway.skip.empty()) GTEST_SKIP() << gateway.skip;
  const std::string code = "import socket, struct, sys\n"
                           "lan = ('" + gateway.lan_address + "', 7)\n"
                           "r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); r.bind(('0.0.0.0', 4242))\n"
                           "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(10)\n"
                           "u.setsockopt(socket.IPPROTO_IP, 10, 0)  # IP_MTU_DISCOVER: IP_PMTUDISC_DONT\n"
                           "query = bytearray(b'q' * 4097)\n"
                           "query[1472:1480] = struct.pack('!HHHH', 4242, 7, 16, 0)\n"
                           "u.sendto(bytes(query), lan)\n"
                           "u.sendto(b'whole', lan)\n"
                           "assert u.recvfrom(100)[0] == b'whole'\n"
                           "r.settimeout(1)\n"
                           "try:\n"
                           "    print('a fragment echoed:', r.recvfrom(65535)); sys.exit(3)\n"
                           "except socket.timeout:\n"
                           "    print('nothing echoed', flush=True)\n";
  std::string output;
  EXPECT_EQ(gateway.device_python(code, &output, 60s), 0) << output;
}

}  // namespace tcp_egress_kernel_test
}  // namespace mesh_vpn::userspace_gateway
