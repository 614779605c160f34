// PoisonMutex: a mutex that remembers that one of its holders left the guarded section by an
// exception, so that later holders can refuse to act on state that may be half-changed. C++'s
// mutexes have no such mark; the mark is set only by a PoisonGuard (or by poison()), and it is
// never cleared.
//
//   common::PoisonGuard hold(state.mutex);
//   if (hold.poisoned()) return std::unexpected("state is unavailable");
//   mutate(state);   // an exception escaping here marks the mutex
//
// It is Lockable, so std::lock_guard and std::unique_lock take it as they take a std::mutex;
// holders that never check the mark need not change.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace common {

class PoisonMutex {
 public:
  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Marks the mutex as a holder that left by an exception would.
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// Holds a PoisonMutex for a scope, and marks it when the scope is left by an exception.
class PoisonGuard {
 public:
  explicit PoisonGuard(PoisonMutex& mutex) : mutex_(mutex), exceptions_(std::uncaught_exceptions()) { mutex_.lock(); }
  ~PoisonGuard() {
    if (std::uncaught_exceptions() > exceptions_) mutex_.poison();
    mutex_.unlock();
  }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  bool poisoned() const { return mutex_.poisoned(); }

 private:
  PoisonMutex& mutex_;
  int exceptions_;
};

}  // namespace common
