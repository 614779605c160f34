#include "common/rt/semaphore.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "common/result.h"
#include "common/rt/notify.h"

namespace common::rt {

namespace {

// One task waiting for its turn. `granted` and `taken` are guarded by the semaphore's mutex.
struct Entry {
  std::size_t needed = 1;
  bool granted = false;  // the permits were handed to this waiter
  bool taken = false;    // the waiter took them into a Permit
  Notify wake;
};

using Woken = std::vector<std::shared_ptr<Entry>>;

void wake_all(Woken& woken) {
  for (auto& entry : woken) entry->wake.notify_one();
}

}  // namespace

struct Semaphore::State {
  mutable std::mutex mutex;
  std::size_t available = 0;
  bool closed = false;
  std::deque<std::shared_ptr<Entry>> queue;  // oldest first

  // Hands free permits to the waiters in their order, as long as the oldest one's need is met;
  // the caller wakes them once the mutex is given up (under the mutex).
  Woken grant_locked() {
    Woken woken;
    while (!closed && !queue.empty() && queue.front()->needed <= available) {
      auto next = std::move(queue.front());
      queue.pop_front();
      available -= next->needed;
      next->granted = true;
      woken.push_back(std::move(next));
    }
    return woken;
  }
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = other.count_;
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (!state_) return;
  auto state = std::move(state_);
  Woken woken;
  {
    std::lock_guard lock(state->mutex);
    state->available += count_;
    woken = state->grant_locked();
  }
  wake_all(woken);
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }
Semaphore::~Semaphore() = default;

std::optional<Semaphore::Permit> Semaphore::try_acquire_many(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  std::lock_guard lock(state_->mutex);
  if (state_->closed || !state_->queue.empty() || state_->available < count) return std::nullopt;
  state_->available -= count;
  return Permit(state_, count);
}

boost::asio::awaitable<common::Result<Semaphore::Permit, Semaphore::Closed>> Semaphore::acquire_many(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  auto state = state_;
  // A permit that is free now is taken without a queue entry: the entry and its wake-up are
  // made only for a wait.
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) co_return std::unexpected(Closed{});
    if (state->queue.empty() && state->available >= count) {
      state->available -= count;
      co_return Permit(state, count);
    }
  }
  auto entry = std::make_shared<Entry>();
  entry->needed = count;
  auto waiter = entry->wake.waiter();  // registered before the entry is queued: no wake-up is lost
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) co_return std::unexpected(Closed{});
    if (state->queue.empty() && state->available >= count) {
      state->available -= count;
      co_return Permit(state, count);
    }
    state->queue.push_back(entry);
  }
  // However the wait ends: permits granted but not taken go back (to the next waiters); a waiter
  // still queued leaves the queue, which may let the ones behind it go.
  struct Leave {
    std::shared_ptr<State> state;
    std::shared_ptr<Entry> entry;
    ~Leave() {
      Woken woken;
      {
        std::lock_guard lock(state->mutex);
        if (entry->granted && !entry->taken) {
          state->available += entry->needed;
          woken = state->grant_locked();
        } else if (!entry->granted) {
          std::erase(state->queue, entry);
          woken = state->grant_locked();
        }
      }
      wake_all(woken);
    }
  } leave{state, entry};
  co_await waiter.wait();
  std::lock_guard lock(state->mutex);
  if (!entry->granted) co_return std::unexpected(Closed{});
  entry->taken = true;
  co_return Permit(state, count);
}

void Semaphore::close() {
  std::deque<std::shared_ptr<Entry>> woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    woken.swap(state_->queue);
  }
  for (auto& entry : woken) entry->wake.notify_one();
}

bool Semaphore::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace common::rt
