#include "mesh_vpn/service/admission_lanes.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/notify.h"

namespace mesh_vpn::service {
namespace admission_lanes_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Lanes : ::testing::Test {
  asio::io_context io;
  AdmissionLanes lanes{io.get_executor()};
  common::rt::Notify release;
  int started = 0;
  int finished = 0;

  void poll() {
    io.restart();
    io.poll();
  }
  asio::awaitable<void> held_job() {
    ++started;
    co_await release.notified();
    ++finished;
  }
  asio::awaitable<void> quick_job() {
    ++started;
    ++finished;
    co_return;
  }
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    poll();
    return f;
  }
};

TEST_F(Lanes, AFullLaneRefusesAtOnceAndAFinishedUncollectedJobStillCounts) {
  EXPECT_TRUE(lanes.submit(1, quick_job()));
  EXPECT_TRUE(lanes.submit(1, quick_job()));
  poll();
  EXPECT_EQ(finished, 2);
  EXPECT_FALSE(lanes.submit(1, quick_job())) << "two finished jobs not yet collected";
  EXPECT_EQ(started, 2) << "the refused job never started";
  EXPECT_TRUE(lanes.has_room());
  ASSERT_TRUE(lanes.try_join_next());
  EXPECT_TRUE(lanes.submit(1, quick_job()));
}

TEST_F(Lanes, CollectionAsksTheLanesInOrder) {
  EXPECT_TRUE(lanes.submit(2, quick_job()));
  EXPECT_TRUE(lanes.submit(0, quick_job()));
  poll();
  EXPECT_EQ(lanes.jobs(0), 1u);
  ASSERT_TRUE(lanes.try_join_next());
  EXPECT_EQ(lanes.jobs(0), 0u) << "lane 0 is collected first";
  EXPECT_EQ(lanes.jobs(2), 1u);
}

TEST_F(Lanes, AllEightLanesFullTakeNoMoreAndShutdownAbortsEveryJob) {
  for (std::size_t lane = 0; lane < AdmissionLanes::kLanes; ++lane)
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(lanes.submit(lane, held_job()));
  poll();
  EXPECT_EQ(started, 8);
  EXPECT_FALSE(lanes.has_room());
  for (std::size_t lane = 0; lane < AdmissionLanes::kLanes; ++lane) EXPECT_FALSE(lanes.submit(lane, quick_job()));
  auto joined = spawn(lanes.join_next());
  EXPECT_NE(joined.wait_for(0s), std::future_status::ready) << "it waits while every job runs";
  release.notify_one();
  poll();
  ASSERT_EQ(joined.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(joined.get()->has_value()) << "a job that ended normally";
  auto stopped = spawn(lanes.shutdown());
  for (int i = 0; i < 100 && stopped.wait_for(0s) != std::future_status::ready; ++i) poll();
  ASSERT_EQ(stopped.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(lanes.any_job());
  EXPECT_EQ(finished, 1) << "the other seven were aborted";
}

}  // namespace admission_lanes_test
}  // namespace mesh_vpn::service
