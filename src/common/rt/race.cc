#include "common/rt/race.h"

#include <atomic>
#include <new>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "common/rt/block_pool.h"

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
