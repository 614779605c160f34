// The gateway's stack runner task, the Home stack worker's, and the TCP socket limit from memory.
#include "mesh_vpn/userspace_gateway/gateway.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "ipstack_bridge/stack/build.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/stack_workers.h"

namespace mesh_vpn::userspace_gateway {
namespace gateway_test {
namespace asio = boost::asio;

TEST(UserspaceGatewayCapacity, TheSocketLimitIsAQuarterOfTheMemoryOverOneReservation) {
  // One reservation: 2,136 bytes of span bookkeeping for the 819,200-byte send window plus
  // 1,409,024.
  constexpr std::uint64_t kReservation = 1'411'160;
  struct Case {
    std::uint64_t memory;
    std::uint64_t limit;
  };
  for (const auto& c : {Case{4 * kReservation, 1}, Case{8 * 1024ull * 1024 * 1024, 1'521},
                        Case{std::uint64_t{1} << 40, 50'000}}) {
    auto capacity = tcp_capacity_for_memory(c.memory);
    ASSERT_TRUE(capacity) << c.memory;
    EXPECT_EQ(capacity->socket_limit, c.limit) << c.memory;
    EXPECT_EQ(capacity->memory_bytes, c.memory);
  }
  auto short_of_one = tcp_capacity_for_memory(4 * kReservation - 1);
  ASSERT_FALSE(short_of_one);
  EXPECT_EQ(short_of_one.error().text(),
            "service state error: detected memory 5644639 bytes cannot cover a userspace TCP socket reservation of "
            "1411160 bytes within its memory budget");
  auto host = UserspaceGateway::tcp_capacity_from_memory();
  ASSERT_TRUE(host) << "this machine's MemAvailable";
  EXPECT_GE(host->socket_limit, 1u);
}

class Capture {
 public:
  Capture() {
    common::log::install(*common::log::Filter::parse("warn"), {});
    common::log::add_sink(sink_);
  }
  ~Capture() { common::log::remove_sink(sink_); }
  std::shared_ptr<common::log::CaptureSink> sink_ = std::make_shared<common::log::CaptureSink>();
};

// A gateway stack; the test keeps its sink, without which the runner would end at once.
struct Built {
  std::optional<ipstack_bridge::stack::IpPacketStack> stack;
  std::optional<ipstack_bridge::tcp::TcpRunner> runner;
};
Built build(bool broken) {
  auto options = ipstack_bridge::stack::gateway_options(4, 1500);
  auto built = ipstack_bridge::stack::build(std::move(options));
  EXPECT_TRUE(built);
  Built out{std::move(built->stack), std::move(built->tcp->runner)};
  if (broken) {
    // Records held before the start: the runner refuses to run.
    out.runner->iface->deliveries().set_max_records(1);
    EXPECT_TRUE(out.runner->iface->deliveries().new_record(1, ipstack::base::Instant{}));
  }
  return out;
}

// Cancelled: the runner is dropped without an event. Failed: one ERROR with the runner's text.
TEST(UserspaceGatewayRunStack, ARunnerFailureIsLoggedOnceAndCancellingLogsNothing) {
  struct Case {
    const char* target;
    const char* message;
    bool gateway;
  };
  for (const auto& c : {Case{"mesh_vpn::userspace_gateway", "userspace TCP/IP stack stopped", true},
                        Case{"mesh_vpn::userspace_gateway::home_forwarder::stack", "Home userspace stack stopped", false}}) {
    SCOPED_TRACE(c.message);
    for (const bool broken : {false, true}) {
      Capture log;
      asio::io_context io;
      common::rt::CancellationToken token;
      bool ended = false;
      auto built = build(broken);
      auto task = [&, r = std::move(*built.runner)]() mutable -> asio::awaitable<void> {
        if (c.gateway) {
          co_await UserspaceGateway::run_stack(std::move(r), token);
        } else {
          co_await home_forwarder::HomeStackWorkers::run_stack(std::move(r), token);
        }
        ended = true;
      };
      asio::co_spawn(io, std::move(task), asio::detached);
      io.run_for(std::chrono::milliseconds(50));
      if (!broken) {
        EXPECT_FALSE(ended) << "the runner waits for work";
        token.cancel();
        io.restart();
        io.run_for(std::chrono::seconds(5));
      }
      EXPECT_TRUE(ended);
      // The runner's own lines: the capture is process-wide, and a warning from a thread another
      // test left running is none of this runner's.
      std::vector<common::log::CaptureSink::Record> records;
      for (auto& record : log.sink_->records())
        if (record.target == c.target) records.push_back(std::move(record));
      if (broken) {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].target, c.target);
        EXPECT_EQ(records[0].message, c.message);
        EXPECT_EQ(*records[0].field("error"), "TCP delivery accounting failed: Accounting");
      } else {
        EXPECT_TRUE(records.empty());
      }
    }
  }
}

// A runner that fails ends the accept loop too: the runner's end closes the listener.
TEST(UserspaceGatewayRunStack, AFailedRunnerEndsTheAcceptLoop) {
  Capture log;
  asio::io_context io;
  common::rt::CancellationToken token;
  auto built = ipstack_bridge::stack::build(ipstack_bridge::stack::gateway_options(4, 1500));
  ASSERT_TRUE(built && built->tcp);
  auto& runner = built->tcp->runner;
  runner.iface->deliveries().set_max_records(1);
  ASSERT_TRUE(runner.iface->deliveries().new_record(1, ipstack::base::Instant{}));
  bool loop_ended = false;
  asio::co_spawn(io, UserspaceGateway::run_stack(std::move(runner), token), asio::detached);
  ForwardingCheck leases = [](common::ip_network::IpAddress, bool) -> asio::awaitable<std::shared_ptr<void>> {
    co_return nullptr;
  };
  TcpCapacityInputs inputs{.ceiling = 4,
                           .memory_bytes = 0,
                           .dns_servers = {},
                           .listener = std::move(built->tcp->listener),
                           .leases = std::move(leases),
                           .cancel = token};
  asio::co_spawn(io, UserspaceGateway::tcp_capacity(std::move(inputs)), [&](std::exception_ptr) { loop_ended = true; });
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(loop_ended) << "the accept loop ended without the token";
  EXPECT_FALSE(token.is_cancelled());
  bool stopped = false;
  for (const auto& record : log.sink_->records()) stopped = stopped || record.message == "userspace TCP/IP stack stopped";
  EXPECT_TRUE(stopped);
}

}  // namespace gateway_test
}  // namespace mesh_vpn::userspace_gateway
