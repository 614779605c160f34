// A device's stack worker set without a stack: stand-in workers that wait for the forwarder's
// token, end or throw, and what the group does with them.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/cancellation.h"
#include "ipstack_bridge/stack/build.h"
#include "ipstack_bridge/tcp/captured_log.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/stack_workers.h"

namespace mesh_vpn::userspace_gateway::home_forwarder {
namespace home_forwarder_stack_workers_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What a stand-in worker does: wait for the token and return, throw at once, or wait for the
// token and then throw (a failure while the group drains).
enum class Act { Wait, Throw, ThrowWhenCancelled };

asio::awaitable<void> stand_in(Act act, common::rt::CancellationToken token, std::shared_ptr<std::atomic<int>> ended) {
  struct Count {
    std::shared_ptr<std::atomic<int>> ended;
    ~Count() { ++*ended; }
  } count{std::move(ended)};
  if (act == Act::Throw) throw std::runtime_error("stand-in worker broke");
  co_await token.cancelled();
  if (act == Act::ThrowWhenCancelled) throw std::runtime_error("stand-in worker broke while stopping");
}

struct Group {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run_for(30s); }};
  common::rt::CancellationToken token;
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);
  ~Group() {
    token.cancel();
    work.reset();
    thread.join();
  }
  std::future<void> start(const std::vector<Act>& acts) {
    std::vector<asio::awaitable<void>> workers;
    for (Act act : acts) workers.push_back(stand_in(act, token, ended));
    return asio::co_spawn(io, HomeStackWorkers::run(std::move(workers), token), asio::use_future);
  }
};

TEST(HomeStackWorkerSet, ACancelEndsEveryWorkerWithoutAnEvent) {
  ipstack_bridge_test::CapturedLog log("mesh_vpn=debug");
  Group group;
  auto running = group.start({Act::Wait, Act::Wait, Act::Wait, Act::Wait});
  EXPECT_EQ(running.wait_for(100ms), std::future_status::timeout) << "the group runs until its token is cancelled";
  group.token.cancel();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  running.get();
  EXPECT_EQ(group.ended->load(), 4);
  auto lines = log.lines_from("mesh_vpn::userspace_gateway::home_forwarder");
  EXPECT_TRUE(lines.empty()) << lines.front();
}

// The worker that ends the group is told once; the one that throws while the group stops is not,
// and the others are stopped by the group's cancellation of the token.
TEST(HomeStackWorkerSet, AThrowingWorkerIsLoggedOnceAndStopsTheOthers) {
  ipstack_bridge_test::CapturedLog log("mesh_vpn=debug");
  Group group;
  auto running = group.start({Act::Wait, Act::ThrowWhenCancelled, Act::Throw, Act::Wait});
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  running.get();
  EXPECT_EQ(group.ended->load(), 4);
  EXPECT_TRUE(group.token.is_cancelled());
  auto failed = log.named("Home stack worker failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*failed[0].field("error"), "task failed: stand-in worker broke");
}

// A worker that returns by itself (the runner after its own report) stops the group silently.
TEST(HomeStackWorkerSet, AWorkerThatReturnsStopsTheGroupWithoutAnEvent) {
  ipstack_bridge_test::CapturedLog log("mesh_vpn=debug");
  Group group;
  auto quits = [](std::shared_ptr<std::atomic<int>> ended) -> asio::awaitable<void> {
    ++*ended;
    co_return;
  };
  std::vector<asio::awaitable<void>> workers;
  workers.push_back(quits(group.ended));
  for (int i = 0; i < 3; ++i) workers.push_back(stand_in(Act::Wait, group.token, group.ended));
  auto running = asio::co_spawn(group.io, HomeStackWorkers::run(std::move(workers), group.token), asio::use_future);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  running.get();
  EXPECT_EQ(group.ended->load(), 4);
  EXPECT_TRUE(log.named("Home stack worker failed").empty());
}

// A device stack whose runner fails at its start (its delivery records are already over their
// limit): the runner's end is told once, as the stack's, and stops the group; the runner's worker
// itself returned, so no worker failed.
TEST(HomeStackWorkerSet, AFailedRunnerIsToldOnceAsTheStacksEnd) {
  ipstack_bridge_test::CapturedLog log("mesh_vpn=debug");
  auto options = ipstack_bridge::stack::default_options();
  options.enable_tcp = true;
  auto made = ipstack_bridge::stack::build(std::move(options));
  ASSERT_TRUE(made) << made.error().text();
  auto& runner = made->tcp->runner;
  runner.iface->deliveries().set_max_records(1);
  ASSERT_TRUE(runner.iface->deliveries().new_record(1'000, ipstack::base::Instant{}));
  Group group;
  std::vector<asio::awaitable<void>> workers;
  workers.push_back(HomeStackWorkers::run_stack(std::move(runner), group.token));
  for (int i = 0; i < 3; ++i) workers.push_back(stand_in(Act::Wait, group.token, group.ended));
  auto running = asio::co_spawn(group.io, HomeStackWorkers::run(std::move(workers), group.token), asio::use_future);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  running.get();
  EXPECT_EQ(group.ended->load(), 3);
  auto stopped = log.named("Home userspace stack stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(*stopped[0].field("error"), "TCP delivery accounting failed: Accounting");
  EXPECT_TRUE(log.named("Home stack worker failed").empty());
}

}  // namespace home_forwarder_stack_workers_test
}  // namespace mesh_vpn::userspace_gateway::home_forwarder
