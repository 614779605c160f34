// Notify: wakes tasks that wait for a condition kept elsewhere, without losing a wake-up that
// comes between the check of the condition and the start of the wait.
//
// A waiter is registered before the condition is checked; a notification after the registration
// completes its wait even when the wait begins later:
//
//   for (;;) {
//     auto waiter = ready.waiter();           // register first
//     if (auto item = queue.try_pop()) co_return *item;
//     co_await waiter.wait();                 // then wait; a notify_waiters() in between is kept
//   }
//
// notify_one() wakes the oldest registered waiter that is not yet notified, or stores one permit
// for the next wait when there is none; notify_waiters() wakes every registered waiter and stores
// nothing. A wait aborted through its cancellation slot (a deadline, `||`) completes at once; a
// notify_one() that reached a waiter dropped without waiting passes on to the next one.
//
// A wait keeps the waiting task in a record of the Notify that later waits reuse, and posts its
// completion in that record's memory: once warm, a wake-up on an io_context allocates nothing,
// from whichever thread it comes.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace common::rt {

class Notify {
  struct State;

 public:
  // The callback form of a wait, for the runtime's races (select.h): `woken` is called once the
  // waiter is notified, posted to `executor` as a waiting task's resumption is; `dropped` once the
  // wait ends without it (aborted through `slot` or by drop_wait(), its context going down, the
  // waiter dropped). Exactly one of them is called, and the callback must stay in place until then.
  struct Callback {
    void (*woken)(Callback&) = nullptr;
    void (*dropped)(Callback&) = nullptr;
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_slot slot;
    // The wait's record and its generation, for drop_wait(): set by wait_then.
    std::weak_ptr<void> record;
    std::uint64_t generation = 0;
  };
  // Ends the callback's wait, when it is still suspended, as a dropping abort through its slot
  // would: `dropped` is called in place. A race's arm uses it to let go of its wait without a
  // cancellation signal (whose handler memory would cost an allocation per wait). Called on the
  // callback's executor, as an abort through its slot is.
  static void drop_wait(Callback& callback);

  class Waiter {
   public:
    Waiter(Waiter&& other) noexcept;
    Waiter& operator=(Waiter&&) = delete;
    Waiter(const Waiter&) = delete;
    ~Waiter();
    // Completes once this waiter is notified, or at once when it already was. An abort through
    // the cancellation slot ends the wait with operation_aborted (thrown by use_awaitable).
    boost::asio::awaitable<void> wait();
    // The same wait completing `callback` instead of resuming a task. Any abort through its slot
    // drops the wait (the race that aborts it takes nothing from it).
    void wait_then(Callback& callback);
    bool notified() const;

   private:
    friend class Notify;
    Waiter(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  Waiter waiter();
  // Registers and waits: waiter().wait().
  boost::asio::awaitable<void> notified();
  void notify_one();
  void notify_waiters();

 private:
  template <typename H>
  static void start_wait(State* state, std::uint64_t id, H handler);
  std::shared_ptr<State> state_;
};

// A condition kept elsewhere together with the Notify that tells when it may have come to: an
// arm of a race (race.h) that registers `waiter()` before each `look()`, with no coroutine of its
// own. The owners of such conditions hand it out (TaskSet::ended_waiter()); rt::arm::when makes
// one from any pair.
template <typename Register, typename Look>
struct NotifyCondition {
  Register waiter;
  Look look;
};

}  // namespace common::rt
