// The TCP runner against the kernel's TCP stack: a device namespace connects through a TUN, the
// rig's pump carries its packets into a stack built by the stack build, and the runner spawned
// from it admits, runs and removes the connections. The application side is the gateway's: it
// takes streams from the listener and serves them by port (7 echo, 9 send then release, 11 hold,
// 13 reset after the first bytes, 15 spliced to an echo server on host loopback through a host
// socket with a small send buffer, as the gateway's TCP egress does).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "ipstack_bridge/tcp/captured_log.h"
#include "ipstack_bridge/stack/build.h"
#include "ipstack_bridge/tcp/host_socket.h"
#include "ipstack_bridge/tcp/runner.h"
#include "ipstack_bridge/tcp/socket_pool.h"
#include "ipstack_bridge/tcp/stream.h"
#include "support/tun_rig.h"

namespace ipstack_bridge_runner_kernel_test {
namespace asio = boost::asio;
namespace tcp = ipstack_bridge::tcp;
using namespace std::chrono_literals;

constexpr std::uint16_t kEcho = 7;
constexpr std::uint16_t kSend = 9;
constexpr std::uint16_t kHold = 11;
constexpr std::uint16_t kReset = 13;
constexpr std::uint16_t kSplice = 15;
constexpr std::uint64_t kMegabyte = 1'000'000;

struct Options {
  std::size_t socket_limit = 512;
  std::uint64_t send_bytes = 0;  // what port 9 writes before it drops its stream
  std::uint32_t swap_per_mille = 0;
  std::shared_ptr<tcp::socket_pool::TcpPoolLease> lease;
  std::function<void(tcp::RunnerView&)> on_pass;
  // The TUN with its pump, and the runner, each on a thread of its own beside the rig's thread
  // (the streams, the host sockets and on_rig()).
  bool threads = false;
  bool large_segments = false;
};

using Log = ipstack_bridge_test::CapturedLog;

class Rig {
 public:
  explicit Rig(Options options) : options_(std::move(options)) {
    auto& device_io = options_.threads ? pump_io_ : io_;
    auto& runner_io = options_.threads ? runner_io_ : io_;
    auto made = support::TunRig::create(device_io.get_executor(), {.mtu = 1500, .large_segments = options_.large_segments});
    if (!made) {
      skip = made.error();
      return;
    }
    rig_.emplace(std::move(*made));
    auto stack_options = ipstack_bridge::stack::default_options();
    stack_options.enable_tcp = true;
    stack_options.enable_icmp = true;
    stack_options.device_mtu = 1500;
    stack_options.device_completes_tcp_checksums = rig_->tun->offloads();
    stack_options.tcp_socket_limit = options_.socket_limit;
    if (options_.lease) stack_options.with_shared_tcp_pool(options_.lease);
    auto built = ipstack_bridge::stack::build(std::move(stack_options));
    if (!built) {
      skip = "build: " + built.error().text();
      return;
    }
    built->tcp->runner.on_pass = std::move(options_.on_pass);
    auto [sink, stream] = std::move(built->stack).split();
    counters_ = support::start_pump(device_io.get_executor(), rig_->tun, std::move(sink), std::move(stream),
                                    {.seed = 80, .swap_per_mille = options_.swap_per_mille});
    auto ended = ended_;
    asio::co_spawn(runner_io, [runner = std::move(built->tcp->runner), ended]() mutable -> asio::awaitable<void> {
      auto result = co_await tcp::run(std::move(runner));
      ended->set_value(result ? std::string() : result.error().text());
    }, asio::detached);
    asio::co_spawn(io_, accept(std::move(built->tcp->listener)), asio::detached);
    asio::co_spawn(io_, host_echo(), asio::detached);
    thread_ = std::thread([this] { io_.run_for(300s); });
    if (options_.threads) {
      pump_thread_ = std::thread([this] { pump_io_.run_for(300s); });
      runner_thread_ = std::thread([this] { runner_io_.run_for(300s); });
    }
  }
  ~Rig() { stop(); }

  void stop() {
    io_.stop();
    pump_io_.stop();
    runner_io_.stop();
    for (auto* t : {&thread_, &pump_thread_, &runner_thread_}) {
      if (t->joinable()) t->join();
    }
  }

  // The peer script inside the namespace; its exit status.
  int peer(const std::vector<std::string>& args, std::string* output, std::chrono::seconds limit) {
    return rig_->peer(args, output, limit);
  }
  bool lossy() {
    return rig_->lossy();
  }

  // Runs `f` on the rig's thread and waits for it.
  template <typename F>
  auto on_rig(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }
  // Starts a coroutine on the rig's thread.
  template <typename F>
  void spawn(F f) {
    asio::co_spawn(io_, std::move(f), asio::detached);
  }
  // Waits (bounded) until `condition` holds on the rig's thread.
  template <typename C>
  bool eventually(C condition, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (on_rig(condition)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string skip;
  std::vector<tcp::TcpStream> held_;  // port 11's streams, touched on the rig's thread only
  std::shared_ptr<std::promise<std::string>> ended_ = std::make_shared<std::promise<std::string>>();
  std::future<std::string> ended = ended_->get_future();
  std::atomic<std::uint64_t> echoed{0};
  std::atomic<std::uint64_t> host_echoed{0};  // by the echo server behind port 15

 private:
  asio::awaitable<void> accept(tcp::TcpListener listener) {
    auto executor = co_await asio::this_coro::executor;
    while (auto stream = co_await listener.next()) {
      const auto port = stream->local().port;
      if (port == kHold) {
        held_.push_back(std::move(*stream));
        continue;
      }
      auto shared = std::make_shared<tcp::TcpStream>(std::move(*stream));
      if (port == kSplice) {
        asio::co_spawn(executor, splice(shared), asio::detached);
        continue;
      }
      asio::co_spawn(executor, serve(shared, port), asio::detached);
    }
  }

  // Both directions between the stream and a host connection to the echo server.
  asio::awaitable<void> splice(std::shared_ptr<tcp::TcpStream> stream) {
    auto executor = co_await asio::this_coro::executor;
    auto host = std::make_shared<asio::ip::tcp::socket>(executor);
    auto [ec] = co_await host->async_connect(host_echo_at_, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      tcp::close_stream(std::move(*stream));
      co_return;
    }
    host->set_option(asio::socket_base::send_buffer_size(4096));
    asio::co_spawn(executor, [stream, host]() -> asio::awaitable<void> {
      const int received = co_await tcp::receive_to_stream(*host, *stream);
      if (received == 0) co_await stream->shutdown();
    }, asio::detached);
    const int sent = co_await tcp::send_staged(*stream, *host);
    if (sent == 0) host->shutdown(asio::ip::tcp::socket::shutdown_send);
  }
  asio::awaitable<void> host_echo() {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
    host_echo_at_ = acceptor.local_endpoint();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(executor, [this, s = std::move(socket)]() mutable -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(20'000);
        for (;;) {
          auto [read_ec, n] = co_await s.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
          if (read_ec) break;
          auto [write_ec, w] = co_await asio::async_write(s, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
          if (write_ec) co_return;
          host_echoed += w;
        }
        boost::system::error_code ignored;
        s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      }, asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::TcpStream> stream, std::uint16_t port) {
    std::vector<std::uint8_t> buffer(65'536);
    if (port == kEcho) {
      for (;;) {
        const std::size_t n = co_await stream->read(buffer);
        if (n == 0) break;
        std::size_t done = 0;
        while (done < n) {
          auto w = co_await stream->write(std::span<const std::uint8_t>(buffer).subspan(done, n - done));
          if (!w) co_return;
          done += *w;
        }
        echoed += n;
      }
      co_await stream->shutdown();
    } else if (port == kSend) {
      std::uint64_t sent = 0;
      while (sent < options_.send_bytes) {
        const auto n = std::min<std::uint64_t>(buffer.size(), options_.send_bytes - sent);
        for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<std::uint8_t>((sent + i) * 13);
        auto w = co_await stream->write(std::span<const std::uint8_t>(buffer).first(n));
        if (!w) co_return;
        sent += *w;
      }
      // Dropped with the bytes still staged: they go out before the FIN.
    } else if (port == kReset) {
      (void)co_await stream->read(buffer);
      tcp::close_stream(std::move(*stream));
    }
  }

  Options options_;
  asio::ip::tcp::endpoint host_echo_at_;
  asio::io_context io_;
  asio::io_context pump_io_;
  asio::io_context runner_io_;
  std::optional<support::TunRig> rig_;
  std::shared_ptr<support::PumpCounters> counters_;
  std::thread thread_;
  std::thread pump_thread_;
  std::thread runner_thread_;
};

#define SKIP_WITHOUT_RUNNER_RIG(r) \
  if (!(r).skip.empty()) GTEST_SKIP() << (r).skip

// Many connections from one device echoed byte-exact, then a lossy one (1 % drop each way,
// neighbour swaps); afterwards the runner
// holds no socket, key or pool socket, and the device's peer ended with one telemetry event of
// eighteen fields in order (the three time-out figures only once a time-out fired).
TEST(RunnerKernel, ConnectionsAreEchoedAndThePeerEndsWithOneTelemetryEvent) {
  Log log("warn,ipstack_bridge::tcp::delivery=info");
  auto pool = tcp::socket_pool::TcpSocketPool::create(64, 4, 4, 64);
  ASSERT_TRUE(pool);
  auto lease = (*pool)->reserve_lease();
  ASSERT_TRUE(lease);
  auto sockets = std::make_shared<std::atomic<std::size_t>>(0);
  auto keys = std::make_shared<std::atomic<std::size_t>>(0);
  auto peers = std::make_shared<std::atomic<std::size_t>>(0);
  Options options;
  options.socket_limit = 64;
  options.swap_per_mille = 10;
  options.lease = *lease;
  auto over_budget = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto previous = std::make_shared<std::map<std::string, std::uint64_t>>();
  options.on_pass = [sockets, keys, peers, over_budget, previous](tcp::RunnerView& view) {
    std::size_t live = 0;
    std::map<std::string, std::uint64_t> held;  // send-buffer bytes per source address
    for (auto& item : view.sockets.items()) {
      if (!item) continue;
      ++live;
      const auto& s = std::get<ipstack::socket::tcp::TcpSocket>(item->socket);
      if (s.tuple()) held[ipstack::wire::to_string(s.tuple()->remote.addr)] += s.tx_buffer().len();
    }
    // A grant never takes a peer's sockets past its budget: whenever they hold more than at the
    // last pass (only grants add bytes), they hold at most the budget the grant saw. (A budget
    // that shrank later may stand below what they still hold; grants then wait.)
    view.peers.for_each([&](const tcp::TcpPeer& peer) {
      const auto address = ipstack::wire::to_string(peer.address);
      if (held[address] > (*previous)[address] && held[address] > peer.budget) ++*over_budget;
    });
    *previous = std::move(held);
    sockets->store(live);
    keys->store(view.tuple_keys);
    peers->store(view.peers.live());
  };
  Rig rig(std::move(options));
  SKIP_WITHOUT_RUNNER_RIG(rig);
  const char* count_env = std::getenv("RUNNER_KERNEL_CONNECTIONS");
  const char* size_env = std::getenv("RUNNER_KERNEL_BYTES");
  // 200 connections of 1 MB is the full run; CI runs 200 of 100 kB under the sanitizers.
  const std::string count = count_env != nullptr ? count_env : "200";
  const std::string size = size_env != nullptr ? size_env : "100000";
  std::string out;
  EXPECT_EQ(rig.peer({"many", "198.51.100.7", std::to_string(kEcho), count, size, "16"}, &out, 240s), 0) << out;
  // 4 MB under loss in CI; RUNNER_KERNEL_LOSSY_MB=100 for the full run.
  const char* lossy_env = std::getenv("RUNNER_KERNEL_LOSSY_MB");
  const std::uint64_t lossy = (lossy_env != nullptr ? std::stoull(lossy_env) : 4) * kMegabyte;
  ASSERT_TRUE(rig.lossy());
  EXPECT_EQ(rig.peer({"echo", "198.51.100.8", std::to_string(kEcho), std::to_string(lossy)}, &out, 280s), 0) << out;
  // The last connection ends when the device's ACK of our FIN comes.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until && (sockets->load() != 0 || peers->load() != 0)) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(sockets->load(), 0u);
  EXPECT_EQ(keys->load(), 0u);
  EXPECT_EQ(peers->load(), 0u);
  EXPECT_EQ((*lease)->sockets(), 0u) << "every pool socket came back";
  EXPECT_EQ(over_budget->load(), 0u) << "passes where a peer's sockets held more than its budget";
  EXPECT_EQ(rig.echoed.load(), std::stoull(count) * std::stoull(size) + lossy);

  // One event per ended peer: the device's address served both runs, but the peer ends whenever
  // its last connection does, so there is at least one; each has the fields in order.
  const auto events = log.named("TCP delivery group stopped");
  ASSERT_GE(events.size(), 1u);
  std::uint64_t delivered = 0;
  std::uint64_t retransmitted = 0;
  for (const auto& e : events) {
    std::vector<std::string> names;
    for (const auto& f : e.fields) names.push_back(f.name);
    std::vector<std::string> expected = {"delivered_bytes", "retransmitted_payload_bytes", "fast_retransmit_transitions",
                                         "timeout_retransmit_transitions", "fast_retransmitted_payload_bytes",
                                         "timeout_retransmitted_payload_bytes",
                                         "unclassified_retransmitted_payload_bytes"};
    if (e.field("timeout_selected_rto_last_micros") != nullptr) {
      expected.insert(expected.end(), {"timeout_selected_rto_last_micros", "timeout_selected_rto_min_micros",
                                       "timeout_selected_rto_max_micros"});
    }
    expected.insert(expected.end(), {"timeout_dispatch_overdue_max_micros", "dsack_reports", "dsack_reported_bytes",
                                     "recovery_counters_saturated", "original_outstanding_bytes", "bytes_per_second"});
    if (e.field("propagation_rtt_micros") != nullptr) expected.push_back("propagation_rtt_micros");
    expected.push_back("target_bytes");
    EXPECT_EQ(names, expected);
    EXPECT_EQ(e.level, common::log::Level::Info);
    EXPECT_EQ(e.target, "ipstack_bridge::tcp::delivery");
    EXPECT_EQ(*e.field("original_outstanding_bytes"), "0");
    delivered += std::stoull(*e.field("delivered_bytes"));
    retransmitted += std::stoull(*e.field("retransmitted_payload_bytes"));
  }
  EXPECT_EQ(delivered, std::stoull(count) * std::stoull(size) + lossy) << "every echoed byte, acknowledged";
  EXPECT_GT(retransmitted, 0u) << "the lossy run resent something";
  rig.stop();
}

// Megabytes spliced from the device through the stack to a host socket and back (the echo server
// on host loopback), byte-exact under 1 % loss and neighbour swaps each way; the host socket's
// small send buffer takes most writes from the staging ring only in part.
TEST(RunnerKernel, ASplicedHostSocketEchoesByteExactUnderLossAndReordering) {
  Options options;
  options.swap_per_mille = 10;
  Rig rig(std::move(options));
  SKIP_WITHOUT_RUNNER_RIG(rig);
  ASSERT_TRUE(rig.lossy());
  const std::uint64_t total = 4 * kMegabyte;
  std::string out;
  EXPECT_EQ(rig.peer({"echo", "198.51.100.7", std::to_string(kSplice), std::to_string(total)}, &out, 240s), 0) << out;
  EXPECT_EQ(rig.host_echoed.load(), total);
  rig.stop();
}

// The TUN's pump, the runner and the host side each on a thread of its own (as the benchmark runs
// them), over a TUN of large segments: a spliced connection echoes byte-exact, and again under 1 %
// loss each way, with the runner still running.
TEST(RunnerKernel, PumpRunnerAndHostSocketsOnThreeThreadsEchoByteExact) {
  Options options;
  options.threads = true;
  options.large_segments = true;
  Rig rig(std::move(options));
  SKIP_WITHOUT_RUNNER_RIG(rig);
  std::string out;
  EXPECT_EQ(rig.peer({"echo", "198.51.100.7", std::to_string(kSplice), std::to_string(16 * kMegabyte)}, &out, 120s), 0)
      << out;
  EXPECT_EQ(rig.host_echoed.load(), 16 * kMegabyte);
  ASSERT_TRUE(rig.lossy());
  EXPECT_EQ(rig.peer({"echo", "198.51.100.7", std::to_string(kSplice), std::to_string(4 * kMegabyte)}, &out, 240s), 0)
      << out;
  EXPECT_EQ(rig.host_echoed.load(), 20 * kMegabyte);
  ASSERT_NE(rig.ended.wait_for(0s), std::future_status::ready) << "the runner ended: " << rig.ended.get();
  rig.stop();
}

// With a socket limit of 4 held connections, ten more SYNs are refused without a reply: one WARN
// naming the limit, no reset. Once a held stream is reset (the stream and the runner both let
// go), a retried SYN is admitted, with the WARN that ends the episode.
TEST(RunnerKernel, AtTheSocketLimitSynsAreRefusedSilentlyUntilAConnectionEnds) {
  Log log("warn,ipstack_bridge::tcp::delivery=info");
  Options options;
  options.socket_limit = 4;
  Rig rig(std::move(options));
  SKIP_WITHOUT_RUNNER_RIG(rig);
  std::string out;
  auto peer = std::async(std::launch::async, [&] {
    return rig.peer({"limit", "198.51.100.7", std::to_string(kHold), "4", "10", "12"}, &out, 60s);
  });
  ASSERT_TRUE(rig.eventually([&] { return rig.held_.size() == 4; }));
  // Every extra SYN is refused: the first refusal logs once, and the kernel's retries after 1 s
  // (given time to come) log nothing more.
  ASSERT_TRUE(rig.eventually(
      [&] { return !log.named("TCP admission capacity exhausted; new SYN refused").empty(); }));
  std::this_thread::sleep_for(1500ms);
  const auto exhausted = log.named("TCP admission capacity exhausted; new SYN refused");
  ASSERT_EQ(exhausted.size(), 1u);
  EXPECT_EQ(*exhausted[0].field("admission_queue"), "SocketLifetime");
  EXPECT_EQ(*exhausted[0].field("capacity"), "4");
  EXPECT_TRUE(log.named("TCP admission capacity restored").empty());
  rig.on_rig([&] {
    tcp::close_stream(std::move(rig.held_.front()));
    rig.held_.erase(rig.held_.begin());
    return 0;
  });
  ASSERT_EQ(peer.get(), 0) << out;
  EXPECT_NE(out.find("\"connected\": 1,"), std::string::npos) << out;
  EXPECT_NE(out.find("\"refused\": 0,"), std::string::npos) << "no reset for a refused SYN: " << out;
  EXPECT_NE(out.find("\"held_reset\": 1"), std::string::npos) << out;
  const auto restored = log.named("TCP admission capacity restored");
  ASSERT_GE(restored.size(), 1u);
  EXPECT_GE(std::stoull(*restored[0].field("refused_syns")), 10u);
  rig.on_rig([&] {
    rig.held_.clear();
    return 0;
  });
  rig.stop();
}

// A stream released with 300 kB still staged delivers all of it before its FIN; a stream reset
// with close_stream sends exactly one RST.
TEST(RunnerKernel, ReleaseDeliversStagedBytesBeforeTheFinAndCloseStreamResetsOnce) {
  Log log("warn,ipstack_bridge::tcp::delivery=info");
  Options options;
  options.send_bytes = 300'000;
  Rig rig(std::move(options));
  SKIP_WITHOUT_RUNNER_RIG(rig);
  std::string out;
  EXPECT_EQ(rig.peer({"sink", "198.51.100.7", std::to_string(kSend), "300000"}, &out, 60s), 0) << out;
  EXPECT_EQ(rig.peer({"reset", "198.51.100.7", std::to_string(kReset)}, &out, 60s), 0) << out;
  rig.stop();
}

// A broken invariant (bytes in a send buffer no grant charged) ends the runner with its text, and
// every stream it held then reads end of stream and writes EPIPE.
TEST(RunnerKernel, AConsistencyFailureEndsTheRunnerAndFinishesEveryHeldStream) {
  Log log("warn,ipstack_bridge::tcp::delivery=info");
  auto armed = std::make_shared<std::atomic<bool>>(false);
  Options options;
  options.on_pass = [armed](tcp::RunnerView& view) {
    if (!armed->load()) return;
    for (auto& item : view.sockets.items()) {
      if (!item) continue;
      auto& s = std::get<ipstack::socket::tcp::TcpSocket>(item->socket);
      const std::uint8_t stray[3] = {1, 2, 3};
      (void)s.send_slice(stray);
    }
  };
  Rig rig(std::move(options));
  SKIP_WITHOUT_RUNNER_RIG(rig);
  std::string out;
  auto peer = std::async(std::launch::async, [&] {
    return rig.peer({"limit", "198.51.100.7", std::to_string(kHold), "2", "0", "1"}, &out, 60s);
  });
  // Both connections are in, with their first bytes staged.
  ASSERT_TRUE(rig.eventually([&] {
    if (rig.held_.size() != 2) return false;
    for (auto& stream : rig.held_) {
      std::lock_guard lock(*stream.control());
      if (stream.control()->receive_staging.len() != 4) return false;
    }
    return true;
  }));
  armed->store(true);
  ASSERT_EQ(rig.ended.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(rig.ended.get(), "TCP retained bytes grew without admission");
  // Each held stream: its staged bytes ("held"), then end of stream at once; a write fails with
  // EPIPE.
  std::promise<std::vector<std::string>> seen;
  auto outcomes = seen.get_future();
  rig.spawn([&]() -> asio::awaitable<void> {
    std::vector<std::string> results;
    for (auto& stream : rig.held_) {
      std::uint8_t buffer[16];
      std::size_t n = 0;
      for (;;) {
        const std::size_t got = co_await stream.read(buffer);
        if (got == 0) break;
        n += got;
      }
      const std::uint8_t bytes[4] = {1, 2, 3, 4};
      auto w = co_await stream.write(bytes);
      results.push_back(std::to_string(n) + "/" + (w ? "wrote" : std::to_string(w.error().code())));
    }
    rig.held_.clear();
    seen.set_value(std::move(results));
  });
  ASSERT_EQ(outcomes.wait_for(30s), std::future_status::ready);
  const std::string epipe = "4/" + std::to_string(EPIPE);
  EXPECT_EQ(outcomes.get(), (std::vector<std::string>{epipe, epipe}));
  peer.wait();
  rig.stop();
}

// 100 idle connections cost the runner only a few passes a second (it sleeps until a timer, a
// stream or a packet has work).
TEST(RunnerKernel, IdleConnectionsCostAFewPassesASecond) {
  auto passes = std::make_shared<std::atomic<std::uint64_t>>(0);
  Options options;
  options.on_pass = [passes](tcp::RunnerView& view) { passes->store(view.passes); };
  Rig rig(std::move(options));
  SKIP_WITHOUT_RUNNER_RIG(rig);
  std::string out;
  auto peer = std::async(std::launch::async, [&] {
    return rig.peer({"limit", "198.51.100.7", std::to_string(kHold), "100", "0", "1", "6"}, &out, 60s);
  });
  ASSERT_TRUE(rig.eventually([&] { return rig.held_.size() == 100; }));
  std::this_thread::sleep_for(1s);  // the handshakes' last ACKs and the first bytes settle
  const auto before = passes->load();
  std::this_thread::sleep_for(3s);
  const auto idle_passes = passes->load() - before;
  EXPECT_LE(idle_passes, 30u) << "passes in 3 s with 100 idle connections";
  EXPECT_EQ(peer.get(), 0) << out;
  rig.on_rig([&] {
    rig.held_.clear();
    return 0;
  });
  rig.stop();
}

}  // namespace ipstack_bridge_runner_kernel_test
