// The endpoint and its driver over real loopback sockets (a peer that never answers) and over a
// scripted socket: connecting and its refusals, the driver running on until every connection has
// drained after the last handle went, receive errors, coalesced batches, a datagram flood beside
// another task, and idle connections with pacing admission costing no CPU time.
#include "quic/runtime/endpoint.h"

#include <sys/resource.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quic/core/cid_generator.h"
#include "quic/core/connection/connection.h"
#include "quic/runtime/connection_fixture.h"
#include "quic/udp/loopback.h"

namespace runtime_endpoint_test {

using namespace quic_runtime_test;
using namespace quic_udp_test;
using quic::runtime::Connecting;
using quic::runtime::Endpoint;
using quic::runtime::EndpointInner;
namespace asio = boost::asio;

// Exercises an endpoint's driver from the test thread while it runs on the runtime's workers. The
// shared inner state is taken before the last handle goes and does not itself keep the driver
// running, so driver_lost can still read the outcome, under the mutex the driver uses.
// EndpointTest binds real sockets, ScriptedEndpointTest feeds receives through a ScriptedSocket,
// and the flood test builds its own runtime. Expected changes are awaited with eventually or a
// future; the absence of a change is checked after a short sleep.
bool driver_lost(const std::shared_ptr<EndpointInner>& inner) {
  std::lock_guard lock(inner->mutex);
  return inner->state.driver_lost;
}

// A connection of the endpoint, held so that a test can drop it.
std::optional<Connecting> connect(Endpoint& endpoint, const SocketAddress& relay) {
  auto connecting = endpoint.connect(relay, "relay.test");
  EXPECT_TRUE(connecting) << connecting.error().text();
  if (!connecting) return std::nullopt;
  return std::move(*connecting);
}

class EndpointTest : public RuntimeTest {
 protected:
  Endpoint endpoint_on(const SocketAddress& at, bool v6only = false) {
    // The null argument is the server configuration, so these endpoints only open connections. The
    // default client configuration set below is what lets connect work without being handed one.
    auto endpoint = Endpoint::create(core::EndpointConfig::defaults(), nullptr, bind_udp(at, v6only), adapter_);
    EXPECT_TRUE(endpoint) << endpoint.error().text();
    endpoint->set_default_client_config(configs_.client());
    return std::move(*endpoint);
  }
  ClientConfigs configs_;
};

TEST_F(EndpointTest, TheDriverRunsUntilEveryConnectionHasDrainedAfterTheLastHandle) {
  auto peer = prepared_udp(address("127.0.0.1"));
  const SocketAddress relay = address("127.0.0.1", port_of(peer.get()));
  auto endpoint = endpoint_on(address("127.0.0.1"));
  const SocketAddress local = endpoint.local_addr().value();
  auto first = connect(endpoint, relay);
  auto second = connect(endpoint, relay);
  ASSERT_TRUE(first && second);

  // The first flights reach the peer from the endpoint's socket.
  auto initial = receive(peer.get());
  ASSERT_TRUE(initial);
  // A client pads the datagrams that carry its Initial packets to at least 1200 bytes.
  EXPECT_GE(initial->bytes.size(), 1200u);
  // The mask keeps the header form bit 0x80 and the fixed bit 0x40. A first byte of 0xc3 gives
  // 0xc0, while a short header such as 0x43 gives 0x40.
  EXPECT_EQ(initial->bytes[0] & 0xc0, 0xc0);  // a long header
  EXPECT_EQ(initial->meta.source, local);

  auto inner = endpoint.inner();
  { Endpoint gone = std::move(endpoint); }
  // Leaves a driver that stops too early the time to do so; checking at once would pass either
  // way.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(driver_lost(inner));  // two connections still live

  first.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(driver_lost(inner));
  second.reset();
  // The peer never answers, so draining ends by timer, which the 5 ms initial RTT of the client
  // configuration keeps short.
  EXPECT_TRUE(eventually([&] { return driver_lost(inner); }));
  // Locked only after eventually has returned, because driver_lost takes the same mutex and would
  // deadlock under this guard.
  std::lock_guard lock(inner->mutex);
  EXPECT_TRUE(inner->state.recv.connections.empty());
}

TEST_F(EndpointTest, WithoutConnectionsTheLastHandleEndsTheDriver) {
  auto endpoint = endpoint_on(address("127.0.0.1"));
  auto inner = endpoint.inner();
  // A copy is a second handle to the same endpoint, so dropping the first one must leave the
  // driver running.
  auto copy = endpoint;
  { Endpoint gone = std::move(endpoint); }
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(driver_lost(inner));
  { Endpoint gone = std::move(copy); }
  EXPECT_TRUE(eventually([&] { return driver_lost(inner); }));
}

TEST_F(EndpointTest, IdleWaitsForTheLastConnectionToDrain) {
  auto peer = prepared_udp(address("127.0.0.1"));
  auto endpoint = endpoint_on(address("127.0.0.1"));
  auto connecting = connect(endpoint, address("127.0.0.1", port_of(peer.get())));
  ASSERT_TRUE(connecting);
  // The coroutine runs on the runtime's executor and the future lets this thread wait with a
  // limit. It must still be pending after 50 ms, as the connection is held, and finish once that
  // is dropped and drained.
  auto idle = asio::co_spawn(runtime_->executor(), endpoint.wait_idle(), asio::use_future);
  EXPECT_EQ(idle.wait_for(50ms), std::future_status::timeout);
  connecting.reset();
  EXPECT_EQ(idle.wait_for(10s), std::future_status::ready);
}

TEST_F(EndpointTest, ConnectRefusals) {
  auto v4 = endpoint_on(address("127.0.0.1"));
  {
    // Built directly, because endpoint_on would set the default client configuration whose absence
    // is tested here.
    auto bare = Endpoint::create(core::EndpointConfig::defaults(), nullptr, bind_udp(address("127.0.0.1")), adapter_);
    ASSERT_TRUE(bare);
    auto refused = bare->connect(address("127.0.0.1", 9), "relay.test");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, core::ConnectError::Kind::NoDefaultClientConfig);
  }
  const SocketAddress v6_relay = address("::1", 4433);
  // A socket bound to an IPv4 address cannot reach an IPv6 one, so connect refuses at once and the
  // error carries the address.
  auto refused = v4.connect(v6_relay, "relay.test");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::ConnectError::invalid_remote_address(v6_relay));
}

TEST_F(EndpointTest, AnIpv6EndpointContactsAnIpv4RelayAtItsMappedAddress) {
  auto peer = prepared_udp(address("127.0.0.1"));
  auto endpoint = endpoint_on(address("::"), /*v6only=*/false);
  const std::uint16_t port = port_of(peer.get());
  auto connecting = endpoint.connect(address("127.0.0.1", port), "relay.test");
  ASSERT_TRUE(connecting) << connecting.error().text();
  {
    std::lock_guard lock(connecting->state()->mutex);
    // The path stores the mapped form, which the IPv6 socket can send to; the IPv4 peer below
    // still receives the datagram.
    EXPECT_EQ(connecting->state()->inner.core->path.remote, address("::ffff:127.0.0.1", port));
  }
  auto initial = receive(peer.get());
  ASSERT_TRUE(initial);
  EXPECT_GE(initial->bytes.size(), 1200u);
}

// The test and the endpoint share socket_, so receives can be scripted while the driver is
// running.
class ScriptedEndpointTest : public RuntimeTest {
 protected:
  Endpoint endpoint(core::EndpointConfig config = core::EndpointConfig::defaults()) {
    auto endpoint = Endpoint::create(std::move(config), nullptr, socket_, adapter_);
    EXPECT_TRUE(endpoint) << endpoint.error().text();
    endpoint->set_default_client_config(configs_.client());
    return std::move(*endpoint);
  }
  static ScriptedSocket::ReceiveAnswer failing(int code) {
    return [code](auto, auto) -> rt::Result<std::size_t> { return std::unexpected(common::IoError(code)); };
  }
  ClientConfigs configs_;
  std::shared_ptr<ScriptedSocket> socket_ = std::make_shared<ScriptedSocket>();
};

TEST_F(ScriptedEndpointTest, AResetIsIgnoredAnyOtherReceiveErrorEndsTheEndpoint) {
  LogCapture log("quic::runtime::endpoint=error");
  auto ep = endpoint();
  socket_->script_receive(failing(ECONNRESET));
  // Gives the driver time to take the reset first, so that the successful connect below shows the
  // endpoint survived it.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ep.connect(address("127.0.0.1", 9), "relay.test"));
  socket_->script_receive(failing(EBADF));
  // The driver meets the error on another thread. Its log line is the signal to go on, as a
  // connect made earlier could still succeed.
  ASSERT_TRUE(eventually([&] { return log.count("I/O error: " + common::IoError(EBADF).text()) == 1; }));
  EXPECT_EQ(log.count("I/O error: " + common::IoError(ECONNRESET).text()), 0u);
  auto refused = ep.connect(address("127.0.0.1", 9), "relay.test");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ConnectError::Kind::EndpointStopping);
}

TEST_F(ScriptedEndpointTest, ACoalescedBatchIsHandledDatagramByDatagram) {
  auto config = core::EndpointConfig::defaults();
  // Any 8-byte ID is one of ours, and each datagram of no connection gets a stateless reset.
  config.connection_id_generator_factory = std::make_shared<const std::function<std::unique_ptr<core::CidGenerator>()>>(
      [] { return std::make_unique<core::RandomCidGenerator>(8); });
  // The three datagrams arrive together, so any minimum gap between resets could hold back the
  // later ones.
  config.min_reset_interval = core::Duration::zero();
  auto ep = endpoint(config);
  // 3,000 bytes in strides of 1,200: short-header packets for a connection nobody knows.
  socket_->script_receive([](std::span<const std::span<std::uint8_t>> buffers, std::span<quic::udp::ReceiveMeta> meta)
                              -> rt::Result<std::size_t> {
    auto buffer = buffers[0];
    // Bytes 0, 1200 and 2400 start the datagrams and get 0x40, a short header with the fixed bit
    // set. The others take the low byte of their index, so byte 300 is 44.
    for (std::size_t i = 0; i < 3000; ++i) buffer[i] = static_cast<std::uint8_t>(i % 1200 == 0 ? 0x40 : i);
    // A length of 3000 at a stride of 1200 splits into 1200, 1200 and 600 bytes.
    meta[0] = quic::udp::ReceiveMeta{.source = address("127.0.0.1", 5000), .len = 3000, .stride = 1200};
    // Counts filled buffers, not datagrams: one entry of meta describes all three.
    return 1;
  });
  ASSERT_TRUE(eventually([&] { return socket_->responses().size() == 3; }));
  // Leaves time for a surplus fourth response to show up before the exact count is checked.
  std::this_thread::sleep_for(20ms);
  const auto responses = socket_->responses();
  ASSERT_EQ(responses.size(), 3u);
  // A stateless reset has to be smaller than the packet it answers, so that two endpoints cannot
  // keep resetting each other.
  EXPECT_LT(responses[0].size(), 1200u);
  EXPECT_LT(responses[2].size(), 600u);  // answers the short last datagram
}

// A runtime of one worker and a socket that always has another datagram: the endpoint's receive
// work is bounded, so another task still runs.
TEST(EndpointFlood, AnotherTaskStillRuns) {
  // With a single worker, the receive work and the ticking task compete for the same thread; a
  // second worker would hide a driver that never yields.
  auto runtime = common::rt::Runtime::create({.name = "quic-flood", .worker_threads = 1}).value();
  auto adapter = std::make_shared<rt::RuntimeAdapter>(runtime->executor());
  auto socket = std::make_shared<ScriptedSocket>();
  auto endpoint = Endpoint::create(core::EndpointConfig::defaults(), nullptr, socket, adapter);
  ASSERT_TRUE(endpoint);
  std::atomic<std::uint64_t> received = 0;
  socket->flood([&](std::span<const std::span<std::uint8_t>> buffers, std::span<quic::udp::ReceiveMeta> meta)
                    -> rt::Result<std::size_t> {
    ++received;
    std::fill_n(buffers[0].begin(), 1200, 0x40);
    meta[0] = quic::udp::ReceiveMeta{.source = address("127.0.0.1", 5000), .len = 1200, .stride = 1200};
    return 1;
  });
  // Makes sure the flood is well under way before the other task starts.
  ASSERT_TRUE(eventually([&] { return received.load() > 1000; }));
  auto ticks = asio::co_spawn(
      runtime->executor(),
      []() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Each wait gives the worker back, so the task needs 20 separate turns, at least 100 ms in
        // all, while datagrams keep coming.
        for (int i = 0; i < 20; ++i) {
          timer.expires_after(5ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_return 20;
      }(),
      asio::use_future);
  const auto status = ticks.wait_for(10s);
  // Comes after the status is taken, so the result tells whether the ticks finished under the
  // flood. From here receives stay pending again.
  socket->flood(nullptr);
  EXPECT_EQ(status, std::future_status::ready);
  { auto gone = std::move(*endpoint); }
  runtime->shutdown(5s);
}

// User plus system time of the whole process, all threads included: 2 s and 250,000 µs give 2.25.
// Only the difference between two readings matters.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Idle connections with pacing admission on are polled only when a deadline is due: their
// budget alone is no reason to run again.
TEST_F(EndpointTest, IdleConnectionsWithAdmissionCostNoCpuTime) {
  auto peer = prepared_udp(address("127.0.0.1"));
  const SocketAddress relay = address("127.0.0.1", port_of(peer.get()));
  auto endpoint = endpoint_on(address("127.0.0.1"));
  std::vector<Connecting> connections;
  for (int i = 0; i < 100; ++i) {
    auto connecting = endpoint.connect(relay, "relay.test");
    ASSERT_TRUE(connecting);
    {
      // The driver works on the same connection state from its worker, so admission is switched on
      // under the lock.
      std::lock_guard lock(connecting->state()->mutex);
      auto& core = *connecting->state()->inner.core;
      ASSERT_TRUE(core.activate_pacing_admission());
    }
    // Dropping a handle would close its connection, so all 100 are kept to the end of the
    // measurement.
    connections.push_back(std::move(*connecting));
  }
  std::this_thread::sleep_for(300ms);  // first flights and the first probes
  const double before = cpu_seconds();
  std::this_thread::sleep_for(3s);
  const double used = cpu_seconds() - before;
  // A connection that kept rescheduling itself would occupy a worker and use close to 3 s, far
  // above this limit, which still leaves room for the probes that fall due.
  EXPECT_LT(used, 0.5) << "CPU seconds in 3 s of 100 idle connections";
}

}  // namespace runtime_endpoint_test
