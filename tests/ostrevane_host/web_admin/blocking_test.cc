// The administration's blocking runner on a real runtime: the three outcomes (the job's value,
// its own error inside that value, the abnormal end of a throw or of a pool that no longer runs
// jobs), a job whose awaiting task is dropped still running to its end, and every job on a
// thread of the blocking pool, never on the runtime's asynchronous threads.
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/result.h"
#include "common/rt/runtime.h"
#include "ostrevane_host/web_admin/blocking.h"
#include "support/temp_dir.h"

namespace ostrevane_host::web_admin::blocking {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

std::unique_ptr<common::rt::Runtime> admin_pool() {
  auto created = common::rt::Runtime::create({.name = "blk-test", .worker_threads = 1, .blocking_threads = 2});
  EXPECT_TRUE(created);
  return created ? std::move(*created) : nullptr;
}

// `job` run through the runner from a task on the runtime's own worker; the outcome and the name
// of the thread that awaited it.
template <typename F>
auto run_from_worker(common::rt::Runtime& pool, F job) {
  using R = std::invoke_result_t<F&>;
  auto awaited = [&pool, job = std::move(job)]() mutable -> asio::awaitable<std::pair<Outcome<R>, std::string>> {
    auto outcome = co_await run(pool, std::move(job));
    co_return std::pair{std::move(outcome), this_thread_name()};
  };
  return asio::co_spawn(pool.executor(), awaited(), asio::use_future).get();
}

TEST(BlockingRunner, TheJobsValueItsOwnErrorAndAnAbnormalEndStayApart) {
  auto pool = admin_pool();
  ASSERT_TRUE(pool);
  using Saved = common::Result<int, std::string>;
  auto value = run_from_worker(*pool, [] { return Saved(7); });
  ASSERT_TRUE(value.first);
  EXPECT_EQ(*value.first, Saved(7));
  auto own_error = run_from_worker(*pool, [] { return Saved(std::unexpected(std::string("disk full"))); });
  ASSERT_TRUE(own_error.first);
  EXPECT_EQ(*own_error.first, Saved(std::unexpected(std::string("disk full"))));
  auto thrown = run_from_worker(*pool, []() -> Saved { throw std::runtime_error("secret text"); });
  EXPECT_FALSE(thrown.first) << "a throw is an abnormal end, and the pool goes on";
  auto after = run_from_worker(*pool, [] { return Saved(8); });
  ASSERT_TRUE(after.first);
  EXPECT_EQ(*after.first, Saved(8));
}

TEST(BlockingRunner, AJobRunsOnTheBlockingPoolAndItsCallerResumesOnTheWorker) {
  auto pool = admin_pool();
  ASSERT_TRUE(pool);
  for (int i = 0; i < 4; ++i) {
    auto ran = run_from_worker(*pool, [] { return this_thread_name(); });
    ASSERT_TRUE(ran.first);
    EXPECT_EQ(*ran.first, "blk-test-blk");
    EXPECT_EQ(ran.second, "blk-test") << "the caller resumes where it awaited";
  }
}

TEST(BlockingRunner, AJobWhoseAwaitingTaskIsDroppedRunsToItsEnd) {
  auto pool = admin_pool();
  ASSERT_TRUE(pool);
  support::TempDir dir;
  const auto file = dir.path() / "written";
  auto started = std::make_shared<std::promise<void>>();
  auto running = started->get_future();
  auto release = std::make_shared<std::promise<void>>();
  auto job = [started, gate = release->get_future().share(), file] {
    started->set_value();
    gate.wait();
    support::write_file(file, "done");
    return true;
  };
  {
    // The awaiting task lives on a loop of its own, which is dropped while the job runs.
    asio::io_context requests;
    asio::co_spawn(requests, run(*pool, std::move(job)), asio::detached);
    for (int i = 0; i < 2000 && running.wait_for(0s) != std::future_status::ready; ++i) requests.run_for(5ms);
    ASSERT_EQ(running.wait_for(0s), std::future_status::ready);
  }
  release->set_value();
  for (int i = 0; i < 1000 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(BlockingRunner, APoolThatNoLongerRunsJobsIsAnAbnormalEnd) {
  auto pool = admin_pool();
  ASSERT_TRUE(pool);
  asio::io_context caller;
  // Named: a coroutine lambda's captures live in the closure, which must outlive the run.
  auto after_shutdown = [&pool]() -> asio::awaitable<bool> {
    pool->shutdown(2s);
    auto ran = co_await run(*pool, [] { return 1; });
    co_return ran.has_value();
  };
  auto outcome = asio::co_spawn(caller, after_shutdown(), asio::use_future);
  caller.run();
  EXPECT_FALSE(outcome.get());
}

}  // namespace
}  // namespace ostrevane_host::web_admin::blocking
