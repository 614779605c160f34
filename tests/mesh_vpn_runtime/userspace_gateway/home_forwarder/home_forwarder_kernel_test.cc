// Home forwarder sessions against the kernel: each device is a namespace whose TUN feeds the
// packet-source check of its own session stack, and whose packets come back out of the run's
// Home egress queue; the stacks' host sockets live in the home network's host namespace
// (192.168.77.1, fd00:77::1 on a veth), the LAN namespace answers with socat: TCP echo on 7, the
// peer's address on 13 (TCP) and the peer's address and port on 13 (UDP), UDP echo on 7. The UDP
// services answer from 192.168.77.10 itself: a host flow's socket is connected to it.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/internet_checksum.h"
#include "ipstack_bridge/tcp/captured_log.h"
#include "ipstack_bridge/tcp/packets.h"
#include "mesh_vpn/admission/client_leases.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/dns_observer.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/tcp.h"
#include "mesh_vpn/userspace_gateway/host_addresses.h"
#include "support/child_process.h"
#include "support/home_lan.h"
#include "support/paths.h"
#include "support/home_rig.h"
#include "support/test_clock.h"
#include "support/tun_rig.h"

namespace mesh_vpn::userspace_gateway::home_forwarder {
namespace home_forwarder_kernel_test {

namespace asio = boost::asio;
namespace auth = admission::home_authorization;
using namespace std::chrono_literals;

using namespace home_rig;

// 4 MiB random through the echo, compared byte for byte; the peer the LAN sees.
constexpr const char* kTcpEcho = R"PY(
import ipaddress, os, socket, sys, threading
host = sys.argv[1]
data = os.urandom(4 << 20)
s = socket.create_connection((host, 7), timeout=30)
got = bytearray()
def read():
    while True:
        b = s.recv(65536)
        if not b: break
        got.extend(b)
t = threading.Thread(target=read); t.start()
s.sendall(data); s.shutdown(socket.SHUT_WR); t.join(200)
if bytes(got) != data: sys.exit(3)
p = socket.create_connection((host, 13), timeout=10).makefile().readline().strip()
p = p.replace("::ffff:", "").strip("[]")
a = ipaddress.ip_address(p)
a = a.ipv4_mapped if a.version == 6 and a.ipv4_mapped else a
sys.exit(0 if str(a) in ("192.168.77.1", "fd00:77::1") else 4)
)PY";

// A UDP packet from `source` to 192.168.77.10:9 with a valid header checksum.
std::vector<std::uint8_t> ipv4_packet(std::array<std::uint8_t, 4> source, std::size_t length = 28) {
  std::vector<std::uint8_t> p(length, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(length >> 8);
  p[3] = static_cast<std::uint8_t>(length);
  p[8] = 64;
  p[9] = 17;
  std::copy(source.begin(), source.end(), p.begin() + 12);
  const std::array<std::uint8_t, 4> destination{192, 168, 77, 10};
  std::copy(destination.begin(), destination.end(), p.begin() + 16);
  p[20] = 0x9c; p[21] = 0x40; p[23] = 9;
  p[24] = static_cast<std::uint8_t>((length - 20) >> 8);
  p[25] = static_cast<std::uint8_t>(length - 20);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  return p;
}

std::string with_args(const std::string& program, const std::string& args) {
  return "import sys; sys.argv=[\"x\"," + args + "]\n" + program;
}

TEST(HomeForwarderKernel, CarriesTcpToTheLanByteExactOverBothFamilies) {
  HOME_RIG(rig);
  auto device = rig.device(2, 0x21);
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ((*device)->python(with_args(kTcpEcho, "\"192.168.77.10\"")), 0);
  EXPECT_EQ((*device)->python(with_args(kTcpEcho, "\"fd00:77::10\"")), 0);
}

// The LAN's echo straight from the host namespace, no device stack: 4 MiB sent while the reader
// sleeps, so that the echo's way back is full while its way in still delivers, then read whole.
constexpr const char* kSlowReaderEcho = R"PY(
import os, socket, sys, threading, time
data = os.urandom(4 << 20)
s = socket.create_connection(("192.168.77.10", 7), timeout=10)
def send():
    s.sendall(data); s.shutdown(socket.SHUT_WR)
threading.Thread(target=send, daemon=True).start()
time.sleep(2)
got = bytearray()
while True:
    b = s.recv(65536)
    if not b: break
    got.extend(b)
sys.exit(0 if bytes(got) == data else 3)
)PY";

// An echo whose reader falls behind keeps echoing once it reads again (a stalled echo would stall
// every long transfer through a device stack with it).
TEST(HomeForwarderKernel, LanEchoKeepsEchoingWhenItsReaderFallsBehind) {
  HOME_RIG(rig);
  EXPECT_EQ(rig.lan().run_in_host("timeout 60 /usr/bin/python3 -c '" + std::string(kSlowReaderEcho) + "' >/dev/null 2>&1"), 0);
}

// Sends from each local port of the list and prints the host address and port the LAN saw.
constexpr const char* kUdpPeers = R"PY(
import socket, sys
seen = []
for port in sys.argv[2:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("10.77.0.2", int(port))); s.settimeout(5)
    s.sendto(b"x", ("192.168.77.10", 13)); seen.append(s.recv(100).decode().strip()); s.close()
print(" ".join(seen), flush=True)
open(sys.argv[1], "w").write(" ".join(seen))
)PY";

TEST(HomeForwarderKernel, UdpFlowsFollowTheSourcePortAndRefuseTheGatewayAddress) {
  HOME_RIG(rig);
  ipstack_bridge_test::CapturedLog log("mesh_vpn=debug,ipstack_bridge=debug");
  auto device = rig.device(2, 0x22);
  ASSERT_TRUE(device) << device.error();
  const std::string out = "/tmp/home-udp-" + std::to_string(::getpid());
  ASSERT_EQ((*device)->python(with_args(kUdpPeers, "\"" + out + "\",\"40001\",\"40002\",\"40001\"")), 0) << [&] {
    std::string all;
    for (const auto& line : log.lines()) all += line + "\n";
    return all;
  }();
  std::string seen;
  {
    std::ifstream in(out);
    std::getline(in, seen);
  }
  std::remove(out.c_str());
  std::vector<std::string> peers;
  for (std::size_t at = 0; at < seen.size();) {
    auto end = seen.find(' ', at);
    peers.push_back(seen.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? seen.size() : end + 1;
  }
  ASSERT_EQ(peers.size(), 3u) << seen;
  EXPECT_TRUE(peers[0].starts_with("192.168.77.1:")) << seen;
  EXPECT_NE(peers[0], peers[1]) << "two source ports, two host flows";
  EXPECT_EQ(peers[0], peers[2]) << "the same source port stays on its flow";

  // The gateway's IPv4 address is the host: refused; its IPv6 address is an ordinary flow.
  ASSERT_EQ((*device)->python("import socket\n"
                              "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.sendto(b\"t\",(\"10.77.0.1\",123))\n"
                              "u=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM); u.sendto(b\"t\",(\"fd77:a7c1:5e3b::1\",123))\n"),
            0);
  std::vector<common::log::CaptureSink::Record> refused;
  for (int i = 0; i < 100 && refused.empty(); ++i) {
    refused = log.named("Home host access at the gateway tunnel address needs native host forwarding");
    if (refused.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(*refused[0].field("destination"), "10.77.0.1:123");
  EXPECT_TRUE(refused[0].field("source")->starts_with("10.77.0.2:"));
}

// One flow of the device's port 40005 to the LAN's peer service: the host address and port the
// LAN saw.
std::string flow_peer(const Device& device) {
  const std::string out = "/tmp/home-idle-" + std::to_string(::getpid());
  if (device.python(with_args(kUdpPeers, "\"" + out + "\",\"40005\"")) != 0) return "no answer";
  std::string seen;
  std::ifstream in(out);
  std::getline(in, seen);
  std::remove(out.c_str());
  return seen;
}

// A device's renewal as the host grants it: valid for another 60 s from now.
void renew(const Device& device, const std::shared_ptr<common::rt::Clock>& clock) {
  auto renewed = auth::HomeAuthorization(device.inner).renew({.deadline = clock->now() + 1h, .session_key = {}, .link = nullptr});
  ASSERT_TRUE(renewed) << renewed.error().text();
}

// On the hand-moved clock: a flow lives on while a datagram comes within 60 s, ends after 60
// silent seconds and gives its share back; the same source port then gets a new host socket. The
// device renews its authorization meanwhile (an authorization lapses 60 s after its last renewal,
// and a lapsed one forwards nothing), never at the instant the flow's silence runs out.
TEST(HomeForwarderKernel, AFlowEndsAfterSixtySilentSecondsAndGivesItsShareBack) {
  auto clock = std::make_shared<support::TestClock>();
  HOME_RIG(rig, clock);
  auto device = rig.device(2, 0x51);
  ASSERT_TRUE(device) << device.error();
  const auto start = clock->now();
  const std::string first = flow_peer(**device);
  ASSERT_TRUE(first.starts_with("192.168.77.1:")) << first;
  EXPECT_EQ(rig.budget_->counters().flows_in_use[0], 1u);

  ASSERT_TRUE(clock->wait_for_sleeper(start + 60s));
  clock->advance(59s);
  renew(**device, clock);
  EXPECT_EQ(flow_peer(**device), first) << "59 s silent: still the same flow";

  ASSERT_TRUE(clock->wait_for_sleeper(start + 119s));
  clock->advance(30s);
  renew(**device, clock);
  EXPECT_EQ(rig.budget_->counters().flows_in_use[0], 1u) << "30 s silent: the flow holds its share";
  clock->advance(30s);
  for (int i = 0; i < 200 && rig.budget_->counters().flows_in_use[0] != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.budget_->counters().flows_in_use[0], 0u) << "the flow's share came back";
  const std::string later = flow_peer(**device);
  EXPECT_TRUE(later.starts_with("192.168.77.1:")) << later;
  EXPECT_NE(later, first) << "a new host socket after the silence";
}

// Virtual DNS over UDP takes queries up to 4,096 bytes: a 4,097-byte one sent first is dropped
// with its warning, the 4,096-byte one after it is answered (a SERVFAIL of its header and
// question: the device's DNS is its current network's). The tunnel carries both unfragmented.
constexpr const char* kDnsSizes = R"PY(
import socket, struct, sys
def query(ident, total):
    head = struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 1)
    question = b"\x01a\x07example\x00" + struct.pack("!HH", 1, 1)
    pad = total - len(head) - len(question) - 15
    opt = b"\x00" + struct.pack("!HHIH", 41, 4096, 0, 4 + pad) + struct.pack("!HH", 12, pad) + bytes(pad)
    return head + question + opt
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(10)
big, fits = query(1, 4097), query(2, 4096)
if len(big) != 4097 or len(fits) != 4096: sys.exit(2)
s.sendto(big, ("10.77.0.1", 53)); s.sendto(fits, ("10.77.0.1", 53))
r = s.recv(65535)
sys.exit(0 if struct.unpack("!H", r[:2])[0] == 2 and r[3] & 15 == 2 and len(r) == 27 else 3)
)PY";

TEST(HomeForwarderKernel, VirtualDnsOverUdpTakesQueriesUpTo4096Bytes) {
  HOME_RIG(rig, common::rt::Clock::steady(), 9000);
  ipstack_bridge_test::CapturedLog log("mesh_vpn=debug");
  auto device = rig.device(2, 0x52);
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ((*device)->python(kDnsSizes), 0);
  auto dropped = log.named("Home DNS query exceeds the UDP DNS limit");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_TRUE(dropped[0].field("source")->starts_with("10.77.0.2:"));
}

// Strict Home DNS over UDP from the device: `count` queries at once for q<i>.example.test; exit 0
// when each got an answer with its own ID and RCODE `want` (192.0.2.7 for NOERROR), or, with
// `want` -1, when none came within 2 s.
constexpr const char* kDnsQueries = R"PY(
import socket, struct, sys
count, want = int(sys.argv[1]), int(sys.argv[2])
def query(ident):
    name = b"".join(bytes([len(p)]) + p for p in (b"q%d" % ident, b"example", b"test"))
    return struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + name + b"\x00" + struct.pack("!HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(2 if want < 0 else 60)
for i in range(count): s.sendto(query(0x100 + i), ("10.77.0.1", 53))
seen = set()
try:
    while len(seen) < count:
        r = s.recv(65535)
        if want < 0: sys.exit(6)
        if r[3] & 15 != want: sys.exit(3)
        if want == 0 and r[-4:] != bytes([192, 0, 2, 7]): sys.exit(4)
        seen.add(struct.unpack("!H", r[:2])[0])
except socket.timeout:
    sys.exit(0 if want < 0 else 7)
sys.exit(0 if seen == set(range(0x100, 0x100 + count)) else 5)
)PY";

// A resolver in the LAN that reads queries and never answers; it counts them ("got 3").
constexpr const char* kSilentResolver = R"PY(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.168.77.53", 5399))
print("ready", flush=True)
n = 0
while True:
    s.recv(9000)
    n += 1
    print("got %d" % n, flush=True)
)PY";

// The device's UDP queries to the Home DNS address under the strict policy, many at once: each
// gets the home resolver's answer. A resolver that never answers gives each query a SERVFAIL
// once 5 s have passed on the hand-moved clock, not before; a revocation ends the queries still
// waiting, with no answer.
TEST(HomeForwarderKernel, VirtualDnsOverUdpGetsTheHomeResolversAnswersOrAServfailAtFiveSeconds) {
  auto clock = std::make_shared<support::TestClock>();
  HOME_RIG(rig, clock);
  ASSERT_TRUE(rig.lan().start_dnsmasq({"/example.test/192.0.2.7"}));
  auto answered = rig.device(2, 0x53, HomeDnsPolicy::StrictHome,
                             {asio::ip::udp::endpoint(asio::ip::make_address("192.168.77.53"), 53)});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ((*answered)->python(with_args(kDnsQueries, "\"24\", \"0\"")), 0);

  support::ChildProcess silent("/usr/sbin/ip", {"netns", "exec", rig.lan().lan_ns(), "/usr/bin/python3", "-c", kSilentResolver},
                               support::child_environment({}));
  ASSERT_TRUE(silent.wait_for_line("ready", 10s)) << silent.errors();
  auto unanswered = rig.device(3, 0x54, HomeDnsPolicy::StrictHome,
                               {asio::ip::udp::endpoint(asio::ip::make_address("192.168.77.53"), 5399)});
  ASSERT_TRUE(unanswered) << unanswered.error();
  const auto start = clock->now();
  auto asking = std::async(std::launch::async, [&] { return (*unanswered)->python(with_args(kDnsQueries, "\"3\", \"2\"")); });
  // Each query is watched before it leaves: once the resolver has all three, all wait.
  ASSERT_TRUE(silent.wait_for_line("got 3", 30s)) << silent.errors();
  ASSERT_TRUE(clock->wait_for_sleeper(start + 5s));
  clock->advance(4s);
  EXPECT_EQ(asking.wait_for(300ms), std::future_status::timeout) << "4 s: still waiting";
  clock->advance(1s);
  EXPECT_EQ(asking.get(), 0);

  auto revoked = std::async(std::launch::async, [&] { return (*unanswered)->python(with_args(kDnsQueries, "\"2\", \"-1\"")); });
  ASSERT_TRUE(silent.wait_for_line("got 5", 30s)) << silent.errors();
  rig.run((*unanswered)->inner->revoke());
  EXPECT_EQ(revoked.get(), 0);
}

// A resolver in the LAN that never answers a name beginning with "silent" and answers every other
// query twice: first with the query's ID and another question (wrong.example.test, 192.0.2.66),
// then rightly (192.0.2.7). It prints "silent N" after the Nth silent query.
constexpr const char* kMixedResolver = R"PY(
import socket, dns.message, dns.rrset
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.168.77.53", 5398))
print("ready", flush=True)
silent = 0
while True:
    wire, source = s.recvfrom(9000)
    query = dns.message.from_wire(wire)
    if query.question[0].name.to_text().startswith("silent"):
        silent += 1
        print("silent %d" % silent, flush=True)
        continue
    wrong = dns.message.from_wire(wire)
    wrong.question[0].name = dns.name.from_text("wrong.example.test.")
    reply = dns.message.make_response(wrong)
    reply.answer.append(dns.rrset.from_text("wrong.example.test.", 60, "IN", "A", "192.0.2.66"))
    s.sendto(reply.to_wire(), source)
    reply = dns.message.make_response(query)
    reply.answer.append(dns.rrset.from_text(query.question[0].name, 60, "IN", "A", "192.0.2.7"))
    s.sendto(reply.to_wire(), source)
)PY";

// From the device: a query for silent.example.test (ID 0x50) among `count` for q<i>.example.test;
// exit 0 once each of those got one answer with its own ID, its own question and 192.0.2.7, and
// then the silent one a SERVFAIL with its question. It prints "answered" once the others are in.
constexpr const char* kSilentAmongAnswered = R"PY(
import socket, struct, sys
count = int(sys.argv[1])
def question(label):
    return b"".join(bytes([len(p)]) + p for p in (label, b"example", b"test")) + b"\x00" + struct.pack("!HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(60)
s.sendto(struct.pack("!HHHHHH", 0x50, 0x0100, 1, 0, 0, 0) + question(b"silent"), ("10.77.0.1", 53))
asked = {0x100 + i: question(b"q%d" % i) for i in range(count)}
for ident, q in asked.items(): s.sendto(struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + q, ("10.77.0.1", 53))
seen = set()
while len(seen) < count:
    r = s.recv(65535)
    ident = struct.unpack("!H", r[:2])[0]
    if ident not in asked or ident in seen: sys.exit(3)
    if r[12:12 + len(asked[ident])] != asked[ident] or r[3] & 15 != 0 or r[-4:] != bytes([192, 0, 2, 7]): sys.exit(4)
    seen.add(ident)
print("answered", flush=True)
r = s.recv(65535)
sys.exit(0 if r[:2] == b"\x00\x50" and r[3] & 15 == 2 and r[12:12 + len(question(b"silent"))] == question(b"silent") else 5)
)PY";

// A query whose resolver stays silent holds up none of the device's others, and an answer with the
// query's ID but another question never reaches the device: each of the others gets its own
// answer at once, and the silent one its SERVFAIL once 5 s have passed on the hand-moved clock.
TEST(HomeForwarderKernel, ASilentQueryAndAnswersToAnotherQuestionHoldUpNoneOfTheDevicesOtherQueries) {
  auto clock = std::make_shared<support::TestClock>();
  HOME_RIG(rig, clock);
  support::ChildProcess resolver("/usr/sbin/ip", {"netns", "exec", rig.lan().lan_ns(), "/usr/bin/python3", "-c", kMixedResolver},
                                 support::child_environment({}));
  ASSERT_TRUE(resolver.wait_for_line("ready", 10s)) << resolver.errors();
  auto device = rig.device(2, 0x55, HomeDnsPolicy::StrictHome,
                           {asio::ip::udp::endpoint(asio::ip::make_address("192.168.77.53"), 5398)});
  ASSERT_TRUE(device) << device.error();
  const auto start = clock->now();
  support::ChildProcess asking("/usr/sbin/ip",
                               {"netns", "exec", (*device)->rig.ns.name(), "/usr/bin/python3", "-c", kSilentAmongAnswered, "12"},
                               support::child_environment({}));
  ASSERT_TRUE(asking.wait_for_line("answered", 60s)) << asking.errors();
  ASSERT_TRUE(resolver.wait_for_line("silent 1", 10s)) << resolver.errors();
  ASSERT_TRUE(clock->wait_for_sleeper(start + 5s));
  clock->advance(5s);
  EXPECT_EQ(asking.wait(60s), 0) << asking.errors();
}

// Two devices fill their DNS query shares at the same moment against a resolver that never
// answers: each has 32 queries held (the resolver gets 64), the 33rd to 40th of each are dropped
// ("Home DNS query capacity reached"), each device gets exactly 32 SERVFAILs at 5 s, and then
// its shares are back: 32 more of each reach the resolver.
TEST(HomeForwarderKernel, TwoDevicesFillingTheirDnsQuerySharesAtOnceEachKeepThirtyTwo) {
  auto clock = std::make_shared<support::TestClock>();
  HOME_RIG(rig, clock);
  ipstack_bridge_test::CapturedLog log("mesh_vpn=debug");
  support::ChildProcess silent("/usr/sbin/ip", {"netns", "exec", rig.lan().lan_ns(), "/usr/bin/python3", "-c", kSilentResolver},
                               support::child_environment({}));
  ASSERT_TRUE(silent.wait_for_line("ready", 10s)) << silent.errors();
  const asio::ip::udp::endpoint resolver(asio::ip::make_address("192.168.77.53"), 5399);
  auto first = rig.device(2, 0x56, HomeDnsPolicy::StrictHome, {resolver});
  auto second = rig.device(3, 0x57, HomeDnsPolicy::StrictHome, {resolver});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // 40 queries sent at once; exit 0 after exactly 32 SERVFAILs, none more within 1 s.
  constexpr const char* kFill = R"PY(
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(60)
name = b"".join(bytes([len(p)]) + p for p in (b"q", b"example", b"test")) + b"\x00" + struct.pack("!HH", 1, 1)
for i in range(40): s.sendto(struct.pack("!HHHHHH", 0x200 + i, 0x0100, 1, 0, 0, 0) + name, ("10.77.0.1", 53))
got = 0
try:
    while True:
        r = s.recv(65535)
        if r[3] & 15 != 2: sys.exit(3)
        got += 1
        if got == 32: s.settimeout(1)
except socket.timeout:
    sys.exit(0 if got == 32 else 4)
)PY";
  const auto start = clock->now();
  auto fill = [&](Device& d) { return d.python(kFill); };
  auto a = std::async(std::launch::async, fill, std::ref(**first));
  auto b = std::async(std::launch::async, fill, std::ref(**second));
  ASSERT_TRUE(silent.wait_for_line("got 64", 60s)) << silent.errors();
  EXPECT_FALSE(silent.wait_for_line("got 65", 500ms));
  // Every query's deadline is the same instant (the clock has not moved); a sweep that looks
  // after the move ends its waits as one asleep would.
  ASSERT_TRUE(clock->wait_for_sleeper(start + 5s));
  clock->advance(5s);
  EXPECT_EQ(a.get(), 0);
  EXPECT_EQ(b.get(), 0);
  // (The line is rate-limited per text: at least one of the 16 refusals shows.)
  EXPECT_FALSE(log.named("Home DNS query capacity reached").empty());
  auto again = std::async(std::launch::async, [&] { return (*first)->python(with_args(kDnsQueries, "\"16\", \"-1\"")); });
  auto also = std::async(std::launch::async, [&] { return (*second)->python(with_args(kDnsQueries, "\"16\", \"-1\"")); });
  EXPECT_TRUE(silent.wait_for_line("got 96", 60s)) << silent.errors();
  EXPECT_EQ(again.get(), 0);
  EXPECT_EQ(also.get(), 0);
}

// The guarded connect on the hand-moved clock, towards a LAN address whose SYNs the LAN drops:
// it gives up at 15 s, ends at once with the session's cancellation, and with the device's
// authorization when that runs out unrenewed first.
TEST(HomeForwarderKernel, AGuardedConnectEndsAtFifteenSecondsOrWithTheSessionOrItsAuthorization) {
  auto clock = std::make_shared<support::TestClock>();
  HOME_RIG(rig, clock);
  if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nftables is not installed";
  ASSERT_EQ(rig.in_lan("ip address replace 192.168.77.99/24 dev lan0 && nft add table inet holes && "
                       "nft add chain inet holes input '{ type filter hook input priority 0; }' && "
                       "nft add rule inet holes input ip daddr 192.168.77.99 tcp dport 80 drop"),
            0);
  const asio::ip::tcp::endpoint dropped(asio::ip::make_address("192.168.77.99"), 80);
  auto outcome = [&](std::shared_ptr<auth::HomeAuthorizationInner> inner, common::rt::CancellationToken session) {
    return asio::co_spawn(
        rig.io,
        [](std::shared_ptr<auth::HomeAuthorizationInner> inner, common::rt::CancellationToken session,
           asio::ip::tcp::endpoint to) -> asio::awaitable<std::string> {
          auto connected = co_await tcp::connect_guarded(auth::HomeAuthorization(inner), session, to);
          co_return connected ? std::string("connected") : connected.error().text();
        }(std::move(inner), std::move(session), dropped),
        asio::use_future);
  };
  std::shared_ptr<auth::HomeAuthorizationInner> inner;
  (void)make_lease(2, 0x61, HomeDnsPolicy::CurrentNetwork, clock, &inner);

  auto timed_out = outcome(inner, rig.token.child());
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 15s));
  clock->advance(14s);
  EXPECT_EQ(timed_out.wait_for(200ms), std::future_status::timeout) << "14 s: still connecting";
  clock->advance(1s);
  EXPECT_EQ(timed_out.get(), "connection to 192.168.77.99:80 timed out");

  const auto session = rig.token.child();
  auto cancelled = outcome(inner, session);
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 15s));
  session.cancel();
  EXPECT_EQ(cancelled.get(), "service state error: Home forwarder was cancelled");

  // An authorization last renewed 50 s ago runs out 10 s from now, before the connect's own limit.
  std::shared_ptr<auth::HomeAuthorizationInner> short_lived;
  (void)make_lease(2, 0x62, HomeDnsPolicy::CurrentNetwork, clock, &short_lived);
  const auto renewed = clock->now();
  clock->advance(50s);
  auto expired = outcome(short_lived, rig.token.child());
  ASSERT_TRUE(clock->wait_for_sleeper(renewed + 65s));
  ASSERT_TRUE(clock->wait_for_sleeper(renewed + 60s));
  clock->advance(10s);
  EXPECT_EQ(expired.get(), "Home authorization needs to be renewed");
}

// A LAN service that takes every connection and neither sends nor closes: only the host can end
// them.
constexpr const char* kLanHolder = R"PY(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("192.168.77.10", 9)); s.listen(128)
print("ready", flush=True)
held = []
while True:
    held.append(s.accept()[0])
)PY";

// Whether `done` holds within 20 s, looked at every 5 ms.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// 64 bare SYNs from a device that never answers (its SYN|ACKs are dropped), on the stacks' moved
// clock: each SYN opened a LAN connection; the SYN|ACKs go again at 0.7, 2.1, 4.9, 10.5 and 20.5 s,
// and at 30.5 s the stack gives up: every LAN connection closes with its device connection (the LAN
// service itself never would) and the device's socket share comes back.
TEST(HomeForwarderKernel, SynsWhoseSynAcksAreLostCloseTheirLanConnectionsAfterTheLastRetransmission) {
  auto clock = std::make_shared<support::TestClock>();
  HOME_RIG(rig, clock, 1500, 1, clock);
  support::ChildProcess holder("/usr/sbin/ip",
                               {"netns", "exec", rig.lan().lan_ns(), "/usr/bin/python3", "-c", kLanHolder},
                               support::child_environment({}));
  ASSERT_TRUE(holder.wait_for_line("ready", 10s));

  // The device's session without a namespace: the test writes its packets and reads its egress.
  std::shared_ptr<auth::HomeAuthorizationInner> inner;
  auto lease = make_lease(2, 0x71, HomeDnsPolicy::CurrentNetwork, clock, &inner);
  auto reservation = home_budget::HomeBudget::reserve_device(rig.budget_, 1500);
  ASSERT_TRUE(reservation);
  const auto share = reservation->lease;
  auto prepared = rig.run(rig.forwarder->prepare_session(
      std::move(*reservation), lease, {.dns = {.kind = HomeDnsPolicy::CurrentNetwork, .servers = {}},
                                       .interface_scope = std::nullopt, .mdns = nullptr}));
  ASSERT_TRUE(prepared) << prepared.error().text();
  ASSERT_TRUE(rig.forwarder->commit_session(prepared->authorization, prepared->session_id));

  struct Egress {
    std::mutex mutex;
    std::map<std::uint16_t, int> syn_acks;  // by the device's port
    int resets = 0;
    int others = 0;
  };
  auto egress = std::make_shared<Egress>();
  asio::co_spawn(rig.io, [](std::shared_ptr<HomeForwarder> forwarder, std::shared_ptr<Egress> egress) -> asio::awaitable<void> {
    for (;;) {
      auto out = co_await forwarder->next_egress();
      if (!out) co_return;
      const auto& p = out->packet;
      const std::size_t header = (p[0] & 0x0f) * 4u;
      std::lock_guard lock(egress->mutex);
      if (p.size() < header + 20 || p[9] != 6) {
        ++egress->others;
        continue;
      }
      const std::uint8_t flags = p[header + 13];
      const auto port = static_cast<std::uint16_t>(p[header + 2] << 8 | p[header + 3]);
      if ((flags & 0x12) == 0x12) {
        ++egress->syn_acks[port];
      } else if (flags & 0x04) {
        ++egress->resets;
      } else {
        ++egress->others;
      }
    }
  }(rig.forwarder, egress), asio::detached);
  auto syn_acks = [&] {
    std::lock_guard lock(egress->mutex);
    int total = 0;
    for (const auto& [port, n] : egress->syn_acks) total += n;
    return total;
  };
  auto lan_established = [&] {
    std::string out;
    if (FILE* p = ::popen(("ip netns exec " + rig.lan().lan_ns() + " ss -Htn state established '( sport = :9 )' | wc -l").c_str(), "r")) {
      char line[64] = {};
      if (std::fgets(line, sizeof line, p)) out = line;
      ::pclose(p);
    }
    return std::atoi(out.c_str());
  };

  constexpr int kSyns = 64;
  const auto opened = clock->now();
  const auth::HomeAuthorization device(inner);
  for (int i = 0; i < kSyns; ++i) {
    namespace packets = ipstack_bridge_test::packets;
    const auto syn = packets::v4_packet({.sport = static_cast<std::uint16_t>(41'000 + i), .dport = 9},
                                        {10, 77, 0, 2}, {192, 168, 77, 10});
    ASSERT_TRUE(rig.run(rig.forwarder->check_packet_source(device, syn)));
    // One at a time, within the stack's queues: the next goes once this one was answered.
    ASSERT_TRUE(eventually([&] { return syn_acks() == i + 1; })) << i;
  }
  ASSERT_TRUE(eventually([&] { return lan_established() == kSyns; })) << lan_established();
  EXPECT_EQ(share->sockets(), static_cast<std::size_t>(kSyns));

  auto at = opened;
  int round = 1;
  for (const auto gap : {700ms, 1400ms, 2800ms, 5600ms, 10'000ms}) {
    at += gap;
    ASSERT_TRUE(clock->wait_for_sleeper(at)) << "retransmission " << round;
    clock->advance(at - clock->now());
    ++round;
    ASSERT_TRUE(eventually([&] { return syn_acks() == kSyns * round; })) << syn_acks() << " SYN|ACKs";
  }
  EXPECT_EQ(lan_established(), kSyns) << "after the last retransmission, before its timeout";
  EXPECT_EQ(share->sockets(), static_cast<std::size_t>(kSyns));

  at += 10s;
  ASSERT_TRUE(clock->wait_for_sleeper(at));
  clock->advance(at - clock->now());
  EXPECT_TRUE(eventually([&] { return lan_established() == 0; })) << lan_established() << " LAN connections still open";
  EXPECT_TRUE(eventually([&] { return share->sockets() == 0; })) << share->sockets() << " sockets still held";
  std::lock_guard lock(egress->mutex);
  EXPECT_EQ(egress->syn_acks.size(), static_cast<std::size_t>(kSyns));
  for (const auto& [port, n] : egress->syn_acks) EXPECT_EQ(n, 6) << port;
  EXPECT_LE(egress->resets, kSyns);
  EXPECT_EQ(egress->others, 0);
}

// A held connection: sends one line to the echo every time it reads one; exits 0 when the echo
// ended (reset or closed) before 20 rounds, 5 when all 20 passed.
constexpr const char* kHeld = R"PY(
import socket, sys, time
s = socket.create_connection(("192.168.77.10", 7), timeout=5)
open(sys.argv[1], "w").write("up")
for i in range(200):
    try:
        s.sendall(b"ping\n"); b = s.recv(100)
    except OSError:
        sys.exit(0)
    if not b: sys.exit(0)
    time.sleep(0.05)
sys.exit(5)
)PY";

TEST(HomeForwarderKernel, RetiringOneDeviceEndsOnlyItsConnections) {
  HOME_RIG(rig);
  auto a = rig.device(2, 0x31);
  ASSERT_TRUE(a) << a.error();
  auto b = rig.device(3, 0x32);
  ASSERT_TRUE(b) << b.error();

  // A second preparation of A's session: refused, the first keeps forwarding.
  auto again = rig.prepare((*a)->lease, HomeDnsPolicy::CurrentNetwork);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "service state error: Home forwarder session was prepared twice");

  const std::string mark_a = "/tmp/home-held-a-" + std::to_string(::getpid());
  const std::string mark_b = "/tmp/home-held-b-" + std::to_string(::getpid());
  auto held_a = std::async(std::launch::async, [&] { return (*a)->python(with_args(kHeld, "\"" + mark_a + "\"")); });
  auto held_b = std::async(std::launch::async, [&] { return (*b)->python(with_args(kHeld, "\"" + mark_b + "\"")); });
  for (int i = 0; i < 200 && (::access(mark_a.c_str(), F_OK) != 0 || ::access(mark_b.c_str(), F_OK) != 0); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::access(mark_a.c_str(), F_OK), 0) << "A's connection did not open";
  auto retired = rig.run(rig.forwarder->retire_session((*a)->lease));
  ASSERT_TRUE(retired) << retired.error().text();
  EXPECT_EQ(held_a.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(held_a.get(), 0) << "A's LAN connection ended with its retirement";
  EXPECT_EQ(held_b.get(), 5) << "B's connection went on";
  std::remove(mark_a.c_str());
  std::remove(mark_b.c_str());

  // The packet-source check, in its order: length, source, registry, ownership.
  auth::HomeAuthorization handle_a((*a)->inner);
  auth::HomeAuthorization handle_b((*b)->inner);
  auto refusal = [&](const auth::HomeAuthorization& handle, std::vector<std::uint8_t> packet) {
    auto checked = rig.run(rig.forwarder->check_packet_source(handle, packet));
    return checked ? std::string("accepted") : checked.error().text();
  };
  std::vector<std::uint8_t> huge = ipv4_packet({10, 77, 0, 3}, 60);
  huge.resize(65'576);
  EXPECT_EQ(refusal(handle_b, huge), "IP packet rejected: Home frame length 65576 exceeds 65575");
  EXPECT_EQ(refusal(handle_b, ipv4_packet({10, 77, 0, 2})),
            "security validation failed: Home packet source does not match its authorization");
  EXPECT_EQ(refusal(handle_a, ipv4_packet({10, 77, 0, 2})), "security validation failed: Home forwarder is not current");
  EXPECT_EQ(refusal(handle_b, ipv4_packet({10, 77, 0, 3})), "accepted");
  // A newer authorization of B's session (a readmission) does not own B's stack.
  std::shared_ptr<auth::HomeAuthorizationInner> newer;
  (void)make_lease(3, 0x32, HomeDnsPolicy::CurrentNetwork, common::rt::Clock::steady(), &newer);
  EXPECT_EQ(refusal(auth::HomeAuthorization(newer), ipv4_packet({10, 77, 0, 3})),
            "security validation failed: Home packet authorization does not own its stack");
  EXPECT_EQ(rig.forwarder->session_count(), 1u);
  // B's own authorization revoked: its packet no longer enters, though its stack has room.
  (*b)->inner->revocation().cancel();
  EXPECT_EQ(refusal(handle_b, ipv4_packet({10, 77, 0, 3})), "Home authorization needs to be renewed");
}

// Sends 204-byte datagrams from 10.77.0.2:40007 to the LAN's echo, one a millisecond, and never
// reads, until the file sys.argv[1] exists (at most 100,000).
constexpr const char* kFloodUntilStopped = R"PY(
import os, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("10.77.0.2", 40007))
for i in range(100000):
    if i % 16 == 0 and os.path.exists(sys.argv[1]): sys.exit(0)
    s.sendto(b"%06d" % i + bytes(198), ("192.168.77.10", 7))
    time.sleep(0.001)
sys.exit(5)
)PY";

// One flow's datagrams to an echo on the LAN that answers in the order it receives (the rig's
// socat echo answers each datagram from a process of its own, in whatever order they run),
// numbered: first one at a time (each finds the flow waiting with nothing queued, and the worker
// sends it), then in bursts of eight while the flow's task carries the echoes back. Every echo
// comes back, in the order sent, over one flow.
constexpr const char* kUdpInOrder = R"PY(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("", 40021)); s.settimeout(10)
lan = ("192.168.77.10", 17)
got = []
for i in range(40):
    s.sendto(b"%d" % i, lan); got.append(int(s.recv(100)))
n = 40
for burst in range(10):
    for i in range(8): s.sendto(b"%d" % (n + i), lan)
    for i in range(8): got.append(int(s.recv(100)))
    n += 8
sys.exit(0 if got == list(range(n)) else 3)
)PY";

TEST(HomeForwarderKernel, AFlowsDatagramsLeaveInTheOrderSentWhetherItWaitsOrIsBusy) {
  HOME_RIG(rig);
  support::ChildProcess echo("/usr/sbin/ip",
                             {"netns", "exec", rig.lan().lan_ns(), "/usr/bin/python3", "-c",
                              "import socket\n"
                              "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind((\"192.168.77.10\", 17))\n"
                              "while True:\n"
                              "    b, a = u.recvfrom(65535); u.sendto(b, a)\n"},
                             support::child_environment({}));
  ASSERT_EQ(rig.in_lan("for i in $(seq 100); do ss -Hlun | grep -q ':17 ' && exit 0; sleep 0.1; done; exit 1"), 0);
  auto device = rig.device(2, 0x73);
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ((*device)->python(kUdpInOrder), 0);
  EXPECT_EQ(rig.budget_->counters().flows_in_use[0], 1u) << "one flow for all of them";
}

// A device that sends and never reads: its flow's replies back up into its stack, the flow stalls
// on the next one, and what the device sends past the flow's 64 queued datagrams is dropped. The
// replies must first fill the egress queue (512) and the stack's output, and how soon the echo
// answers is the machine's business: the device sends until the drop is seen, not a fixed count.
TEST(HomeForwarderKernel, DatagramsPastAStalledFlowsQueueOf64AreDropped) {
  HOME_RIG(rig);
  ipstack_bridge_test::CapturedLog log("mesh_vpn=debug");
  auto device = rig.device(2, 0x72);
  ASSERT_TRUE(device) << device.error();
  // The drop lines of this device's datagrams. The log limit writes a second's count of lines it
  // left out as a line of the same text with only `suppressed`, up to a second after the flood:
  // one of an earlier test (or round) can reach this capture, and names no datagram.
  auto dropped = [&] {
    std::vector<common::log::CaptureSink::Record> out;
    for (auto& record : log.named("Home UDP session queue full"))
      if (record.field("source")) out.push_back(std::move(record));
    return out;
  };
  const std::string stop = "/tmp/home-flood-stop-" + std::to_string(::getpid());
  std::remove(stop.c_str());
  rig.egress_held = true;
  auto flood = std::async(std::launch::async, [&] { return (*device)->python(with_args(kFloodUntilStopped, "\"" + stop + "\"")); });
  std::vector<common::log::CaptureSink::Record> full;
  for (int i = 0; i < 4800 && full.empty() && flood.wait_for(25ms) == std::future_status::timeout; ++i) full = dropped();
  std::ofstream{stop}.put('x');
  const int flooded = flood.get();
  std::remove(stop.c_str());
  if (full.empty()) full = dropped();
  rig.egress_held = false;
  ASSERT_FALSE(full.empty()) << "no datagram was dropped (the device's sender ended with " << flooded << ")";
  EXPECT_EQ(flooded, 0) << "the device's sender failed";
  EXPECT_EQ(*full[0].field("source"), "10.77.0.2:40007");
  EXPECT_EQ(*full[0].field("destination"), "192.168.77.10:7");
  EXPECT_EQ(rig.budget_->counters().flows_in_use[0], 1u) << "one flow, however many datagrams";
}

// A long download through the echo: sends and reads 4 KiB at a time, writing the rounds done to
// sys.argv[1] after each; exits 0 once the echo ended (reset, closed or 5 s silent: a revoked
// device's stack stops without a word), 5 after 60 s.
constexpr const char* kDownload = R"PY(
import os, socket, sys, time
s = socket.create_connection(("192.168.77.10", 7), timeout=5)
block, rounds, until = os.urandom(4096), 0, time.time() + 60
while time.time() < until:
    try:
        s.sendall(block); got = 0
        while got < len(block):
            b = s.recv(65536)
            if not b: sys.exit(0)
            got += len(b)
    except OSError:
        sys.exit(0)
    rounds += 1
    open(sys.argv[1] + ".tmp", "w").write(str(rounds)); os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    time.sleep(0.02)
sys.exit(5)
)PY";

int rounds_in(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  in >> n;
  return n;
}

// Waits (bounded) until the download has done `more` rounds past what it had done on the call.
bool download_goes_on(const std::string& path, int more) {
  const int from = rounds_in(path);
  for (int i = 0; i < 400; ++i) {
    if (rounds_in(path) >= from + more) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// A copy in the device's namespace that writes its rounds done to a file of its own.
struct RunningCopy {
  RunningCopy(const Device& device, const char* program, const std::string& name)
      : progress("/tmp/home-" + name + "-" + std::to_string(::getpid())) {
    std::remove(progress.c_str());
    exit = std::async(std::launch::async, [&device, program, path = progress] {
      return device.python(with_args(program, "\"" + path + "\""));
    });
  }
  ~RunningCopy() {
    if (exit.valid()) exit.wait();
    std::remove(progress.c_str());
  }
  std::string progress;
  std::future<int> exit;
};

// Renewed 50 s in, the copy's guard waits for the new expiry; 70 s in, it still copies.
::testing::AssertionResult renewed_past_first_expiry(const Device& device, const std::shared_ptr<support::TestClock>& clock,
                                                     const RunningCopy& copy) {
  const auto start = clock->now();
  if (!clock->wait_for_sleeper(start + 60s)) return ::testing::AssertionFailure() << "nothing waits for the expiry";
  clock->advance(50s);
  renew(device, clock);
  // Two more rounds at the moved clock: a UDP flow's 60 s of idleness then count from here, so
  // the next 20 s cannot end it, however slowly the copy ran before.
  if (!download_goes_on(copy.progress, 2)) return ::testing::AssertionFailure() << "the copy stopped at the renewal";
  if (!clock->wait_for_sleeper(start + 110s)) return ::testing::AssertionFailure() << "nothing waits for the new expiry";
  clock->advance(20s);
  if (!download_goes_on(copy.progress, 5)) return ::testing::AssertionFailure() << "the renewed copy stopped";
  return ::testing::AssertionSuccess();
}

// A renewal keeps a long TCP download past the authorization's first expiry; a revocation ends
// it at once, with the forwarding's end told and the device's connection gone.
TEST(HomeForwarderKernel, ARenewalKeepsADownloadAndARevocationEndsIt) {
  auto clock = std::make_shared<support::TestClock>();
  HOME_RIG(rig, clock);
  ipstack_bridge_test::CapturedLog log("mesh_vpn=debug");
  auto device = rig.device(2, 0x71);
  ASSERT_TRUE(device) << device.error();
  RunningCopy download(**device, kDownload, "download");
  ASSERT_TRUE(download_goes_on(download.progress, 3)) << "the download did not start";
  EXPECT_TRUE(renewed_past_first_expiry(**device, clock, download));
  EXPECT_TRUE(log.named("Home TCP forwarding ended").empty());

  rig.run((*device)->inner->revoke());
  std::vector<common::log::CaptureSink::Record> ended;
  for (int i = 0; i < 400 && ended.empty(); ++i) {
    ended = log.named("Home TCP forwarding ended");
    if (ended.empty()) std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(*ended[0].field("error"), "Home authorization needs to be renewed");
  EXPECT_EQ(*ended[0].field("destination"), "192.168.77.10:7");
  ASSERT_EQ(download.exit.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(download.exit.get(), 0) << "the device's connection outlived the revocation";
}

// A UDP copy through the echo, one 1 KiB datagram and its echo at a time, writing the rounds done
// to sys.argv[1] after each; exits 0 once an echo is 5 s late (a revoked device's flow ends
// without a word), 5 after 60 s.
constexpr const char* kUdpCopy = R"PY(
import os, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("10.77.0.2", 40011)); s.settimeout(5)
rounds, until = 0, time.time() + 60
while time.time() < until:
    block = os.urandom(1024)
    s.sendto(block, ("192.168.77.10", 7))
    try:
        while s.recv(65536) != block: pass
    except OSError:
        sys.exit(0)
    rounds += 1
    open(sys.argv[1] + ".tmp", "w").write(str(rounds)); os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    time.sleep(0.02)
sys.exit(5)
)PY";

// A renewal in the middle of a UDP copy keeps its flow past the first expiry; a revocation ends
// the flow and gives its share back.
TEST(HomeForwarderKernel, ARenewalKeepsAUdpCopyAndARevocationEndsItsFlow) {
  auto clock = std::make_shared<support::TestClock>();
  HOME_RIG(rig, clock);
  auto device = rig.device(2, 0x73);
  ASSERT_TRUE(device) << device.error();
  RunningCopy copy(**device, kUdpCopy, "udp-copy");
  ASSERT_TRUE(download_goes_on(copy.progress, 3)) << "the copy did not start";
  EXPECT_TRUE(renewed_past_first_expiry(**device, clock, copy));
  EXPECT_EQ(rig.budget_->counters().flows_in_use[0], 1u) << "one flow throughout";

  rig.run((*device)->inner->revoke());
  ASSERT_EQ(copy.exit.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(copy.exit.get(), 0) << "the copy outlived the revocation";
  for (int i = 0; i < 200 && rig.budget_->counters().flows_in_use[0] != 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(rig.budget_->counters().flows_in_use[0], 0u) << "the flow's share came back";
}

// An IPv4 UDP datagram from the device's 10.77.0.2:`port` to 192.168.77.10:9000, checksummed.
std::vector<std::uint8_t> udp_to_lan(std::uint16_t port, const std::string& payload) {
  const std::size_t udp = 8 + payload.size();
  std::vector<std::uint8_t> p{0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 77, 0, 2, 192, 168, 77, 10,
                              static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 9000 >> 8, 9000 & 0xff,
                              static_cast<std::uint8_t>(udp >> 8), static_cast<std::uint8_t>(udp), 0, 0};
  p.insert(p.end(), payload.begin(), payload.end());
  p[2] = static_cast<std::uint8_t>(p.size() >> 8), p[3] = static_cast<std::uint8_t>(p.size());
  common::write_ipv4_header_checksum(std::span(p).first(20));
  std::uint32_t sum = 17 + static_cast<std::uint32_t>(udp);
  for (std::size_t i = 12; i < 20; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  for (std::size_t i = 20; i < p.size(); i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | (i + 1 < p.size() ? p[i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto check = static_cast<std::uint16_t>(~sum == 0 ? 0xffff : ~sum);
  p[26] = static_cast<std::uint8_t>(check >> 8), p[27] = static_cast<std::uint8_t>(check);
  return p;
}

// Receives 32 datagrams "a:N" and "b:N" on 192.168.77.10:9000; exits 0 when each name's numbers
// came all and in order.
constexpr const char* kOrderedReceiver = R"PY(
import socket, sys
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("192.168.77.10", 9000)); u.settimeout(20)
seen = {}
try:
    for _ in range(32):
        name, seq = u.recv(100).decode().split(":")
        seen.setdefault(name, []).append(int(seq))
except OSError:
    sys.exit(4)
sys.exit(0 if seen == {"a": list(range(16)), "b": list(range(16))} else 3)
)PY";

// Two tasks write one device's packets at once, each its own flow: each flow's datagrams reach
// the LAN complete and in the order their task wrote them.
TEST(HomeForwarderKernel, TwoTasksWritingOneDevicesPacketsAtOnceKeepTheirOrder) {
  HOME_RIG(rig);
  auto device = rig.device(2, 0x74);
  ASSERT_TRUE(device) << device.error();
  auto receiver = std::async(std::launch::async, [&] {
    return rig.in_lan("timeout 60 /usr/bin/python3 -c '" + std::string(kOrderedReceiver) + "'");
  });
  bool bound = false;
  for (int i = 0; i < 200 && !bound; ++i) {
    bound = rig.in_lan("ss -Hlun | grep -q ' 192.168.77.10:9000 '") == 0;
    if (!bound) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(bound) << "the receiver did not start";
  auto writer = [&](std::uint16_t port, char name) -> asio::awaitable<std::string> {
    auth::HomeAuthorization handle((*device)->inner);
    for (int seq = 0; seq < 16; ++seq) {
      const std::vector<std::uint8_t> packet = udp_to_lan(port, std::string(1, name) + ":" + std::to_string(seq));
      auto sent = co_await rig.forwarder->check_packet_source(handle, packet);
      if (!sent) co_return sent.error().text();
    }
    co_return "written";
  };
  auto a = asio::co_spawn(rig.io, writer(40021, 'a'), asio::use_future);
  auto b = asio::co_spawn(rig.io, writer(40022, 'b'), asio::use_future);
  EXPECT_EQ(a.get(), "written");
  EXPECT_EQ(b.get(), "written");
  ASSERT_EQ(receiver.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(receiver.get(), 0) << "a flow's datagrams were lost or reordered";
}

// Hand-made packets onto the device's tun0, past its own routing (which keeps loopback inside
// the namespace): a UDP datagram and a TCP SYN to port 8080 of each address given.
constexpr const char* kRawProbes = R"PY(
import ipaddress, socket, struct, sys
def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
out = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM)
for n, text in enumerate(sys.argv[1:]):
    dst = ipaddress.ip_address(text)
    v6 = dst.version == 6
    src = ipaddress.ip_address("fd77:a7c1:5e3b::2" if v6 else "10.77.0.2").packed
    for proto, seg in ((17, struct.pack("!HHHH", 41000 + n, 8080, 9, 0) + b"x"),
                       (6, struct.pack("!HHIIBBHHH", 42000 + n, 8080, 1, 0, 0x50, 0x02, 65535, 0, 0))):
        pseudo = src + dst.packed + (struct.pack("!IxxxB", len(seg), proto) if v6 else struct.pack("!xBH", proto, len(seg)))
        c = csum(pseudo + seg)
        at = 6 if proto == 17 else 16
        seg = seg[:at] + struct.pack("!H", c) + seg[at + 2:]
        if v6:
            packet = struct.pack("!IHBB", 6 << 28, len(seg), proto, 64) + src + dst.packed + seg
        else:
            head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(seg), 0, 0x4000, 64, proto, 0, src, dst.packed)
            packet = head[:10] + struct.pack("!H", csum(head)) + head[12:] + seg
        out.sendto(packet, ("tun0", 0x86DD if v6 else 0x0800))
)PY";

// The host's own addresses are never reached through a device stack, TCP or UDP, neither on the
// home network nor on loopback (IPv4, IPv6 and IPv4-mapped IPv6): a LAN host's same port is.
TEST(HomeForwarderKernel, TheHostsOwnAddressesAreNoDestination) {
  HOME_RIG(rig);
  ipstack_bridge_test::CapturedLog log("mesh_vpn=debug");
  auto device = rig.device(2, 0x41);
  ASSERT_TRUE(device) << device.error();
  // The host's listeners on [::]:8080, TCP and UDP, both families: they count what reaches them.
  struct Listeners {
    std::optional<asio::ip::tcp::acceptor> tcp;
    std::optional<asio::ip::udp::socket> udp;
    std::atomic<int> reached{0};
  };
  auto host = std::make_shared<Listeners>();
  rig.run([](std::shared_ptr<Listeners> host) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    host->tcp.emplace(executor, asio::ip::tcp::endpoint(asio::ip::tcp::v6(), 8080));
    host->udp.emplace(executor, asio::ip::udp::v6());
    host->udp->set_option(asio::ip::v6_only(false));
    host->udp->bind(asio::ip::udp::endpoint(asio::ip::udp::v6(), 8080));
    asio::co_spawn(executor, [host]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, socket] = co_await host->tcp->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        ++host->reached;
      }
    }, asio::detached);
    asio::co_spawn(executor, [host]() -> asio::awaitable<void> {
      std::array<char, 64> buffer{};
      for (;;) {
        auto [ec, n] = co_await host->udp->async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        ++host->reached;
      }
    }, asio::detached);
  }(host));
  const char* probe =
      "import socket, sys\n"
      "def reach(a):\n"
      "    try:\n"
      "        return socket.create_connection((a, 8080), timeout=3).recv(10)\n"
      "    except OSError:\n"
      "        return None\n"
      "ok = reach(\"192.168.77.10\") == b\"lan\\n\"\n"
      "reach(\"192.168.77.1\"); reach(\"fd00:77::1\"); reach(\"10.77.0.1\")\n"
      "socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b\"x\", (\"192.168.77.1\", 8080))\n"
      "socket.socket(socket.AF_INET6, socket.SOCK_DGRAM).sendto(b\"x\", (\"fd00:77::1\", 8080))\n"
      "sys.exit(0 if ok else 3)\n";
  EXPECT_EQ((*device)->python(probe), 0);

  // Loopback: each datagram and each SYN is refused by the stack's workers, seen refused before
  // the listeners are counted. A refused stream ends its forwarding with the refusal.
  EXPECT_EQ((*device)->python(with_args(kRawProbes, "\"127.0.0.1\",\"::1\",\"::ffff:127.0.0.1\"")), 0);
  const std::string refusal = "Home host access at the gateway tunnel address needs native host forwarding";
  auto refused = [&] {
    std::map<std::string, std::string> seen;  // destination: "udp", "tcp" or both
    for (const auto& r : log.named(refusal)) seen[*r.field("destination")] += "udp";
    for (const auto& r : log.named("Home TCP forwarding ended"))
      if (*r.field("error") == "security validation failed: " + refusal) seen[*r.field("destination")] += "tcp";
    return seen;
  };
  const std::map<std::string, std::string> expected = {{"10.77.0.1:8080", "tcp"},
                                                       {"192.168.77.1:8080", "udptcp"},
                                                       {"[fd00:77::1]:8080", "udptcp"},
                                                       {"127.0.0.1:8080", "udptcp"},
                                                       {"[::1]:8080", "udptcp"},
                                                       {"[::ffff:127.0.0.1]:8080", "udptcp"}};
  auto done = [&] {
    auto seen = refused();
    for (const auto& [d, how] : expected)
      if (seen[d].size() < how.size()) return false;
    return true;
  };
  for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(25ms);
  auto seen = refused();
  for (const auto& [d, how] : expected) EXPECT_EQ(seen[d], how) << d;
  EXPECT_EQ(host->reached.load(), 0) << "a device reached a host service";
  rig.run([](std::shared_ptr<Listeners> host) -> asio::awaitable<void> {
    boost::system::error_code ignored;
    host->tcp->close(ignored);
    host->udp->close(ignored);
    co_return;
  }(host));
}

// One flow's datagrams through the LAN echo at 192.168.77.10:7 from the device's port 40011:
// exit 0 when every one came back, 3 when any went unanswered (or, with "none", when any did).
std::string echo_flow(int count, bool answered = true) {
  return "import socket, sys\n"
         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((\"10.77.0.2\", 40011)); s.settimeout(" +
         std::string(answered ? "5" : "0.5") + ")\n"
         "for i in range(" + std::to_string(count) + "):\n"
         "    s.sendto(b\"e%d\" % i, (\"192.168.77.10\", 7))\n"
         "    try:\n"
         "        got = s.recv(64) == b\"e%d\" % i\n"
         "    except OSError:\n"
         "        got = False\n"
         "    if got != " + std::string(answered ? "True" : "False") + ": sys.exit(3)\n";
}

// A flow's host access is decided when it is made and again when the host's addresses change:
// once the host takes the LAN peer's address, the flow's next datagram is refused and reaches no
// service of the host's; once the host gives it back, the next one goes to the LAN again. A
// datagram of a flow looks neither at the namespace nor at the system's address list.
TEST(HomeForwarderKernel, AFlowsHostAccessFollowsTheHostsAddresses) {
  HOME_RIG(rig);
  ipstack_bridge_test::CapturedLog log("mesh_vpn=debug");
  auto device = rig.device(2, 0x51);
  ASSERT_TRUE(device) << device.error();
  // The host's own UDP service on port 7, which would take what a stale answer let through.
  struct Listener {
    std::optional<asio::ip::udp::socket> udp;
    std::atomic<int> reached{0};
  };
  auto host = std::make_shared<Listener>();
  rig.run([](std::shared_ptr<Listener> host) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    host->udp.emplace(executor, asio::ip::udp::endpoint(asio::ip::udp::v4(), 7));
    asio::co_spawn(executor, [host]() -> asio::awaitable<void> {
      std::array<char, 64> buffer{};
      for (;;) {
        auto [ec, n] = co_await host->udp->async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        ++host->reached;
      }
    }, asio::detached);
  }(host));
  std::shared_ptr<host_addresses::HostAddresses> list;
  std::thread([&] {
    support::InNamespace inside(rig.lan().host_ns());
    list = host_addresses::HostAddresses::of_this_namespace();
  }).join();
  ASSERT_TRUE(list);
  auto changed_since = [&](std::uint64_t seen) {
    for (int i = 0; i < 2000 && list->generation() == seen; ++i) std::this_thread::sleep_for(5ms);
    return list->generation() != seen;
  };

  ASSERT_EQ((*device)->python(echo_flow(1)), 0) << "the flow is made";
  const auto before = host_addresses::reads();
  ASSERT_EQ((*device)->python(echo_flow(200)), 0);
  const auto after = host_addresses::reads();
  EXPECT_EQ(after.namespace_lookups, before.namespace_lookups);
  // Only a change the watch told of reads the list again (an IPv6 address of the rig's links may
  // finish its set-up meanwhile).
  EXPECT_LE(after.system_reads - before.system_reads, 4u);

  auto seen = list->generation();
  ASSERT_EQ(rig.lan().run_in_host("ip address add 192.168.77.10/32 dev lo"), 0);
  ASSERT_TRUE(changed_since(seen));
  EXPECT_EQ((*device)->python(echo_flow(3, false)), 0) << "a datagram was answered while the host held the address";
  const std::string refusal = "Home host access at the gateway tunnel address needs native host forwarding";
  std::size_t refused = 0;
  for (const auto& r : log.named(refusal)) refused += *r.field("destination") == "192.168.77.10:7" ? 1 : 0;
  EXPECT_EQ(refused, 3u);
  EXPECT_EQ(host->reached.load(), 0) << "a device reached a host service";

  seen = list->generation();
  ASSERT_EQ(rig.lan().run_in_host("ip address del 192.168.77.10/32 dev lo"), 0);
  ASSERT_TRUE(changed_since(seen));
  EXPECT_EQ((*device)->python(echo_flow(5)), 0) << "the LAN peer is reached again";
  EXPECT_EQ(host->reached.load(), 0);
  rig.run([](std::shared_ptr<Listener> host) -> asio::awaitable<void> {
    boost::system::error_code ignored;
    host->udp->close(ignored);
    co_return;
  }(host));
}

}  // namespace home_forwarder_kernel_test
}  // namespace mesh_vpn::userspace_gateway::home_forwarder

// Home DNS over TCP: a device in its namespace speaks DNS over TCP to 10.77.0.1:53 through its
// session stack; the strict home resolver is dnsmasq or a scripted resolver in the LAN namespace.
namespace mesh_vpn::userspace_gateway::home_forwarder::home_forwarder_kernel_test {
namespace dns_over_tcp {

const std::string kScripts = (support::source_dir() / "tests/mesh_vpn_runtime/userspace_gateway").string();
const asio::ip::udp::endpoint kScripted(asio::ip::make_address("192.168.77.53"), 5300);

std::unique_ptr<support::ChildProcess> scripted_resolver(HomeRig& rig, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"netns", "exec", rig.lan().lan_ns(), "/usr/bin/python3",
                                   kScripts + "/home_dns_tcp_resolver.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = std::make_unique<support::ChildProcess>("/usr/sbin/ip", argv, support::child_environment({}));
  EXPECT_TRUE(child->wait_for_line("ready", 10s)) << child->errors();
  return child;
}

// The client's lines (home_dns_tcp_client.py): "<id> <rcode> <arcount> <size> <address>", "end ...".
std::vector<std::string> client(const Device& device, const std::string& mode, int count = 1) {
  const std::string out = "/tmp/home-dns-tcp-" + std::to_string(::getpid()) + "-" + std::to_string(device.octet);
  (void)device.rig.ns.run("timeout 60 /usr/bin/python3 " + kScripts + "/home_dns_tcp_client.py " + out + " " + mode + " " +
                          std::to_string(count) + " 2>/dev/null");
  std::vector<std::string> lines;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::remove(out.c_str());
  return lines;
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.find(text) != std::string::npos;
  }));
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

TEST(HomeDnsOverTcp, DnsmasqAnswersKeptOpenQueriesThroughTheDeviceStack) {
  HOME_RIG(rig);
  ASSERT_TRUE(rig.lan().start_dnsmasq({"/example.test/192.0.2.7"}));
  auto device = rig.device(2, 0x31, HomeDnsPolicy::StrictHome,
                           {asio::ip::udp::endpoint(asio::ip::make_address("192.168.77.53"), 53)});
  ASSERT_TRUE(device) << device.error();
  const std::string out = "/tmp/home-dns-dig-" + std::to_string(::getpid());
  // The same resolver by datagram first.
  ASSERT_EQ((*device)->rig.ns.run("timeout 30 dig +short +tries=1 @10.77.0.1 u.example.test > " + out), 0);
  {
    std::ifstream in(out);
    std::string line;
    EXPECT_TRUE(std::getline(in, line) && line == "192.0.2.7") << line;
  }
  ASSERT_EQ((*device)->rig.ns.run("timeout 30 dig +tcp +keepopen +short +tries=1 @10.77.0.1 a.example.test "
                                  "b.example.test c.example.test d.example.test e.example.test > " + out),
            0);
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::remove(out.c_str());
  EXPECT_EQ(lines, std::vector<std::string>(5, "192.0.2.7"));
  const auto log = rig.lan().dnsmasq_log();
  EXPECT_NE(log.find("e.example.test"), std::string::npos) << log;
}

// What a resolver does, what the device then reads, and on how many upstream connections.
TEST(HomeDnsOverTcp, EachQueryGetsItsAnswerOrOneServfail) {
  struct Case {
    const char* name;
    std::vector<std::string> resolver;
    const char* mode;
    int count;
    std::vector<std::string> answers;
    int connections;
    // The device's observation afterwards: its query ordinal and failure class (none: answered).
    std::uint64_t ordinal;
    std::optional<std::uint8_t> failure;
  };
  const std::vector<Case> cases = {
      // Answers come in the resolver's order, on one upstream connection.
      {"reversed", {"reverse", "5300", "3"}, "burst", 3,
       {"103 0 0 49 192.0.2.3", "102 0 0 49 192.0.2.2", "101 0 0 49 192.0.2.1", "end clean"}, 1, 3, std::nullopt},
      // A close with two outstanding: a SERVFAIL each (RCODE 2, ARCOUNT 0), lower ID first; the
      // next query opens a new upstream connection.
      {"closed", {"close", "5300", "2"}, "twice", 2,
       {"101 2 0 33 -", "102 2 0 33 -", "103 0 0 49 192.0.2.7"}, 2, 3, std::nullopt},
      // A 65,535-byte answer arrives whole.
      {"whole", {"big", "5300"}, "burst", 1, {"101 0 0 65535 -", "end clean"}, 1, 1, std::nullopt},
      // A silent resolver: SERVFAIL at the query's 5 s.
      // Its observation: a timeout (class 0), not the SERVFAIL the host wrote.
      {"silent", {"silent", "5300"}, "burst", 1, {"101 2 0 33 -", "end clean"}, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HOME_RIG(rig);
    auto resolver = scripted_resolver(rig, c.resolver);
    auto device = rig.device(2, 0x32, HomeDnsPolicy::StrictHome, {kScripted});
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ(client(**device, c.mode, c.count), c.answers);
    (void)resolver->wait_for_line("connection " + std::to_string(c.connections + 1), 200ms);
    EXPECT_NE(resolver->output().find("connection " + std::to_string(c.connections)), std::string::npos)
        << resolver->output();
    EXPECT_EQ(resolver->output().find("connection " + std::to_string(c.connections + 1)), std::string::npos)
        << resolver->output();
    // The observer records on its own task: wait (bounded) for the last query's outcome.
    auto observed = dns_observer::DnsObserver::latest(auth::HomeAuthorization((*device)->inner));
    for (int i = 0; i < 500 && observed && (!*observed || (*observed)->query_ordinal < c.ordinal); ++i) {
      std::this_thread::sleep_for(10ms);
      observed = dns_observer::DnsObserver::latest(auth::HomeAuthorization((*device)->inner));
    }
    ASSERT_TRUE(observed) << observed.error().text();
    ASSERT_TRUE(*observed) << "no observation";
    EXPECT_EQ((*observed)->query_ordinal, c.ordinal);
    EXPECT_EQ((*observed)->failure, c.failure);
  }
}

TEST(HomeDnsOverTcp, UnaskedAnswersEndTheConnectionAtTheirLimit) {
  HOME_RIG(rig);
  ipstack_bridge_test::CapturedLog log("mesh_vpn=debug");
  auto resolver = scripted_resolver(rig, {"unmatched", "5300"});
  auto device = rig.device(2, 0x33, HomeDnsPolicy::StrictHome, {kScripted});
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ(client(**device, "burst", 1), std::vector<std::string>{"end reset"});
  EXPECT_EQ(count_of(log.lines(), "Home DNS unmatched upstream response limit reached"), 1u) << joined(log.lines());
}

// The device side: its framing, its share of queries in flight and its end.
TEST(HomeDnsOverTcp, TheDeviceSideFramesPausesAndEnds) {
  HOME_RIG(rig);
  ipstack_bridge_test::CapturedLog log("mesh_vpn=debug");
  auto resolver = scripted_resolver(rig, {"delay", "5300", "300"});
  auto device = rig.device(2, 0x34, HomeDnsPolicy::StrictHome, {kScripted});
  ASSERT_TRUE(device) << device.error();

  // The 9th query waits for the device's share (one DEBUG line), then enters after an answer.
  auto nine = client(**device, "burst", 9);
  ASSERT_EQ(nine.size(), 10u) << joined(nine);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(nine[static_cast<std::size_t>(i)], std::to_string(101 + i) + " 0 0 49 192.0.2.7");
  EXPECT_EQ(nine.back(), "end clean");
  EXPECT_EQ(count_of(log.lines(), "Home DNS input paused until admitted response delivery releases capacity"), 1u);

  // A half-close after the query: the answer, then an orderly end.
  EXPECT_EQ(client(**device, "halfclose"), (std::vector<std::string>{"101 0 0 49 192.0.2.7", "end clean"}));

  // A zero length, or one byte and then silence, ends the connection.
  EXPECT_EQ(client(**device, "zero"), std::vector<std::string>{"end reset"});
  EXPECT_EQ(count_of(log.lines(), "Home DNS TCP frame is incomplete or has an invalid length"), 1u);
  EXPECT_EQ(client(**device, "onebyte"), std::vector<std::string>{"end reset"});
  EXPECT_EQ(count_of(log.lines(), "connection to Home DNS client timed out"), 1u) << joined(log.lines());
}

// On the hand-moved clock: a connection with its DNS observer and no query waits 10 s for one (5 s
// is the wait of a connection without an observer), then ends with its time-out.
TEST(HomeDnsOverTcp, AnObservedConnectionWithoutAQueryEndsAfterTenSilentSeconds) {
  auto clock = std::make_shared<support::TestClock>();
  HOME_RIG(rig, clock);
  ipstack_bridge_test::CapturedLog log("mesh_vpn=debug");
  auto resolver = scripted_resolver(rig, {"silent", "5300"});
  auto device = rig.device(2, 0x36, HomeDnsPolicy::StrictHome, {kScripted});
  ASSERT_TRUE(device) << device.error();
  const auto start = clock->now();
  const std::string out = "/tmp/home-dns-idle-" + std::to_string(::getpid());
  support::ChildProcess idle("/usr/sbin/ip",
                             {"netns", "exec", (*device)->rig.ns_name(), "/usr/bin/python3",
                              kScripts + "/home_dns_tcp_client.py", out, "idle"},
                             support::child_environment({}));
  // The host's wait begins with the client's first segment, before its handshake is done: time
  // moves only once the client is connected, or the host's time-out would reset it mid-handshake.
  ASSERT_TRUE(idle.wait_for_line("connected", 30s)) << idle.errors();
  ASSERT_TRUE(clock->wait_for_sleeper(start + 10s));
  EXPECT_FALSE(clock->sleeps_until(start + 5s));
  clock->advance(9s);
  ASSERT_TRUE(clock->wait_for_sleeper(start + 10s)) << "9 s silent: still waiting";
  EXPECT_EQ(count_of(log.lines(), "connection to Home DNS client timed out"), 0u);
  clock->advance(1s);
  ASSERT_EQ(idle.wait(30s), 0) << idle.errors();
  std::ifstream in(out);
  std::string end;
  std::getline(in, end);
  std::remove(out.c_str());
  EXPECT_EQ(end, "end reset");
  EXPECT_EQ(count_of(log.lines(), "connection to Home DNS client timed out"), 1u) << joined(log.lines());
  EXPECT_EQ(resolver->output().find("query"), std::string::npos) << resolver->output();
}

TEST(HomeDnsOverTcp, ANewConnectionFindsTheDevicesShareInUseElsewhere) {
  HOME_RIG(rig);
  ipstack_bridge_test::CapturedLog log("mesh_vpn=debug");
  auto resolver = scripted_resolver(rig, {"silent", "5300"});
  auto device = rig.device(2, 0x35, HomeDnsPolicy::StrictHome, {kScripted});
  ASSERT_TRUE(device) << device.error();
  // Eight queries held open on one connection (the resolver never answers within their 5 s).
  support::ChildProcess holder("/usr/sbin/ip",
                               {"netns", "exec", (*device)->rig.ns_name(), "/usr/bin/python3", kScripts + "/home_dns_tcp_client.py",
                                "/dev/null", "hold", "8"},
                               support::child_environment({}));
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(resolver->wait_for_line("query " + std::to_string(100 + i), 10s));
  EXPECT_EQ(client(**device, "burst", 1), std::vector<std::string>{"end reset"});
  EXPECT_EQ(count_of(log.lines(), "Home device DNS query share is exhausted"), 1u) << joined(log.lines());
}

}  // namespace dns_over_tcp
}  // namespace mesh_vpn::userspace_gateway::home_forwarder::home_forwarder_kernel_test
