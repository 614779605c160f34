// CancellationToken: a shared flag that asks work to stop, with child tokens and a wait.
//
// Copies share one state. Cancelling a token cancels every child made from it (also children made
// afterwards, which start cancelled); cancelling a child leaves its parent alone.
//
//   rt::CancellationToken run;
//   auto job = run.child();
//   co_spawn(ex, work(job), detached);
//   run.cancel();                    // job.is_cancelled() is now true
//   co_await job.cancelled();        // completes at once
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/rt/notify.h"

namespace common::rt {

class CancellationToken {
 public:
  CancellationToken();

  // Cancels this token and its children; later calls do nothing.
  void cancel() const;
  bool is_cancelled() const;
  // A token cancelled together with this one.
  CancellationToken child() const;
  // Completes once the token is cancelled. An abort through the cancellation slot (a deadline,
  // `||`) ends the wait with operation_aborted. The wait holds the token's state, so it may
  // outlive this token object (a temporary, a parameter).
  boost::asio::awaitable<void> cancelled() const;
  // A waiter notified when the token is cancelled; register it, then look at is_cancelled().
  Notify::Waiter waiter() const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.state_ == b.state_; }

 private:
  struct State;
  static boost::asio::awaitable<void> wait(std::shared_ptr<State> state);
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace common::rt
