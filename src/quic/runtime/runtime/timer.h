// Timer: a one-shot timer that a connection record owns, polled by its driver. Resetting moves
// the deadline; polling answers ready once the deadline has passed, otherwise it arranges for the
// given waker to be woken when it passes, and not before (a deadline moved later while a wait is
// pending wakes nobody at the earlier moment).
//
//   auto timer = rt->new_timer(deadline);
//   if (!timer.poll(waker)) return kPending;   // woken at the deadline
//   timer.reset(next_deadline);
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "quic/core/time.h"
#include "quic/runtime/runtime/poll.h"

namespace quic::runtime::runtime {

class Timer {
 public:
  Timer(const boost::asio::any_io_executor& executor, core::Instant deadline);
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&&) noexcept = default;
  ~Timer();  // withdraws the pending wake-up

  void reset(core::Instant deadline);
  // True once the deadline has passed; otherwise the latest waker given is woken when it passes.
  bool poll(const Waker& waker);
  core::Instant deadline() const;

 private:
  struct State;
  struct WaitDone;
  std::shared_ptr<State> state_;
};

}  // namespace quic::runtime::runtime
