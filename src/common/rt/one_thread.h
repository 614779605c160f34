// Whether an io_context was made for one thread (concurrency hint 1): its handlers never run at
// once, so it serialises like a strand, and what it runs can be handed on without a post each.
//
// SamePass is the handing-on in the other direction: a completion of the context's own (a
// socket's readiness, a timer's expiry) that wakes tasks runs them in its own handler, as the
// tail of the same pass through the scheduler, instead of leaving their turn to a posted handler
// of its own that costs another pass (and the reactor poll before it):
//
//   void operator()(error_code ec) {        // a readiness completion on a shard
//     common::rt::SamePass pass;            // the wake-ups below run when `pass` ends
//     waiter.notify_waiters();
//   }
//
// The wake-ups still never run inside the call that queued them: they run at the end of the
// outermost scope, in the order they were queued, up to the shard's burst (the rest is posted as
// before, so a chain that never ends starves nothing). Only wake-ups queued on the scope's own
// thread for the one-thread context that thread is running are taken; any other is posted as
// without a scope. A scope left by an exception posts what it took.
#pragma once

namespace boost::asio {
class io_context;
}

namespace common::rt {

class SamePass {
 public:
  SamePass() noexcept;
  // Runs the taken wake-ups; a resumed task's exception leaves it as it would leave the turn.
  ~SamePass() noexcept(false);
  SamePass(const SamePass&) = delete;
  SamePass& operator=(const SamePass&) = delete;

 private:
  int uncaught_;
};

}  // namespace common::rt

namespace common::rt::deadline_detail {

bool runs_on_one_thread(boost::asio::io_context& context);

}  // namespace common::rt::deadline_detail
