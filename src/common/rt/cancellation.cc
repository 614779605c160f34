/*
 * Cancellation runs down a tree of shared states: cancel() sets the flag, wakes that state's
 * waiters, then recurses into the children still alive. The mutex orders it against child(), so a
 * new child is either in the list taken or starts cancelled.
 */
#include "common/rt/cancellation.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "common/rt/notify.h"

namespace common::rt {

struct CancellationToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;  // guards children
  // Weak, so a parent keeps no child's state alive.
  std::vector<std::weak_ptr<State>> children;
  Notify notify;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true)) return;
    children.swap(state_->children);
  }
  // Runs unlocked, so no parent's mutex is held while a child's is taken.
  state_->notify.notify_waiters();
  for (auto& weak : children) {
    if (auto child = weak.lock()) CancellationToken(std::move(child)).cancel();
  }
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

CancellationToken CancellationToken::child() const {
  CancellationToken child;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      // Without this, a long-lived parent's list would grow with every short-lived child.
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(child.state_);
      return child;
    }
  }
  child.cancel();
  return child;
}

// A static coroutine, so that the wait holds the state rather than the token it was asked of.
boost::asio::awaitable<void> CancellationToken::wait(std::shared_ptr<State> state) {
  // Taken before the flag is read: cancel() notifies only once, after setting it.
  auto waiter = state->notify.waiter();
  if (state->cancelled.load(std::memory_order_acquire)) co_return;
  co_await waiter.wait();
}

boost::asio::awaitable<void> CancellationToken::cancelled() const { return wait(state_); }

Notify::Waiter CancellationToken::waiter() const { return state_->notify.waiter(); }

}  // namespace common::rt
