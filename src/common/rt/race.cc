#include "common/rt/race.h"

#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/rt/block_pool.h"
#include "common/rt/one_thread.h"

namespace common::rt::race_detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

enum class Ending : std::uint8_t { Deliver, Abort, Drop };

// Sits in the caller's cancellation slot while the race waits; cleared before the caller goes on.
struct CallerAbort {
  Race* race;
  void operator()(asio::cancellation_type type) const { race->caller_abort(type); }
};

// The race's completion when it may not resume the caller in place (inside the caller's abort, or
// from the destruction of an arm's wait): posted to the strand. Destroyed unrun (its context
// going down), it lets go of the caller, unresumed.
struct Completion {
  asio::cancellation_slot slot;
  std::optional<Race::Handler> handler;
  Ending ending;

  Completion(asio::cancellation_slot s, Race::Handler h, Ending e) : slot(s), handler(std::move(h)), ending(e) {}
  Completion(Completion&& other) noexcept
      : slot(other.slot), handler(std::move(other.handler)), ending(other.ending) {
    other.handler.reset();
  }
  Completion& operator=(Completion&&) = delete;
  ~Completion() {
    if (handler && slot.is_connected()) slot.clear();
  }
  void operator()() {
    if (slot.is_connected()) slot.clear();
    Race::Handler h(std::move(*handler));
    handler.reset();
    if (ending == Ending::Drop) return;
    std::move(h)(ending == Ending::Abort ? error_code(asio::error::operation_aborted) : error_code());
  }
};

}  // namespace

bool Race::poll() {
  for (std::size_t turn = 0; turn < arms_; ++turn) {
    const std::size_t i = (start_ + turn) % arms_;
    if (!can_poll(i)) return false;
    if (poll_arm(i)) {
      ends_[i] = End::Value;
      first_ = i;
      decided_ = true;
      winner_ = pick();
      return true;
    }
  }
  return false;
}

asio::awaitable<void> Race::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [this](Handler handler) { start(std::move(handler)); }, asio::use_awaitable);
}

void Race::start(Handler handler) {
  caller_slot_ = asio::get_associated_cancellation_slot(handler);
  handler_.emplace(std::move(handler));
  if (caller_slot_.is_connected()) caller_slot_.template emplace<CallerAbort>(CallerAbort{this});
  start_arms();
}

void Race::start_arms() {
  ++busy_;
  // Each arm begins at once, in start order; once one has ended, the rest are not started.
  for (std::size_t turn = 0; turn < arms_ && !decided_; ++turn) {
    const std::size_t i = (start_ + turn) % arms_;
    ends_[i] = End::Running;
    ++running_;
    start_arm(i);
  }
  --busy_;
  settle();
}

void Race::arm_ended(std::size_t i, End how, std::exception_ptr failed, bool destroyed) {
  ends_[i] = how;
  if (how == End::Failed) failures_[i] = std::move(failed);
  --running_;
  if (first_ == kNone && (how == End::Value || how == End::Failed)) first_ = i;
  if (!decided_) {
    decided_ = true;
    // An arm that ended unfinished asks nothing of the others: its context is going down.
    if (how != End::Unfinished) {
      ++busy_;
      for (std::size_t j = 0; j < arms_; ++j)
        if (ends_[j] == End::Running) abort_arm(j, asio::cancellation_type::terminal, droppable(j));
      --busy_;
    }
  }
  last_destroyed_ = busy_ == 0 && destroyed;
  settle();
}

void Race::arm_absent(std::size_t i) {
  ends_[i] = End::Unstarted;
  --running_;
  settle();
}

void Race::caller_abort(asio::cancellation_type type) {
  if (!handler_) return;  // completed: the caller goes on already
  caller_aborted_ = true;
  caller_drops_ = deadline_detail::abort_drops();
  decided_ = true;
  in_caller_abort_ = true;
  ++busy_;
  for (std::size_t j = 0; j < arms_; ++j)
    if (ends_[j] == End::Running) abort_arm(j, type, caller_drops_);
  --busy_;
  settle();
  in_caller_abort_ = false;  // a completion is posted from here, never run: this race is still there
}

void Race::start_inner(void (*done)(void*, bool), void* context) {
  inner_done_ = done;
  inner_context_ = context;
  start_arms();
}

void Race::abort_inner() {
  if (inner_done_ == nullptr) return;
  decided_ = true;
  ++busy_;
  for (std::size_t j = 0; j < arms_; ++j)
    if (ends_[j] == End::Running) abort_arm(j, asio::cancellation_type::terminal, true);
  --busy_;
  settle();
}

void Race::settle() {
  if (busy_ > 0 || running_ > 0 || (!handler_ && inner_done_ == nullptr)) return;
  finish();
}

std::size_t Race::pick() const {
  switch (rule_) {
    case Rule::First:
      return first_;
    case Rule::Fixed:
      for (std::size_t i = 0; i < first_ && i < arms_; ++i)
        if (ends_[i] == End::Value) return i;
      return first_;
    case Rule::Task:
      if (ends_[0] == End::Value) return 0;
      if (first_ == 1) return 1;
      if (ends_[0] == End::Failed) return 0;
      return kNone;
  }
  return kNone;
}

void Race::finish() {
  winner_ = pick();
  if (inner_done_ != nullptr) {
    auto* done = std::exchange(inner_done_, nullptr);
    // Last: `done` may destroy this race.
    done(inner_context_, last_destroyed_);
    return;
  }
  const Ending ending = winner_ != kNone                      ? Ending::Deliver
                        : (caller_aborted_ && !caller_drops_) ? Ending::Abort
                                                              : Ending::Drop;
  Handler handler(std::move(*handler_));
  handler_.reset();
  asio::cancellation_slot slot = caller_slot_;
  if (in_caller_abort_ || last_destroyed_) {
    asio::post(strand_, Completion(slot, std::move(handler), ending));
    return;
  }
  if (slot.is_connected()) slot.clear();
  // From here on the caller may go on, and this race with its frame.
  if (ending == Ending::Drop) return;  // the handler goes unresumed, and with it the caller's frames
  std::move(handler)(ending == Ending::Abort ? error_code(asio::error::operation_aborted) : error_code());
}

// The heap of a one-thread context's race deadlines (race.h). A service of the context, so that a
// context going down tells the deadlines still waiting that they ended unfinished, as it destroys
// the Asio timers' waits, and their races let their frames go.
class LocalTimers final : public asio::execution_context::service {
 public:
  using key_type = LocalTimers;
  static inline asio::execution_context::id id;
  // The timer is made here, before this service is registered: the timer's own service is then
  // older, and still there when this one is destroyed.
  explicit LocalTimers(asio::execution_context& context)
      : service(context), context_(static_cast<asio::io_context&>(context)), timer_(context_) {}
  ~LocalTimers() override { gone.fetch_add(1, std::memory_order_release); }

  // Counts the heaps destroyed: a thread's cached heap of a context stands while none has gone
  // since it was cached (a context at the same address later is a new one only after that).
  static inline std::atomic<std::uint64_t> gone{0};

  bool down() const { return down_; }

  void add(LocalDeadline& d) {
    // While a deadline waits the context has work, as it had with the race's own timer; the
    // timer's wait itself is not work (below).
    if (heap_.empty()) work_.emplace(asio::require(context_.get_executor(), asio::execution::outstanding_work.tracked));
    d.order = next_order_++;
    d.index = heap_.size();
    heap_.push_back(&d);
    up(d.index);
    // Armed already at this deadline or before it: its wake-up comes first and arms the next.
    if (armed_ && armed_at_ <= heap_.front()->until) return;
    arm(heap_.front()->until);
  }

  bool remove(LocalDeadline& d) {
    if (d.index == LocalDeadline::kNowhere) return false;
    const std::size_t i = d.index;
    d.index = LocalDeadline::kNowhere;
    LocalDeadline* last = heap_.back();
    heap_.pop_back();
    if (last != &d) {
      heap_[i] = last;
      last->index = i;
      down_from(i);
      up(last->index);
    }
    // The timer stays as it is: a wake-up that finds nothing due arms the earliest left.
    if (heap_.empty()) work_.reset();
    return true;
  }

 private:
  static bool before(const LocalDeadline* a, const LocalDeadline* b) {
    return a->until < b->until || (a->until == b->until && a->order < b->order);
  }
  void put(std::size_t i, LocalDeadline* d) {
    heap_[i] = d;
    d->index = i;
  }
  void up(std::size_t i) {
    LocalDeadline* d = heap_[i];
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!before(d, heap_[parent])) break;
      put(i, heap_[parent]);
      i = parent;
    }
    put(i, d);
  }
  void down_from(std::size_t i) {
    LocalDeadline* d = heap_[i];
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= heap_.size()) break;
      if (child + 1 < heap_.size() && before(heap_[child + 1], heap_[child])) ++child;
      if (!before(heap_[child], d)) break;
      put(i, heap_[child]);
      i = child;
    }
    put(i, d);
  }

  void arm(std::chrono::steady_clock::time_point at) {
    // Moving the expiry cancels a wait on its way; that one's handler finds its generation old.
    timer_.expires_at(at);
    armed_ = true;
    armed_at_ = at;
    const std::uint64_t generation = ++generation_;
    timer_.async_wait([this, generation](const boost::system::error_code&) { fired(generation); });
    // A wait left armed once no deadline waits must not keep the context's run from returning:
    // the wait counts as no work (the deadlines' guard above counts instead), and its completion
    // gives the count back what the scheduler takes for it. Called inside a handler of the
    // context, whose own work keeps the count above zero here.
    context_.get_executor().on_work_finished();
  }

  void fired(std::uint64_t generation) {
    context_.get_executor().on_work_started();  // for the one the scheduler ends with this handler
    if (generation != generation_) return;
    SamePass pass;  // what the races that end here wake runs in this handler, after it
    armed_ = false;
    const auto now = std::chrono::steady_clock::now();
    // Each deadline leaves the heap before its race hears of it: the race may go on in place and
    // add or remove others.
    while (!heap_.empty() && heap_.front()->until <= now) {
      LocalDeadline* d = heap_.front();
      remove(*d);
      d->hook.value();
    }
    if (!heap_.empty() && (!armed_ || heap_.front()->until < armed_at_)) arm(heap_.front()->until);
  }

  void shutdown() override {
    down_ = true;
    work_.reset();
    while (!heap_.empty()) {
      LocalDeadline* d = heap_.front();
      remove(*d);
      d->hook.unfinished(true);
    }
  }

  using TrackedExecutor =
      std::decay_t<decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                                          asio::execution::outstanding_work.tracked))>;

  asio::io_context& context_;
  asio::steady_timer timer_;
  std::optional<TrackedExecutor> work_;
  std::vector<LocalDeadline*> heap_;
  std::uint64_t next_order_ = 0;
  std::uint64_t generation_ = 0;
  bool armed_ = false;
  bool down_ = false;
  std::chrono::steady_clock::time_point armed_at_{};
};

LocalTimers* local_timers(const asio::any_io_executor& strand) {
  auto* executor = strand.target<asio::io_context::executor_type>();
  if (executor == nullptr) return nullptr;
  asio::io_context& context = executor->context();
  struct Cached {
    asio::io_context* context = nullptr;
    LocalTimers* timers = nullptr;
    std::uint64_t gone = 0;
  };
  thread_local Cached cached;
  const std::uint64_t gone = LocalTimers::gone.load(std::memory_order_acquire);
  // Asio finds a service under the context's registry mutex: the thread keeps the answer for the
  // context it asked of last (for a context of several threads, none).
  if (cached.context != &context || cached.gone != gone) {
    LocalTimers* found = deadline_detail::runs_on_one_thread(context) ? &asio::use_service<LocalTimers>(context) : nullptr;
    cached = {&context, found, gone};
  }
  return cached.timers != nullptr && !cached.timers->down() ? cached.timers : nullptr;
}

void add_deadline(LocalTimers& timers, LocalDeadline& deadline) { timers.add(deadline); }

bool remove_deadline(LocalTimers& timers, LocalDeadline& deadline) { return timers.remove(deadline); }

// Kept in the thread's blocks by size class (block_pool.h): a race of a few arms is about half a
// KiB, one with many arms and timers a few.
void* race_allocate(std::size_t size) { return pool_allocate(size); }

void race_deallocate(void* block, std::size_t size) noexcept { pool_deallocate(block, size); }

namespace {

constexpr unsigned kBudget = 128;
thread_local unsigned t_budget = kBudget;

// The abort of a yield: when it is a dropping one (a select's losing arm), the yield lets go of
// the waiting task instead of resuming it into the abort's exception, as the runtime's waits do.
// A dropping abort comes from the select's race, on the arm's strand, where the resumption runs
// too; any other abort may come from another thread, so the mark is atomic and only a dropping
// abort sets it.
struct YieldAbort {
  std::atomic<bool>* drop;
  void operator()(asio::cancellation_type) const {
    if (deadline_detail::abort_drops()) drop->store(true, std::memory_order_release);
  }
};

// The posted resumption of a yield. The flag lives in the yielding frame, which the handler keeps.
template <typename Handler>
struct Resume {
  Handler handler;
  std::atomic<bool>* drop;
  asio::cancellation_slot slot;
  bool owns = true;

  Resume(Handler h, std::atomic<bool>* d, asio::cancellation_slot s) : handler(std::move(h)), drop(d), slot(s) {}
  Resume(Resume&& other) noexcept
      : handler(std::move(other.handler)), drop(other.drop), slot(other.slot), owns(std::exchange(other.owns, false)) {}
  Resume& operator=(Resume&&) = delete;
  ~Resume() {
    if (owns && slot.is_connected()) slot.clear();  // unrun or dropped: the abort's record goes first
  }
  void operator()() {
    // The handler goes unresumed, and with it the aborted frames.
    if (drop->load(std::memory_order_acquire)) return;
    owns = false;
    std::move(handler)();
  }
};

}  // namespace

bool budget_spent() {
  if (--t_budget > 0) return false;
  t_budget = kBudget;
  return true;
}

asio::awaitable<void> yield_now() {
  auto executor = co_await asio::this_coro::executor;
  std::atomic<bool> drop{false};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&drop](auto handler, asio::any_io_executor executor) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<YieldAbort>(YieldAbort{&drop});
        asio::post(executor, Resume<decltype(handler)>(std::move(handler), &drop, slot));
      },
      asio::use_awaitable, std::move(executor));
}

}  // namespace common::rt::race_detail

namespace common::rt::race_detail {

namespace asio = boost::asio;

KeptBlock::KeptBlock() {
  woken = [](Notify::Callback& c) { static_cast<KeptBlock&>(c).on_woken(); };
  dropped = [](Notify::Callback& c) { static_cast<KeptBlock&>(c).on_dropped(); };
}

void KeptBlock::attach(Hook hook, const asio::any_io_executor& strand) {
  hook_ = hook;
  attached_ = true;
  if (!waiting_) {
    arm_now(strand);
    return;
  }
  // Registered before an earlier race's look: a notification since then is on its way here. The
  // look is made again all the same, so that an arm ahead of others wins as it would with a wait
  // of its own.
  if (look_now()) {
    attached_ = false;
    hook_.value();
  }
}

void KeptBlock::detach() {
  if (!attached_) return;
  attached_ = false;
  hook_.unfinished(false);
}

// Registers, then looks: a notification in between is kept by the registration.
void KeptBlock::arm_now(const asio::any_io_executor& strand) {
  if (spent_) {
    waiter_.reset();
    waiter_.emplace(fresh());
    spent_ = false;
  }
  if (look_now()) {
    attached_ = false;
    hook_.value();
    return;
  }
  if (!placed_) {
    executor = strand;
    placed_ = true;
  }
  holds_.fetch_add(1, std::memory_order_relaxed);
  waiting_ = true;
  waiter_->wait_then(*this);
}

void KeptBlock::on_woken() {
  if (orphaned_.load(std::memory_order_acquire)) {
    release_hold();
    return;
  }
  waiting_ = false;
  spent_ = true;
  if (attached_) {
    if (look_now()) {
      attached_ = false;
      hook_.value();  // may end the race, and its loop may let go of this block: the hold stands
    } else {
      arm_now(executor);
    }
  }
  release_hold();
}

void KeptBlock::on_dropped() {
  if (orphaned_.load(std::memory_order_acquire)) {
    release_hold();
    return;
  }
  waiting_ = false;
  // Its context is going down (the owner's own drop finds the block orphaned).
  if (attached_) {
    attached_ = false;
    hook_.unfinished(true);
  }
  release_hold();
}

void KeptBlock::release_owner() {
  orphaned_.store(true, std::memory_order_release);
  // A stale drop (the wait already notified, or none made) finds nothing.
  Notify::drop_wait(*this);
  release_hold();
}

void KeptBlock::release_hold() {
  if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace common::rt::race_detail

namespace common::rt {

KeptWait KeptWait::cancelled(CancellationToken token) {
  const CancellationToken looked = token;
  return when([token = std::move(token)] { return token.waiter(); }, [looked] { return looked.is_cancelled(); });
}

race_detail::KeptBlock& KeptWait::block_for(const boost::asio::any_io_executor& strand) {
  if (!block_->serves(strand)) {
    race_detail::KeptBlock* renewed = block_->renew();
    block_->release_owner();
    block_ = renewed;
  }
  return *block_;
}

}  // namespace common::rt
