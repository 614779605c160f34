#include "common/rt/semaphore.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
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
  // The free permits with two flags, in one word: a try and a release that find no waiter and no
  // close take no lock, since each is one compare-and-swap on it. The flags are changed under the
  // mutex only; while kQueued is set every change of the word is made under the mutex too (a try
  // refuses and a release goes to the locked path), so the queue and the count move together.
  static constexpr std::uint64_t kQueued = std::uint64_t{1} << 63;  // the queue holds a waiter
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 62;
  static constexpr std::uint64_t kCount = kClosed - 1;
  std::atomic<std::uint64_t> word{0};

  mutable std::mutex mutex;  // guards queue and the entries' flags
  std::deque<std::shared_ptr<Entry>> queue;  // oldest first

  static std::size_t free_of(std::uint64_t w) { return static_cast<std::size_t>(w & kCount); }

  // Takes `count` free permits when nobody waits and the semaphore is open.
  bool try_take(std::size_t count) {
    std::uint64_t w = word.load(std::memory_order_relaxed);
    for (;;) {
      if ((w & (kQueued | kClosed)) != 0 || free_of(w) < count) return false;
      if (word.compare_exchange_weak(w, w - count, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
  }

  // Under the mutex, with the queue empty: takes `count` free permits, or else marks the queue
  // as holding a waiter (the caller queues one before it lets the mutex go). False when closed.
  std::optional<bool> take_or_mark_locked(std::size_t count) {
    std::uint64_t w = word.load(std::memory_order_relaxed);
    for (;;) {
      if ((w & kClosed) != 0) return std::nullopt;
      const bool take = free_of(w) >= count;
      const std::uint64_t next = take ? w - count : w | kQueued;
      if (word.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_relaxed)) return take;
    }
  }

  // Gives permits back: one atomic add when nobody waits, else under the mutex, handing them on.
  void give_back(std::size_t count) {
    std::uint64_t w = word.load(std::memory_order_relaxed);
    while ((w & kQueued) == 0) {
      if (word.compare_exchange_weak(w, w + count, std::memory_order_release, std::memory_order_relaxed)) return;
    }
    Woken woken;
    {
      std::lock_guard lock(mutex);
      word.fetch_add(count, std::memory_order_acq_rel);
      woken = grant_locked();
    }
    wake_all(woken);
  }

  // Hands free permits to the waiters in their order, as long as the oldest one's need is met,
  // and clears kQueued once the queue is empty; the caller wakes them once the mutex is given
  // up (under the mutex).
  Woken grant_locked() {
    Woken woken;
    while (!queue.empty()) {
      const std::uint64_t w = word.load(std::memory_order_relaxed);
      if ((w & kClosed) != 0 || queue.front()->needed > free_of(w)) break;
      auto next = std::move(queue.front());
      queue.pop_front();
      word.fetch_sub(next->needed, std::memory_order_acq_rel);
      next->granted = true;
      woken.push_back(std::move(next));
    }
    if (queue.empty()) word.fetch_and(~kQueued, std::memory_order_acq_rel);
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
  state->give_back(count_);
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->word.store(std::min<std::uint64_t>(permits, State::kCount), std::memory_order_relaxed);
}
Semaphore::~Semaphore() = default;

std::optional<Semaphore::Permit> Semaphore::try_acquire_many(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  if (!state_->try_take(count)) return std::nullopt;
  return Permit(state_, count);
}

boost::asio::awaitable<common::Result<Semaphore::Permit, Semaphore::Closed>> Semaphore::acquire_many(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  auto state = state_;
  // A permit that is free now is taken without a queue entry: the entry and its wake-up are
  // made only for a wait.
  if (state->try_take(count)) co_return Permit(state, count);
  if ((state->word.load(std::memory_order_acquire) & State::kClosed) != 0) co_return std::unexpected(Closed{});
  auto entry = std::make_shared<Entry>();
  entry->needed = count;
  auto waiter = entry->wake.waiter();  // registered before the entry is queued: no wake-up is lost
  {
    std::lock_guard lock(state->mutex);
    if (state->queue.empty()) {
      auto taken = state->take_or_mark_locked(count);
      if (!taken) co_return std::unexpected(Closed{});
      if (*taken) co_return Permit(state, count);
    } else if ((state->word.load(std::memory_order_relaxed) & State::kClosed) != 0) {
      co_return std::unexpected(Closed{});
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
          state->word.fetch_add(entry->needed, std::memory_order_acq_rel);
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
    state_->word.fetch_or(State::kClosed, std::memory_order_acq_rel);
    woken.swap(state_->queue);
    state_->word.fetch_and(~State::kQueued, std::memory_order_acq_rel);
  }
  for (auto& entry : woken) entry->wake.notify_one();
}

bool Semaphore::closed() const { return (state_->word.load(std::memory_order_acquire) & State::kClosed) != 0; }

std::size_t Semaphore::available() const { return State::free_of(state_->word.load(std::memory_order_acquire)); }

}  // namespace common::rt
