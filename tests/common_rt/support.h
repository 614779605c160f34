// What the async runtime tests share: a runtime of named workers, running a task to its end from
// the test's thread within a bounded time, and a sleep on the task's executor.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/runtime.h"

namespace common_rt_test {

inline std::unique_ptr<common::rt::Runtime> make_runtime(std::string name = "rt-test", std::size_t workers = 4) {
  auto r = common::rt::Runtime::create({.name = std::move(name), .worker_threads = workers, .blocking_threads = 2});
  EXPECT_TRUE(r) << r.error();
  return std::move(*r);
}

template <typename T>
T block_on(common::rt::Runtime& runtime, boost::asio::awaitable<T> task) {
  auto f = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return f.get();
}

inline boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace common_rt_test
