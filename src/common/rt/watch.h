// Watch: a value that tasks observe. Every store replaces the value, advances its version and
// wakes every task that waits for a change.
//
//   common::rt::Watch<bool> paused(false);
//   auto [value, version] = paused.snapshot();
//   auto next = co_await paused.changed(version);   // returns once a later store happened
//   paused.store(true);                               // from any thread
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/rt/notify.h"

namespace common::rt {

template <typename T>
class Watch {
 public:
  explicit Watch(T initial) : value_(std::move(initial)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void store(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    changed_.notify_waiters();
  }

  std::pair<T, std::uint64_t> snapshot() const {
    std::lock_guard lock(mutex_);
    return {value_, version_.load(std::memory_order_relaxed)};
  }

  // The version alone, without the lock: a look that only asks whether a store came since a
  // snapshot (the value at a version is the one the snapshot of that version gave).
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  // A waiter notified at the next store; register it before the snapshot that it guards.
  Notify::Waiter change_waiter() const { return changed_.waiter(); }

  // Waits until the version differs from `seen` and returns the value and version then. The
  // waiter is registered before the version is read, so a store in between is never missed.
  // Waiting changes nothing: a reader may hold the watch as const.
  boost::asio::awaitable<std::pair<T, std::uint64_t>> changed(std::uint64_t seen) const {
    for (;;) {
      auto waiter = changed_.waiter();
      auto now = snapshot();
      if (now.second != seen) co_return now;
      co_await waiter.wait();
    }
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  std::atomic<std::uint64_t> version_{0};  // changed under the lock only
  mutable Notify changed_;
};

}  // namespace common::rt
