// A SYN refused at the socket limit costs no allocation: the packet input drops it before any
// socket, control or registration is made, and only the first refusal of an episode is logged.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/rt/cancellation.h"
#include "ipstack_bridge/stack/build.h"
#include "ipstack_bridge/tcp/packets.h"
#include "ipstack_bridge/tcp/runner.h"
#include "support/allocation_counter.h"

namespace ipstack_alloc_refusal_test {
namespace asio = boost::asio;
using namespace ipstack_bridge_test::packets;
using namespace std::chrono_literals;

TEST(SynRefusal, RefusedSynsAllocateNothing) {
  auto options = ipstack_bridge::stack::default_options();
  options.enable_tcp = true;
  options.tcp_socket_limit = 1;
  options.tcp_queue_capacity = 32;
  auto built = ipstack_bridge::stack::build(std::move(options));
  ASSERT_TRUE(built);
  auto [sink, stream] = std::move(built->stack).split();
  asio::io_context io;
  common::rt::CancellationToken token;
  asio::co_spawn(io, [&, runner = std::move(built->tcp->runner)]() mutable -> asio::awaitable<void> {
    (void)co_await ipstack_bridge::tcp::run_until_cancelled(std::move(runner), token);
  }, asio::detached);
  // Every SYN is made before the count starts.
  std::vector<ipstack_bridge::device::Packet> syns;
  for (std::uint16_t port = 43'000; port < 43'022; ++port) syns.push_back(v4_packet({.sport = port, .dport = 80}));
  std::uint64_t counted = 0;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io);
    auto settle = [&]() -> asio::awaitable<void> {
      timer.expires_after(50ms);
      co_await timer.async_wait(asio::use_awaitable);
    };
    // The first SYN takes the one socket, the second opens the refusal episode (its WARN); the
    // burst of the first twelve also grows the queues to the depth the counted burst reaches.
    for (std::size_t i = 0; i < 12; ++i) (void)co_await sink.send(std::move(syns[i]));
    co_await settle();
    const auto before = support::allocations();
    for (std::size_t i = 12; i < syns.size(); ++i) (void)co_await sink.send(std::move(syns[i]));
    co_await settle();
    counted = support::allocations() - before;
    token.cancel();
    done = true;
  }, asio::detached);
  io.run_for(10s);
  ASSERT_TRUE(done);
  EXPECT_EQ(counted, 0u) << "allocations for ten refused SYNs";
}

}  // namespace ipstack_alloc_refusal_test
