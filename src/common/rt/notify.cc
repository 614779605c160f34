#include "common/rt/notify.h"

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/rt/block_pool.h"
#include "common/rt/deadline.h"
#include "common/rt/one_thread.h"

namespace common::rt {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The executor of an io_context, keeping its context running while a wait is suspended.
using TrackedContextExecutor =
    std::decay_t<decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                                        asio::execution::outstanding_work.tracked))>;

struct Record;
class LocalRun;

// The thread's SamePass scopes: their depth, and the one run whose turn the outermost scope took
// (a thread runs one one-thread context; a second run found meanwhile posts its turn as usual).
struct SamePassState {
  int depth = 0;
  LocalRun* taken = nullptr;
};
thread_local SamePassState t_same_pass;

// The records a context's registry holds, kept apart from the registry because a record may
// outlive its context. A record that ends tells the roll of the registry that holds it, and the
// roll sweeps out its ended records once they are half of it: an expired entry would keep the
// whole record's memory (one block with its count), and the records of connections that ended
// would stay scattered through the heap, keeping it from going back to the system. Its mutex
// comes after a notify's and a record's, and no record is destroyed under it.
struct RecordRoll {
  std::mutex mutex;
  bool down = false;
  std::size_t live_hint = 0;
  std::size_t ended = 0;  // records ended since the last sweep
  std::vector<std::weak_ptr<Record>> records;

  void sweep_locked() {
    std::erase_if(records, [](const auto& w) { return w.expired(); });
    if (records.capacity() > 4 * records.size() + 64) records.shrink_to_fit();
    live_hint = records.size();
    ended = 0;
  }
  void record_ended() {
    std::lock_guard lock(mutex);
    if (++ended * 2 >= records.size()) sweep_locked();
  }
};

// One wait at a time, suspended or completing, and reused by the waits that follow: the waiting
// task's handler is kept in place, and the operation that posts its completion is made in memory
// of the record. A steady-state wake-up on an io_context therefore allocates nothing, whichever
// thread wakes it. (On other executors the post goes through the executor's own allocation.)
//
// Phases: Idle (free for the next wait); Armed (a handler is stored, cancellable); Taken (the
// handler is on its way: posted, or being destroyed). Only the holder of Taken touches the handler.
struct Record {
  enum class Phase : std::uint8_t { Idle, Armed, Taken };
  static constexpr std::size_t kHandlerBytes = 32;
  static constexpr std::size_t kOpBytes = 192;

  std::mutex mutex;
  // Changed under the mutex, but for the move to Idle by the holder of Taken (set_idle): nobody
  // else acts on a Taken record, and an Idle one changes only under its notify's mutex, so a
  // dropped waiter that finds its record Idle keeps it for reuse without taking this mutex.
  std::atomic<Phase> phase{Phase::Idle};
  std::uint64_t generation = 0;  // of the current wait: a stale abort finds another
  std::uint64_t waiting_in = 0;  // the registry of the current wait's context
  std::uint64_t known_to = 0;    // the registry that holds this record (one at a time, the last)
  // Moves the handler out of `handler`, makes the record Idle and then completes the handler
  // with `ec` (or destroys it when there is none).
  void (*finish)(Record&, const error_code* ec) = nullptr;
  std::variant<std::monostate, TrackedContextExecutor, asio::any_io_executor> executor;
  alignas(std::max_align_t) std::byte handler[kHandlerBytes];
  // Lent to the posted operation; given back before the handler runs.
  alignas(std::max_align_t) std::byte op[kOpBytes];
  std::atomic<bool> op_lent{false};
  std::weak_ptr<RecordRoll> roll;  // of the registry that holds this record
  // The run of the current wait's context when that context has one thread, set with the
  // executor: the wait's completion is queued there instead of posted (LocalRun).
  LocalRun* local = nullptr;

  Record() = default;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record() {
    if (auto held = roll.lock()) held->record_ended();
  }

  // By the holder of Taken, once it is done with the handler.
  void set_idle() {
    finish = nullptr;
    phase.store(Phase::Idle, std::memory_order_release);
  }
};

template <typename H>
void finish_as(Record& record, const error_code* ec) {
  H* stored = std::launder(reinterpret_cast<H*>(record.handler));
  H handler(std::move(*stored));
  stored->~H();
  record.set_idle();
  if (ec != nullptr) std::move(handler)(*ec);  // may start the next wait on this record
}

// The allocator of the posted operation: the record's block when it is free and large enough.
template <typename T>
struct RecordAllocator {
  using value_type = T;
  Record* record;
  explicit RecordAllocator(Record* r) noexcept : record(r) {}
  template <typename U>
  RecordAllocator(const RecordAllocator<U>& other) noexcept : record(other.record) {}

  T* allocate(std::size_t n) {
    if (n * sizeof(T) <= Record::kOpBytes && alignof(T) <= alignof(std::max_align_t) &&
        !record->op_lent.exchange(true, std::memory_order_acquire))
      return reinterpret_cast<T*>(record->op);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (reinterpret_cast<std::byte*>(p) == record->op) {
      record->op_lent.store(false, std::memory_order_release);
      return;
    }
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const RecordAllocator<U>& other) const noexcept {
    return record == other.record;
  }
};

// The scope of one operation of a notify that may post a completion; declared before its locks.
// A post to a strand or context that is already gone destroys the completion at once, inside the
// post, where the notify's and the record's mutexes are held; destroying the waiting task's
// handler there may take them again (the task's frame goes, and with it its waiters). Such
// handlers are destroyed by the outermost scope instead, once every lock is given up.
class PostScope {
 public:
  PostScope() { ++depth_; }
  ~PostScope() {
    if (--depth_ != 0) return;
    while (!pending_.empty()) {
      std::vector<std::shared_ptr<Record>> taken;
      taken.swap(pending_);
      ++depth_;
      for (auto& record : taken) record->finish(*record, nullptr);
      --depth_;
    }
  }
  PostScope(const PostScope&) = delete;
  PostScope& operator=(const PostScope&) = delete;

  // True when the handler's destruction was left to the outermost scope.
  static bool defer(std::shared_ptr<Record>& record) {
    if (depth_ == 0) return false;
    pending_.push_back(std::move(record));
    return true;
  }

 private:
  static thread_local int depth_;
  static thread_local std::vector<std::shared_ptr<Record>> pending_;
};
thread_local int PostScope::depth_ = 0;
thread_local std::vector<std::shared_ptr<Record>> PostScope::pending_;

// The posted completion. Destroyed unrun (its context went down), it destroys the handler.
struct Complete {
  std::shared_ptr<Record> record;
  error_code ec;

  Complete(std::shared_ptr<Record> r, error_code e) : record(std::move(r)), ec(e) {}
  Complete(Complete&&) noexcept = default;
  // Ends what this one held, as its destruction would, and takes the other's.
  Complete& operator=(Complete&& other) noexcept {
    if (this == &other) return *this;
    drop();
    record = std::move(other.record);
    ec = other.ec;
    return *this;
  }
  ~Complete() { drop(); }
  void drop() {
    if (record && !PostScope::defer(record)) record->finish(*record, nullptr);
    record.reset();
  }
  void operator()() {
    std::shared_ptr<Record> r = std::move(record);
    r->finish(*r, &ec);
  }
};

// The wake-ups of one context run by one thread (a shard), as one posted turn instead of a post
// each. Every handler posted to an io_context costs a pass of its scheduler, and each pass polls
// the reactor first (an epoll_wait): a datagram whose path is a chain of wake-ups from one task to
// the next paid that at every step. Here the completions of the waits on the context queue in
// order, and one handler posted to the context runs them, those queued meanwhile included, up to
// a burst; what remains after a burst is posted again, so that sockets, timers and the context's
// other handlers still get their turn between bursts and a chain that never ends starves nothing.
// A completion still never runs inside the call that queued it. Queued from any thread (the
// mutex); what is queued when the context goes down is destroyed then, as its posted handlers are.
class LocalRun {
 public:
  static constexpr std::size_t kBurst = 64;

  explicit LocalRun(asio::io_context& context) : context_(context) { queue_.reserve(kBurst); }
  LocalRun(const LocalRun&) = delete;
  LocalRun& operator=(const LocalRun&) = delete;

  // Under the notify's and the record's mutexes: queues the completion, and posts the turn when
  // none is on its way. Once the context is down the completion is destroyed here, as a post to
  // it would be (the caller's PostScope defers what that must not do under the locks).
  void push(Complete complete) {
    bool post_turn = false;
    // A scope of this thread, which is running this run's context, takes the turn instead of a
    // posted handler: it runs the turn when it ends (SamePass).
    SamePassState& pass = t_same_pass;
    const bool same_pass = pass.depth > 0 && pass.taken == nullptr && context_.get_executor().running_in_this_thread();
    {
      std::lock_guard lock(mutex_);
      if (down_) return;
      // A turn that never finds the queue empty (a chain of wake-ups that goes on while the
      // shard is busy) never clears it: the completions already run are moved out first, so the
      // queue grows only with the completions waiting, never with the chain's length.
      if (queue_.size() == queue_.capacity() && head_ > 0) {
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
      queue_.push_back(std::move(complete));
      if (!turn_posted_) {
        // From here on the turn is on its way, posted or taken: a wake-up from another thread
        // meanwhile joins it, and the scope that took it runs it or posts it, never neither.
        turn_posted_ = true;
        if (same_pass) {
          pass.taken = this;
        } else {
          post_turn = true;
        }
      }
    }
    if (post_turn) post_turn_now();
  }

  // The end of the outermost SamePass scope that took this run's turn: the turn in place, or
  // posted when the scope is left by an exception.
  void run_taken(bool unwinding) {
    if (unwinding) {
      post_turn_now();
      return;
    }
    turn();
  }

  // The context goes down: what is queued is destroyed, outside the mutex, and nothing more is
  // queued.
  void shutdown() {
    std::vector<Complete> dropped;
    {
      std::lock_guard lock(mutex_);
      down_ = true;
      for (std::size_t i = head_; i < queue_.size(); ++i) dropped.push_back(std::move(queue_[i]));
      queue_.clear();
      head_ = 0;
    }
  }

 private:
  // The memory of the posted turn: at most one is on its way at a time, and Asio gives an
  // operation's memory back before it runs the handler, so a turn posted from the one running
  // finds it free. Else (never, but for safety) the heap.
  template <typename T>
  struct TurnAllocator {
    using value_type = T;
    LocalRun* run;
    explicit TurnAllocator(LocalRun* r) noexcept : run(r) {}
    template <typename U>
    TurnAllocator(const TurnAllocator<U>& other) noexcept : run(other.run) {}
    T* allocate(std::size_t n) {
      if (n * sizeof(T) <= kTurnBytes && alignof(T) <= alignof(std::max_align_t) &&
          !run->turn_lent_.exchange(true, std::memory_order_acquire))
        return reinterpret_cast<T*>(run->turn_op_);
      return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept {
      if (reinterpret_cast<std::byte*>(p) == run->turn_op_) {
        run->turn_lent_.store(false, std::memory_order_release);
        return;
      }
      ::operator delete(p);
    }
    template <typename U>
    bool operator==(const TurnAllocator<U>& other) const noexcept {
      return run == other.run;
    }
  };
  static constexpr std::size_t kTurnBytes = 128;

  // Destroyed unrun (its context going down), the turn leaves the queue to shutdown().
  void post_turn_now() {
    asio::require(context_.get_executor(), asio::execution::blocking.never,
                  asio::execution::allocator(TurnAllocator<void>(this)))
        .execute([this] { turn(); });
  }

  // True (and the turn over) when nothing is left to run.
  bool settled_locked() {
    if (head_ != queue_.size()) return false;
    queue_.clear();  // keeps its capacity for the turns that follow
    head_ = 0;
    turn_posted_ = false;
    return true;
  }

  void turn() {
    for (std::size_t n = 0; n < kBurst; ++n) {
      std::optional<Complete> next;
      {
        std::lock_guard lock(mutex_);
        if (settled_locked()) return;
        next.emplace(std::move(queue_[head_++]));
      }
      try {
        (*next)();
      } catch (...) {
        // The handler's exception leaves the context's run as a posted handler's would; the
        // rest of the queue keeps its turn.
        go_on();
        throw;
      }
    }
    go_on();
  }

  void go_on() {
    {
      std::lock_guard lock(mutex_);
      if (settled_locked()) return;
    }
    post_turn_now();
  }

  asio::io_context& context_;
  std::mutex mutex_;  // guards the members below
  std::vector<Complete> queue_;
  std::size_t head_ = 0;  // the next to run
  bool turn_posted_ = false;
  bool down_ = false;
  alignas(std::max_align_t) std::byte turn_op_[kTurnBytes];
  std::atomic<bool> turn_lent_{false};
};

}  // namespace

SamePass::SamePass() noexcept : uncaught_(std::uncaught_exceptions()) { ++t_same_pass.depth; }

SamePass::~SamePass() noexcept(false) {
  SamePassState& pass = t_same_pass;
  if (--pass.depth != 0) return;
  LocalRun* run = std::exchange(pass.taken, nullptr);
  if (run == nullptr) return;
  // The turn runs with no scope of this thread open: the wake-ups it runs queue behind it (its
  // turn is on its way), and a scope opened inside it takes nothing.
  run->run_taken(std::uncaught_exceptions() > uncaught_);
}

namespace {

// With the record's mutex held and the record Armed: posts the completion and lets go of the
// executor under the mutex, so that a context going down (which takes every wait under this
// mutex) waits for a completion another thread has begun, and is never destroyed while that
// thread still holds its executor.
void post_locked(const std::shared_ptr<Record>& record, error_code ec) {
  record->phase.store(Record::Phase::Taken, std::memory_order_relaxed);
  if (record->local != nullptr) {
    record->local->push(Complete(record, ec));
  } else if (auto* context = std::get_if<TrackedContextExecutor>(&record->executor)) {
    asio::require(*context, asio::execution::blocking.never, asio::execution::allocator(RecordAllocator<void>(record.get())))
        .execute(Complete(record, ec));
  } else {
    asio::require(std::get<asio::any_io_executor>(record->executor), asio::execution::blocking.never)
        .execute(Complete(record, ec));
  }
  record->executor = std::monostate{};
}

// Aborts the wait of `generation` on `r` when it is still suspended: dropped (the handler goes
// unresumed) or completed with operation_aborted. An abort of an earlier wait finds nothing.
void abort_record(const std::shared_ptr<Record>& r, std::uint64_t generation, bool drops) {
  PostScope scope;
  bool unfinished = false;
  {
    std::lock_guard lock(r->mutex);
    if (r->phase.load(std::memory_order_relaxed) != Record::Phase::Armed || r->generation != generation) return;
    if (drops) {
      // The race that aborts this wait takes nothing from it: the waiting task's handler goes
      // unresumed (below, outside the lock), and with it the aborted coroutines.
      r->phase.store(Record::Phase::Taken, std::memory_order_relaxed);
      r->executor = std::monostate{};
      unfinished = true;
    } else {
      post_locked(r, asio::error::operation_aborted);
    }
  }
  if (unfinished) r->finish(*r, nullptr);
}

// Sits in the waiting task's cancellation slot.
struct AbortWait {
  std::weak_ptr<Record> record;
  std::uint64_t generation;
  void operator()(asio::cancellation_type) const {
    if (auto r = record.lock()) abort_record(r, generation, deadline_detail::abort_drops());
  }
};

std::atomic<std::uint64_t> g_next_registry{1};
// Counts the registries destroyed: a thread's cached registry of a context (registry_of) stands
// while no registry has gone since it was cached, since the context it belongs to is then alive.
std::atomic<std::uint64_t> g_registries_gone{0};

// The records of waits on one execution context, so that a context going down destroys the
// coroutines suspended in them, as it does with its own pending operations (no frame outlives its
// context).
class WaitRegistry final : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline asio::execution_context::id id;
  explicit WaitRegistry(asio::execution_context& context) : service(context) {}
  ~WaitRegistry() override { g_registries_gone.fetch_add(1, std::memory_order_release); }

  std::uint64_t serial() const { return serial_; }

  // The run that the completions of waits on `context` (this registry's) go to: none unless the
  // context has one thread, where a posted handler per completion is what the run saves.
  LocalRun* local_run(asio::io_context& context) {
    std::call_once(local_once_, [&] {
      if (deadline_detail::runs_on_one_thread(context)) local_ = std::make_unique<LocalRun>(context);
    });
    return local_.get();
  }

  // False once the context is going down.
  bool add(const std::shared_ptr<Record>& record) {
    std::lock_guard lock(roll_->mutex);
    if (roll_->down) return false;
    if (roll_->records.size() >= 2 * roll_->live_hint + 16) roll_->sweep_locked();
    roll_->records.push_back(record);
    record->roll = roll_;
    return true;
  }

 private:
  void shutdown() override {
    // Completions on their way first: what their ending destroys then queues nothing more.
    std::call_once(local_once_, [] {});
    if (local_) local_->shutdown();
    std::vector<std::weak_ptr<Record>> records;
    {
      std::lock_guard lock(roll_->mutex);
      roll_->down = true;
      records.swap(roll_->records);
    }
    for (auto& weak : records) {
      auto record = weak.lock();
      if (!record) continue;
      {
        std::lock_guard lock(record->mutex);
        if (record->phase.load(std::memory_order_relaxed) != Record::Phase::Armed || record->waiting_in != serial_) continue;
        record->phase.store(Record::Phase::Taken, std::memory_order_relaxed);
        record->executor = std::monostate{};
      }
      record->finish(*record, nullptr);  // the coroutine ends unfinished, outside every lock
    }
  }

  const std::uint64_t serial_ = g_next_registry.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<RecordRoll> roll_ = std::make_shared<RecordRoll>();
  std::once_flag local_once_;
  std::unique_ptr<LocalRun> local_;
};

// The registry of `context`. Asio finds a service under the context's registry mutex, and every
// wait asks: the thread keeps the one it found last, which serves while no registry has been
// destroyed since (a context at the same address later is a new one only after the old one's
// registry went).
WaitRegistry& registry_of(asio::execution_context& context) {
  struct Cached {
    asio::execution_context* context = nullptr;
    WaitRegistry* registry = nullptr;
    std::uint64_t gone = 0;
  };
  thread_local Cached cached;
  const std::uint64_t gone = g_registries_gone.load(std::memory_order_acquire);
  if (cached.context == &context && cached.gone == gone) return *cached.registry;
  auto& registry = asio::use_service<WaitRegistry>(context);
  cached = {&context, &registry, gone};
  return registry;
}

}  // namespace

struct Notify::State {
  struct Entry {
    std::uint64_t id = 0;
    bool notified = false;
    bool by_one = false;             // notified by notify_one: passed on when dropped unused
    std::shared_ptr<Record> record;  // from the first wait on until the waiter goes
  };
  std::mutex mutex;
  // Registration order. A vector, so that a task that arms and waits over and over reuses one
  // slot instead of allocating a node each time. Its memory, the state's and the records' come
  // from the thread's blocks: a notify made for one operation and dropped after it (a stream's
  // signal, a close watch) costs no allocation once the thread is warm.
  std::vector<Entry, PoolAllocator<Entry>> entries;
  // Records no waiter holds, Idle, for the next waits.
  std::vector<std::shared_ptr<Record>, PoolAllocator<std::shared_ptr<Record>>> spare;
  std::uint64_t next_id = 1;
  // What a notify can see without the mutex: the number of registered waiters not yet notified
  // (in units of kUnnotified) and the stored permit (kPermit). A notify that finds no such waiter
  // has nothing to wake, so it takes no lock: notify_waiters returns, and notify_one stores the
  // permit by a compare-and-swap from that very state. Every other change is made under the
  // mutex. All changes and those looks are read-modify-writes, which is what keeps a wake-up
  // from being lost: of a notify's look and a registration, the one later in the word's order
  // sees the other (the notify finds the waiter, or the registering task, which checks its
  // condition after registering, sees what was written before the notify), as under a lock.
  static constexpr std::uint64_t kPermit = 1;
  static constexpr std::uint64_t kUnnotified = 2;
  std::atomic<std::uint64_t> word{0};
  // What a look at one waiter (Waiter::notified) can read without the mutex: next_id as it stood
  // when an entry was last marked notified, and when notify_waiters last marked every entry. A
  // waiter whose id is at or past the first was registered after every mark it could see, so it
  // is not notified; one whose id is below the second is. Both are stored under the mutex with
  // the marks they tell of, so a look that comes after a notification (by any order the caller
  // has with the notifier) sees them; any other look takes the mutex.
  std::atomic<std::uint64_t> marked_before{0};
  std::atomic<std::uint64_t> all_marked_before{0};

  // With the mutex held: marks the entry notified.
  void mark_notified_locked(Entry& e) {
    e.notified = true;
    marked_before.store(next_id, std::memory_order_release);
    word.fetch_sub(kUnnotified, std::memory_order_acq_rel);
  }

  Entry* find(std::uint64_t id) {
    for (auto& e : entries)
      if (e.id == id) return &e;
    return nullptr;
  }

  // With the mutex held: completes the entry's suspended wait, if it is still suspended. False
  // when there was none (not waiting yet, or the wait was aborted on its way).
  static bool wake_locked(Entry& e) {
    if (!e.record) return false;
    std::lock_guard lock(e.record->mutex);
    if (e.record->phase.load(std::memory_order_relaxed) != Record::Phase::Armed) return false;
    post_locked(e.record, {});
    return true;
  }

  // With the mutex held: notifies the oldest unnotified entry, or stores the permit.
  void notify_one_locked() {
    for (auto& e : entries) {
      if (e.notified) continue;
      mark_notified_locked(e);
      // A suspended waiter uses the notification now; any other passes it on when dropped unused.
      e.by_one = !wake_locked(e);
      return;
    }
    word.fetch_or(kPermit, std::memory_order_acq_rel);
  }
};

Notify::Notify() : state_(std::allocate_shared<State>(PoolAllocator<State>())) {}
Notify::~Notify() = default;

Notify::Waiter Notify::waiter() {
  std::lock_guard lock(state_->mutex);
  std::uint64_t id = state_->next_id++;
  state_->entries.emplace_back();
  state_->entries.back().id = id;
  state_->word.fetch_add(State::kUnnotified, std::memory_order_acq_rel);
  return Waiter(state_, id);
}

boost::asio::awaitable<void> Notify::notified() {
  auto w = waiter();
  co_await w.wait();
}

// The completions are posted under the mutex: posting never runs a handler in place.
void Notify::notify_one() {
  auto& word = state_->word;
  std::uint64_t seen = word.load(std::memory_order_relaxed);
  while (seen < State::kUnnotified) {
    // No waiter to notify: the permit is stored, or kept when it already was.
    if (word.compare_exchange_weak(seen, seen | State::kPermit, std::memory_order_acq_rel, std::memory_order_relaxed))
      return;
  }
  PostScope scope;
  std::lock_guard lock(state_->mutex);
  state_->notify_one_locked();
}

void Notify::notify_waiters() {
  if (state_->word.fetch_or(0, std::memory_order_acq_rel) < State::kUnnotified) return;  // nobody to wake
  PostScope scope;
  std::lock_guard lock(state_->mutex);
  for (auto& e : state_->entries) {
    if (e.notified) continue;
    state_->mark_notified_locked(e);
    State::wake_locked(e);
  }
  state_->all_marked_before.store(state_->next_id, std::memory_order_release);
}

Notify::Waiter::Waiter(Waiter&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}

Notify::Waiter::~Waiter() {
  if (!state_) return;
  PostScope scope;
  std::shared_ptr<Record> record;
  {
    std::lock_guard lock(state_->mutex);
    for (auto it = state_->entries.begin(); it != state_->entries.end(); ++it) {
      if (it->id != id_) continue;
      bool unused_one = it->by_one;
      if (!it->notified) state_->word.fetch_sub(State::kUnnotified, std::memory_order_acq_rel);
      record = std::move(it->record);
      state_->entries.erase(it);
      if (unused_one) state_->notify_one_locked();
      break;
    }
    if (record && record->phase.load(std::memory_order_acquire) == Record::Phase::Idle) {
      state_->spare.push_back(std::move(record));
    } else if (record) {
      std::unique_lock record_lock(record->mutex);
      if (record->phase.load(std::memory_order_acquire) == Record::Phase::Idle) {
        record_lock.unlock();
        state_->spare.push_back(std::move(record));
      } else if (record->phase.load(std::memory_order_relaxed) == Record::Phase::Armed) {
        // Dropped while its wait is suspended elsewhere: that wait ends unfinished, below.
        record->phase.store(Record::Phase::Taken, std::memory_order_relaxed);
        record->executor = std::monostate{};
      } else {
        record.reset();  // on its way: the posted completion holds it
      }
    }
  }
  if (record) record->finish(*record, nullptr);
}

bool Notify::Waiter::notified() const {
  // Most looks come before any notification of their waiter, between its registration and its
  // wait: answered from the marks when they tell, without the mutex.
  if (id_ >= state_->marked_before.load(std::memory_order_acquire)) return false;
  if (id_ < state_->all_marked_before.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(state_->mutex);
  auto* e = state_->find(id_);
  return e != nullptr && e->notified;
}

namespace {

// A race's callback as a waiting task's handler: its executor and slot are the callback's, and
// destroyed uninvoked (an abort that drops the wait, its context going down) it tells `dropped`.
struct CallbackHandler {
  Notify::Callback* callback;
  using executor_type = asio::any_io_executor;
  executor_type get_executor() const noexcept { return callback->executor; }
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return callback->slot; }

  explicit CallbackHandler(Notify::Callback* c) : callback(c) {}
  CallbackHandler(CallbackHandler&& other) noexcept : callback(std::exchange(other.callback, nullptr)) {}
  CallbackHandler& operator=(CallbackHandler&&) = delete;
  ~CallbackHandler() {
    if (auto* c = std::exchange(callback, nullptr)) c->dropped(*c);
  }
  void operator()(error_code ec) {
    auto* c = std::exchange(callback, nullptr);
    if (ec) {
      c->dropped(*c);
    } else {
      c->woken(*c);
    }
  }
};

}  // namespace

// Begins the wait of waiter `id` with `handler`: completes it at once (posted) when the waiter
// was notified, else keeps it in the waiter's record until a notification or an abort.
template <typename H>
void Notify::start_wait(State* state, std::uint64_t id, H handler) {
  Callback* callback = nullptr;
  if constexpr (std::is_same_v<H, CallbackHandler>) callback = handler.callback;
  static_assert(sizeof(H) <= Record::kHandlerBytes && alignof(H) <= alignof(std::max_align_t),
                "the waiting task's handler fits its wait record");
  asio::any_io_executor executor = asio::get_associated_executor(handler);
  auto& registry = registry_of(asio::query(executor, asio::execution::context));
  auto slot = asio::get_associated_cancellation_slot(handler);

  PostScope scope;
  std::shared_ptr<Record> ended;  // a wait that ends unfinished, once every lock is given up
  {
    std::lock_guard lock(state->mutex);
    auto* e = state->find(id);
    std::shared_ptr<Record> record;
    if (e != nullptr) {
      if (!e->record) {
        if (state->spare.empty()) {
          e->record = std::allocate_shared<Record>(PoolAllocator<Record>());
        } else {
          e->record = std::move(state->spare.back());
          state->spare.pop_back();
        }
      }
      record = e->record;
    } else {
      record = std::allocate_shared<Record>(PoolAllocator<Record>());  // no such waiter: aborted below, on a record of its own
    }
    std::lock_guard record_lock(record->mutex);
    new (record->handler) H(std::move(handler));
    record->finish = &finish_as<H>;
    record->generation++;
    if (callback != nullptr) {
      callback->record = record;
      callback->generation = record->generation;
    }
    record->waiting_in = registry.serial();
    record->local = nullptr;
    if (auto* context = executor.target<asio::io_context::executor_type>()) {
      record->executor = asio::require(*context, asio::execution::outstanding_work.tracked);
      record->local = registry.local_run(context->context());
    } else if (auto* tracked = executor.target<TrackedContextExecutor>()) {
      record->executor = *tracked;
      record->local = registry.local_run(tracked->context());
    } else {
      record->executor = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    }
    record->phase.store(Record::Phase::Armed, std::memory_order_relaxed);

    if (e == nullptr) {
      post_locked(record, asio::error::operation_aborted);
    } else if (e->notified || (state->word.load(std::memory_order_relaxed) & State::kPermit) != 0) {
      // The permit cannot change meanwhile: while this waiter is unnotified, notify_one stores
      // it only under the mutex.
      if (!e->notified) {
        e->notified = true;
        state->marked_before.store(state->next_id, std::memory_order_release);
        state->word.fetch_sub(State::kUnnotified | State::kPermit, std::memory_order_acq_rel);
      }
      e->by_one = false;  // consumed
      // A record joins its context's registry at its first wait there, even one that completes
      // at once: joining grows the registry's list now and then, and a record whose waits had all
      // completed at once would otherwise join at its first suspension, long after it was warm.
      // A context going down meanwhile refuses it; the completion is posted as before.
      if (record->known_to != registry.serial() && registry.add(record)) record->known_to = registry.serial();
      post_locked(record, {});
    } else if (record->known_to != registry.serial() && !registry.add(record)) {
      // The context is going down: the coroutine ends unfinished.
      record->phase.store(Record::Phase::Taken, std::memory_order_relaxed);
      record->executor = std::monostate{};
      e->record.reset();
      ended = std::move(record);
    } else {
      record->known_to = registry.serial();
      if (slot.is_connected()) slot.template emplace<AbortWait>(AbortWait{record, record->generation});
    }
  }
  if (ended) ended->finish(*ended, nullptr);
}

boost::asio::awaitable<void> Notify::Waiter::wait() {
  // The initiation holds plain pointers: the waiter keeps the state alive while it waits, and
  // g++ 12 may destroy the by-value copies of an initiation twice when a context goes down with
  // the wait still suspended.
  State* state = state_.get();
  std::uint64_t id = id_;
  return asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      [state, id](auto handler) { Notify::start_wait(state, id, std::move(handler)); }, asio::use_awaitable);
}

void Notify::Waiter::wait_then(Callback& callback) {
  start_wait(state_.get(), id_, CallbackHandler(&callback));
}

void Notify::drop_wait(Callback& callback) {
  auto held = callback.record.lock();
  if (!held) return;
  abort_record(std::static_pointer_cast<Record>(held), callback.generation, true);
}

}  // namespace common::rt
