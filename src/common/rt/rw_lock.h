// RwLock: an asynchronous read-write lock of tasks, on a Semaphore of 536,870,911 permits: a
// reader takes one, a writer takes them all. Waiters are served in the order they began to wait,
// so a writer that waits holds back the readers that come after it (no writer starves), and the
// readers queued behind it go together once it is done. A guard may be held across awaits.
//
//   common::rt::RwLock<Policy> policy(Policy{});
//   {
//     auto read = co_await policy.read();      // shared; `*read` is a const Policy&
//     use(read->generation);
//   }
//   auto write = co_await policy.write();      // alone; `*write` is a Policy&
//   write->generation += 1;
//
// RwLock<void> guards no data: its guards only hold their permits (an in-flight count that a
// revocation waits for). A guard gives its permits back when it is destroyed or released.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/rt/semaphore.h"

namespace common::rt {

inline constexpr std::size_t kRwLockMaxReaders = 536'870'911;  // 2^29 - 1

namespace rw_lock_detail {

// The lock without data.
class RawRwLock {
 public:
  RawRwLock() : permits_(kRwLockMaxReaders) {}

  // A held lock: one permit (read) or all (write). Empty once released.
  using Held = Semaphore::Permit;

  boost::asio::awaitable<Held> read();
  boost::asio::awaitable<Held> write();
  // Without waiting: none while the lock is held the other way or anyone waits.
  std::optional<Held> try_read() { return permits_.try_acquire(); }
  std::optional<Held> try_write() { return permits_.try_acquire_many(kRwLockMaxReaders); }
  // Readers holding the lock now (kRwLockMaxReaders while a writer holds it).
  std::size_t held() const { return kRwLockMaxReaders - permits_.available(); }

 private:
  Semaphore permits_;
};

}  // namespace rw_lock_detail

template <typename T>
class RwLock {
 public:
  template <typename Ref>
  class Guard {
   public:
    Ref operator*() const { return *value_; }
    auto* operator->() const { return value_; }
    void release() { held_.release(); }

   private:
    friend class RwLock;
    Guard(rw_lock_detail::RawRwLock::Held held, std::remove_reference_t<Ref>* value)
        : held_(std::move(held)), value_(value) {}
    rw_lock_detail::RawRwLock::Held held_;
    std::remove_reference_t<Ref>* value_;
  };
  using ReadGuard = Guard<const T&>;
  using WriteGuard = Guard<T&>;

  // The guarded value, made from the arguments.
  template <typename... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // A lock free now is taken in this frame alone, with no wait of the permits' own.
  boost::asio::awaitable<ReadGuard> read() {
    if (auto held = lock_.try_read()) co_return ReadGuard(std::move(*held), &value_);
    co_return ReadGuard(co_await lock_.read(), &value_);
  }
  boost::asio::awaitable<WriteGuard> write() {
    if (auto held = lock_.try_write()) co_return WriteGuard(std::move(*held), &value_);
    co_return WriteGuard(co_await lock_.write(), &value_);
  }
  std::optional<ReadGuard> try_read() {
    auto held = lock_.try_read();
    if (!held) return std::nullopt;
    return ReadGuard(std::move(*held), &value_);
  }
  std::optional<WriteGuard> try_write() {
    auto held = lock_.try_write();
    if (!held) return std::nullopt;
    return WriteGuard(std::move(*held), &value_);
  }

 private:
  rw_lock_detail::RawRwLock lock_;
  T value_;
};

template <>
class RwLock<void> {
 public:
  using Guard = rw_lock_detail::RawRwLock::Held;

  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  boost::asio::awaitable<Guard> read() { return lock_.read(); }
  boost::asio::awaitable<Guard> write() { return lock_.write(); }
  std::optional<Guard> try_read() { return lock_.try_read(); }
  std::optional<Guard> try_write() { return lock_.try_write(); }
  std::size_t held() const { return lock_.held(); }

 private:
  rw_lock_detail::RawRwLock lock_;
};

}  // namespace common::rt
