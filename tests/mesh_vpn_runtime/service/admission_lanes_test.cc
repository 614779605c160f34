/*
 * Checks how jobs are admitted to, collected from and aborted in a set of lanes that hold two jobs
 * each. The jobs run on the fixture's own io_context, which moves only when a test polls it, so
 * the state between two steps is settled. Two counters show how far the jobs came; the last test
 * reads cancellation tokens instead, to see which published work was given up.
 */
#include "mesh_vpn/service/admission_lanes.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/cancellation.h"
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
    // A poll that runs out of work leaves the io_context stopped, and a stopped context runs no
    // handlers, so without the restart later polls would do nothing.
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
    // Runs the task up to its first wait, so the caller can tell from the future whether it
    // finished at once or is suspended.
    poll();
    return f;
  }
};

TEST_F(Lanes, AFullLaneRefusesAtOnceAndAFinishedUncollectedJobStillCounts) {
  EXPECT_TRUE(lanes.submit(1, quick_job()));
  EXPECT_TRUE(lanes.submit(1, quick_job()));
  poll();
  EXPECT_EQ(finished, 2);
  // An awaitable's body does not begin until it is awaited or spawned, so the refused job is
  // dropped without touching the counters.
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
  // Four lanes with two jobs each; every job counts itself before it waits on the notification.
  EXPECT_EQ(started, 8);
  EXPECT_FALSE(lanes.has_room());
  for (std::size_t lane = 0; lane < AdmissionLanes::kLanes; ++lane) EXPECT_FALSE(lanes.submit(lane, quick_job()));
  auto joined = spawn(lanes.join_next());
  EXPECT_NE(joined.wait_for(0s), std::future_status::ready) << "it waits while every job runs";
  // Wakes one of the eight waiting jobs, so exactly one ends normally and gives join_next() its
  // result.
  release.notify_one();
  poll();
  ASSERT_EQ(joined.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(joined.get()->has_value()) << "a job that ended normally";
  auto stopped = spawn(lanes.shutdown());
  // The abort may need several rounds of the context; the bound turns a shutdown that never ends
  // into a failed assertion rather than a hang.
  for (int i = 0; i < 100 && stopped.wait_for(0s) != std::future_status::ready; ++i) poll();
  ASSERT_EQ(stopped.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(lanes.any_job());
  EXPECT_EQ(finished, 1) << "the other seven were aborted";
}

// A job that publishes its work as its lane context's record, then ends as the case says.
enum class Ending { Completes, Held, Throws };
asio::awaitable<void> publishing_job(std::shared_ptr<LaneContext> context, common::rt::CancellationToken token,
                                     bool clear_first, Ending ending, common::rt::Notify* never) {
  context->begin({.token = token});
  if (clear_first) context->end();
  if (ending == Ending::Throws) throw std::runtime_error("the job failed");
  // Nobody notifies this one, so a held job can end only by being aborted.
  if (ending == Ending::Held) co_await never->notified();
}

// Work a job published is cancelled when the job goes unfinished (the shutdown's abort, a
// failure); a job that completed, or had cleared its record, cancels nothing.
TEST_F(Lanes, AJobThatGoesUnfinishedCancelsTheWorkItPublished) {
  struct Case {
    const char* name;
    Ending ending;
    bool clear_first;
    bool cancelled;
  };
  const Case cases[] = {
      {"aborted while its record is current", Ending::Held, false, true},
      {"aborted after it cleared its record", Ending::Held, true, false},
      {"failed while its record is current", Ending::Throws, false, true},
      {"completed with its record still set", Ending::Completes, false, false},
  };
  std::vector<common::rt::CancellationToken> tokens(std::size(cases));
  common::rt::Notify never;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto context = std::make_shared<LaneContext>();
    // A lane takes two jobs, so i / 2 puts cases 0 and 1 in lane 0 and cases 2 and 3 in lane 1.
    ASSERT_TRUE(lanes.submit(i / 2, publishing_job(context, tokens[i], cases[i].clear_first, cases[i].ending, &never),
                             context));
  }
  poll();
  // Only the throwing job has gone unfinished by now: the held ones still run. The shutdown then
  // adds the first case, whose record was current when it was aborted.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(tokens[i].is_cancelled(), cases[i].ending == Ending::Throws) << cases[i].name << ", before the shutdown";
  auto stopped = spawn(lanes.shutdown());
  for (int i = 0; i < 100 && stopped.wait_for(0s) != std::future_status::ready; ++i) poll();
  ASSERT_EQ(stopped.wait_for(0s), std::future_status::ready);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(tokens[i].is_cancelled(), cases[i].cancelled) << cases[i].name;
}

}  // namespace admission_lanes_test
}  // namespace mesh_vpn::service
