#include "quic/runtime/runtime/timer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>

namespace quic::runtime::runtime {

namespace {

core::Instant steady_now() { return std::chrono::time_point_cast<core::Duration>(std::chrono::steady_clock::now()); }

}  // namespace

// The Asio timer, `deadline` and `armed_for` are touched only by the owner (one caller at a
// time); the completion of a wait touches only the fields behind the mutex. A wait belongs to the
// deadline of its generation: a completion of an earlier generation (cancelled by a reset) wakes
// nobody. `waiting` is changed under the mutex and read without it by a reset that keeps the
// pending wait.
struct Timer::State {
  State(const boost::asio::any_io_executor& executor, core::Instant d) : timer(executor), deadline(d) {
    timer.expires_at(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(d));
  }
  boost::asio::steady_timer timer;
  core::Instant deadline;
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::atomic<bool> waiting{false};
  core::Instant armed_for{};  // the deadline of the pending wait, while waiting
  std::optional<Waker> waker;
  // The identity of `waker` while a wait is pending (changed under the mutex): a poll by the same
  // task while it is pending has nothing to change and takes no lock.
  std::atomic<const void*> waker_identity{nullptr};
};

Timer::Timer(const boost::asio::any_io_executor& executor, core::Instant deadline)
    : state_(std::make_shared<State>(executor, deadline)) {}

Timer::~Timer() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    state_->waker.reset();
    state_->waker_identity.store(nullptr, std::memory_order_relaxed);
  }
  state_->timer.cancel();
}

void Timer::reset(core::Instant deadline) {
  // The same or a later deadline keeps the pending wait: it wakes the waker early, whose next poll
  // finds the deadline not yet passed and waits again for the new one. Cancelling it instead
  // would run its handler for nothing on every move (a deadline pushed back at each packet). It
  // takes no lock: a completion that ends the wait meanwhile wakes the waker all the same, and
  // the poll after it arms a wait for the new deadline.
  if (deadline >= state_->armed_for && state_->waiting.load(std::memory_order_acquire)) {
    state_->deadline = deadline;
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiting.load(std::memory_order_relaxed) && deadline >= state_->armed_for) {
      state_->deadline = deadline;
      return;
    }
    ++state_->generation;
    state_->waiting.store(false, std::memory_order_relaxed);
    state_->deadline = deadline;
  }
  // Cancels the pending wait, whose completion then belongs to an earlier generation.
  state_->timer.expires_at(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline));
}

core::Instant Timer::deadline() const { return state_->deadline; }

bool Timer::poll(const Waker& waker) {
  if (steady_now() >= state_->deadline) return true;
  // Pending for this very task: a completion that ends the wait meanwhile wakes it all the same.
  if (state_->waiting.load(std::memory_order_acquire) &&
      state_->waker_identity.load(std::memory_order_relaxed) == waker.identity())
    return false;
  std::lock_guard lock(state_->mutex);
  state_->waker = waker;
  state_->waker_identity.store(waker.identity(), std::memory_order_relaxed);
  if (state_->waiting.load(std::memory_order_relaxed)) return false;
  state_->waiting.store(true, std::memory_order_relaxed);
  state_->armed_for = state_->deadline;
  // A reset that kept an earlier wait left the timer at that wait's moment.
  const auto at = std::chrono::time_point_cast<std::chrono::steady_clock::duration>(state_->deadline);
  if (state_->timer.expiry() != at) state_->timer.expires_at(at);
  state_->timer.async_wait([state = state_, generation = state_->generation](const boost::system::error_code&) {
    std::optional<Waker> woken;
    {
      std::lock_guard lock(state->mutex);
      if (state->generation != generation) return;
      state->waiting.store(false, std::memory_order_release);
      woken = std::move(state->waker);
      state->waker.reset();
      state->waker_identity.store(nullptr, std::memory_order_relaxed);
    }
    if (woken) woken->wake();
  });
  return false;
}

}  // namespace quic::runtime::runtime
