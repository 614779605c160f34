#include "common/rt/semaphore.h"

#include <deque>
#include <mutex>
#include <vector>

#include "common/result.h"
#include "common/rt/notify.h"

namespace common::rt {

namespace {

// One task waiting for its turn. `granted` and `taken` are guarded by the semaphore's mutex.
struct Entry {
  bool granted = false;  // a permit was handed to this waiter
  bool taken = false;    // the waiter took it into a Permit
  Notify wake;
};

}  // namespace

struct Semaphore::State {
  mutable std::mutex mutex;
  std::size_t available = 0;
  bool closed = false;
  std::deque<std::shared_ptr<Entry>> queue;  // oldest first

  // A permit comes back (under the mutex): to the oldest waiter, whom the caller wakes once the
  // mutex is given up, or to the pool.
  std::shared_ptr<Entry> give_back() {
    if (!closed && !queue.empty()) {
      auto next = std::move(queue.front());
      queue.pop_front();
      next->granted = true;
      return next;
    }
    ++available;
    return nullptr;
  }
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (!state_) return;
  auto state = std::move(state_);
  std::shared_ptr<Entry> next;
  {
    std::lock_guard lock(state->mutex);
    next = state->give_back();
  }
  if (next) next->wake.notify_one();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }
Semaphore::~Semaphore() = default;

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || !state_->queue.empty() || state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

boost::asio::awaitable<common::Result<Semaphore::Permit, Semaphore::Closed>> Semaphore::acquire() {
  auto state = state_;
  auto entry = std::make_shared<Entry>();
  auto waiter = entry->wake.waiter();  // registered before the entry is queued: no wake-up is lost
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) co_return std::unexpected(Closed{});
    if (state->queue.empty() && state->available > 0) {
      --state->available;
      co_return Permit(state);
    }
    state->queue.push_back(entry);
  }
  // However the wait ends: a permit granted but not taken goes to the next waiter; a waiter still
  // queued leaves the queue.
  struct Leave {
    std::shared_ptr<State> state;
    std::shared_ptr<Entry> entry;
    ~Leave() {
      std::shared_ptr<Entry> next;
      {
        std::lock_guard lock(state->mutex);
        if (entry->granted && !entry->taken) {
          next = state->give_back();
        } else if (!entry->granted) {
          std::erase(state->queue, entry);
        }
      }
      if (next) next->wake.notify_one();
    }
  } leave{state, entry};
  co_await waiter.wait();
  std::lock_guard lock(state->mutex);
  if (!entry->granted) co_return std::unexpected(Closed{});
  entry->taken = true;
  co_return Permit(state);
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
