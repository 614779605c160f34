#include "mesh_vpn/userspace_gateway/home_dns/query_scope.h"

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/unique_fd.h"
#include "mesh_vpn/userspace_gateway/home_dns/guarded.h"

namespace mesh_vpn::userspace_gateway::home_dns {

namespace asio = boost::asio;
using Instant = common::rt::Clock::Instant;

struct QueryScope::Entry : std::enable_shared_from_this<Entry> {
  explicit Entry(asio::any_io_executor e) : executor(std::move(e)) {
    signal.emplace(executor, asio::steady_timer::time_point::max());
  }
  // A reader's: its callbacks run on the scope's strand, and no timer is made.
  explicit Entry(std::shared_ptr<Reader> r) : reader(std::move(r)), by_reader(true) {}

  asio::any_io_executor executor;
  // Touched only on `executor`. The timer never expires on its own: a wake cancels it. Its wait
  // is the runtime's own operation, so a context that goes down takes the waiting query with it.
  std::optional<asio::steady_timer> signal;
  // A reader's, under the state's mutex (leaving takes it out); `by_reader` never changes.
  std::shared_ptr<Reader> reader;
  const bool by_reader = false;
  bool ready = false;
  Instant deadline{};
  std::atomic<Ended> ended{Ended::No};
  // Under the state's mutex: the place in the deadline order, and the slot the socket's events
  // name.
  Entry* before = nullptr;
  Entry* after = nullptr;
  bool listed = false;
  std::uint64_t key = 0;

  // On `executor`.
  void wake(bool readiness) {
    if (readiness) ready = true;
    signal->cancel();
  }
};

namespace {

// An epoll event's data: a slot of the table and the generation of its entry, so that an event
// of a socket whose wait has gone (a stale one, or one of a descriptor shared with a child
// process for a moment) finds nothing.
std::uint64_t key_of(std::uint32_t slot, std::uint32_t generation) {
  return (std::uint64_t{generation} << 32) | slot;
}

}  // namespace

struct QueryScope::State : std::enable_shared_from_this<State> {
  State() : epoll(::epoll_create1(EPOLL_CLOEXEC)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The set is closed once, by `epoll`: a watch still assigned lets go of it first.
  ~State() {
    if (watcher) (void)watcher->release();
  }

  mutable std::mutex mutex;
  // The pending waits in the order of their deadlines.
  Entry* first = nullptr;
  Entry* last = nullptr;
  bool stopped = false;
  std::optional<VpnError> why;
  common::rt::Notify added;  // the first wait of an empty list

  struct Slot {
    std::shared_ptr<Entry> entry;
    std::uint32_t generation = 0;
  };
  std::vector<Slot> slots;
  std::vector<std::uint32_t> free_slots;

  // The set of the queries' sockets, and its watch on the runtime's reactor (made by run(),
  // touched only on `strand`).
  common::UniqueFd epoll;
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::optional<asio::posix::stream_descriptor> watcher;

  bool empty_locked() const { return first == nullptr; }
  void unlist_locked(Entry& entry) {
    (entry.before ? entry.before->after : first) = entry.after;
    (entry.after ? entry.after->before : last) = entry.before;
    entry.before = entry.after = nullptr;
    entry.listed = false;
  }
  // In deadline order: deadlines come in order (the same span after each entry on one clock);
  // one that does not still takes its place.
  void list_locked(Entry& entry) {
    Entry* at = last;
    while (at != nullptr && entry.deadline < at->deadline) at = at->before;
    entry.before = at;
    entry.after = at ? at->after : first;
    (entry.after ? entry.after->before : last) = &entry;
    (at ? at->after : first) = &entry;
    entry.listed = true;
  }
  std::uint64_t take_slot_locked(std::shared_ptr<Entry> entry) {
    std::uint32_t slot;
    if (!free_slots.empty()) {
      slot = free_slots.back();
      free_slots.pop_back();
    } else {
      slot = static_cast<std::uint32_t>(slots.size());
      slots.emplace_back();
    }
    slots[slot].entry = std::move(entry);
    return key_of(slot, slots[slot].generation);
  }
  void free_slot_locked(std::uint64_t key) {
    const auto slot = static_cast<std::uint32_t>(key);
    if (slot >= slots.size() || slots[slot].generation != static_cast<std::uint32_t>(key >> 32)) return;
    slots[slot].entry.reset();
    ++slots[slot].generation;
    free_slots.push_back(slot);
  }

  // Ends a wait once: the reason is set first, so that the owner, which looks at it before each
  // wait it starts, either sees it or has its wait woken after it started.
  void end(const std::shared_ptr<Entry>& entry, Ended why) {
    Ended expected = Ended::No;
    if (!entry->ended.compare_exchange_strong(expected, why)) return;
    if (entry->by_reader) {
      // A reader is entered only while the strand is there, and the strand stays.
      asio::post(*strand, [self = shared_from_this(), entry, why] { self->end_reader(*entry, why); });
      return;
    }
    asio::post(entry->executor, [entry] { entry->wake(false); });
  }

  // On the strand: a reader that has left meanwhile hears nothing.
  void end_reader(Entry& entry, Ended why) {
    VpnError reason = forwarding_cancelled();
    std::shared_ptr<Reader> reader;  // held through the call: the reader may leave inside it
    {
      std::lock_guard lock(mutex);
      reader = entry.reader;
      if (why == Ended::Stopped && this->why) reason = *this->why;
    }
    if (reader) reader->ended(why, reason);
  }

  void stop(VpnError error) {
    std::vector<std::shared_ptr<Entry>> all;
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
      why = std::move(error);
      for (Entry* at = first; at != nullptr;) {
        Entry* next = at->after;
        all.push_back(at->shared_from_this());
        unlist_locked(*at);
        at = next;
      }
      if (strand) {
        // The watch ends on its strand; its wait, cancelled, lets go of this state.
        asio::post(*strand, [self = shared_from_this()] { self->unwatch(); });
      }
    }
    for (const auto& entry : all) end(entry, Ended::Stopped);
    added.notify_waiters();
  }

  // On the strand.
  void unwatch() {
    if (!watcher) return;
    boost::system::error_code ignored;
    watcher->cancel(ignored);
    (void)watcher->release();  // the set stays this state's
    watcher.reset();
  }

  // On the strand: waits for the set to hold ready sockets, wakes their waits, waits again.
  void watch() {
    if (!watcher) return;
    watcher->async_wait(asio::posix::stream_descriptor::wait_read,
                        [self = shared_from_this()](const boost::system::error_code& ec) {
                          if (ec || !self->watcher) return;
                          self->wake_ready();
                          self->watch();
                        });
  }

  void wake_ready() {
    std::array<epoll_event, 64> events{};
    std::vector<std::shared_ptr<Entry>>& woken = woken_;
    for (;;) {
      const int n = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      {
        std::lock_guard lock(mutex);
        for (int i = 0; i < n; ++i) {
          const std::uint64_t key = events[static_cast<std::size_t>(i)].data.u64;
          const auto slot = static_cast<std::uint32_t>(key);
          if (slot < slots.size() && slots[slot].generation == static_cast<std::uint32_t>(key >> 32) &&
              slots[slot].entry) {
            woken.push_back(slots[slot].entry);
          }
        }
      }
      // Each wake runs on its query's executor, at once where that executor is free; a reader's
      // here, unless it has left or ended meanwhile.
      for (auto& entry : woken) {
        Entry& at = *entry;
        if (at.by_reader) {
          if (at.ended.load(std::memory_order_acquire) == Ended::No) {
            std::shared_ptr<Reader> reader;
            {
              std::lock_guard lock(mutex);
              reader = at.reader;
            }
            if (reader) reader->readable();
          }
          continue;
        }
        asio::dispatch(at.executor, [entry = std::move(entry)] { entry->wake(true); });
      }
      woken.clear();
      if (static_cast<std::size_t>(n) < events.size()) return;
    }
  }
  std::vector<std::shared_ptr<Entry>> woken_;  // on the strand: kept for its capacity
};

QueryScope::Wait::~Wait() {
  std::lock_guard lock(state_->mutex);
  if (entry_->listed) state_->unlist_locked(*entry_);
  state_->free_slot_locked(entry_->key);
}

QueryScope::Ended QueryScope::Wait::ended() const { return entry_->ended.load(std::memory_order_acquire); }

Instant QueryScope::Wait::deadline() const { return entry_->deadline; }

asio::awaitable<bool> QueryScope::Wait::ready() {
  Entry& entry = *entry_;
  for (;;) {
    if (entry.ready) {
      entry.ready = false;
      co_return true;
    }
    if (entry.ended.load(std::memory_order_acquire) != Ended::No) co_return false;
    // Woken by a cancel (readiness or the end) and, as any wait, by the context going down.
    (void)co_await entry.signal->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

QueryScope::QueryScope(admission::home_authorization::HomeAuthorization authorization, common::rt::CancellationToken cancel)
    : authorization_(std::move(authorization)), cancel_(std::move(cancel)), state_(std::make_shared<State>()) {}

QueryScope::~QueryScope() { state_->stop(forwarding_cancelled()); }

common::Result<std::unique_ptr<QueryScope::Wait>, common::IoError> QueryScope::enter(asio::any_io_executor executor,
                                                                                    int fd, Instant deadline,
                                                                                    bool writable) {
  if (!state_->epoll) return std::unexpected(common::IoError(EMFILE, "Home DNS has no socket set"));
  auto entry = std::make_shared<Entry>(std::move(executor));
  entry->deadline = deadline;
  bool first = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) {
      entry->ended.store(Ended::Stopped);
    } else {
      first = state_->empty_locked();
      state_->list_locked(*entry);
    }
    entry->key = state_->take_slot_locked(entry);
  }
  std::unique_ptr<Wait> wait(new Wait(state_, entry));
  // Edge-triggered: an event for each change, read to the end by the query before it waits again.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET | (writable ? EPOLLOUT : 0u);
  event.data.u64 = entry->key;
  if (::epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    if (errno != EEXIST || ::epoll_ctl(state_->epoll.get(), EPOLL_CTL_MOD, fd, &event) != 0) {
      return std::unexpected(common::IoError::last());
    }
  }
  if (first) state_->added.notify_waiters();
  return wait;
}

bool QueryScope::drives_readers() const {
  std::lock_guard lock(state_->mutex);
  return state_->epoll && state_->strand && !state_->stopped;
}

std::optional<VpnError> QueryScope::enter_reader(int fd, Instant deadline, std::shared_ptr<Reader> reader,
                                                 ReaderPlace& place) {
  if (!state_->epoll) return VpnError::io(common::IoError(EMFILE, "Home DNS has no socket set"));
  auto entry = std::make_shared<Entry>(std::move(reader));
  entry->deadline = deadline;
  bool first = false;
  {
    // Under the lock, with the socket added to the set: a stop comes wholly before (and the
    // reader is not entered) or after (and ends it on the strand, once this call has returned).
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return state_->why.value_or(forwarding_cancelled());
    if (!state_->strand) return VpnError::state("Home DNS scope is not running");
    const std::uint64_t key = state_->take_slot_locked(entry);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = key;
    if (::epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
      auto failed = common::IoError::last();
      state_->free_slot_locked(key);
      return VpnError::io(std::move(failed));
    }
    entry->key = key;
    first = state_->empty_locked();
    state_->list_locked(*entry);
    place.state_ = state_;
    place.key_ = key;
  }
  if (first) state_->added.notify_waiters();
  return std::nullopt;
}

void QueryScope::ReaderPlace::leave() {
  const auto state = state_.lock();
  state_.reset();
  if (!state) return;
  std::shared_ptr<Reader> reader;  // let go of outside the lock: it may be the reader's last hold
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(state->mutex);
    const auto slot = static_cast<std::uint32_t>(key_);
    if (slot >= state->slots.size() || state->slots[slot].generation != static_cast<std::uint32_t>(key_ >> 32)) return;
    entry = state->slots[slot].entry;
    if (!entry) return;
    if (entry->listed) state->unlist_locked(*entry);
    reader = std::move(entry->reader);
    state->free_slot_locked(key_);
  }
}

std::optional<VpnError> QueryScope::stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->why;
}

asio::awaitable<void> QueryScope::run() {
  const auto state = state_;
  // However the run ends (also aborted, or dropped with its executor), the waits are ended.
  struct StopOnExit {
    State& state;
    ~StopOnExit() { state.stop(forwarding_cancelled()); }
  } stop_on_exit{*state};
  // The set's watch, on a strand of its own beside the sweep.
  {
    const auto executor = co_await asio::this_coro::executor;
    bool start = false;
    {
      std::lock_guard lock(state->mutex);
      start = !state->stopped && state->epoll && !state->strand;
      if (start) state->strand.emplace(asio::make_strand(executor));
    }
    if (start) {
      asio::post(*state->strand, [state] {
        {
          std::lock_guard lock(state->mutex);
          if (state->stopped) return;
        }
        boost::system::error_code ec;
        state->watcher.emplace(*state->strand);
        state->watcher->assign(state->epoll.get(), ec);
        if (ec) {
          state->watcher.reset();
          return;
        }
        state->watch();
      });
    }
  }
  const auto clock = authorization_.inner()->clock();
  auto sweep = [](std::shared_ptr<State> state,
                  std::shared_ptr<common::rt::Clock> clock) -> asio::awaitable<common::Result<void, VpnError>> {
    std::vector<std::shared_ptr<Entry>> due;
    for (;;) {
      auto added = state->added.waiter();  // before the look: a first wait entered meanwhile is kept
      std::optional<Instant> next;
      {
        std::lock_guard lock(state->mutex);
        const Instant now = clock->now();
        while (state->first != nullptr && !(now < state->first->deadline)) {
          due.push_back(state->first->shared_from_this());
          state->unlist_locked(*state->first);
        }
        if (state->first != nullptr) next = state->first->deadline;
      }
      for (const auto& entry : due) state->end(entry, Ended::Deadline);
      due.clear();
      // A wait that ends early stays the first until its deadline: the sweep then wakes once
      // for nothing and goes on to the next.
      if (next) {
        co_await clock->sleep_until(*next);
      } else {
        co_await added.wait();
      }
    }
  };
  auto guarded = co_await admission::home_authorization::run_while_valid_unless<void>(
      authorization_, cancel_, &forwarding_cancelled, sweep(state, clock));
  state->stop(guarded ? forwarding_cancelled() : std::move(guarded.error()));
}

}  // namespace mesh_vpn::userspace_gateway::home_dns
