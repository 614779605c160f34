#include "vantor_client_lib/pacing_deadline.h"

#include <limits>

#include "common/rt/select.h"

namespace vantor_client_lib::pacing_deadline {

namespace asio = boost::asio;
using Scheduler = PacingDeadlineError::Scheduler;

namespace {
std::unexpected<PacingDeadlineError> refused(Scheduler why) {
  return std::unexpected(PacingDeadlineError{PacingDeadlineError::Kind::Scheduler, why});
}
}  // namespace

// A registered waiter; leaving the queue is its destructor, so a wait dropped at any suspension
// leaves as one that ended. A leaving driver wakes the others, once the lock is given up.
struct PacingDeadlineQueue::Registration {
  PacingDeadlineQueue& queue;
  std::pair<Instant, std::uint64_t> entry;
  ~Registration() {
    bool was_driver = false;
    {
      std::lock_guard hold(queue.mutex_);
      queue.waiters_.erase(entry);
      if (queue.driver_ == entry.second) {
        queue.driver_.reset();
        was_driver = true;
      }
    }
    if (was_driver) queue.wake_.notify_waiters();
  }
};

asio::awaitable<common::Result<void, PacingDeadlineError>> PacingDeadlineQueue::wait_until(
    Instant until, std::function<asio::awaitable<void>()> policy_changed) {
  // Listening before registering, so that no wake after the registration is missed.
  auto wake = wake_.waiter();
  std::uint64_t sequence = 0;
  bool driver = false;
  bool head_moved = false;
  {
    common::PoisonGuard hold(mutex_);
    if (hold.poisoned()) co_return refused(Scheduler::Unavailable);
    if (waiters_.size() >= kMaxWaiters) co_return refused(Scheduler::Capacity);
    if (next_sequence_ == std::numeric_limits<std::uint64_t>::max()) co_return refused(Scheduler::CounterExhausted);
    sequence = next_sequence_++;
    const auto before = waiters_.empty() ? std::nullopt : std::optional(*waiters_.begin());
    waiters_.emplace(until, sequence);
    if (!driver_) {
      driver_ = sequence;
      driver = true;
    } else {
      head_moved = !before || std::pair(until, sequence) < *before;
    }
  }
  Registration registration{*this, {until, sequence}};
  if (head_moved) head_changed_.notify_waiters();

  if (!driver) {
    auto changed = policy_changed();
    auto either = common::rt::select_biased(std::move(changed), common::rt::arm::notified(wake));
    co_await std::move(either);
    co_return common::Result<void, PacingDeadlineError>{};
  }
  for (;;) {
    // Listening before reading, so that an earlier registration after the read is not missed.
    auto head = head_changed_.waiter();
    Instant earliest{};
    {
      common::PoisonGuard hold(mutex_);
      if (hold.poisoned()) co_return refused(Scheduler::Unavailable);
      if (waiters_.empty()) co_return common::Result<void, PacingDeadlineError>{};
      earliest = waiters_.begin()->first;
    }
    // One race, in this order of preference: the policy's change (the caller's task), a wake, a
    // new earliest instant, the timer.
    namespace arm = common::rt::arm;
    auto changed = policy_changed();
    auto all = common::rt::first_of(common::rt::Race::Fixed, std::move(changed), arm::notified(wake), arm::notified(head),
                                    arm::timer(*clock_, earliest));
    auto first = co_await std::move(all);
    if (first.index() == 0 || first.index() == 1) break;  // a policy change, or woken
    if (first.index() == 2) continue;                     // a new earliest instant
    wake_.notify_waiters();  // the shared timer has run out: everyone retries
    break;
  }
  co_return common::Result<void, PacingDeadlineError>{};
}

std::size_t PacingDeadlineQueue::waiters() const {
  std::lock_guard hold(mutex_);
  return waiters_.size();
}

bool PacingDeadlineQueue::has_driver() const {
  std::lock_guard hold(mutex_);
  return driver_.has_value();
}

void PacingDeadlineQueue::set_next_sequence_for_test(std::uint64_t next) {
  std::lock_guard hold(mutex_);
  next_sequence_ = next;
}

}  // namespace vantor_client_lib::pacing_deadline
