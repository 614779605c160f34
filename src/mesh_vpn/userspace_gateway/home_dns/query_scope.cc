#include "mesh_vpn/userspace_gateway/home_dns/query_scope.h"

#include <atomic>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "mesh_vpn/userspace_gateway/home_dns/guarded.h"

namespace mesh_vpn::userspace_gateway::home_dns {

namespace asio = boost::asio;
using Instant = common::rt::Clock::Instant;

struct QueryScope::Entry {
  asio::any_io_executor executor;
  // Touched only on `executor`: cleared by the wait's owner before its socket goes.
  asio::ip::udp::socket* socket = nullptr;
  Instant deadline{};
  std::atomic<Ended> ended{Ended::No};
  // Under the state's mutex.
  std::list<std::shared_ptr<Entry>>::iterator at;
  bool listed = false;
};

struct QueryScope::State {
  mutable std::mutex mutex;
  std::list<std::shared_ptr<Entry>> pending;  // in the order of their deadlines
  bool stopped = false;
  std::optional<VpnError> why;
  common::rt::Notify added;  // the first wait of an empty list

  // Ends a wait once: the reason is set first, so that the owner, which looks at it before each
  // operation it starts, either sees it or has its operation cancelled after it started.
  static void end(const std::shared_ptr<Entry>& entry, Ended why) {
    Ended expected = Ended::No;
    if (!entry->ended.compare_exchange_strong(expected, why)) return;
    asio::post(entry->executor, [entry] {
      if (entry->socket == nullptr) return;
      boost::system::error_code ignored;
      entry->socket->cancel(ignored);
    });
  }

  void stop(VpnError error) {
    std::list<std::shared_ptr<Entry>> all;
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
      why = std::move(error);
      all.swap(pending);
      for (auto& entry : all) entry->listed = false;
    }
    for (const auto& entry : all) end(entry, Ended::Stopped);
    added.notify_waiters();
  }
};

QueryScope::Wait::~Wait() {
  entry_->socket = nullptr;
  std::lock_guard lock(state_->mutex);
  if (entry_->listed) {
    state_->pending.erase(entry_->at);
    entry_->listed = false;
  }
}

QueryScope::Ended QueryScope::Wait::ended() const { return entry_->ended.load(std::memory_order_acquire); }

QueryScope::QueryScope(admission::home_authorization::HomeAuthorization authorization, common::rt::CancellationToken cancel)
    : authorization_(std::move(authorization)), cancel_(std::move(cancel)), state_(std::make_shared<State>()) {}

QueryScope::~QueryScope() { state_->stop(forwarding_cancelled()); }

std::unique_ptr<QueryScope::Wait> QueryScope::enter(asio::any_io_executor executor, asio::ip::udp::socket& socket,
                                                    Instant deadline) {
  auto entry = std::make_shared<Entry>();
  entry->executor = std::move(executor);
  entry->socket = &socket;
  entry->deadline = deadline;
  bool first = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) {
      entry->ended.store(Ended::Stopped);
    } else {
      // Deadlines come in order (the same span after each entry on one clock); one that does
      // not still takes its place.
      auto at = state_->pending.end();
      while (at != state_->pending.begin() && deadline < (*std::prev(at))->deadline) --at;
      first = state_->pending.empty();
      entry->at = state_->pending.insert(at, entry);
      entry->listed = true;
    }
  }
  if (first) state_->added.notify_waiters();
  return std::unique_ptr<Wait>(new Wait(state_, std::move(entry)));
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
        while (!state->pending.empty() && !(now < state->pending.front()->deadline)) {
          state->pending.front()->listed = false;
          due.push_back(std::move(state->pending.front()));
          state->pending.pop_front();
        }
        if (!state->pending.empty()) next = state->pending.front()->deadline;
      }
      for (const auto& entry : due) State::end(entry, Ended::Deadline);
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
