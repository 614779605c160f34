// The runtime's shards: single-threaded loops, where a connection is placed, what crosses
// between them, and what a shutdown does to work still inside one.
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/oneshot.h"
#include "common/rt/runtime.h"

namespace common_rt_shard_test {
namespace asio = boost::asio;
namespace rt = common::rt;
using namespace std::chrono_literals;

// The two blocking threads are separate from the shards and serve spawn_blocking. The error text
// is only read when the expectation fails.
std::unique_ptr<rt::Runtime> sharded(std::size_t shards, const char* name = "rt-shard") {
  auto r = rt::Runtime::create({.name = name, .shards = shards, .blocking_threads = 2});
  EXPECT_TRUE(r) << r.error();
  return std::move(*r);
}

// Runs `f` on the executor and blocks the caller for its result, so it must be called from a
// thread the executor does not depend on: a shard waiting here for itself could not run `f`.
template <typename F>
auto run_on(const asio::any_io_executor& executor, F f) {
  auto done = asio::post(executor, asio::use_future(std::move(f)));
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
  return done.get();
}

TEST(RuntimeShards, EachShardIsOneThreadOfItsOwnAndExecutorIsShardZero) {
  auto runtime = sharded(3);
  ASSERT_EQ(runtime->shard_count(), 3u);
  EXPECT_EQ(runtime->executor(), runtime->shard(0));
  EXPECT_THROW((void)runtime->shard(3), std::out_of_range);
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < 3; ++i) {
    // Many handlers on one shard, posted from several threads, all run on the same thread, and
    // current() names that shard.
    std::vector<std::future<std::pair<std::thread::id, bool>>> seen;
    std::vector<std::thread> posters;
    std::mutex seen_mutex;
    for (int p = 0; p < 4; ++p) {
      posters.emplace_back([&, i] {
        for (int k = 0; k < 50; ++k) {
          // Posted before the mutex is taken, so the four threads really do post side by side; the
          // lock covers only the shared vector.
          auto f = asio::post(runtime->shard(i), asio::use_future([&runtime, i] {
                                auto here = rt::Runtime::current();
                                return std::pair{std::this_thread::get_id(), here && *here == runtime->shard(i)};
                              }));
          std::lock_guard lock(seen_mutex);
          seen.push_back(std::move(f));
        }
      });
    }
    // After the joins no thread touches `seen`, so it is read below without the mutex.
    for (auto& t : posters) t.join();
    std::set<std::thread::id> of_shard;
    for (auto& f : seen) {
      ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
      auto [id, current] = f.get();
      EXPECT_TRUE(current);
      of_shard.insert(id);
    }
    EXPECT_EQ(of_shard.size(), 1u) << "shard " << i;
    threads.insert(of_shard.begin(), of_shard.end());
  }
  EXPECT_EQ(threads.size(), 3u) << "no two shards share a thread";
}

TEST(RuntimeShards, ABlockingJobsResultComesBackToTheShardThatAsked) {
  auto runtime = sharded(2);
  for (std::size_t i = 0; i < 2; ++i) {
    // The runtime is passed as a parameter, not captured: the lambda is a temporary that is gone
    // before the coroutine finishes, while its parameters live in the coroutine's frame.
    auto asked = asio::co_spawn(
        runtime->shard(i),
        [](rt::Runtime& r) -> asio::awaitable<std::array<std::thread::id, 3>> {
          auto before = std::this_thread::get_id();
          auto job = co_await r.spawn_blocking([] { return std::this_thread::get_id(); });
          // The last id is read after the co_await has resumed, so it shows where the coroutine
          // continued. A failed job yields the default id, which belongs to no thread and is ruled
          // out below.
          co_return std::array{before, job.value_or(std::thread::id{}), std::this_thread::get_id()};
        }(*runtime),
        asio::use_future);
    ASSERT_EQ(asked.wait_for(20s), std::future_status::ready);
    auto [before, job, after] = asked.get();
    EXPECT_NE(job, std::thread::id{});
    EXPECT_NE(job, before) << "the job ran on the blocking pool";
    EXPECT_EQ(after, before) << "shard " << i;
  }
}

TEST(RuntimeShards, AConnectionIsPlacedOnTheShardWithFewestAndItsPlaceIsGivenBack) {
  EXPECT_FALSE(rt::Runtime::place_connection()) << "no runtime on the test's thread";
  auto runtime = sharded(3);
  // Gives -1 for an executor that is none of the shards; the caller below uses -2 for no placement
  // at all, so a failure shows which of the two happened.
  auto index_of = [&](const rt::Runtime::Placement& p) {
    for (std::size_t i = 0; i < runtime->shard_count(); ++i)
      if (runtime->shard(i) == p.executor) return static_cast<int>(i);
    return -1;
  };
  // Placement needs a thread of the runtime, so each request is made from shard 2. That the first
  // one still lands on shard 0 shows the asking shard is not preferred.
  auto place = [&] { return run_on(runtime->shard(2), [] { return rt::Runtime::place_connection(); }); };
  std::vector<std::optional<rt::Runtime::Placement>> held;
  // The loads go from 0,0,0 to 1,0,0, then 1,1,0, then 1,1,1; the fourth request finds a tie and
  // takes the lowest index, leaving 2,1,1. The placements are kept in `held` because dropping one
  // frees its place.
  for (int k = 0; k < 4; ++k) held.push_back(place());
  std::vector<int> shards;
  for (auto& p : held) shards.push_back(p ? index_of(*p) : -2);
  EXPECT_EQ(shards, (std::vector<int>{0, 1, 2, 0})) << "the first connection stays beside shard 0's work";
  // The loads become 2,0,1, so the next request has a single least busy shard.
  held[1].reset();  // shard 1 is the least busy again
  auto next = place();
  ASSERT_TRUE(next);
  EXPECT_EQ(index_of(*next), 1);
  // A copy of the lease keeps the place: with it shards 0 and 1 hold two each after `again`,
  // so the next goes to shard 2 (without it, shard 1 would have room again).
  auto copy = next->lease;
  next.reset();
  auto again = place();
  auto third = place();
  ASSERT_TRUE(again && third);
  EXPECT_EQ(index_of(*again), 1);
  EXPECT_EQ(index_of(*third), 2);
  // A pool runtime places everything on its pool, with nothing to give back.
  auto pool = rt::Runtime::create({.name = "rt-pool", .worker_threads = 2}).value();
  EXPECT_EQ(pool->shard_count(), 0u);
  // The request must again come from the runtime's own thread, here one of the pool's.
  auto on_pool = run_on(pool->executor(), [] { return rt::Runtime::place_connection(); });
  ASSERT_TRUE(on_pool);
  EXPECT_EQ(on_pool->executor, pool->executor());
  EXPECT_FALSE(on_pool->lease);
  // A lease that outlives its runtime is given back to nothing.
  runtime.reset();
  held.clear();
  copy.reset();
}

TEST(RuntimeShards, WorkHandedToAStoppingShardIsNeverLost) {
  // Shard 0 hands values to shard 1 while the runtime shuts down: every value either arrives or
  // its sender is destroyed with the stopped shard, so the waiting side always gets an answer.
  for (int round = 0; round < 20; ++round) {
    auto runtime = sharded(2, "rt-handoff");
    constexpr int kValues = 64;
    // The receivers stay with the test while the senders travel through the shards, so the outcome
    // can be read once the runtime is gone.
    std::vector<rt::oneshot::Receiver<int>> receivers;
    std::vector<rt::oneshot::Sender<int>> senders;
    for (int k = 0; k < kValues; ++k) {
      auto [tx, rx] = rt::oneshot::channel<int>();
      senders.push_back(std::move(tx));
      receivers.push_back(std::move(rx));
    }
    std::atomic<int> handed{0};
    // If the shutdown comes before this handler runs, all 64 senders are destroyed with it; if it
    // comes later, those already passed on share the fate of their own handler on shard 1.
    asio::post(runtime->shard(0), [&runtime, &handed, senders = std::move(senders)]() mutable {
      for (auto& tx : senders) {
        // Each handler owns its sender, so destroying the handler unrun also destroys the sender.
        // The shared_ptr lets the handler, whose captures are const, still call send().
        asio::post(runtime->shard(1), [tx = std::make_shared<rt::oneshot::Sender<int>>(std::move(tx)), &handed] {
          ++handed;
          (void)tx->send(7);
        });
      }
    });
    // Even rounds shut down at once; odd ones wait from 50 microseconds in round 1 to 950 in round
    // 19, so the stop falls at different points of the handoff.
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
    runtime->shutdown(5s);
    // The runtime goes before the results are counted, and before `handed`, which its handlers
    // refer to, leaves scope.
    runtime.reset();
    int arrived = 0, dropped = 0;
    for (auto& rx : receivers) {
      // The outer result tells whether there is an answer yet, the inner one whether it is a value
      // or a dropped sender.
      auto got = rx.try_receive();
      ASSERT_TRUE(got) << "a value neither arrived nor was dropped";
      if (*got) {
        EXPECT_EQ(**got, 7);
        ++arrived;
      } else {
        ++dropped;
      }
    }
    // Every handler that ran must have delivered its value; one counted in `handed` but not
    // received would be a lost value.
    EXPECT_EQ(arrived, handed.load());
    EXPECT_EQ(arrived + dropped, kValues);
  }
}

TEST(RuntimeShards, ShutdownDestroysATaskStillWaitingInAShard) {
  auto runtime = sharded(2, "rt-shard-stop");
  std::atomic<bool> waiting{false};
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Lives in the coroutine's frame, so its destructor reports the moment that frame is destroyed.
  // The flag is shared, so it stays valid however late that happens.
  struct Mark {
    std::shared_ptr<std::atomic<bool>> ended;
    ~Mark() { *ended = true; }
  };
  asio::co_spawn(runtime->shard(1),
                 [](std::atomic<bool>& waiting, std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
                   Mark mark{std::move(ended)};
                   // An hour is far longer than the test, so the task cannot end by its timer and
                   // `ended` can only come from the shutdown.
                   asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
                   // Set once `mark` exists, so the test does not stop the runtime before there is
                   // a frame to destroy.
                   waiting = true;
                   co_await timer.async_wait(asio::use_awaitable);
                 }(waiting, ended),
                 asio::detached);
  while (!waiting) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(runtime->shutdown(5s)) << "the shard's thread ends at once";
  // The flag is checked only after the runtime is destroyed, by which time the frame has to be
  // gone.
  runtime.reset();
  EXPECT_TRUE(*ended) << "the unfinished task's frame went with its shard";
}

}  // namespace common_rt_shard_test
