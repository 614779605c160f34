// The TCP runner with hand-built SYNs through the stack's sink (no kernel peer): how it ends, what
// its streams see afterwards, admission at the socket limit and with the listener gone; the peer
// table and the delivery telemetry on their own.
#include "ipstack_bridge/tcp/runner.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "ipstack_bridge/tcp/captured_log.h"
#include "common/rt/cancellation.h"
#include "ipstack_bridge/stack/build.h"
#include "ipstack_bridge/tcp/delivery.h"
#include "ipstack_bridge/tcp/packets.h"
#include "ipstack_bridge/tcp/peers.h"

namespace ipstack_bridge_runner_test {
namespace asio = boost::asio;
namespace tcp = ipstack_bridge::tcp;
namespace delivery = ipstack::socket::tcp::delivery;
using namespace ipstack_bridge_test::packets;
using namespace std::chrono_literals;

using Capture = ipstack_bridge_test::CapturedLog;

// One stack with its TCP part; the test body runs as a coroutine on `io`.
struct Stack {
  explicit Stack(std::size_t socket_limit = 8) {
    auto options = ipstack_bridge::stack::default_options();
    options.enable_tcp = true;
    options.tcp_socket_limit = socket_limit;
    options.tcp_queue_capacity = 16;
    options.packet_queue_capacity = 16;
    auto made = ipstack_bridge::stack::build(std::move(options));
    EXPECT_TRUE(made);
    auto [s, out] = std::move(made->stack).split();
    sink.emplace(std::move(s));
    stream.emplace(std::move(out));
    runner.emplace(std::move(made->tcp->runner));
    listener.emplace(std::move(made->tcp->listener));
  }
  asio::awaitable<void> send_syn(std::uint16_t sport) {
    auto syn = v4_packet({.sport = sport, .dport = 80});
    auto sent = co_await sink->send(std::move(syn));
    EXPECT_TRUE(sent);
  }
  struct Opened {
    tcp::TcpStream stream;
    std::uint32_t isn;  // the stack's initial sequence number, from its SYN-ACK
  };
  // A SYN from `sport` to port 80, the stream the listener hands out and the SYN-ACK's ISN; the
  // handshake's last ACK is the caller's (ack()). nullopt, with the failure recorded, when either
  // is missing.
  asio::awaitable<std::optional<Opened>> open(std::uint16_t sport) {
    co_await send_syn(sport);
    auto accepted = co_await listener->next();
    auto syn_ack = co_await stream->next();
    EXPECT_TRUE(accepted && syn_ack && syn_ack->size() >= 40);
    if (!accepted || !syn_ack || syn_ack->size() < 40) co_return std::nullopt;
    EXPECT_EQ((*syn_ack)[33], kSyn | kAck);
    std::uint32_t isn = 0;
    for (int i = 0; i < 4; ++i) isn = (isn << 8) | (*syn_ack)[24 + i];
    co_return Opened{std::move(*accepted), isn};
  }
  // The ACK from `sport` of the stack's SYN-ACK (or, sent again, a duplicate ACK).
  asio::awaitable<void> ack(std::uint16_t sport, std::uint32_t isn) {
    auto packet = v4_packet({.sport = sport, .dport = 80, .flags = kAck, .options = {}, .seq = 2, .ack = isn + 1});
    auto sent = co_await sink->send(std::move(packet));
    EXPECT_TRUE(sent);
  }
  // Runs `body` on the context, bounded.
  template <typename F>
  void run(F body) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await body();
      done = true;
    }, asio::detached);
    io.run_for(20s);
    EXPECT_TRUE(done) << "the test body did not finish";
  }
  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(io);
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
  }

  asio::io_context io;
  std::optional<ipstack_bridge::stack::PacketSink> sink;
  std::optional<ipstack_bridge::stack::PacketStream> stream;
  std::optional<tcp::TcpRunner> runner;
  std::optional<tcp::TcpListener> listener;
};

// Whatever ends the runner (its task dropped through the token, or the stack's sink gone), a
// stream it held reads its end and refuses writes, and the listener ends.
TEST(Runner, EveryEndingFinishesTheHeldStreamsAndEndsTheListener) {
  for (const bool by_token : {true, false}) {
    SCOPED_TRACE(by_token ? "token cancelled" : "sink dropped");
    Capture log("warn,ipstack_bridge=trace");
    Stack st;
    common::rt::CancellationToken token;
    std::optional<std::optional<common::Result<void, common::IoError>>> ended;
    asio::co_spawn(st.io, [&]() -> asio::awaitable<void> {
      ended = co_await tcp::run_until_cancelled(std::move(*st.runner), token);
    }, asio::detached);
    st.run([&]() -> asio::awaitable<void> {
      co_await st.send_syn(40'001);
      auto stream = co_await st.listener->next();
      EXPECT_TRUE(stream);
      if (!stream) co_return;
      EXPECT_EQ(stream->remote().port, 40'001);
      EXPECT_EQ(stream->local().port, 80);
      if (by_token) {
        token.cancel();
      } else {
        st.sink.reset();
      }
      std::uint8_t buffer[8];
      EXPECT_EQ(co_await stream->read(buffer), 0u) << "end of stream";
      const std::uint8_t bytes[2] = {1, 2};
      auto written = co_await stream->write(bytes);
      EXPECT_FALSE(written);
      if (!written) {
        EXPECT_EQ(written.error().code(), EPIPE);
      }
      co_await stream->shutdown();  // completes: the send half is finished
      EXPECT_FALSE(co_await st.listener->next()) << "the listener ends";
    });
    ASSERT_TRUE(ended.has_value());
    if (by_token) {
      EXPECT_FALSE(ended->has_value()) << "the token came first";
    } else {
      ASSERT_TRUE(ended->has_value());
      EXPECT_TRUE(**ended) << "the sink's end is the runner's success";
      EXPECT_EQ(log.named("VirtDevice::poll thread exited").size(), 1u);
    }
  }
}

// With a socket limit of 1, SYNs of other connections are refused (one WARN for the episode, no
// reply) until the first connection's stream and the runner have both let go; a repeated SYN of
// the live connection admits nothing.
TEST(Runner, ASocketLimitOfOneRefusesUntilBothSidesLetGo) {
  Capture log("warn,ipstack_bridge=trace");
  Stack st(1);
  common::rt::CancellationToken token;
  asio::co_spawn(st.io, [&]() -> asio::awaitable<void> {
    (void)co_await tcp::run_until_cancelled(std::move(*st.runner), token);
  }, asio::detached);
  st.run([&]() -> asio::awaitable<void> {
    co_await st.send_syn(41'000);
    auto first = co_await st.listener->next();
    EXPECT_TRUE(first);
    auto syn_ack = co_await st.stream->next();  // the handshake's answer
    EXPECT_TRUE(syn_ack);
    co_await st.send_syn(41'000);  // the same connection again: forwarded, nothing admitted
    for (std::uint16_t port = 41'001; port <= 41'010; ++port) co_await st.send_syn(port);
    co_await st.pause(100ms);
    const auto exhausted = log.named("TCP admission capacity exhausted; new SYN refused");
    EXPECT_EQ(exhausted.size(), 1u);
    if (!exhausted.empty()) {
      EXPECT_EQ(*exhausted[0].field("admission_queue"), "SocketLifetime");
      EXPECT_EQ(*exhausted[0].field("capacity"), "1");
    }
    // Releasing the stream alone frees nothing: the runner still holds the connection.
    if (first) tcp::close_stream(std::move(*first));
    co_await st.pause(100ms);
    // The reset went out and the socket is gone: the permit is back, a retried SYN is admitted.
    co_await st.send_syn(41'005);
    auto second = co_await st.listener->next();
    EXPECT_TRUE(second);
    if (second) {
      EXPECT_EQ(second->remote().port, 41'005);
    }
    const auto restored = log.named("TCP admission capacity restored");
    EXPECT_EQ(restored.size(), 1u);
    if (!restored.empty()) {
      EXPECT_EQ(*restored[0].field("refused_syns"), "10");
    }
    token.cancel();
  });
}

// With the listener gone, packets of known connections still pass, and the next new SYN ends the
// packet input (and with it the runner) with "TCP admission receiver closed".
TEST(Runner, AGoneListenerEndsTheRunnerAtTheNextNewSyn) {
  Capture log("warn,ipstack_bridge=trace");
  Stack st;
  std::optional<common::Result<void, common::IoError>> ended;
  asio::co_spawn(st.io, [&]() -> asio::awaitable<void> { ended = co_await tcp::run(std::move(*st.runner)); },
                 asio::detached);
  st.run([&]() -> asio::awaitable<void> {
    co_await st.send_syn(42'000);
    co_await st.pause(50ms);
    st.listener.reset();
    co_await st.send_syn(42'000);  // known: forwarded
    co_await st.pause(50ms);
    EXPECT_FALSE(ended);
    co_await st.send_syn(42'001);
    co_await st.pause(50ms);
  });
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().code(), EPIPE);
  EXPECT_EQ(ended->error().text(), "TCP admission receiver closed");
}

// A runner whose interface already holds delivery records refuses to start.
TEST(Runner, RecordsHeldAtTheStartFailTheRunner) {
  Stack st;
  st.runner->iface->deliveries().set_max_records(1);
  ASSERT_TRUE(st.runner->iface->deliveries().new_record(1'000, ipstack::base::Instant{}));
  std::optional<common::Result<void, common::IoError>> ended;
  st.run([&]() -> asio::awaitable<void> { ended = co_await tcp::run(std::move(*st.runner)); });
  ASSERT_TRUE(ended && !*ended);
  EXPECT_EQ(ended->error().text(), "TCP delivery accounting failed: Accounting");
}

// A grant's bytes as the runner takes them while more is staged and the budget has more room: the
// grant's bound lowered to a whole number of full segments (MSS 1,460 here), eleven of them.
constexpr std::size_t kFullGrant = tcp::kGrantBytes / 1460 * 1460;

// Two sockets of one peer, both with bytes waiting, under a budget with room for one grant per
// pass: the passes serve them in turn, A, B, A, B, 16,384 bytes each (all the budget leaves: no
// scrap of it for the other socket), and never both in one pass nor past the budget. No data is acknowledged, so what a socket's send buffer holds is what it
// was granted.
TEST(Runner, TwoSocketsOfOnePeerTakeFullGrantsInTurn) {
  Capture log("warn");
  Stack st;
  bool armed = false;  // until both streams have staged their bytes, no room at all
  st.runner->on_budget = [&armed](tcp::TcpPeer& peer) {
    peer.budget = peer.retained_bytes + (armed ? tcp::kGrantBytes : 0);
  };
  std::vector<std::pair<std::uint16_t, std::uint64_t>> grants;  // (remote port, bytes) as they came
  std::size_t crowded_passes = 0;                              // passes where both sockets grew
  std::size_t over_budget = 0;
  std::map<std::uint16_t, std::uint64_t> previous;
  st.runner->on_pass = [&](tcp::RunnerView& view) {
    std::map<std::uint16_t, std::uint64_t> held;
    for (auto& item : view.sockets.items()) {
      if (!item) continue;
      const auto& s = std::get<ipstack::socket::tcp::TcpSocket>(item->socket);
      if (s.tuple()) held[s.tuple()->remote.port] = s.tx_buffer().len();
    }
    std::uint64_t total = 0;
    std::size_t grown = 0;
    for (const auto& [port, bytes] : held) {
      total += bytes;
      if (bytes > previous[port]) {
        ++grown;
        grants.emplace_back(port, bytes - previous[port]);
      }
    }
    if (grown > 1) ++crowded_passes;
    view.peers.for_each([&](const tcp::TcpPeer& peer) {
      if (grown > 0 && total > peer.budget) ++over_budget;
    });
    previous = std::move(held);
  };
  common::rt::CancellationToken token;
  asio::co_spawn(st.io, [&]() -> asio::awaitable<void> {
    (void)co_await tcp::run_until_cancelled(std::move(*st.runner), token);
  }, asio::detached);
  constexpr std::uint16_t kA = 43'001, kB = 43'002;
  constexpr std::size_t kGrantsEach = 4;
  st.run([&]() -> asio::awaitable<void> {
    std::vector<tcp::TcpStream> streams;
    std::uint32_t isn_a = 0;
    for (const std::uint16_t port : {kA, kB}) {
      auto opened = co_await st.open(port);
      if (!opened) co_return;
      if (port == kA) isn_a = opened->isn;
      co_await st.ack(port, opened->isn);
      streams.push_back(std::move(opened->stream));
    }
    const std::vector<std::uint8_t> bytes(kGrantsEach * tcp::kGrantBytes, 0x5a);
    for (auto& stream : streams) {
      auto written = co_await stream.write(bytes);
      EXPECT_TRUE(written && *written == bytes.size());
    }
    co_await st.pause(20ms);
    EXPECT_TRUE(grants.empty()) << "no budget room, no grant";
    armed = true;
    // Each packet of A's (a repeated ACK) wakes the runner for one more pass.
    for (int i = 0; i < 400 && grants.size() < 2 * kGrantsEach; ++i) {
      co_await st.ack(kA, isn_a);
      co_await st.pause(5ms);
      while (st.stream->try_next()) {
      }
    }
    token.cancel();
  });
  std::vector<std::pair<std::uint16_t, std::uint64_t>> expected;
  for (std::size_t i = 0; i < kGrantsEach; ++i) {
    expected.emplace_back(kA, tcp::kGrantBytes);
    expected.emplace_back(kB, tcp::kGrantBytes);
  }
  EXPECT_EQ(grants, expected);
  EXPECT_EQ(crowded_passes, 0u);
  EXPECT_EQ(over_budget, 0u);
}

// The data segments of a packet, or 0 for a packet without payload.
std::size_t v4_payload(const std::vector<std::uint8_t>& p) {
  if (p.size() < 40) return 0;
  const std::size_t total = (std::size_t{p[2]} << 8) | p[3];
  const std::size_t headers = std::size_t{p[0] & 0x0Fu} * 4 + static_cast<std::size_t>(p[32] >> 4) * 4;
  return total > headers ? total - headers : 0;
}

// A grant's worth of bytes leaves in the pass after the grant, all its segments from one batch of
// polls (one poll lets a socket send one segment): the walk, the grants and the stream wake-ups
// are paid per burst, not per segment. Three grants, three passes of eleven full segments each
// (no short segment at a grant's end), then the stream's last 500 bytes, which go all the same.
TEST(Runner, EachGrantLeavesAsOneBurstOfSegmentsInOnePass) {
  Capture log("warn");
  Stack st;
  // Room for more than a grant: the pass's limit bounds each one.
  st.runner->on_budget = [](tcp::TcpPeer& peer) { peer.budget = peer.retained_bytes + 4 * tcp::kGrantBytes; };
  bool counting = false;
  std::vector<std::size_t> segments_per_pass;  // passes that emitted data only
  std::vector<std::size_t> sizes;              // of every data segment, in order
  std::size_t bytes_out = 0;
  st.runner->on_pass = [&](tcp::RunnerView&) {
    if (!counting) return;
    std::size_t segments = 0;
    while (auto p = st.stream->try_next()) {  // what this pass's polls emitted
      const std::size_t n = v4_payload(*p);
      if (n > 0) {
        ++segments;
        sizes.push_back(n);
      }
      bytes_out += n;
    }
    if (segments > 0) segments_per_pass.push_back(segments);
  };
  common::rt::CancellationToken token;
  asio::co_spawn(st.io, [&]() -> asio::awaitable<void> {
    (void)co_await tcp::run_until_cancelled(std::move(*st.runner), token);
  }, asio::detached);
  constexpr std::size_t kGrants = 3;  // within the peer's unscaled 65,535-byte window
  constexpr std::size_t kTail = 500;
  constexpr std::size_t kTotal = kGrants * kFullGrant + kTail;
  st.run([&]() -> asio::awaitable<void> {
    auto opened = co_await st.open(44'001);
    if (!opened) co_return;
    co_await st.ack(44'001, opened->isn);
    counting = true;
    const std::vector<std::uint8_t> bytes(kTotal, 0x5a);
    auto written = co_await opened->stream.write(bytes);
    EXPECT_TRUE(written && *written == bytes.size());
    for (int i = 0; i < 200 && bytes_out < bytes.size(); ++i) co_await st.pause(5ms);
    token.cancel();
  });
  EXPECT_EQ(bytes_out, kTotal);
  std::vector<std::size_t> passes(kGrants, kFullGrant / 1460);
  passes.push_back(1);
  EXPECT_EQ(segments_per_pass, passes);
  std::vector<std::size_t> full(kGrants * kFullGrant / 1460, 1460);
  full.push_back(kTail);
  EXPECT_EQ(sizes, full);
}

// With the stream's host socket shared as its send source and no copy task running, the runner
// reads the socket itself into the room its grants leave: a first piece written through the
// stream and the rest of three grants' worth waiting in the socket leave byte-exact and in order,
// one grant's burst a pass (eleven full segments of MSS 1,460, then the last 972 bytes), however
// many passes run without a wait between them.
TEST(Runner, TheRunnerReadsASharedHostSocketIntoItsGrantsByteExact) {
  Capture log("warn");
  Stack st;
  st.runner->on_budget = [](tcp::TcpPeer& peer) { peer.budget = peer.retained_bytes + 4 * tcp::kGrantBytes; };
  std::vector<std::size_t> segments_per_pass;
  std::vector<std::uint8_t> out;
  bool counting = false;  // from the handshake's end: the SYN-ACK is the body's
  st.runner->on_pass = [&](tcp::RunnerView&) {
    if (!counting) return;
    std::size_t segments = 0;
    while (auto p = st.stream->try_next()) {
      const std::size_t n = v4_payload(*p);
      if (n == 0) continue;
      ++segments;
      out.insert(out.end(), p->end() - static_cast<std::ptrdiff_t>(n), p->end());
    }
    if (segments > 0) segments_per_pass.push_back(segments);
  };
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::vector<std::uint8_t> bytes(3 * tcp::kGrantBytes);  // within the peer's unscaled window
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
  constexpr std::size_t kFirst = 1'000;
  ASSERT_EQ(::write(pair[1], bytes.data() + kFirst, bytes.size() - kFirst), static_cast<ssize_t>(bytes.size() - kFirst));
  common::rt::CancellationToken token;
  asio::co_spawn(st.io, [&]() -> asio::awaitable<void> {
    (void)co_await tcp::run_until_cancelled(std::move(*st.runner), token);
  }, asio::detached);
  st.run([&]() -> asio::awaitable<void> {
    auto opened = co_await st.open(45'001);
    if (!opened) co_return;
    auto& stream = opened->stream;
    stream.share_send_source(pair[0]);
    auto written = co_await stream.write(std::span(bytes).first(kFirst));
    EXPECT_TRUE(written && *written == kFirst);
    counting = true;
    co_await st.ack(45'001, opened->isn);
    for (int i = 0; i < 200 && out.size() < bytes.size(); ++i) co_await st.pause(5ms);
    stream.share_send_source(-1);
    token.cancel();
  });
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_TRUE(out == bytes) << out.size() << " bytes out";
  std::vector<std::size_t> passes(3, kFullGrant / 1460);
  passes.push_back(1);  // 3 * 16,384 - 3 * 16,060 bytes
  EXPECT_EQ(segments_per_pass, passes);
}

TEST(TcpPeerTable, SlotsGrowByDoublingAreReusedWithANewGenerationAndRefuseStaleNames) {
  const ipstack::base::Instant start{};
  delivery::DeliveryRecordTable records(16);
  tcp::TcpPeerTable peers(6);
  auto address = [](std::uint8_t last) { return ipstack::wire::IpAddress{ipstack::wire::Ipv4Address{{10, 0, 0, last}}}; };
  auto a = tcp::allocate_peer(peers, address(1), records, 327'660, start);
  ASSERT_TRUE(a);
  EXPECT_EQ(peers.find(*a)->budget, 327'660u) << "a new peer's budget is one send window";
  auto again = tcp::allocate_peer(peers, address(1), records, 327'660, start);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a) << "one address, one peer";
  auto v6 = tcp::allocate_peer(peers, ipstack::wire::IpAddress{ipstack::wire::kIpv6Loopback}, records, 327'660, start);
  ASSERT_TRUE(v6);
  EXPECT_NE(v6->slot, a->slot);
  for (std::uint8_t i = 2; i <= 5; ++i) ASSERT_TRUE(tcp::allocate_peer(peers, address(i), records, 327'660, start));
  EXPECT_EQ(peers.slots(), 6u);
  auto full = tcp::allocate_peer(peers, address(9), records, 327'660, start);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "TCP delivery accounting failed: Capacity");

  // Retained bytes or sockets keep a peer.
  peers.find(*a)->socket_count = 1;
  auto kept = tcp::remove_peer(peers, *a);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(), "TCP peer removal retained resources");
  peers.find(*a)->socket_count = 0;
  ASSERT_TRUE(records.release(peers.find(*a)->record));
  ASSERT_TRUE(tcp::remove_peer(peers, *a));
  EXPECT_EQ(peers.find(*a), nullptr) << "the old name is stale";
  auto stale = tcp::remove_peer(peers, *a);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "TCP peer removal lost slot generation");
  auto reused = tcp::allocate_peer(peers, address(9), records, 327'660, start);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->slot, a->slot);
  EXPECT_EQ(reused->generation, a->generation + 1);

  // A slot whose generation is spent cannot end.
  peers.set_generation_for_test(reused->slot, UINT64_MAX);
  const tcp::PeerName spent{reused->slot, UINT64_MAX};
  auto exhausted = tcp::remove_peer(peers, spent);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().text(), "TCP peer slot generation exhausted");
}

TEST(DeliveryTelemetry, TheEventCarriesItsFieldsInOrderAndOptionalOnesOnlyWithAValue) {
  Capture log("warn,ipstack_bridge::tcp::delivery=info");
  delivery::DeliverySnapshot plain{};
  plain.delivered = 1'000;
  plain.target_bytes = 98'304;
  tcp::delivery_report(std::nullopt);
  tcp::delivery_report(plain);
  auto timed = plain;
  timed.rto_last = 400 * ipstack::base::kMillisecond;
  timed.rto_min = 200 * ipstack::base::kMillisecond;
  timed.rto_max = 400 * ipstack::base::kMillisecond;
  timed.min_rtt = 20 * ipstack::base::kMillisecond;
  timed.counters_saturated = true;
  tcp::delivery_report(timed);
  const auto events = log.named("TCP delivery group stopped");
  ASSERT_EQ(events.size(), 2u) << "nothing without a snapshot";
  auto line = [](const common::log::CaptureSink::Record& r) {
    std::string out;
    for (const auto& f : r.fields) out += f.name + "=" + f.value + " ";
    return out;
  };
  EXPECT_EQ(line(events[0]),
            "delivered_bytes=1000 retransmitted_payload_bytes=0 fast_retransmit_transitions=0 "
            "timeout_retransmit_transitions=0 fast_retransmitted_payload_bytes=0 timeout_retransmitted_payload_bytes=0 "
            "unclassified_retransmitted_payload_bytes=0 timeout_dispatch_overdue_max_micros=0 dsack_reports=0 "
            "dsack_reported_bytes=0 recovery_counters_saturated=false original_outstanding_bytes=0 bytes_per_second=0 "
            "target_bytes=98304 ");
  EXPECT_EQ(line(events[1]),
            "delivered_bytes=1000 retransmitted_payload_bytes=0 fast_retransmit_transitions=0 "
            "timeout_retransmit_transitions=0 fast_retransmitted_payload_bytes=0 timeout_retransmitted_payload_bytes=0 "
            "unclassified_retransmitted_payload_bytes=0 timeout_selected_rto_last_micros=400000 "
            "timeout_selected_rto_min_micros=200000 timeout_selected_rto_max_micros=400000 "
            "timeout_dispatch_overdue_max_micros=0 dsack_reports=0 dsack_reported_bytes=0 "
            "recovery_counters_saturated=true original_outstanding_bytes=0 bytes_per_second=0 "
            "propagation_rtt_micros=20000 target_bytes=98304 ");
  EXPECT_EQ(events[0].target, "ipstack_bridge::tcp::delivery");
  EXPECT_EQ(events[0].level, common::log::Level::Info);

  // A filter that turns the target off writes nothing.
  Capture quiet("warn,ipstack_bridge::tcp::delivery=warn");
  tcp::delivery_report(timed);
  EXPECT_TRUE(quiet.named("TCP delivery group stopped").empty());
}

}  // namespace ipstack_bridge_runner_test
