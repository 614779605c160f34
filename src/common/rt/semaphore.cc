#include "common/rt/semaphore.h"

#include <mutex>

#include "common/rt/notify.h"

namespace common::rt {

struct Semaphore::State {
  mutable std::mutex mutex;
  std::size_t available;
  Notify returned;  // one notification per permit given back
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
  {
    std::lock_guard lock(state->mutex);
    ++state->available;
  }
  state->returned.notify_one();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }
Semaphore::~Semaphore() = default;

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  auto state = state_;
  for (;;) {
    // Registered before the look, so a permit given back in between wakes this wait. A waiter
    // that takes a permit without waiting passes its notification on to the next one.
    auto waiter = state->returned.waiter();
    if (auto permit = try_acquire()) co_return std::move(*permit);
    co_await waiter.wait();
  }
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace common::rt
