// A multi-threaded runtime for the runtime-layer tests, and a way to await a task from the
// test's own thread within a bounded time.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/runtime.h"
#include "quic/runtime/runtime/adapter.h"

namespace quic_runtime_test {

class RuntimeTest : public ::testing::Test {
 protected:
  ~RuntimeTest() override { runtime_->shutdown(std::chrono::seconds(5)); }

  // The task's result; a task that does not end in time fails the test.
  template <typename T>
  T await(boost::asio::awaitable<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
      auto done = boost::asio::co_spawn(runtime_->executor(), std::move(task), boost::asio::use_future);
      if (done.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("the task did not end in time");
      return done.get();
    } else {
      // A future's value must be default-constructible: carry the result in an optional.
      auto done = boost::asio::co_spawn(runtime_->executor(), optional_result(std::move(task)), boost::asio::use_future);
      if (done.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("the task did not end in time");
      return std::move(*done.get());
    }
  }

  template <typename T>
  static boost::asio::awaitable<std::optional<T>> optional_result(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }

  std::unique_ptr<common::rt::Runtime> runtime_ =
      common::rt::Runtime::create({.name = "quic-test", .worker_threads = 2}).value();
  std::shared_ptr<quic::runtime::runtime::RuntimeAdapter> adapter_ =
      std::make_shared<quic::runtime::runtime::RuntimeAdapter>(runtime_->executor());
};

}  // namespace quic_runtime_test
