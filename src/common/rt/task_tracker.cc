#include "common/rt/task_tracker.h"

#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/rt/notify.h"

namespace common::rt {

struct TaskTracker::State {
  mutable std::mutex mutex;
  std::size_t running = 0;
  bool closed = false;
  Notify changed;  // a task ended or the tracker closed

  bool done_locked() const { return closed && running == 0; }
};

namespace {

boost::asio::awaitable<void> run_tracked(std::shared_ptr<TaskTracker::State> state, boost::asio::awaitable<void> task) {
  // Counted down however the task ends, also when its frame is destroyed unfinished with the
  // executor.
  struct Ended {
    std::shared_ptr<TaskTracker::State> state;
    ~Ended() {
      bool last;
      {
        std::lock_guard lock(state->mutex);
        last = --state->running == 0;
      }
      if (last) state->changed.notify_waiters();
    }
  } ended{state};
  try {
    co_await std::move(task);
  } catch (...) {
    // A tracked task's error has no one to go to; its end is what the stop waits for.
  }
}

}  // namespace

TaskTracker::TaskTracker(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

bool TaskTracker::spawn(boost::asio::awaitable<void> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    ++state_->running;
  }
  auto body = run_tracked(state_, std::move(task));
  boost::asio::co_spawn(executor_, std::move(body), boost::asio::detached);
  return true;
}

void TaskTracker::close() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
  }
  state_->changed.notify_waiters();
}

bool TaskTracker::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t TaskTracker::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

boost::asio::awaitable<void> TaskTracker::wait() const {
  auto state = state_;
  for (;;) {
    auto waiter = state->changed.waiter();  // armed before the check: an end in between is kept
    {
      std::lock_guard lock(state->mutex);
      if (state->done_locked()) co_return;
    }
    co_await waiter.wait();
  }
}

}  // namespace common::rt
