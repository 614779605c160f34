/*
 * Checks a watched value that counts its stores: a wait is given the version its caller last saw,
 * stays pending while that is still the current one, and ends with the newer value and version.
 */
#include "common/rt/watch.h"

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/runtime.h"

namespace common_rt_watch_test {
namespace asio = boost::asio;
namespace rt = common::rt;
using namespace std::chrono_literals;

TEST(Watch, StoreAdvancesTheVersionAndWakesEveryWatcher) {
  auto runtime = rt::Runtime::create({.name = "rt-watch", .worker_threads = 2, .blocking_threads = 1});
  ASSERT_TRUE(runtime);
  rt::Watch<bool> flag(false);
  auto [value, version] = flag.snapshot();
  EXPECT_FALSE(value);
  EXPECT_EQ(version, 0u);

  std::vector<std::future<std::pair<bool, std::uint64_t>>> watchers;
  // The 0 passed here is the version the snapshot just gave, so all three waits have nothing newer
  // to return yet.
  for (int i = 0; i < 3; ++i) watchers.push_back(asio::co_spawn((*runtime)->executor(), flag.changed(0), asio::use_future));
  for (auto& w : watchers) EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout);
  flag.store(true);
  for (auto& w : watchers) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    // One store took the version from 0 to 1, and each watcher gets the value together with it.
    EXPECT_EQ(w.get(), std::make_pair(true, std::uint64_t{1}));
  }
  // Storing the same value is still a change that watchers see; a watcher behind the current
  // version returns at once.
  flag.store(true);
  // Both stores count, false to true and then true to true, so 0 has become 2.
  EXPECT_EQ(flag.snapshot().second, 2u);
  auto late = asio::co_spawn((*runtime)->executor(), flag.changed(1), asio::use_future);
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(late.get().second, 2u);
}

}  // namespace common_rt_watch_test
