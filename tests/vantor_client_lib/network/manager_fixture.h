// A network manager on a runtime of its own over the compiled-in relay configuration, with a
// hand-moved clock, pacing doubles and recording handlers; tasks it starts are awaited within a
// bounded time.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/clock.h"
#include "common/rt/runtime.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/test_clock.h"
#include "vantor_client_lib/network/network_manager.h"

namespace manager_fixture {

using namespace std::chrono_literals;
namespace network = vantor_client_lib::network;
namespace events = vantor_client_lib::events;

// Records every callback as a line: "diag:<text>", "event:<index>", ...; the waits and lookups
// over the lines serve every fixture that records a manager's callbacks (a subclass renders its
// own callbacks through `add`).
class RecordingHandler : public events::NetworkEvents {
 public:
  bool on_notify(const events::Notification& n) override {
    add("notify:" + n.sender);
    return answer;
  }
  void on_message(const events::Message& m) override { add("message:" + m.sender); }
  void on_event(const events::NetworkEvent& e) override {
    if (auto* err = std::get_if<events::NetworkEvent::Error>(&e.value)) {
      add("error:" + err->text);
    } else if (auto* a = std::get_if<events::NetworkEvent::BandwidthAssignment>(&e.value); a && a->relay.empty()) {
      // The empty assignment every registration starts with leaves no line.
    } else {
      add("event:" + std::to_string(e.index()));
    }
  }
  void on_diagnostic(std::string_view line) override { add("diag:" + std::string(line)); }
  void on_message_status(std::string_view id, std::uint8_t code) override {
    add("status:" + std::string(id) + ":" + std::to_string(code));
  }
  void on_connectivity_changed() override { add("connectivity"); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits until `n` lines arrived (10 s at most).
  bool wait_for(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return lines_.size() >= n; });
  }
  // Waits (10 s at most) until a line starts with `prefix`.
  bool wait_for(std::string_view prefix, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_locked(prefix) > 0; });
  }
  std::size_t count(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    return count_locked(prefix);
  }
  // The lines that start with `prefix`, in order.
  std::vector<std::string> with(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  // The lines of the events (not the diagnostics).
  std::vector<std::string> event_lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (!l.starts_with("diag:")) out.push_back(l);
    return out;
  }

  bool answer = false;

 protected:
  void add(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }

 private:
  std::size_t count_locked(std::string_view prefix) const {
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Records every policy set on a budget, in order, and the policy each budget holds now.
class PacingRecord {
 public:
  using Policy = std::optional<vantor_client_lib::PacingPolicy>;
  void apply(std::uint64_t budget, Policy policy) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(budget, policy);
      current_[budget] = policy;
      hook = std::exchange(on_apply_, nullptr);
    }
    if (hook) hook();
  }
  // Runs once, right after the next policy is recorded.
  void on_next_apply(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_apply_ = std::move(hook);
  }
  std::vector<std::pair<std::uint64_t, Policy>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // None when the budget was never set; else what it holds (itself none: no policy).
  std::optional<Policy> current(std::uint64_t budget) const {
    std::lock_guard lock(mutex_);
    auto it = current_.find(budget);
    if (it == current_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, Policy>> calls_;
  std::map<std::uint64_t, Policy> current_;
  std::function<void()> on_apply_;
};

class RecordingUpload : public vantor_client_lib::UploadPacing, public PacingRecord {
 public:
  std::pair<std::uint64_t, std::uint64_t> snapshot() const override { return {7, 9}; }
  void apply_assignment(std::uint64_t budget, Policy policy) override { apply(budget, policy); }
};
class RecordingDownload : public vantor_client_lib::DownloadPacing, public PacingRecord {
 public:
  void apply_assignment(std::uint64_t budget, Policy policy) override { apply(budget, policy); }
};
class TestPacing : public vantor_client_lib::PacingFactory {
 public:
  std::shared_ptr<vantor_client_lib::DownloadPacing> download(std::string_view) override {
    return std::make_shared<RecordingDownload>();
  }
  std::shared_ptr<vantor_client_lib::UploadPacing> upload(std::string_view) override { return std::make_shared<RecordingUpload>(); }
};

inline std::shared_ptr<const relay_lib::config::NetworkConfig> compiled_in_config() {
  auto config = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION);
  EXPECT_TRUE(config) << config.error();
  return std::make_shared<const relay_lib::config::NetworkConfig>(std::move(*config));
}

struct ManagerBench {
  // A month past the clock's epoch, so instants a week back are representable.
  std::shared_ptr<support::TestClock> clock =
      std::make_shared<support::TestClock>(std::chrono::steady_clock::time_point(std::chrono::hours(24 * 30)));
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "netmgr-test", .worker_threads = 2}).value();
  std::shared_ptr<network::NetworkManager> manager;

  // `at`: a clock of the test's own in place of the one above.
  explicit ManagerBench(network::NetworkManagerConfig config = {}, std::shared_ptr<network::ManagerTasks> tasks = nullptr,
                        std::shared_ptr<relay_lib::transport::quic_client::Resolver> resolver = nullptr,
                        std::shared_ptr<support::TestClock> at = nullptr) {
    if (at) clock = std::move(at);
    config.relay_config = compiled_in_config();
    manager = network::NetworkManager::create(
        std::move(config), *runtime,
        {.pacing = std::make_shared<TestPacing>(), .tasks = std::move(tasks), .clock = clock, .resolver = std::move(resolver)});
  }
  ~ManagerBench() {
    manager.reset();
    runtime->shutdown(5s);
  }

  template <typename T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future);
  }
  template <typename T>
  static T got(std::future<T>& f) {
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the task did not end in time");
    return f.get();
  }
};

inline std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> new_identity() {
  return relay_lib::crypto::asymmetric::generate_signing_key().first;
}

}  // namespace manager_fixture
