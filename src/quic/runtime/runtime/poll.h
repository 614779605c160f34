// The poll/waker model of the QUIC runtime layer on Asio. A poll function makes non-blocking
// progress and answers ready (a value) or pending (nullopt); when pending it has handed the
// task's Waker to whatever it waits for (socket readiness, a timer, a handle operation), which
// wakes the task from any thread.
//
// A task owns a WakeSignal. It arms the signal before it checks its state, then waits on the
// armed signal: a wake that comes between the check and the wait is kept, so none is lost.
//
//   runtime::WakeSignal signal;
//   for (;;) {
//     auto armed = signal.arm();                               // register first
//     if (auto r = socket->poll_recv(signal.waker(), bufs, metas)) co_return *r;
//     co_await armed.wait();                                   // a wake in between is kept
//   }
//
// poll_fn() is that loop. An armed wait aborted through its cancellation slot (a deadline, `||`)
// ends the awaiting coroutine; whatever the poll function registered is undone by the RAII
// guards of its owners, never by the wait.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/rt/block_pool.h"
#include "common/rt/notify.h"

namespace quic::runtime::runtime {

// The answer of a poll function: nullopt while pending.
template <typename T>
using Poll = std::optional<T>;
inline constexpr std::nullopt_t kPending = std::nullopt;

// Wakes one task. Copies wake the same task; waking a task that is not waiting, or twice, is
// harmless (the task re-checks its state after every wake).
class Waker {
 public:
  void wake() const { notify_->notify_waiters(); }
  bool will_wake(const Waker& other) const { return notify_ == other.notify_; }
  // What will_wake compares: equal for the wakers of one task.
  const void* identity() const { return notify_.get(); }

 private:
  friend class WakeSignal;
  explicit Waker(std::shared_ptr<common::rt::Notify> notify) : notify_(std::move(notify)) {}
  std::shared_ptr<common::rt::Notify> notify_;
};

// The wake-up signal of one task. Its notify comes from the thread's pool of blocks: a signal is
// made for each stream handle and each awaited open or accept, and costs no allocation once warm.
class WakeSignal {
 public:
  WakeSignal() : notify_(std::allocate_shared<common::rt::Notify>(common::rt::PoolAllocator<common::rt::Notify>())) {}
  Waker waker() const { return Waker(notify_); }
  // Registers for the next wake; call before checking what the task waits for.
  common::rt::Notify::Waiter arm() { return notify_->waiter(); }

 private:
  std::shared_ptr<common::rt::Notify> notify_;
};

// Awaits a poll function: polls it until it is ready and returns its value.
template <typename F, typename P = std::invoke_result_t<F&, const Waker&>>
boost::asio::awaitable<typename P::value_type> poll_fn(F poll) {
  WakeSignal signal;
  const Waker waker = signal.waker();
  for (;;) {
    auto armed = signal.arm();
    if (P ready = poll(waker)) co_return std::move(*ready);
    co_await armed.wait();
  }
}

// Awaits a poll function with the caller's signal: a poll that is ready at once costs no
// registration (the handles' reads and writes mostly are); only a pending one arms the signal and
// polls again before it waits, so a wake-up between the first poll and the arming is not lost.
template <typename F, typename P = std::invoke_result_t<F&, const Waker&>>
boost::asio::awaitable<typename P::value_type> poll_with(WakeSignal& signal, F poll) {
  const Waker waker = signal.waker();
  if (P ready = poll(waker)) co_return std::move(*ready);
  for (;;) {
    auto armed = signal.arm();
    if (P ready = poll(waker)) co_return std::move(*ready);
    co_await armed.wait();
  }
}

// The wakers of the tasks that wait for one condition, woken all at once. A task registers its
// waker under the lock that guards the condition, and the condition's notification happens under
// that same lock, so no wake-up is lost. Registering a waker twice keeps one entry; a task that
// stops waiting withdraws its waker.
class WakerSet {
 public:
  void register_waker(const Waker& waker) {
    std::lock_guard lock(mutex_);
    for (const Waker& w : wakers_)
      if (w.will_wake(waker)) return;
    wakers_.push_back(waker);
  }
  void withdraw(const Waker& waker) {
    std::lock_guard lock(mutex_);
    std::erase_if(wakers_, [&](const Waker& w) { return w.will_wake(waker); });
  }
  // The wakers are woken outside the lock. A lone waker (a stream accepted per packet) is taken
  // out and its list keeps its room; nothing of the set is touched once a waker has run.
  void notify_waiters() {
    std::optional<Waker> lone;
    std::vector<Waker> woken;
    {
      std::lock_guard lock(mutex_);
      if (wakers_.size() == 1) {
        lone.emplace(std::move(wakers_.front()));
        wakers_.clear();
      } else {
        woken.swap(wakers_);
      }
    }
    if (lone) lone->wake();
    for (const Waker& w : woken) w.wake();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return wakers_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Waker> wakers_;
};

// Lets the other tasks of the executor run before the caller goes on.
boost::asio::awaitable<void> yield_now();

}  // namespace quic::runtime::runtime
