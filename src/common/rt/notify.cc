#include "common/rt/notify.h"

#include <algorithm>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common::rt {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

namespace {

// One suspended wait: the handler (which owns the waiting coroutine) and the executor it resumes
// on, tracked as outstanding work so that the context keeps running while somebody waits.
struct Pending {
  std::mutex mutex;
  std::optional<Handler> handler;
  std::optional<asio::any_io_executor> executor;

  // Takes the handler out, once; nothing when it was already completed or destroyed.
  std::optional<std::pair<Handler, asio::any_io_executor>> take() {
    std::lock_guard lock(mutex);
    if (!handler) return std::nullopt;
    std::pair<Handler, asio::any_io_executor> out(std::move(*handler), std::move(*executor));
    handler.reset();
    executor.reset();
    return out;
  }
  // Posts the handler and lets go of the executor with the mutex held: a context going down
  // takes every wait under this mutex, so it waits for a completion that another thread has
  // begun, and is never destroyed while that thread still holds its executor.
  void complete(boost::system::error_code ec) {
    std::lock_guard lock(mutex);
    if (!handler) return;
    Handler h = std::move(*handler);
    asio::any_io_executor ex = std::move(*executor);
    handler.reset();
    executor.reset();
    asio::post(ex, asio::append(std::move(h), ec));
  }
};

// Waits of one execution context, so that a context going down destroys the coroutines
// suspended in them, as it does with its own pending operations (no frame outlives its context).
class WaitRegistry final : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline asio::execution_context::id id;
  explicit WaitRegistry(asio::execution_context& context) : service(context) {}

  // False once the context is going down.
  bool add(const std::shared_ptr<Pending>& pending) {
    std::lock_guard lock(mutex_);
    if (down_) return false;
    if (waits_.size() >= 2 * live_hint_ + 16) {
      std::erase_if(waits_, [](const auto& w) { return w.expired(); });
      live_hint_ = waits_.size();
    }
    waits_.push_back(pending);
    return true;
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Pending>> waits;
    {
      std::lock_guard lock(mutex_);
      down_ = true;
      waits.swap(waits_);
    }
    for (auto& weak : waits) {
      if (auto pending = weak.lock()) {
        auto h = pending->take();  // destroyed here, outside every lock
      }
    }
  }

  std::mutex mutex_;
  bool down_ = false;
  std::size_t live_hint_ = 0;
  std::vector<std::weak_ptr<Pending>> waits_;
};

}  // namespace

struct Notify::State {
  struct Entry {
    std::uint64_t id = 0;
    bool notified = false;
    bool by_one = false;               // notified by notify_one: passed on when dropped unused
    std::shared_ptr<Pending> pending;  // set while suspended in wait()
  };
  std::mutex mutex;
  std::list<Entry> entries;  // registration order
  std::uint64_t next_id = 1;
  bool permit = false;

  Entry* find(std::uint64_t id) {
    for (auto& e : entries)
      if (e.id == id) return &e;
    return nullptr;
  }

  // With the mutex held: notifies the oldest unnotified entry, or stores the permit. Returns
  // the wait to complete once the mutex is released.
  std::shared_ptr<Pending> notify_one_locked() {
    for (auto& e : entries) {
      if (e.notified) continue;
      e.notified = true;
      e.by_one = true;
      return std::move(e.pending);
    }
    permit = true;
    return nullptr;
  }
};

Notify::Notify() : state_(std::make_shared<State>()) {}
Notify::~Notify() = default;

Notify::Waiter Notify::waiter() {
  std::lock_guard lock(state_->mutex);
  std::uint64_t id = state_->next_id++;
  state_->entries.emplace_back();
  state_->entries.back().id = id;
  return Waiter(state_, id);
}

boost::asio::awaitable<void> Notify::notified() {
  auto w = waiter();
  co_await w.wait();
}

void Notify::notify_one() {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(state_->mutex);
    p = state_->notify_one_locked();
  }
  if (p) p->complete({});
}

void Notify::notify_waiters() {
  std::vector<std::shared_ptr<Pending>> woken;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& e : state_->entries) {
      if (e.notified) continue;
      e.notified = true;
      if (e.pending) woken.push_back(std::move(e.pending));
    }
  }
  for (auto& p : woken) p->complete({});
}

Notify::Waiter::Waiter(Waiter&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}

Notify::Waiter::~Waiter() {
  if (!state_) return;
  std::shared_ptr<Pending> pass_on;
  {
    std::lock_guard lock(state_->mutex);
    for (auto it = state_->entries.begin(); it != state_->entries.end(); ++it) {
      if (it->id != id_) continue;
      bool unused_one = it->by_one;
      state_->entries.erase(it);
      if (unused_one) pass_on = state_->notify_one_locked();
      break;
    }
  }
  if (pass_on) pass_on->complete({});
}

bool Notify::Waiter::notified() const {
  std::lock_guard lock(state_->mutex);
  auto* e = state_->find(id_);
  return e != nullptr && e->notified;
}

boost::asio::awaitable<void> Notify::Waiter::wait() {
  // The initiation holds plain pointers: the waiter keeps the state alive while it waits, and
  // g++ 12 may destroy the by-value copies of an initiation twice when a context goes down with
  // the wait still suspended.
  State* state = state_.get();
  std::uint64_t id = id_;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [state, id](auto handler) {
        auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto immediately = [&](boost::system::error_code ec) {
          asio::post(executor, asio::append(std::move(handler), ec));
        };
        std::unique_lock lock(state->mutex);
        auto* e = state->find(id);
        if (e == nullptr) {
          lock.unlock();
          immediately(asio::error::operation_aborted);
          return;
        }
        if (e->notified || state->permit) {
          if (!e->notified) {
            state->permit = false;
            e->notified = true;
          }
          e->by_one = false;  // consumed
          lock.unlock();
          immediately({});
          return;
        }
        auto pending = std::make_shared<Pending>();
        pending->handler.emplace(std::move(handler));
        // The type-erased handler puts its own state into the caller's slot and forwards
        // cancellation through a slot of its own: the abort goes there.
        auto slot = pending->handler->get_cancellation_slot();
        if (slot.is_connected()) {
          // Holds the wait weakly: a stale slot handler never keeps anything alive.
          slot.template emplace<std::function<void(asio::cancellation_type)>>(
              [weak = std::weak_ptr<Pending>(pending)](asio::cancellation_type) {
                if (auto p = weak.lock()) p->complete(asio::error::operation_aborted);
              });
        }
        auto& registry = asio::use_service<WaitRegistry>(asio::query(executor, asio::execution::context));
        pending->executor.emplace(std::move(executor));
        if (!registry.add(pending)) {
          lock.unlock();
          auto dropped = pending->take();  // the context is going down: the coroutine ends unfinished
          return;
        }
        e->pending = std::move(pending);
      },
      asio::use_awaitable);
  std::lock_guard lock(state->mutex);
  if (auto* e = state->find(id)) e->by_one = false;  // the notification was used
}

}  // namespace common::rt
