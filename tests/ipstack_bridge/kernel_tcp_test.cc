// The stack's TCP endpoint against the kernel's TCP stack: a device namespace connects through a
// TUN, the rig's pump carries the packets (reordering some) into the stack's sink, and a test
// driver polls the interface over the virtual device much as the TCP runner does: it admits each
// SYN for ports 7 (echo) and 9 (send, then close first) into a socket listening for exactly that
// peer, runs the sockets, and records their delivery group. The driver, not the runner, so that
// the tests can look at what the runner keeps to itself (the ISN, the TIME-WAIT instants, one
// delivery group for the whole test); the runner's own kernel tests are tcp/runner_kernel_test.cc.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "ipstack/iface/interface.h"
#include "ipstack/socket/tcp/delivery/record.h"
#include "ipstack_bridge/device.h"
#include "ipstack_bridge/stack/build.h"
#include "ipstack_bridge/tcp/packet_input/inspection.h"
#include "support/tun_rig.h"

namespace ipstack_bridge_kernel_tcp_test {
namespace asio = boost::asio;
namespace wire = ipstack::wire;
namespace tcp = ipstack::socket::tcp;
namespace delivery = ipstack::socket::tcp::delivery;
using ipstack::base::Instant;
using ipstack::base::kMillisecond;
using ipstack::base::kSecond;
using ipstack_bridge::device::Packet;

constexpr std::uint16_t kEchoPort = 7;
constexpr std::uint16_t kSourcePort = 9;
constexpr std::size_t kBuffer = 327'660;  // the bridge's windows

// A seed whose first draw (the first connection's ISN) lies between `before` / 2 and `before`
// octets below 2^32.
std::uint64_t seed_wrapping_after(std::uint64_t before) {
  for (std::uint64_t seed = 1;; ++seed) {
    ipstack::base::Rand r(seed);
    const std::uint64_t isn = r.next_u32();
    if (isn + before >= (std::uint64_t{1} << 32) && isn + before / 2 < (std::uint64_t{1} << 32)) return seed;
  }
}

struct Connection {
  std::uint16_t port = 0;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::uint32_t isn = 0;
  bool closed_by_us = false;
  std::optional<Instant> time_wait_at;
  std::optional<Instant> closed_at;
  tcp::State last_state = tcp::State::Listen;
  std::string states;  // each state the application saw, for failure messages
};

// The part of the TCP runner a test needs: admission of SYNs, the poll loop, an application per
// port, and the delivery group of the device.
class Driver {
 public:
  struct Settings {
    std::uint64_t seed = 1;
    std::uint64_t source_bytes = 0;  // what port 9 sends before it closes
  };

  Driver(ipstack_bridge::tcp::TcpRunner inputs, Settings settings)
      : inputs_(std::move(inputs)), settings_(settings), iface_(inputs_.device_mtu, settings.seed) {
    iface_.add_address(wire::Cidr::v4({{0, 0, 0, 1}}, 0));
    iface_.add_address(wire::Cidr::v6(wire::kIpv6Loopback, 0));
    (void)iface_.add_default_ipv4_route({{0, 0, 0, 1}});
    (void)iface_.add_default_ipv6_route(wire::kIpv6Loopback);
    iface_.set_any_ip(true);
    iface_.leave_tcp_checksums_partial(inputs_.iface->checksums().tcp_left_partial);  // as the build set it
    iface_.deliveries().set_max_records(4);
  }

  asio::awaitable<void> run(std::shared_ptr<std::atomic<bool>> stop) {
    auto executor = co_await asio::this_coro::executor;
    auto& device = *inputs_.device;
    auto& feed = inputs_.feed;
    asio::steady_timer timer(executor);
    const auto base = std::chrono::steady_clock::now();
    while (!stop->load()) {
      bool busy = false;
      while (auto packet = inputs_.queue.try_receive()) {
        waiting_.push_back(std::move(*packet));
        busy = true;
      }
      now_ = Instant::from_micros(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - base).count());
      while (!waiting_.empty()) {
        admit(waiting_.front());
        auto sent = feed.inbound.try_send(std::move(waiting_.front()));
        if (!sent) {
          waiting_.front() = std::move(sent.error().value);
          break;
        }
        waiting_.pop_front();
      }
      // Several polls a turn, as the runner makes them, so that a burst of segments is queued
      // together (and a large-segment TUN can write it as one).
      for (int polls = 0; polls < 16 && iface_.poll(now_, device, sockets_); ++polls) busy = true;
      busy = application() || busy;
      if (busy) {
        co_await asio::post(executor, asio::use_awaitable);
        continue;
      }
      auto delay = iface_.poll_delay(now_, sockets_);
      const auto wait = std::min(delay.value_or(2 * kMillisecond), 2 * kMillisecond);
      if (wait <= ipstack::base::Duration{}) {
        co_await asio::post(executor, asio::use_awaitable);
        continue;
      }
      timer.expires_after(std::chrono::microseconds(wait.micros()));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  const std::vector<Connection>& connections() const { return finished_; }
  std::size_t open_sockets() const { return open_.size(); }
  const delivery::DeliveryRecord* group() const {
    return group_ ? iface_.deliveries().find(*group_) : nullptr;
  }
  std::optional<delivery::DeliveryError> first_error() const { return iface_.deliveries().first_error(); }
  // SYNs of the application ports that the packet input's check refused.
  std::uint64_t invalid_syns() const { return invalid_syns_.load(); }

 private:
  // A SYN for an application port that no socket takes gets a socket listening for exactly its
  // sender.
  void admit(const Packet& p) {
    if (p.empty()) return;
    const bool v4 = (p[0] >> 4) == 4;
    const std::size_t ihl = v4 ? std::size_t{p[0] & 0x0Fu} * 4 : 40;
    if (p.size() < ihl + 20) return;
    if ((v4 ? p[9] : p[6]) != 6) return;
    const auto* t = p.data() + ihl;
    const std::uint8_t flags = t[13];
    if ((flags & 0x02) == 0 || (flags & 0x10) != 0) return;
    const auto sport = static_cast<std::uint16_t>(t[0] << 8 | t[1]);
    const auto dport = static_cast<std::uint16_t>(t[2] << 8 | t[3]);
    if (dport != kEchoPort && dport != kSourcePort) return;
    // The packet input's own check of an initial SYN: every SYN the kernel sends must pass it.
    auto seen = ipstack_bridge::tcp::packet_input::inspect(p, p.tcp_checksum_vouched());
    if (!seen || seen->kind != ipstack_bridge::tcp::packet_input::PacketKind::InitialSyn) {
      invalid_syns_.fetch_add(1);
      return;
    }
    wire::IpAddress src, dst;
    if (v4) {
      src = wire::ipv4_from_bytes(std::span(p).subspan(12, 4));
      dst = wire::ipv4_from_bytes(std::span(p).subspan(16, 4));
    } else {
      src = wire::ipv6_from_bytes(std::span(p).subspan(8, 16));
      dst = wire::ipv6_from_bytes(std::span(p).subspan(24, 16));
    }
    for (const auto& [handle, conn] : open_) {
      const auto& s = sockets_.get<tcp::TcpSocket>(ipstack::iface::SocketHandle{handle});
      const auto& tuple = s.tuple();
      if (s.state() == tcp::State::Listen || (tuple && tuple->remote == wire::IpEndpoint{src, sport})) return;
    }
    tcp::TcpSocket socket{ipstack::storage::RingBuffer(kBuffer), ipstack::storage::RingBuffer(kBuffer)};
    socket.set_nagle_enabled(false);
    socket.set_keep_alive(28 * kSecond);
    socket.set_quick_ack_budget(16);
    socket.set_timeout(7'200 * kSecond);
    if (!socket.listen({dst, dport}, {src, sport})) return;
    if (!group_) {
      auto g = iface_.deliveries().new_record(std::uint64_t{1} << 30, now_);
      if (g) group_ = *g;
    }
    if (group_) (void)delivery::attach(socket, iface_.deliveries(), *group_, kBuffer);
    const auto handle = sockets_.add(std::move(socket));
    Connection conn;
    conn.port = dport;
    open_.emplace(handle.index, conn);
  }

  // Echo on port 7; on port 9 send the configured bytes, then close first. Closed sockets leave.
  bool application() {
    bool moved = false;
    for (auto it = open_.begin(); it != open_.end();) {
      const ipstack::iface::SocketHandle handle{it->first};
      auto& s = sockets_.get<tcp::TcpSocket>(handle);
      Connection& c = it->second;
      if (c.last_state == tcp::State::SynReceived && s.state() == tcp::State::Established) {
        c.isn = (s.send_unacked() - 1).value();
      }
      if (s.state() == tcp::State::TimeWait && !c.time_wait_at) c.time_wait_at = now_;
      if (c.last_state != s.state() || c.states.empty()) {
        const std::int64_t at_ms = (now_ - Instant{}) / kMillisecond;
        c.states += std::string(tcp::to_string(s.state())) + "@" + std::to_string(at_ms) + " ";
      }
      c.last_state = s.state();
      if (c.port == kEchoPort && (s.state() == tcp::State::Established || s.state() == tcp::State::CloseWait)) {
        for (int pass = 0; pass < 2; ++pass) {
          const std::size_t room = s.tx_buffer().window();
          auto got = s.recv_into([&](std::span<const std::uint8_t> run) {
            const auto n = s.send_slice(run.first(std::min(run.size(), room))).value_or(0);
            return n;
          });
          if (!got || *got == 0) break;
          c.received += *got;
          c.sent += *got;
          moved = true;
        }
        if (s.state() == tcp::State::CloseWait && s.rx_buffer().is_empty() && s.tx_buffer().is_empty()) s.close();
      }
      if (c.port == kSourcePort && s.state() == tcp::State::Established && !c.closed_by_us) {
        while (c.sent < settings_.source_bytes && s.tx_buffer().window() > 0) {
          std::uint8_t chunk[4096];
          const auto n = std::min<std::uint64_t>({sizeof chunk, settings_.source_bytes - c.sent, s.tx_buffer().window()});
          for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>((c.sent + i) * 13);
          c.sent += s.send_slice(std::span(chunk, n)).value_or(0);
          moved = true;
        }
        if (c.sent == settings_.source_bytes) {
          s.close();
          c.closed_by_us = true;
        }
      }
      if (s.state() == tcp::State::Closed && !s.tuple()) {
        c.closed_at = now_;
        if (s.delivery().attached) (void)delivery::detach(s, iface_.deliveries());
        (void)sockets_.remove(handle);
        finished_.push_back(c);
        it = open_.erase(it);
        moved = true;
        continue;
      }
      ++it;
    }
    return moved;
  }

  ipstack_bridge::tcp::TcpRunner inputs_;  // its device and queues; the driver keeps an interface of its own
  Settings settings_;
  ipstack::iface::Interface iface_;
  ipstack::iface::SocketSet sockets_;
  std::deque<Packet> waiting_;
  std::map<std::size_t, Connection> open_;
  std::vector<Connection> finished_;
  std::optional<delivery::DeliveryHandle> group_;
  std::atomic<std::uint64_t> invalid_syns_{0};
  Instant now_{};
};

// One device namespace with the stack behind its TUN, the pump and the driver on a thread.
struct Bench {
  // Destroyed last: the context goes first with the driver's coroutine, the rig before both.
  std::unique_ptr<Driver> driver;
  asio::io_context io;
  std::optional<support::TunRig> rig;
  std::shared_ptr<support::PumpCounters> counters;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread runner;
  std::string skip;

  Bench(Driver::Settings settings, std::chrono::microseconds max_delay, std::uint32_t swap_per_mille = 0,
        bool large_segments = false) {
    if (const char* f = std::getenv("KERNEL_TCP_LOG")) {
      common::log::install(*common::log::Filter::parse(f), {std::make_shared<common::log::ConsoleSink>(false)});
    }
    auto made = support::TunRig::create(io.get_executor(), {.mtu = 1500, .large_segments = large_segments});
    if (!made) {
      skip = made.error();
      return;
    }
    rig.emplace(std::move(*made));
    auto options = ipstack_bridge::stack::default_options();
    options.enable_tcp = true;
    options.enable_icmp = true;
    options.ip_filters.clear();  // broadcasts too: the interface decides
    options.packet_queue_capacity = 256;
    options.tcp_queue_capacity = 256;
    options.device_mtu = 1500;
    options.device_completes_tcp_checksums = rig->tun->offloads();
    auto built = ipstack_bridge::stack::build(std::move(options));
    if (!built) {
      skip = "build: " + built.error().text();
      return;
    }
    driver = std::make_unique<Driver>(std::move(built->tcp->runner), settings);
    auto [sink, stream] = std::move(built->stack).split();
    counters = support::start_pump(io.get_executor(), rig->tun, std::move(sink), std::move(stream),
                                   {.seed = 79, .max_delay = max_delay, .swap_per_mille = swap_per_mille});
    asio::co_spawn(io, driver->run(stop), asio::detached);
    runner = std::thread([this] { io.run_for(std::chrono::seconds(280)); });
  }
  ~Bench() { finish(); }
  void finish() {
    stop->store(true);
    if (runner.joinable()) {
      // The driver sees the flag within one tick; then the pump is stopped with the context.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      io.stop();
      runner.join();
    }
  }
  // Runs the peer script inside the namespace; its exit status.
  int peer(const std::vector<std::string>& args, std::string* output, std::chrono::seconds limit) {
    return rig->peer(args, output, limit);
  }
  // 1 % of the device's TCP packets lost each way.
  bool lossy() {
    return rig->lossy();
  }
};

#define SKIP_WITHOUT_RIG(b) \
  if (!(b).skip.empty()) GTEST_SKIP() << (b).skip

constexpr std::uint64_t kMegabyte = 1'000'000;

// Megabytes each way under 1 % loss and reordering, echoed byte-exact (SHA-256 on the device
// side); our ISN lies less than half of it below 2^32, so the sequence numbers wrap mid-transfer.
// The FINs close both sides, fast retransmits happened (at least one a recovery by the SACK
// scoreboard), and `delivered` is exactly what we sent.
//
// The reordering swaps neighbouring packets (1 in 100 each way): a random delay far above a
// burst's spacing shuffles a whole retransmitted burst, more than the socket's four receive holes
// can hold, and the peer's timer then backs off to tens of seconds. 8 MB by default (CI runs it
// under the sanitizers on two cores); KERNEL_TCP_MB=100 for the full size, KERNEL_TCP_DELAY_US
// for a random delay instead of the swaps.
TEST(KernelTcp, EchoesMegabytesUnderLossAndReordering) {
  const char* size = std::getenv("KERNEL_TCP_MB");
  const std::uint64_t total = (size != nullptr ? std::stoull(size) : 8) * kMegabyte;
  const char* delay = std::getenv("KERNEL_TCP_DELAY_US");
  Bench b({.seed = seed_wrapping_after(total / 2)}, std::chrono::microseconds(delay != nullptr ? std::stoll(delay) : 0),
          delay != nullptr ? 0 : 10);
  SKIP_WITHOUT_RIG(b);
  ASSERT_TRUE(b.lossy());
  std::string out;
  const int status = b.peer({"echo", "198.51.100.7", std::to_string(kEchoPort), std::to_string(total)}, &out,
                            std::chrono::seconds(240));
  // Our LAST-ACK ends when the device's ACK of our FIN comes; give it a moment (bounded).
  for (int i = 0; i < 200 && b.driver->connections().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(status, 0) << out;
  ASSERT_EQ(b.driver->connections().size(), 1u) << out;
  // On a starved machine our timer can expire before the kernel's third duplicate ACK arrives,
  // and then every loss of a run is recovered by timeout. A recovery by the scoreboard must still
  // happen against the real kernel: up to two more lossy connections give it the chance.
  std::uint64_t echoed = total;
  for (std::size_t more = 1; more <= 2 && b.driver->group() && b.driver->group()->scoreboard_recoveries == 0;
       ++more) {
    EXPECT_EQ(b.peer({"echo", "198.51.100.7", std::to_string(kEchoPort), std::to_string(2 * kMegabyte)}, &out,
                     std::chrono::seconds(120)),
              0)
        << out;
    echoed += 2 * kMegabyte;
    for (int i = 0; i < 200 && b.driver->connections().size() <= more; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(b.driver->connections().size(), more + 1) << out;
  }
  b.finish();
  const auto& c = b.driver->connections()[0];
  EXPECT_EQ(c.received, total);
  EXPECT_EQ(c.sent, total);
  EXPECT_GT(std::uint64_t{c.isn} + total, std::uint64_t{1} << 32) << "the sequence space wrapped";
  ASSERT_TRUE(b.driver->group());
  EXPECT_GT(b.driver->group()->fast_retransmit_transitions, 0u);
  EXPECT_GT(b.driver->group()->scoreboard_recoveries, 0u);
  EXPECT_EQ(b.driver->group()->delivered, echoed);
  EXPECT_EQ(b.driver->group()->outstanding, 0u);
  EXPECT_FALSE(b.driver->first_error());
  EXPECT_EQ(b.driver->invalid_syns(), 0u);
}

// Without loss or reordering nothing is resent but by a time-out (with our sequence numbers
// wrapping); a 3 s blackhole on the next connection makes the timer back off (doubling) and the
// flow resumes; a third connection runs over IPv6.
TEST(KernelTcp, ALosslessRunRetransmitsNothingAndABlackholeBacksOff) {
  Bench b({.seed = seed_wrapping_after(20 * kMegabyte)}, std::chrono::microseconds(0));
  SKIP_WITHOUT_RIG(b);
  std::string out;
  EXPECT_EQ(b.peer({"echo", "198.51.100.7", std::to_string(kEchoPort), std::to_string(20 * kMegabyte)}, &out,
                   std::chrono::seconds(120)),
            0)
      << out;
  for (int i = 0; i < 200 && b.driver->connections().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The FINs closed both sides (the socket is gone, the device read to its end), and our
  // sequence numbers wrapped on the way.
  ASSERT_EQ(b.driver->connections().size(), 1u);
  EXPECT_GT(std::uint64_t{b.driver->connections()[0].isn} + 20 * kMegabyte, std::uint64_t{1} << 32);
  ASSERT_TRUE(b.driver->group());
  const auto lossless = *b.driver->group();
  // Nothing was lost or overtaken, so no duplicate ACK or SACK hole can start a recovery. A
  // time-out can still come on a machine under load: the rig's thread held off the CPU past the
  // 200 ms floor leaves the ACKs unread in the TUN when it looks at the timer again, which the
  // stack cannot tell from a loss. It then resends what the timer covers, and only then.
  EXPECT_EQ(lossless.fast_retransmit_transitions, 0u)
      << "fast " << lossless.fast_retransmit_transitions << " (by the scoreboard " << lossless.scoreboard_recoveries
      << "), time-outs " << lossless.timeout_retransmit_transitions << ", D-SACKs " << lossless.dsack_reports;
  EXPECT_EQ(lossless.fast_retransmitted_bytes + lossless.unclassified_retransmitted_bytes, 0u);
  EXPECT_EQ(lossless.retransmitted_bytes, lossless.timeout_retransmitted_bytes);
  if (lossless.timeout_retransmit_transitions == 0) {
    EXPECT_EQ(lossless.retransmitted_bytes, 0u);
  } else {
    ASSERT_TRUE(lossless.rto_min);
    EXPECT_GE(*lossless.rto_min, 200 * kMillisecond) << "no time-out before the floor";
  }
  EXPECT_EQ(lossless.delivered, 20 * kMegabyte);
  const auto timeouts_before_the_hole = lossless.timeout_retransmit_transitions;

  EXPECT_EQ(b.peer({"echo", "198.51.100.7", std::to_string(kEchoPort), std::to_string(20 * kMegabyte), "3"}, &out,
                   std::chrono::seconds(120)),
            0)
      << out;
  for (int i = 0; i < 200 && b.driver->connections().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // And over IPv6 (its MSS is 20 octets smaller).
  EXPECT_EQ(b.peer({"echo", "2001:db8::7", std::to_string(kEchoPort), std::to_string(2 * kMegabyte)}, &out,
                   std::chrono::seconds(60)),
            0)
      << out;
  for (int i = 0; i < 200 && b.driver->connections().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  b.finish();
  ASSERT_EQ(b.driver->connections().size(), 3u);
  EXPECT_EQ(b.driver->connections()[2].received, 2 * kMegabyte);
  const auto* g = b.driver->group();
  ASSERT_TRUE(g);
  EXPECT_GE(g->timeout_retransmit_transitions, timeouts_before_the_hole + 2) << "the blackhole's own time-outs";
  ASSERT_TRUE(g->rto_min && g->rto_max && g->rto_last);
  EXPECT_GE(*g->rto_max, 2 * *g->rto_min) << "consecutive time-outs double the delay";
  EXPECT_EQ(g->delivered, 42 * kMegabyte);
  EXPECT_FALSE(b.driver->first_error());
  EXPECT_EQ(b.driver->invalid_syns(), 0u);
  EXPECT_EQ(b.counters->vouched_to_stack, 0u) << "a plain device vouches for no checksum: the stack checked each";
  EXPECT_EQ(b.counters->partial_to_device, 0u) << "nor does it complete any: the stack summed each segment whole";
}

// A TUN opened for large segments: the device's kernel hands the stack TCP segments of many MSS
// (which the stack takes through its usual checks, but for the TCP checksum completed at the read
// from the same bytes, which it does not sum twice), and runs of the stack's segments leave in one
// write each, which the kernel takes whole. Echoed byte-exact over IPv4 (our sequence numbers
// wrapping) and IPv6, without a retransmission, and then again under 1 % loss each way, where a
// lost packet is a whole large segment. The stack leaves its TCP checksums to the device there.
TEST(KernelTcp, LargeSegmentsBothWaysEchoByteExactAlsoUnderLoss) {
  Bench b({.seed = seed_wrapping_after(20 * kMegabyte)}, std::chrono::microseconds(0), 0, true);
  SKIP_WITHOUT_RIG(b);
  if (!b.rig->tun->offloads()) GTEST_SKIP() << "this kernel offers no TCP segmentation offload on a TUN";
  std::string out;
  EXPECT_EQ(b.peer({"echo", "198.51.100.7", std::to_string(kEchoPort), std::to_string(20 * kMegabyte)}, &out,
                   std::chrono::seconds(120)),
            0)
      << out;
  EXPECT_EQ(b.peer({"echo", "2001:db8::7", std::to_string(kEchoPort), std::to_string(4 * kMegabyte)}, &out,
                   std::chrono::seconds(60)),
            0)
      << out;
  for (int i = 0; i < 200 && b.driver->connections().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(b.driver->connections().size(), 2u);
  EXPECT_GT(std::uint64_t{b.driver->connections()[0].isn} + 20 * kMegabyte, std::uint64_t{1} << 32);
  EXPECT_GT(b.counters->largest_to_stack, 1500u) << "the kernel handed over large segments";
  EXPECT_LT(b.counters->device_writes * 2, b.counters->to_device) << "runs of segments left in one write";
  EXPECT_EQ(b.counters->bad_reads, 0u);
  EXPECT_GT(b.counters->vouched_to_stack * 2, b.counters->to_stack)
      << "the kernel left most TCP checksums partial: completed at the read, the stack did not sum them again";
  EXPECT_GT(b.counters->partial_to_device * 2, b.counters->to_device)
      << "the stack left its TCP checksums to the offloading device (the kernel took them: the echo is exact)";
  ASSERT_TRUE(b.driver->group());
  EXPECT_EQ(b.driver->group()->fast_retransmit_transitions, 0u);
  EXPECT_EQ(b.driver->group()->delivered, 24 * kMegabyte);

  ASSERT_TRUE(b.lossy());
  EXPECT_EQ(b.peer({"echo", "198.51.100.7", std::to_string(kEchoPort), std::to_string(8 * kMegabyte)}, &out,
                   std::chrono::seconds(180)),
            0)
      << out;
  for (int i = 0; i < 200 && b.driver->connections().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(b.driver->connections().size(), 3u);
  // A lost packet is a whole large segment, so 8 MB each way is only a few hundred packets: about
  // one run in thirteen loses none of them at 1 %. Up to two more lossy connections give the loss
  // its chance; a loss may be repaired by a fast retransmit, by a timeout on a starved machine or
  // by a resend of neither kind.
  const auto repairs = [&] {
    const auto& g = *b.driver->group();
    return g.fast_retransmit_transitions + g.timeout_retransmit_transitions + g.unclassified_retransmitted_bytes;
  };
  std::uint64_t echoed = 32 * kMegabyte;
  for (std::size_t more = 1; more <= 2 && repairs() == 0; ++more) {
    EXPECT_EQ(b.peer({"echo", "198.51.100.7", std::to_string(kEchoPort), std::to_string(8 * kMegabyte)}, &out,
                     std::chrono::seconds(180)),
              0)
        << out;
    echoed += 8 * kMegabyte;
    for (int i = 0; i < 200 && b.driver->connections().size() < 3 + more; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(b.driver->connections().size(), 3 + more) << out;
  }
  b.finish();
  EXPECT_EQ(b.driver->connections()[2].received, 8 * kMegabyte);
  EXPECT_EQ(b.driver->connections()[2].sent, 8 * kMegabyte);
  EXPECT_EQ(b.driver->group()->delivered, echoed);
  EXPECT_GT(repairs(), 0u) << "losses were repaired";
  EXPECT_EQ(b.driver->group()->outstanding, 0u);
  EXPECT_FALSE(b.driver->first_error());
  EXPECT_EQ(b.driver->invalid_syns(), 0u);
}

// The stack closes first: FIN-WAIT, the device's FIN, and TIME-WAIT for 10 s by the stack's
// clock before the socket is gone.
// No reordering here: a copy of our data overtaken by the last ACK would reach the device after
// its socket is gone, and its reset would end our TIME-WAIT early (as TCP allows).
TEST(KernelTcp, WhenTheStackClosesFirstTimeWaitLastsTenSeconds) {
  Bench b({.seed = 3, .source_bytes = 1 * kMegabyte}, std::chrono::microseconds(0));
  SKIP_WITHOUT_RIG(b);
  std::string out;
  EXPECT_EQ(b.peer({"sink", "198.51.100.7", std::to_string(kSourcePort), std::to_string(1 * kMegabyte)}, &out,
                   std::chrono::seconds(60)),
            0)
      << out;
  for (int i = 0; i < 1000 && b.driver->connections().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  b.finish();
  ASSERT_EQ(b.driver->connections().size(), 1u);
  const auto& c = b.driver->connections()[0];
  ASSERT_TRUE(c.time_wait_at && c.closed_at);
  EXPECT_GE(*c.closed_at - *c.time_wait_at, 10 * kSecond) << c.states;
}

// Pings to any address are answered; connect() to a port nobody listens on is refused at once; a
// broadcast echo is answered from 0.0.0.1.
TEST(KernelTcp, PingsAreAnsweredAndAClosedPortRefusesAtOnce) {
  Bench b({.seed = 2}, std::chrono::microseconds(0));
  SKIP_WITHOUT_RIG(b);
  EXPECT_EQ(b.rig->ns.run("ping -c 2 -W 5 -q 198.51.100.99 > /dev/null"), 0);
  EXPECT_EQ(b.rig->ns.run("ping -6 -c 2 -W 5 -q 2001:db8::99 > /dev/null"), 0);
  std::string out;
  EXPECT_EQ(b.peer({"refused", "198.51.100.7", "4321"}, &out, std::chrono::seconds(30)), 0) << out;
  EXPECT_EQ(b.peer({"refused", "2001:db8::7", "4321"}, &out, std::chrono::seconds(30)), 0) << out;
  // An echo to 255.255.255.255 is answered from the first own address.
  EXPECT_EQ(b.peer({"broadcast-echo", "tun0", "0.0.0.1"}, &out, std::chrono::seconds(30)), 0) << out;
  b.finish();
}

}  // namespace ipstack_bridge_kernel_tcp_test
