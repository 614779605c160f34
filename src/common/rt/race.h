// The one race of the runtime: waits for the first of several arms, in one frame. first_of,
// the selects and the deadline helpers (select.h, deadline.h) are its forms; use those.
//
// An arm is either a wait that registers a callback (the kinds below, made by the functions of
// `rt::arm`), or a task (an awaitable) that the race runs as a spawned coroutine of its own:
//
//   auto next = co_await rt::first_of(rt::Race::Fixed, rt::arm::cancelled(token), rt::arm::ready(rx),
//                                     rt::arm::timer(*clock, due));
//   auto item = co_await rt::until_cancelled(rt::arm::receive(rx), token);   // no coroutine per arm
//
// A callback arm costs no coroutine, no allocation once its wait records are warm, and no
// exception when it loses: the race lets go of its registration, and when the call returns the
// Notify, the channel, the token or the timer holds nothing of it. A task arm is for a caller
// that truly races a coroutine; it costs a spawn.
//
// The race and its arms live in the frame of the race's coroutine. Everything it does runs on
// one strand (the caller's, see deadline_detail::serialised): an arm's callback is posted there,
// a task arm runs there, and the caller's abort is expected there, as Asio's cancellation is.
//
// Include only in files that use it: it pulls in Asio's co_spawn and steady timer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/rt/block_pool.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "common/rt/notify.h"
#include "common/rt/one_thread.h"
#include "common/rt/oneshot.h"

namespace common::rt {

namespace deadline_detail {

// The caller's executor when it serialises its handlers already (a strand, or an io_context made
// for one thread: concurrency hint 1), else a new strand on it.
boost::asio::any_io_executor serialised(const boost::asio::any_io_executor& executor);

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);
// A steady timer's wait until `until`; a dropping abort ends it unfinished (see abort_drops).
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point until);

// Runs `work` on `strand` and completes once it has ended, with its exception if it threw. The
// caller's cancellation is carried over to the strand. The work is started from the strand
// itself, so that it begins at once and no abort can reach it before it began.
boost::asio::awaitable<void> on_strand(boost::asio::any_io_executor strand, boost::asio::awaitable<void> work);

template <typename R>
boost::asio::awaitable<void> store_into(std::optional<R>& out, boost::asio::awaitable<R> work) {
  out.emplace(co_await std::move(work));
}

// True while an abort is being delivered that lets the waits of this runtime (Notify waits, the
// steady sleeps, the races) end unfinished instead of completing with operation_aborted: the wait
// lets go of its handler and the aborted coroutines are destroyed without being resumed, which
// spares a thrown exception in every frame between the wait and the race. Set only by a race for
// an arm whose ending takes or changes nothing (a select's arms, a deadline's timer); an abort
// that is carried on later (posted to another executor) arrives without it and throws as before.
bool abort_drops();

// Sets abort_drops() for the abort delivered in its scope.
class DroppingAbort {
 public:
  explicit DroppingAbort(bool drops);
  ~DroppingAbort();
  DroppingAbort(const DroppingAbort&) = delete;
  DroppingAbort& operator=(const DroppingAbort&) = delete;

 private:
  bool saved_;
};

}  // namespace deadline_detail

namespace race_detail {

template <typename T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// How an arm ended.
enum class End : std::uint8_t { Unstarted, Running, Value, Failed, Unfinished };

// Which arm's ending the race reports.
enum class Rule : std::uint8_t {
  First,  // the first arm to end (a fair race)
  Fixed,  // the lowest-numbered arm that ended with its value before the first to end, else the first
  Task,   // arm 0 is a task raced by arm 1 (a deadline, a token): the task whenever it has its
          // value; the early arm when it ended first by itself; else the task's exception
};

inline constexpr std::size_t kMaxArms = 16;
inline constexpr std::size_t kNone = kMaxArms;

class Race;

// How an arm reports its end to its race; exactly once per started arm, on the race's strand
// (or from the destruction of its wait, when its context goes down).
struct Hook {
  Race* race = nullptr;
  std::size_t index = 0;
  void value() const;
  void failed(std::exception_ptr e) const;
  // Ended without its value; `destroyed`: from the destruction of its wait, not a call.
  void unfinished(bool destroyed) const;
  // An arm that is not there (an absent optional arm), told from its start: it counts as never
  // started, so the race ends with its other arms, also when they end with their context.
  void absent() const;
};

// The state of one race, shared by all its forms. Its handler is the suspended caller's.
class Race {
 public:
  using Handler = boost::asio::async_result<boost::asio::use_awaitable_t<>, void(boost::system::error_code)>::handler_type;

  Race(std::size_t arms, Rule rule, std::size_t start, boost::asio::any_io_executor strand)
      : arms_(arms), rule_(rule), start_(start), strand_(std::move(strand)) {}
  Race(const Race&) = delete;
  Race& operator=(const Race&) = delete;

  const boost::asio::any_io_executor& strand() const { return strand_; }
  // Sets the strand of a race made before its caller's executor was known; before poll().
  void place(boost::asio::any_io_executor strand) { strand_ = std::move(strand); }
  End end(std::size_t i) const { return ends_[i]; }
  const std::exception_ptr& failure(std::size_t i) const { return failures_[i]; }
  // After the race: the arm whose ending it reports.
  std::size_t winner() const { return winner_; }

  // Before any wait: takes the first arm, in start order, that is ready at once; only arms that
  // can tell (callback arms) are asked, up to the first that cannot. True when one was.
  bool poll();
  // Starts the arms and completes once every started one has ended.
  boost::asio::awaitable<void> wait();

  void arm_ended(std::size_t i, End how, std::exception_ptr failed, bool destroyed);
  void arm_absent(std::size_t i);
  void caller_abort(boost::asio::cancellation_type type);

  // For a race that is a step of a callback arm of its own (a watch over several sources), with
  // no coroutine to resume: starts the arms, and once every started one has ended calls
  // `done(context, destroyed)` in place, as the last thing the race does (`destroyed`: the last
  // arm ended from the destruction of its wait), so `done` may destroy the race. abort_inner()
  // asks the running arms to end, dropping their waits; `done` follows once they have.
  void start_inner(void (*done)(void*, bool), void* context);
  void abort_inner();

 protected:
  ~Race() = default;
  virtual bool can_poll(std::size_t i) = 0;
  virtual bool poll_arm(std::size_t i) = 0;
  virtual void start_arm(std::size_t i) = 0;
  virtual void abort_arm(std::size_t i, boost::asio::cancellation_type type, bool drops) = 0;

 private:
  void start(Handler handler);
  void start_arms();
  // Completes the race once every started arm has ended and no loop over the arms runs.
  void settle();
  void finish();
  std::size_t pick() const;
  bool droppable(std::size_t i) const { return rule_ != Rule::Task || i != 0; }

  std::size_t arms_;
  Rule rule_;
  std::size_t start_;
  boost::asio::any_io_executor strand_;
  std::array<End, kMaxArms> ends_{};
  std::array<std::exception_ptr, kMaxArms> failures_{};
  std::size_t first_ = kNone;   // the first arm that ended by itself (with its value or a throw)
  std::size_t winner_ = kNone;
  std::size_t running_ = 0;     // started arms not yet ended
  int busy_ = 0;                // inside a loop over the arms
  bool decided_ = false;        // the other arms were asked to end
  bool caller_aborted_ = false;
  bool caller_drops_ = false;
  bool in_caller_abort_ = false;
  bool last_destroyed_ = false;
  std::optional<Handler> handler_;
  boost::asio::cancellation_slot caller_slot_;
  void (*inner_done_)(void*, bool) = nullptr;  // set while an inner race waits
  void* inner_context_ = nullptr;
};

inline void Hook::value() const { race->arm_ended(index, End::Value, nullptr, false); }
inline void Hook::failed(std::exception_ptr e) const { race->arm_ended(index, End::Failed, std::move(e), false); }
inline void Hook::unfinished(bool destroyed) const { race->arm_ended(index, End::Unfinished, nullptr, destroyed); }
inline void Hook::absent() const { race->arm_absent(index); }

// ---- the callback arms ----

// A wait on a Notify that looks again at its condition when woken (`Derived::look()`: the value
// is there) and waits anew when it is not yet.
template <typename Derived>
class NotifyArm : private Notify::Callback {
 public:
  NotifyArm() = default;
  NotifyArm(NotifyArm&& other) noexcept : Notify::Callback() { (void)other; }  // moved before it starts
  NotifyArm& operator=(NotifyArm&&) = delete;

  static constexpr bool kPolls = true;
  bool poll() { return self().look(); }
  void start(Hook hook, const boost::asio::any_io_executor& strand) {
    hook_ = hook;
    executor = strand;
    woken = [](Notify::Callback& c) { static_cast<NotifyArm&>(c).on_woken(); };
    dropped = [](Notify::Callback& c) { static_cast<NotifyArm&>(c).hook_.unfinished(true); };
    arm();
  }
  void abort(boost::asio::cancellation_type, bool) {
    // A wake-up already on its way is past the abort's reach: it must end the arm, not wait anew.
    aborted_ = true;
    // Dropped directly rather than through a cancellation signal, whose handler memory would cost
    // an allocation per wait; what the drop ends in turn sees it as the dropping abort it is.
    deadline_detail::DroppingAbort drops(true);
    Notify::drop_wait(*this);
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  // Registers, then looks: a notification in between is kept by the registration.
  void arm() {
    auto& waiter = self().register_waiter();
    if (self().look()) {
      hook_.value();
      return;
    }
    waiter.wait_then(*this);
  }
  void on_woken() {
    if (self().notified_is_enough() || self().look()) {
      hook_.value();
      return;
    }
    if (aborted_) {
      hook_.unfinished(false);
      return;
    }
    arm();
  }

  Hook hook_;
  bool aborted_ = false;
};

// Ends once `waiter` (the caller's, registered before its look) is notified.
class NotifiedArm : public NotifyArm<NotifiedArm> {
 public:
  using value_type = void;
  explicit NotifiedArm(Notify::Waiter& waiter) : waiter_(&waiter) {}
  NotifiedArm(NotifiedArm&&) noexcept = default;
  Notify::Waiter& register_waiter() { return *waiter_; }
  bool look() const { return waiter_->notified(); }
  static constexpr bool notified_is_enough() { return true; }

 private:
  Notify::Waiter* waiter_;
};

class CancelledArm : public NotifyArm<CancelledArm> {
 public:
  using value_type = void;
  explicit CancelledArm(CancellationToken token) : token_(std::move(token)) {}
  CancelledArm(CancelledArm&& other) noexcept : NotifyArm(std::move(other)), token_(other.token_) {}
  Notify::Waiter& register_waiter() { return waiter_.emplace(token_.waiter()); }
  bool look() const { return token_.is_cancelled(); }
  static constexpr bool notified_is_enough() { return false; }

 private:
  CancellationToken token_;
  std::optional<Notify::Waiter> waiter_;
};

// A channel's receiver: ready once an item is queued or every sender is gone. Taking nothing
// until the race has chosen it, a receive that loses loses no item.
template <typename T>
class ChannelArm : public NotifyArm<ChannelArm<T>> {
 public:
  explicit ChannelArm(Receiver<T>& rx) : rx_(&rx) {}
  ChannelArm(ChannelArm&& other) noexcept : NotifyArm<ChannelArm<T>>(std::move(other)), rx_(other.rx_) {}
  Notify::Waiter& register_waiter() { return waiter_.emplace(rx_->item_waiter()); }
  bool look() const { return rx_->is_ready(); }
  static constexpr bool notified_is_enough() { return false; }
  Receiver<T>& receiver() { return *rx_; }

 private:
  Receiver<T>* rx_;
  std::optional<Notify::Waiter> waiter_;
};

template <typename T>
class ReadyArm : public ChannelArm<T> {
 public:
  using value_type = void;
  using ChannelArm<T>::ChannelArm;
};

template <typename T>
class ReceiveArm : public ChannelArm<T> {
 public:
  using value_type = std::optional<T>;
  using ChannelArm<T>::ChannelArm;
  // The item; nullopt once every sender is gone and nothing is queued.
  std::optional<T> take() { return this->receiver().try_receive(); }
};

template <typename T>
class OneshotArm : public NotifyArm<OneshotArm<T>> {
 public:
  using value_type = common::Result<T, oneshot::Dropped>;
  explicit OneshotArm(oneshot::Receiver<T>& rx) : rx_(&rx) {}
  OneshotArm(OneshotArm&& other) noexcept : NotifyArm<OneshotArm<T>>(std::move(other)), rx_(other.rx_) {}
  Notify::Waiter& register_waiter() { return waiter_.emplace(rx_->ready_waiter()); }
  bool look() const { return rx_->is_ready(); }
  static constexpr bool notified_is_enough() { return false; }
  value_type take() { return std::move(*rx_->try_receive()); }

 private:
  oneshot::Receiver<T>* rx_;
  std::optional<Notify::Waiter> waiter_;
};

// Ends once `look()` holds; `waiter()` registers on the Notify that tells when it may have come to.
template <typename Register, typename Look>
class ConditionArm : public NotifyArm<ConditionArm<Register, Look>> {
 public:
  using value_type = void;
  ConditionArm(Register reg, Look look) : register_(std::move(reg)), look_(std::move(look)) {}
  ConditionArm(ConditionArm&& other) noexcept
      : NotifyArm<ConditionArm>(std::move(other)), register_(std::move(other.register_)), look_(std::move(other.look_)) {}
  Notify::Waiter& register_waiter() { return waiter_.emplace(register_()); }
  bool look() { return look_(); }
  static constexpr bool notified_is_enough() { return false; }

 private:
  Register register_;
  Look look_;
  std::optional<Notify::Waiter> waiter_;
};

// The registration a KeptWait (below) keeps for its races: a callback on the Notify of one
// condition that stays registered from one race to the next until it is notified, so that a loop
// whose arm mostly loses (a token that is rarely cancelled, a close that comes once) registers it
// once instead of at every turn. A race attaches to it when it starts and detaches when it aborts
// it; a notification that comes while no race is attached ends the wait, and the next race
// registers again before it looks, as an arm of its own would. Touched only on the strand of its
// races (the callback is posted there), but for its two holds: the owner's and the outstanding
// wait's; the last to let go frees it.
class KeptBlock : private Notify::Callback {
 public:
  KeptBlock(const KeptBlock&) = delete;
  KeptBlock& operator=(const KeptBlock&) = delete;

  bool look() { return look_now(); }
  // False when its registration was made on another strand than `strand`: that one is the
  // owner's to let go of and renew.
  bool serves(const boost::asio::any_io_executor& strand) const { return !placed_ || executor == strand; }
  // A race's arm starting on `strand`: the wait stands from an earlier race, or is registered now.
  void attach(Hook hook, const boost::asio::any_io_executor& strand);
  // The race's abort: the arm ends unfinished at once, and the registration stays for the next.
  void detach();
  // The owner lets go: a registration still standing ends now, one whose notification is on its
  // way ends as it arrives; nothing is told to a race.
  void release_owner();
  // A block of the same condition, with nothing registered.
  virtual KeptBlock* renew() const = 0;

  // From the thread's blocks: a loop on a pool, whose races each run on a strand of their own,
  // renews its block at every race.
  static void* operator new(std::size_t size) { return pool_allocate(size); }
  static void operator delete(void* block, std::size_t size) noexcept { pool_deallocate(block, size); }

 protected:
  KeptBlock();
  virtual ~KeptBlock() = default;
  virtual Notify::Waiter fresh() = 0;
  virtual bool look_now() = 0;

 private:
  void arm_now(const boost::asio::any_io_executor& strand);
  void on_woken();
  void on_dropped();
  void release_hold();

  std::optional<Notify::Waiter> waiter_;
  Hook hook_;
  bool attached_ = false;  // a race's arm is running on it
  bool waiting_ = false;   // a wait of waiter_ is outstanding: woken or dropped is to come
  bool spent_ = true;      // waiter_ is notified (or absent): the next wait needs a fresh one
  bool placed_ = false;    // registered once on the strand in `executor`
  std::atomic<bool> orphaned_{false};
  std::atomic<int> holds_{1};
};

template <typename Register, typename Look>
class KeptCondition final : public KeptBlock {
 public:
  KeptCondition(Register reg, Look look) : register_(std::move(reg)), look_(std::move(look)) {}
  KeptBlock* renew() const override { return new KeptCondition(register_, look_); }

 private:
  Notify::Waiter fresh() override { return register_(); }
  bool look_now() override { return look_(); }
  Register register_;
  Look look_;
};

}  // namespace race_detail

// A wait on one condition kept registered across the races of a loop (arm::kept), for an arm that
// loses turn after turn: its Notify is registered on once, not at every race, and a race it loses
// lets go of nothing. A notification that comes between two races is not lost: the next race looks
// again after registering anew. Owned by the loop (outlive every race it is used in), and used by
// races on one strand; a race on another strand (a caller whose executor does not serialise, where
// each race makes a strand of its own) lets the old registration go and makes a new one. Meant for
// conditions that stay true once they came to, or are looked at again by every race: the Notify of
// a token, a close, a watched change (notify_waiters); a notify_one() that reaches it between two
// races is used by that look, not passed on.
class KeptWait {
 public:
  // Ends a race once `look()` is true; `waiter()` gives a fresh waiter of the Notify that is
  // notified whenever it may have become true. Both are copied when the wait moves to another
  // strand.
  template <typename Register, typename Look>
  static KeptWait when(Register waiter, Look look) {
    return KeptWait(new race_detail::KeptCondition<Register, Look>(std::move(waiter), std::move(look)));
  }
  // Ends a race once `token` is cancelled.
  static KeptWait cancelled(CancellationToken token);

  KeptWait(KeptWait&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  KeptWait& operator=(KeptWait&&) = delete;
  ~KeptWait() {
    if (block_ != nullptr) block_->release_owner();
  }

  race_detail::KeptBlock& block() { return *block_; }
  // The block for a race on `strand`, renewed when the standing one was registered elsewhere.
  race_detail::KeptBlock& block_for(const boost::asio::any_io_executor& strand);

 private:
  explicit KeptWait(race_detail::KeptBlock* block) : block_(block) {}
  race_detail::KeptBlock* block_;
};

namespace race_detail {

// A race's arm over a KeptWait.
class KeptArm {
 public:
  using value_type = void;
  explicit KeptArm(KeptWait& wait) : wait_(&wait) {}
  KeptArm(KeptArm&& other) noexcept : wait_(other.wait_) {}

  static constexpr bool kPolls = true;
  bool poll() { return wait_->block().look(); }
  void start(Hook hook, const boost::asio::any_io_executor& strand) {
    block_ = &wait_->block_for(strand);
    block_->attach(hook, strand);
  }
  void abort(boost::asio::cancellation_type, bool) { block_->detach(); }

 private:
  KeptWait* wait_;
  KeptBlock* block_ = nullptr;
};

// A clock that tests move: looks at its time at every move.
class ManualSleepArm : public NotifyArm<ManualSleepArm> {
 public:
  using value_type = void;
  ManualSleepArm(Clock& clock, Clock::Instant until) : clock_(&clock), until_(until) {}
  ManualSleepArm(ManualSleepArm&& other) noexcept
      : NotifyArm(std::move(other)), clock_(other.clock_), until_(other.until_) {}
  Notify::Waiter& register_waiter() { return waiter_.emplace(clock_->moves()->waiter()); }
  bool look() const { return clock_->now() >= until_; }
  static constexpr bool notified_is_enough() { return false; }

 private:
  Clock* clock_;
  Clock::Instant until_;
  std::optional<Notify::Waiter> waiter_;
};

// The completion handler of an arm's Asio wait (a timer's, a socket's): tells the arm's hook the
// wait ended with its value, or unfinished when it came back with an error (aborted); destroyed
// uninvoked (its context going down), it tells the arm ended unfinished too. The completion runs
// on `executor`, the race's strand, which outlives every arm's end as the hook's race does.
template <typename Executor>
class WaitDone {
 public:
  using executor_type = Executor;
  WaitDone(Hook hook, const Executor& executor) : hook_(hook), executor_(&executor) {}
  WaitDone(WaitDone&& other) noexcept : hook_(std::exchange(other.hook_, Hook{})), executor_(other.executor_) {}
  WaitDone& operator=(WaitDone&&) = delete;
  ~WaitDone() {
    if (hook_.race != nullptr) std::exchange(hook_, Hook{}).unfinished(true);
  }
  executor_type get_executor() const noexcept { return *executor_; }
  void operator()(boost::system::error_code ec) {
    // A socket's readiness or a timer's expiry on a shard: the tasks the race's caller wakes run
    // in this same handler, after it.
    SamePass pass;
    const Hook hook = std::exchange(hook_, Hook{});
    if (ec) {
      hook.unfinished(false);
    } else {
      hook.value();
    }
  }

 private:
  Hook hook_;
  const Executor* executor_;
};

// The deadlines of the races on one io_context run by one thread (a shard), kept in one heap
// behind one Asio timer. A race that a deadline loses (most do: the deadline is the bound, the
// other arm the event) lets go of it in place, with no cancelled wait to come back through the
// context's queue, and its start arms nothing when an earlier deadline is armed already; the
// timer is moved only to an earlier deadline, and a wake-up that finds nothing due arms the
// earliest left. Touched only on the context's thread, as its races are.
class LocalTimers;

// A deadline of one race in a LocalTimers heap; `index` is its place there while it waits.
struct LocalDeadline {
  static constexpr std::size_t kNowhere = ~std::size_t{0};
  std::chrono::steady_clock::time_point until;
  std::uint64_t order = 0;  // of equal deadlines, the one added first comes first
  Hook hook;
  std::size_t index = kNowhere;
};

// The context's heap when `strand` is an io_context made for one thread, still running; else
// null (the race then waits on a steady timer of its own).
LocalTimers* local_timers(const boost::asio::any_io_executor& strand);
void add_deadline(LocalTimers& timers, LocalDeadline& deadline);
// True when it was still waiting (it is out of the heap now; nothing was told).
bool remove_deadline(LocalTimers& timers, LocalDeadline& deadline);

// A steady timer of the race's strand. On a one-thread context, a deadline of its heap, which an
// abort ends at once; elsewhere an Asio timer, which an abort ends once its cancelled wait has
// come back.
class SteadyArm {
 public:
  using value_type = void;
  explicit SteadyArm(std::chrono::steady_clock::time_point until) : until_(until) {}
  SteadyArm(SteadyArm&& other) noexcept : until_(other.until_) {}
  ~SteadyArm() {
    // A race ends only once its arms have: a deadline still waiting here is one whose frame went
    // without its race ending, which it lets go of unheard.
    if (local_ != nullptr && deadline_.index != LocalDeadline::kNowhere) remove_deadline(*local_, deadline_);
  }

  static constexpr bool kPolls = true;
  bool poll() const { return std::chrono::steady_clock::now() >= until_; }
  void start(Hook hook, const boost::asio::any_io_executor& strand) {
    if (auto* timers = local_timers(strand)) {
      local_ = timers;
      deadline_.until = until_;
      deadline_.hook = hook;
      add_deadline(*timers, deadline_);
      return;
    }
    timer_.emplace(strand, until_);
    timer_->async_wait(WaitDone<boost::asio::any_io_executor>(hook, strand));
  }
  void abort(boost::asio::cancellation_type, bool) {
    if (local_ != nullptr) {
      if (remove_deadline(*local_, deadline_)) deadline_.hook.unfinished(false);
      return;
    }
    timer_->cancel();
  }

 private:
  std::chrono::steady_clock::time_point until_;
  std::optional<boost::asio::steady_timer> timer_;
  LocalTimers* local_ = nullptr;
  LocalDeadline deadline_;
};

// A socket's readiness wait (`Socket::wait_read`, `wait_write`): ends once the socket is ready,
// taking nothing from it. Its completion comes on the race's strand; aborted, only this wait is
// cancelled (through its own slot: other operations on the socket go on), and the arm ends once
// the cancelled wait has come back.
template <typename Socket>
class SocketWaitArm {
 public:
  using value_type = void;
  SocketWaitArm(Socket& socket, typename Socket::wait_type what) : socket_(&socket), what_(what) {}
  SocketWaitArm(SocketWaitArm&& other) noexcept : socket_(other.socket_), what_(other.what_) {}

  static constexpr bool kPolls = false;
  bool poll() { return false; }
  void start(Hook hook, const boost::asio::any_io_executor& strand) {
    socket_->async_wait(what_, boost::asio::bind_cancellation_slot(
                                   signal_.slot(), WaitDone<boost::asio::any_io_executor>(hook, strand)));
  }
  void abort(boost::asio::cancellation_type, bool) { signal_.emit(boost::asio::cancellation_type::terminal); }

 private:
  Socket* socket_;
  typename Socket::wait_type what_;
  boost::asio::cancellation_signal signal_;
};

// A task raced as a coroutine of its own, spawned on the race's strand.
template <typename T>
class TaskArm {
 public:
  using value_type = T;
  explicit TaskArm(boost::asio::awaitable<T> task) : task_(std::move(task)) {}
  TaskArm(TaskArm&& other) noexcept : task_(std::move(other.task_)) {}

  static constexpr bool kPolls = false;
  bool poll() { return false; }
  void start(Hook hook, const boost::asio::any_io_executor& strand) {
    hook_ = hook;
    auto task = std::move(*task_);
    task_.reset();
    if constexpr (std::is_void_v<T>) {
      // Spawned as it is: no wrapping coroutine (and its frame) is needed. (A value would be
      // default-constructed by co_spawn for a throw, and moved from there g++ 12 warns of it.)
      boost::asio::co_spawn(strand, std::move(task), boost::asio::bind_cancellation_slot(signal_.slot(), Done{this}));
    } else {
      auto wrapped = wrap(std::move(task));
      boost::asio::co_spawn(strand, std::move(wrapped), boost::asio::bind_cancellation_slot(signal_.slot(), Done{this}));
    }
  }
  void abort(boost::asio::cancellation_type type, bool drops) {
    deadline_detail::DroppingAbort mark(drops);
    signal_.emit(type);
  }
  Value<T> take() { return std::move(*value_); }

 private:
  // co_spawn needs a default-constructible result (a value task only).
  static boost::asio::awaitable<std::optional<Value<T>>> wrap(boost::asio::awaitable<T> task) {
    co_return std::optional<T>(co_await std::move(task));
  }
  // Destroyed uninvoked (its context going down), it tells the arm ended unfinished.
  struct Done {
    TaskArm* arm;
    explicit Done(TaskArm* a) : arm(a) {}
    Done(Done&& other) noexcept : arm(std::exchange(other.arm, nullptr)) {}
    Done& operator=(Done&&) = delete;
    ~Done() {
      if (auto* a = std::exchange(arm, nullptr)) a->hook_.unfinished(true);
    }
    void operator()(std::exception_ptr failed, std::optional<Value<T>>&& value) {
      auto* a = std::exchange(arm, nullptr);
      if (failed) {
        a->hook_.failed(std::move(failed));
      } else {
        // Taken only when it holds one: a moved empty optional trips g++'s maybe-uninitialized.
        if (value.has_value()) a->value_.emplace(std::move(*value));
        a->hook_.value();
      }
    }
    // The completion of a void task, spawned as it is.
    void operator()(std::exception_ptr failed) {
      auto* a = std::exchange(arm, nullptr);
      if (failed) {
        a->hook_.failed(std::move(failed));
      } else {
        a->value_.emplace();
        a->hook_.value();
      }
    }
  };

  std::optional<boost::asio::awaitable<T>> task_;
  std::optional<Value<T>> value_;
  Hook hook_;
  boost::asio::cancellation_signal signal_;
};

// A Clock's sleep: a steady timer for the steady clock, the moves of a clock that tests move,
// and the clock's own sleep_until as a task for any other.
class ClockArm {
 public:
  using value_type = void;
  ClockArm(Clock& clock, Clock::Instant until) : arm_(make(clock, until)) {}
  ClockArm(ClockArm&&) noexcept = default;

  static constexpr bool kPolls = true;  // the task form answers false
  bool poll() {
    return std::visit([](auto& a) { return a.poll(); }, arm_);
  }
  void start(Hook hook, const boost::asio::any_io_executor& strand) {
    std::visit([&](auto& a) { a.start(hook, strand); }, arm_);
  }
  void abort(boost::asio::cancellation_type type, bool drops) {
    // A sleep takes nothing: even as a task, its abort may drop it.
    (void)drops;
    std::visit([&](auto& a) { a.abort(type, true); }, arm_);
  }

 private:
  using Arm = std::variant<SteadyArm, ManualSleepArm, TaskArm<void>>;
  static Arm make(Clock& clock, Clock::Instant until) {
    if (clock.is_steady()) return Arm(std::in_place_index<0>, until);
    if (clock.moves() != nullptr) return Arm(std::in_place_index<1>, clock, until);
    return Arm(std::in_place_index<2>, clock.sleep_until(until));
  }
  Arm arm_;
};

template <typename A>
concept CallbackArm = requires { typename A::value_type; } && requires(A& a, Hook h, const boost::asio::any_io_executor& e) {
  a.start(h, e);
  a.abort(boost::asio::cancellation_type::terminal, true);
};

template <typename A>
struct IsCondition : std::false_type {};
template <typename Register, typename Look>
struct IsCondition<NotifyCondition<Register, Look>> : std::true_type {};

// An argument of a race as its arm: a condition becomes a condition arm, an awaitable a task arm.
template <typename A>
auto as_arm(A a) {
  if constexpr (CallbackArm<A>) {
    return a;
  } else if constexpr (IsCondition<A>::value) {
    return ConditionArm(std::move(a.waiter), std::move(a.look));
  } else {
    return TaskArm<typename A::value_type>(std::move(a));
  }
}

template <typename A>
using ArmOf = decltype(as_arm(std::declval<A>()));

// The race over the arms `A...`, in the frame of its coroutine.
template <typename... A>
class RaceOf final : public Race {
 public:
  static_assert(sizeof...(A) >= 2 && sizeof...(A) <= kMaxArms, "a race has from two to sixteen arms");

  RaceOf(Rule rule, std::size_t start, boost::asio::any_io_executor strand, A... arms)
      : Race(sizeof...(A), rule, start, std::move(strand)), arms_(std::move(arms)...) {}

  template <std::size_t I>
  auto& arm() {
    return std::get<I>(arms_);
  }

 private:
  template <typename F>
  void on(std::size_t i, F&& f) {
    on_each(i, f, std::index_sequence_for<A...>{});
  }
  template <typename F, std::size_t... I>
  void on_each(std::size_t i, F& f, std::index_sequence<I...>) {
    ((i == I ? f(std::get<I>(arms_)) : void()), ...);
  }

  bool can_poll(std::size_t i) override {
    bool polls = false;
    on(i, [&](auto& a) { polls = std::decay_t<decltype(a)>::kPolls; });
    return polls;
  }
  bool poll_arm(std::size_t i) override {
    bool ready = false;
    on(i, [&](auto& a) { ready = a.poll(); });
    return ready;
  }
  void start_arm(std::size_t i) override {
    on(i, [&](auto& a) { a.start(Hook{this, i}, strand()); });
  }
  void abort_arm(std::size_t i, boost::asio::cancellation_type type, bool drops) override {
    on(i, [&](auto& a) { a.abort(type, drops); });
  }

  std::tuple<A...> arms_;
};

// The memory of races, kept per thread: a block given back is kept (a few per size class) for
// the next race made on that thread, so that a race costs no allocation once warm. A race held
// in its coroutine's frame would make the frame larger than Asio recycles (about 1 KiB) as soon
// as it has three arms, and cost an allocation every time.
void* race_allocate(std::size_t size);
void race_deallocate(void* block, std::size_t size) noexcept;

// A race in memory of the thread's pool; it owns the race and gives the block back.
template <typename R>
class Pooled {
 public:
  template <typename... Args>
  static Pooled make(Args&&... args) {
    void* block = race_allocate(sizeof(R));
    try {
      return Pooled(new (block) R(std::forward<Args>(args)...));
    } catch (...) {
      race_deallocate(block, sizeof(R));
      throw;
    }
  }
  Pooled(Pooled&& other) noexcept : race_(std::exchange(other.race_, nullptr)) {}
  Pooled& operator=(Pooled&&) = delete;
  ~Pooled() {
    if (race_ == nullptr) return;
    race_->~R();
    race_deallocate(race_, sizeof(R));
  }
  R& operator*() const { return *race_; }
  R* operator->() const { return race_; }

 private:
  explicit Pooled(R* race) : race_(race) {}
  R* race_;
};

// Takes one unit of the thread's cooperative budget (128 units); true when it was the last:
// the race then yields to the executor first (and the budget is full again).
bool budget_spent();
// Yields to the executor; an abort that drops (a losing arm's) lets go of the task unresumed.
boost::asio::awaitable<void> yield_now();

// The winner's value as alternative K of the variant of every arm's value.
template <typename Out, std::size_t K, typename... A>
Out variant_alternative_of(RaceOf<A...>& race) {
  using Arm = std::tuple_element_t<K, std::tuple<A...>>;
  if constexpr (std::is_void_v<typename Arm::value_type>) {
    return Out(std::in_place_index<K>);
  } else {
    return Out(std::in_place_index<K>, race.template arm<K>().take());
  }
}

// The winner's value as the variant of every arm's value, or its exception thrown again. The
// alternative is chosen from a table, so no half-built value is ever held.
template <typename Out, typename... A, std::size_t... I>
Out variant_of(RaceOf<A...>& race, std::index_sequence<I...>) {
  const std::size_t w = race.winner();
  if (race.end(w) == End::Failed) std::rethrow_exception(race.failure(w));
  using Make = Out (*)(RaceOf<A...>&);
  static constexpr Make kMake[] = {&variant_alternative_of<Out, I, A...>...};
  return kMake[w](race);
}

// A deadline's outcome: the task's value, Early when the early arm won, or the task's exception.
template <typename Out, typename Early, typename TaskArmType, typename EarlyArm>
Out task_outcome(RaceOf<TaskArmType, EarlyArm>& race) {
  if (race.winner() == 1) {
    if (race.end(1) == End::Failed) std::rethrow_exception(race.failure(1));
    return Out(std::unexpected(Early{}));
  }
  if (race.end(0) == End::Failed) std::rethrow_exception(race.failure(0));
  if constexpr (std::is_void_v<typename TaskArmType::value_type>) {
    return Out();
  } else {
    return Out(race.template arm<0>().take());
  }
}

template <typename Out>
struct AsVariant {};
template <typename Out, typename Early>
struct AsTaskResult {};

template <typename Out, typename... A>
Out outcome(AsVariant<Out>, RaceOf<A...>& race) {
  return variant_of<Out>(race, std::index_sequence_for<A...>{});
}
template <typename Out, typename Early, typename... A>
Out outcome(AsTaskResult<Out, Early>, RaceOf<A...>& race) {
  return task_outcome<Out, Early>(race);
}

// Runs a race on the caller's strand (hopping to one when the caller runs on an executor that
// does not serialise). The race lives in the thread's pool, outside this coroutine's frame.
template <typename Out, typename Form, typename R>
boost::asio::awaitable<Out> run_race(Form form, bool spend_budget, Pooled<R> race) {
  if (spend_budget && budget_spent()) {
    auto yielding = yield_now();
    co_await std::move(yielding);
  }
  auto caller = co_await boost::asio::this_coro::executor;
  auto strand = deadline_detail::serialised(caller);
  if (!(strand == caller)) {
    std::optional<Out> result;
    auto here = run_race<Out>(form, false, std::move(race));
    auto work = deadline_detail::store_into(result, std::move(here));
    co_await deadline_detail::on_strand(std::move(strand), std::move(work));
    co_return std::move(*result);
  }
  race->place(std::move(strand));
  if (!race->poll()) {
    auto waiting = race->wait();
    co_await std::move(waiting);
  }
  co_return outcome(form, *race);
}

template <typename Out, typename Form, typename... A>
boost::asio::awaitable<Out> run(Form form, Rule rule, std::size_t start, bool spend_budget, A... arms) {
  auto race = Pooled<RaceOf<A...>>::make(rule, start, boost::asio::any_io_executor(), std::move(arms)...);
  return run_race<Out>(form, spend_budget, std::move(race));
}

}  // namespace race_detail

// The callback arms of a race.
namespace arm {

// Ends once `waiter` is notified; register it before looking at what it signals. It must
// outlive the race (it is the caller's).
inline race_detail::NotifiedArm notified(Notify::Waiter& waiter) { return race_detail::NotifiedArm(waiter); }
inline race_detail::CancelledArm cancelled(CancellationToken token) { return race_detail::CancelledArm(std::move(token)); }
// Ends once an item is queued or every sender is gone, and takes nothing.
template <typename T>
race_detail::ReadyArm<T> ready(Receiver<T>& rx) {
  return race_detail::ReadyArm<T>(rx);
}
// The next item (nullopt once every sender is gone), taken only when this arm wins.
template <typename T>
race_detail::ReceiveArm<T> receive(Receiver<T>& rx) {
  return race_detail::ReceiveArm<T>(rx);
}
// The value or Dropped, taken only when this arm wins.
template <typename T>
race_detail::OneshotArm<T> receive(oneshot::Receiver<T>& rx) {
  return race_detail::OneshotArm<T>(rx);
}
inline race_detail::SteadyArm sleep_until(std::chrono::steady_clock::time_point until) {
  return race_detail::SteadyArm(until);
}
inline race_detail::SteadyArm sleep_for(std::chrono::steady_clock::duration d) {
  return race_detail::SteadyArm(std::chrono::steady_clock::now() + d);
}
// Ends once `look()` is true: `waiter()` gives a fresh waiter of the Notify that is notified
// whenever it may have become true (a Watch's change, a connection's close), and the arm
// registers one before each look.
template <typename Register, typename Look>
race_detail::ConditionArm<Register, Look> when(Register waiter, Look look) {
  return race_detail::ConditionArm<Register, Look>(std::move(waiter), std::move(look));
}
// Ends once `socket` is ready for `what` (`wait_read`, `wait_write`); takes nothing from it. The
// socket must outlive the race.
template <typename Socket>
race_detail::SocketWaitArm<Socket> socket_ready(Socket& socket, typename Socket::wait_type what) {
  return race_detail::SocketWaitArm<Socket>(socket, what);
}
// The clock's sleep until `until`; the clock must outlive the race.
inline race_detail::ClockArm timer(Clock& clock, Clock::Instant until) { return race_detail::ClockArm(clock, until); }
// The wait kept in `wait` (KeptWait), registered once for the races of a loop; it must outlive the
// race.
inline race_detail::KeptArm kept(KeptWait& wait) { return race_detail::KeptArm(wait); }

}  // namespace arm

}  // namespace common::rt
