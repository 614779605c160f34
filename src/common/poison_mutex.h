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
#include <cstddef>
#include <exception>
#include <mutex>
#include <shared_mutex>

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

// The reader-writer form: any number of readers or one writer, with the same mark. It is
// SharedLockable, so std::shared_lock and std::unique_lock take it. It counts the readers that
// hold it, so that a test can see that a failed reader left nothing held.
//
//   std::shared_lock read(state.mutex);
//   if (state.mutex.poisoned()) return std::unexpected(...);   // the lock is released on return
//   PoisonWriteGuard write(state.mutex);                       // marks it on an exception
class PoisonSharedMutex {
 public:
  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }
  void lock_shared() {
    mutex_.lock_shared();
    readers_.fetch_add(1, std::memory_order_relaxed);
  }
  bool try_lock_shared() {
    if (!mutex_.try_lock_shared()) return false;
    readers_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void unlock_shared() {
    readers_.fetch_sub(1, std::memory_order_relaxed);
    mutex_.unlock_shared();
  }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void poison() { poisoned_.store(true, std::memory_order_release); }
  std::size_t readers() const { return readers_.load(std::memory_order_relaxed); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::atomic<std::size_t> readers_{0};
};

// Holds a PoisonSharedMutex for writing for a scope, and marks it when the scope is left by an
// exception. It can be released early (unlock), as a std::unique_lock can.
class PoisonWriteGuard {
 public:
  explicit PoisonWriteGuard(PoisonSharedMutex& mutex) : mutex_(mutex), exceptions_(std::uncaught_exceptions()) {
    mutex_.lock();
  }
  ~PoisonWriteGuard() {
    if (!owns_) return;
    if (std::uncaught_exceptions() > exceptions_) mutex_.poison();
    mutex_.unlock();
  }
  PoisonWriteGuard(const PoisonWriteGuard&) = delete;
  PoisonWriteGuard& operator=(const PoisonWriteGuard&) = delete;
  bool poisoned() const { return mutex_.poisoned(); }
  bool owns_lock() const { return owns_; }
  void unlock() {
    owns_ = false;
    mutex_.unlock();
  }

 private:
  PoisonSharedMutex& mutex_;
  int exceptions_;
  bool owns_ = true;
};

}  // namespace common
