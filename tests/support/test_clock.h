// The hand-moved clock of tests, which also tells when a task has begun to sleep on it: a test
// that means to end one wait moves time once that wait has begun, never after a guess of real
// time (under load the task may read the clock only after the move, and then waits for ever).
//
//   auto clock = std::make_shared<support::TestClock>();
//   auto sending = start(sender->send(payload, clock));     // sleeps until now + 5 s
//   ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 5s));
//   clock->advance(5s);
//
// Every wait is bounded (10 s).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "common/rt/clock.h"

namespace support {

class TestClock final : public common::rt::Clock {
 public:
  explicit TestClock(Instant start = std::chrono::steady_clock::now()) : inner_(start) {}
  Instant now() const override { return inner_.now(); }
  boost::asio::awaitable<void> sleep_until(Instant until) override {
    {
      std::lock_guard lock(mutex_);
      sleeping_.insert(until);
    }
    changed_.notify_all();
    struct Leave {
      TestClock& clock;
      Instant until;
      ~Leave() {
        {
          std::lock_guard lock(clock.mutex_);
          clock.sleeping_.erase(clock.sleeping_.find(until));
        }
        clock.changed_.notify_all();
      }
    } leave{*this, until};
    co_await inner_.sleep_until(until);
  }
  // Moves time forward (a negative step is ignored) and wakes the sleepers to look again.
  void advance(Duration step) { inner_.advance(step); }

  // Waits until a task sleeps until `until`.
  bool wait_for_sleeper(Instant until) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLimit, [&] { return sleeping_.contains(until); });
  }
  // Waits until at least `count` sleeps are under way at once (whatever their instants).
  bool wait_for_sleepers(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLimit, [&] { return sleeping_.size() >= count; });
  }
  // Whether a task sleeps until `until` now (no wait).
  bool sleeps_until(Instant until) const {
    std::lock_guard lock(mutex_);
    return sleeping_.contains(until);
  }
  std::size_t sleepers() const {
    std::lock_guard lock(mutex_);
    return sleeping_.size();
  }

 private:
  static constexpr std::chrono::seconds kLimit{10};
  common::rt::ManualClock inner_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::multiset<Instant> sleeping_;
};

}  // namespace support
