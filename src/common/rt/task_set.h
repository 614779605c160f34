// TaskSet: tasks of one owner, spawned on an executor, joined one by one in the order they end,
// and aborted together. Dropping the set aborts what still runs.
//
//   rt::TaskSet<Attempt> attempts(executor);
//   attempts.spawn(try_address(a));
//   attempts.spawn(try_address(b));
//   for (;;) {                                                // or select on wait_ended()
//     auto ended = co_await attempts.join_next();
//     if (!ended) break;                                                // none: no task is left
//     if (*ended) { attempts.abort_all(); return std::move(**ended); }  // a value: the others go
//     log(ended->error().text());                                      // aborted, or it threw
//   }
//
// Aborting a task emits a terminal cancellation into it: the operation it waits on ends with
// operation_aborted (and any it starts afterwards at once), so its coroutine unwinds and its
// frames are destroyed; a task that ends with a value anyway gives that value. Each task runs on
// a strand of its own (the executor itself when it is a strand), on which its abort is delivered.
// A task that throws ends with Failed and the exception's text; nothing escapes into the
// executor.
//
// Every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/error_format.h"
#include "common/result.h"
#include "common/rt/notify.h"

namespace common::rt {

// How a task ended without a value.
struct TaskFailure {
  enum class Kind : std::uint8_t { Aborted, Failed };
  Kind kind;
  std::string message;  // Failed: the exception's text
  std::string text() const { return kind == Kind::Aborted ? "task aborted" : "task failed: " + message; }
};

namespace task_set_detail {

// The untyped part: the running tasks, their aborts and the wake-up of joiners.
class Registry {
 public:
  struct Started {
    std::uint64_t id;
    boost::asio::any_io_executor strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
  };
  // Counts a new task and gives it its strand and signal (behind `mutex`).
  Started start_locked(const boost::asio::any_io_executor& executor);
  // Marks the task's body as running; true when it was aborted before it could start, in which
  // case the body must not run (behind `mutex`).
  bool begin_locked(std::uint64_t id);
  // Marks the task ended; true when an abort had been asked of it (behind `mutex`).
  bool end_locked(std::uint64_t id);
  // Asks every running task to stop.
  void abort_all();
  // Spawns `run` on the task's strand with its signal bound.
  static void launch(Started started, boost::asio::awaitable<void> run);
  static TaskFailure failure_of(std::exception_ptr e, bool aborted);

  std::mutex mutex;
  Notify ended;  // a task ended

  std::size_t running_locked() const { return running_.size(); }

 private:
  struct Entry {
    boost::asio::any_io_executor strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
    bool aborted = false;
    bool started = false;
  };
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, Entry> running_;
};

template <typename T>
struct State : Registry {
  std::deque<common::Result<T, TaskFailure>> finished;  // behind `mutex`, in the order of ending
};

}  // namespace task_set_detail

template <typename T>
class TaskSet {
 public:
  using Joined = common::Result<T, TaskFailure>;

  explicit TaskSet(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)), state_(std::make_shared<task_set_detail::State<T>>()) {}
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&&) = delete;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() {
    if (state_) state_->abort_all();
  }

  void spawn(boost::asio::awaitable<T> task) {
    std::optional<task_set_detail::Registry::Started> started;
    {
      std::lock_guard lock(state_->mutex);
      started.emplace(state_->start_locked(executor_));
    }
    auto body = run(state_, started->id, std::move(task));
    task_set_detail::Registry::launch(std::move(*started), std::move(body));
  }

  void abort_all() { state_->abort_all(); }

  // Tasks running or ended and not yet joined.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running_locked() + state_->finished.size();
  }
  bool empty() const { return size() == 0; }

  // The next task to have ended, or none when the set holds no task.
  [[nodiscard]] boost::asio::awaitable<std::optional<Joined>> join_next() {
    for (;;) {
      co_await wait_ended();
      std::lock_guard lock(state_->mutex);
      if (!state_->finished.empty() || state_->running_locked() == 0) co_return pop_locked();
    }
  }

  // The next task to have ended, without waiting: none when no task has ended yet.
  [[nodiscard]] std::optional<Joined> try_join_next() {
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // Completes once an ended task waits to be joined or the set holds no task; takes nothing, so
  // it can be a side of select_random (then try_join_next takes the task).
  boost::asio::awaitable<void> wait_ended() const {
    auto state = state_;
    for (;;) {
      auto waiter = state->ended.waiter();
      {
        std::lock_guard lock(state->mutex);
        if (!state->finished.empty() || state->running_locked() == 0) co_return;
      }
      co_await waiter.wait();
    }
  }

  // The callback form of wait_ended(), for a race (race.h) with no coroutine of its own:
  //   co_await rt::first_of(rt::Race::Fixed, rt::arm::cancelled(token), tasks.ended_waiter());
  // The set must outlive the race.
  auto ended_waiter() const {
    auto* state = state_.get();
    return NotifyCondition{[state] { return state->ended.waiter(); },
                           [state] {
                             std::lock_guard lock(state->mutex);
                             return !state->finished.empty() || state->running_locked() == 0;
                           }};
  }
  // The same, ending only once an ended task waits to be joined: a set that holds no task never
  // ends it (for a race over several sets, some of which may be empty).
  auto joinable_waiter() const {
    auto* state = state_.get();
    return NotifyCondition{[state] { return state->ended.waiter(); },
                           [state] {
                             std::lock_guard lock(state->mutex);
                             return !state->finished.empty();
                           }};
  }

  // Waits until every task has ended, dropping their results.
  boost::asio::awaitable<void> join_all() {
    // (The result is a named variable: g++ 12 miscompiles this co_await as a condition.)
    for (bool more = true; more;) {
      auto next = co_await join_next();
      more = next.has_value();
    }
  }

 private:
  std::optional<Joined> pop_locked() {
    if (state_->finished.empty()) return std::nullopt;
    std::optional<Joined> next(std::move(state_->finished.front()));
    state_->finished.pop_front();
    return next;
  }

  static boost::asio::awaitable<void> run(std::shared_ptr<task_set_detail::State<T>> state, std::uint64_t id,
                                          boost::asio::awaitable<T> task) {
    std::optional<Joined> outcome;
    std::exception_ptr failed;
    bool aborted_before_start;
    {
      std::lock_guard lock(state->mutex);
      aborted_before_start = state->begin_locked(id);
    }
    if (aborted_before_start) {
      outcome.emplace(std::unexpected(TaskFailure{TaskFailure::Kind::Aborted, {}}));
    } else {
      try {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
          outcome.emplace();
        } else {
          outcome.emplace(co_await std::move(task));
        }
      } catch (...) {
        failed = std::current_exception();
      }
    }
    {
      std::lock_guard lock(state->mutex);
      const bool aborted = state->end_locked(id);
      if (failed) outcome.emplace(std::unexpected(task_set_detail::Registry::failure_of(failed, aborted)));
      state->finished.push_back(std::move(*outcome));
    }
    state->ended.notify_waiters();
    // The task is over, so nothing here needs its cancellation any more. Asio's co_spawn posts
    // once more after a body that never suspended, and that post throws, with nobody to catch
    // it, when the task was aborted meanwhile (a task that failed at once as it was aborted).
    co_await boost::asio::this_coro::throw_if_cancelled(false);
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<task_set_detail::State<T>> state_;
};

}  // namespace common::rt

template <>
inline constexpr bool common::kFormatsAsText<common::rt::TaskFailure> = true;
