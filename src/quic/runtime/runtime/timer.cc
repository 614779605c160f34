#include "quic/runtime/runtime/timer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/asio/io_context.hpp>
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
  State(const boost::asio::any_io_executor& executor, core::Instant d)
      : timer(executor), deadline(d), last_moved(steady_now()) {
    timer.expires_at(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(d));
    if (auto* context = executor.target<boost::asio::io_context::executor_type>()) {
      if (common::rt::deadline_detail::runs_on_one_thread(context->context())) own_context = *context;
    }
  }
  // True on the thread that runs the timer's one-thread context: a wait cancelled there completes
  // in that thread's own pass, with no wake of the context.
  bool on_own_thread() const { return own_context && own_context->running_in_this_thread(); }

  boost::asio::steady_timer timer;
  std::optional<boost::asio::io_context::executor_type> own_context;
  core::Instant deadline;
  core::Instant last_moved;  // when the owner last moved the deadline later on the own thread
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
  // new deadline: moving the wait at every move (a deadline pushed back at each packet) would
  // cost a cancelled completion and a reprogrammed kernel timer each time, and elsewhere than on
  // the context's own thread the completion would wake that thread for nothing. The wait is moved
  // only where it would otherwise end early with no later move likely before then: on the
  // context's own thread (the cancelled completion runs in this pass), once its end is nearer than
  // two of the intervals between moves. Left there, it would wake the thread from its sleep only
  // to wait again; moved, it never ends before the deadline.
  if (state_->waiting.load(std::memory_order_relaxed) && deadline >= state_->armed_for) {
    state_->deadline = deadline;
    if (deadline == state_->armed_for || !state_->on_own_thread()) return;
    const core::Instant now = steady_now();
    const core::Duration since = now - state_->last_moved;
    state_->last_moved = now;
    if (state_->armed_for - now <= 2 * since) {
      ++state_->generation;
      state_->armed_for = deadline;
      state_->timer.expires_at(asio_time(deadline));
      state_->timer.async_wait(WaitDone{state_, state_->generation});
    }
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
