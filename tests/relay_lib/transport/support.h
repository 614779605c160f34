// What the relay transport tests share: a runtime whose tasks a test awaits within a bounded
// time, a log capture, and the client settings of the compiled-in relay configuration.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "relay_lib/config/network_config.h"

namespace relay_transport_test {

namespace log = common::log;
using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  ~RuntimeTest() override { runtime_->shutdown(std::chrono::seconds(5)); }

  // Runs `task` on the runtime; a task that does not end in time fails the test.
  template <typename T>
  T await(boost::asio::awaitable<T> task, std::chrono::milliseconds timeout = 10s) {
    auto done = boost::asio::co_spawn(runtime_->executor(), optional_result(std::move(task)), boost::asio::use_future);
    if (done.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("the task did not end in time");
    if constexpr (!std::is_void_v<T>) return std::move(*done.get());
  }
  // Runs `f` on a worker of the runtime (where the runtime is current).
  template <typename F>
  auto on_runtime(F f) {
    return await([](F f) -> boost::asio::awaitable<decltype(f())> { co_return f(); }(std::move(f)));
  }

  template <typename T>
  static boost::asio::awaitable<std::optional<T>> optional_result(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
  static boost::asio::awaitable<std::optional<bool>> optional_result(boost::asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
  }

  std::unique_ptr<common::rt::Runtime> runtime_ =
      common::rt::Runtime::create({.name = "relay-test", .worker_threads = 2}).value();
};

// Installs `filter` with a capture sink while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter) { log::install(*log::Filter::parse(filter), {sink_}); }
  ~LogCapture() { log::install(*log::Filter::parse("off"), {}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<log::CaptureSink::Record> records(std::string_view message) const {
    std::vector<log::CaptureSink::Record> found;
    for (auto& r : sink_->records())
      if (r.message == message) found.push_back(r);
    return found;
  }
  std::vector<log::CaptureSink::Record> all() const { return sink_->records(); }

 private:
  std::shared_ptr<log::CaptureSink> sink_ = std::make_shared<log::CaptureSink>();
};

// The field names of a record, in order.
inline std::vector<std::string> field_names(const log::CaptureSink::Record& r) {
  std::vector<std::string> names;
  for (const auto& f : r.fields) names.push_back(f.name);
  return names;
}

inline relay_lib::config::QuicConfig compiled_in_quic() {
  auto config = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION);
  EXPECT_TRUE(config) << config.error();
  return config->quic;
}

}  // namespace relay_transport_test
