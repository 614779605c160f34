#include "quic/runtime/runtime/timer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "common/rt/one_thread.h"

namespace quic::runtime::runtime {

namespace {

core::Instant steady_now() { return std::chrono::time_point_cast<core::Duration>(std::chrono::steady_clock::now()); }

}  // namespace

// `deadline` is written only by the owner (one caller at a time), always under the mutex, and
// read by the owner without it. The Asio timer, `generation`, `waiting`, `armed_for` and the
// waker are touched only under the mutex, by the owner or by the completion of a wait, which may
// run on another thread. A wait belongs to the deadline of its generation: a completion of an
// earlier generation (cancelled by a reset) wakes nobody. `waiting` and the waker's identity are
// also read without the mutex by a poll of the task that is already waiting.
struct Timer::State {
  State(const boost::asio::any_io_executor& executor, core::Instant d) : timer(executor), deadline(d) {
    timer.expires_at(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(d));
  }
  boost::asio::steady_timer timer;
  core::Instant deadline;
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::atomic<bool> waiting{false};
  core::Instant armed_for{};  // the moment the pending wait ends, while waiting
  std::optional<Waker> waker;
  // The identity of `waker` while a wait is pending (changed under the mutex): a poll by the same
  // task while it is pending has nothing to change and takes no lock.
  std::atomic<const void*> waker_identity{nullptr};
};

namespace {

std::chrono::steady_clock::time_point asio_time(core::Instant at) {
  return std::chrono::time_point_cast<std::chrono::steady_clock::duration>(at);
}

}  // namespace

// The completion of the wait of one generation. A wait kept across resets to later deadlines
// ends before the deadline: it waits again for the deadline from here, so the owner is woken only
// once the deadline has passed (a connection's timer pushed back at every packet would otherwise
// cost the connection a whole step for nothing each time).
struct Timer::WaitDone {
  std::shared_ptr<State> state;
  std::uint64_t generation;

  void operator()(const boost::system::error_code& error) const {
    std::optional<Waker> woken;
    {
      std::lock_guard lock(state->mutex);
      if (state->generation != generation) return;
      if (!error && steady_now() < state->deadline) {
        state->armed_for = state->deadline;
        state->timer.expires_at(asio_time(state->deadline));
        state->timer.async_wait(WaitDone{state, generation});
        return;
      }
      state->waiting.store(false, std::memory_order_release);
      woken = std::move(state->waker);
      state->waker.reset();
      state->waker_identity.store(nullptr, std::memory_order_relaxed);
    }
    // On a shard the woken driver steps in this handler, after it.
    common::rt::SamePass pass;
    if (woken) woken->wake();
  }
};

Timer::Timer(const boost::asio::any_io_executor& executor, core::Instant deadline)
    : state_(std::make_shared<State>(executor, deadline)) {}

Timer::~Timer() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
  state_->waker.reset();
  state_->waker_identity.store(nullptr, std::memory_order_relaxed);
  state_->timer.cancel();
}

void Timer::reset(core::Instant deadline) {
  std::lock_guard lock(state_->mutex);
  // The same or a later deadline keeps the pending wait, whose completion waits again for the
  // new deadline. Cancelling it instead would run its handler for nothing on every move (a
  // deadline pushed back at each packet).
  if (state_->waiting.load(std::memory_order_relaxed) && deadline >= state_->armed_for) {
    state_->deadline = deadline;
    return;
  }
  ++state_->generation;
  state_->waiting.store(false, std::memory_order_relaxed);
  state_->deadline = deadline;
  // Cancels the pending wait, whose completion then belongs to an earlier generation.
  state_->timer.expires_at(asio_time(deadline));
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
  const auto at = asio_time(state_->deadline);
  if (state_->timer.expiry() != at) state_->timer.expires_at(at);
  state_->timer.async_wait(WaitDone{state_, state_->generation});
  return false;
}

}  // namespace quic::runtime::runtime
