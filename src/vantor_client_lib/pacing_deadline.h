// PacingDeadlineQueue: the one timer that all of a download budget's waiting deliveries share.
// Each waiter registers the instant at which it means to retry; exactly one of them (the driver)
// sleeps until the earliest registered instant and then wakes every waiter, which retries its
// admission. A policy change ends every wait at once.
//
//   auto woken = co_await queue.wait_until(instant, [&] { return budget.policy_changed(seen); });
//   if (!woken) co_return std::unexpected(woken.error());   // capacity, counter, state
//   // retry the admission
//
// At most 64 waiters are registered at a time. The role of driver is never handed over: when
// the driver leaves, every waiter is woken and the first to register again drives. A wait that
// ends in any way (also by being dropped) leaves the queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/poison_mutex.h"
#include "common/result.h"
#include "common/rt/clock.h"
#include "common/rt/notify.h"
#include "relay_lib/errors.h"

namespace vantor_client_lib::pacing_deadline {

using relay_lib::errors::PacingDeadlineError;
using Instant = common::rt::Clock::Instant;

inline constexpr std::size_t kMaxWaiters = 64;

class PacingDeadlineQueue {
 public:
  explicit PacingDeadlineQueue(std::shared_ptr<common::rt::Clock> clock) : clock_(std::move(clock)) {}
  PacingDeadlineQueue(const PacingDeadlineQueue&) = delete;
  PacingDeadlineQueue& operator=(const PacingDeadlineQueue&) = delete;

  // Waits as one of the queue's waiters until `until` has come (for the driver) or until the
  // waiters are woken, or until `policy_changed()` completes. The errors: "pacing deadline
  // capacity is exhausted" (a 65th waiter), "pacing deadline counter is exhausted", "pacing
  // deadline state is unavailable".
  boost::asio::awaitable<common::Result<void, PacingDeadlineError>> wait_until(
      Instant until, std::function<boost::asio::awaitable<void>()> policy_changed);

  std::size_t waiters() const;
  bool has_driver() const;
  // Only for tests: the next sequence number, and a mark as if a holder had failed.
  void set_next_sequence_for_test(std::uint64_t next);
  void poison_for_test() { mutex_.poison(); }

 private:
  struct Registration;
  std::shared_ptr<common::rt::Clock> clock_;
  common::rt::Notify wake_;
  common::rt::Notify head_changed_;
  mutable common::PoisonMutex mutex_;
  std::set<std::pair<Instant, std::uint64_t>> waiters_;  // guarded by mutex_
  std::uint64_t next_sequence_ = 0;                      // guarded by mutex_
  std::optional<std::uint64_t> driver_;                  // guarded by mutex_
};

}  // namespace vantor_client_lib::pacing_deadline
