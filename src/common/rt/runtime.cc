#include "common/rt/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/log.h"
#include "common/result.h"

namespace common::rt {

namespace asio = boost::asio;

namespace {

// An io_context whose handlers can be destroyed before the context itself: the runtime's loops
// are torn down together, and a handler destroyed on one may still post to another.
struct Loop : asio::io_context {
  using asio::io_context::io_context;
  using asio::io_context::shutdown;
};

}  // namespace

struct Runtime::State {
  // The pool (one loop run by every worker) or the shards (one loop each, one thread each).
  std::vector<std::unique_ptr<Loop>> loops;
  bool sharded = false;
  Loop blocking{};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;

  std::mutex mutex;  // guards running, named, shut_down, jobs and leases
  std::condition_variable changed;  // a thread took its name or ended
  std::size_t running = 0;
  std::size_t named = 0;  // threads that have taken their name
  bool shut_down = false;
  // Jobs of spawn_blocking not yet started, one pool handler posted for each; a handler takes
  // the oldest job and shutdown takes the rest, so every job either runs or is destroyed then
  // (its sender answering Dropped), never left queued in a stopped pool.
  std::deque<std::function<void()>> jobs;
  std::vector<std::size_t> leases;  // connections placed on each shard and still alive
  std::vector<std::thread> threads;  // touched only by the owner's create and shutdown

  ~State() {
    // Destroying a pending handler can post to another loop (a waiter resumed with Dropped):
    // every loop drops its handlers before any is freed, a pass for each hop such a chain can take.
    for (std::size_t pass = 0; pass <= loops.size(); ++pass) {
      blocking.shutdown();
      for (auto& loop : loops) loop->shutdown();
    }
  }
};

namespace {
// The executor of this thread's loop, set for the thread's whole run.
thread_local std::optional<asio::any_io_executor> current_executor;
}  // namespace

// The runtime of this thread, set for the thread's whole run.
std::weak_ptr<Runtime::State>& Runtime::this_thread_state() {
  thread_local std::weak_ptr<State> state;
  return state;
}

common::Result<std::unique_ptr<Runtime>, std::string> Runtime::create(Options options) {
  auto state = std::make_shared<State>();
  state->sharded = options.shards > 0;
  std::size_t workers = options.worker_threads;
  if (workers == 0) workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  if (state->sharded) {
    workers = options.shards;
    // A hint of one: the loop is run by one thread only, and asio leaves out its locking for it.
    for (std::size_t i = 0; i < workers; ++i) state->loops.push_back(std::make_unique<Loop>(1));
    state->leases.assign(workers, 0);
  } else {
    state->loops.push_back(std::make_unique<Loop>());
  }
  for (auto& loop : state->loops) state->guards.emplace_back(loop->get_executor());
  state->guards.emplace_back(state->blocking.get_executor());
  std::size_t blocking = std::max<std::size_t>(1, options.blocking_threads);
  std::string worker_name = options.name.substr(0, 15);
  std::string blocking_name = (options.name.substr(0, 11) + "-blk");

  std::unique_ptr<Runtime> runtime(new Runtime(state));
  auto start = [&](asio::io_context& context, std::optional<std::size_t> shard,
                   const std::string& name) -> common::Result<void, std::string> {
    try {
      {
        std::lock_guard lock(state->mutex);
        ++state->running;
      }
      state->threads.emplace_back([state, &context, shard, name] {
        this_thread_state() = state;
        run_thread(*state, context, shard, name);
      });
    } catch (const std::system_error& e) {
      std::lock_guard lock(state->mutex);
      --state->running;
      return std::unexpected(std::string("cannot start a runtime thread: ") + e.what());
    }
    return {};
  };
  for (std::size_t i = 0; i < workers; ++i) {
    auto& loop = state->sharded ? *state->loops[i] : *state->loops[0];
    if (auto ok = start(loop, state->sharded ? std::optional(i) : std::nullopt, worker_name); !ok)
      return std::unexpected(ok.error());
  }
  for (std::size_t i = 0; i < blocking; ++i)
    if (auto ok = start(state->blocking, std::nullopt, blocking_name); !ok) return std::unexpected(ok.error());
  // Every thread carries its name before the first task can run.
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] { return state->named == workers + blocking; });
  return runtime;
}

void Runtime::run_thread(State& state, asio::io_context& context, std::optional<std::size_t> shard,
                         const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.c_str());
  // A blocking-pool thread starts its tasks on the runtime's general executor.
  current_executor = shard ? state.loops[*shard]->get_executor() : state.loops[0]->get_executor();
  {
    std::lock_guard lock(state.mutex);
    ++state.named;
    state.changed.notify_all();
  }
  for (;;) {
    try {
      context.run();
      break;
    } catch (const std::exception& e) {
      // A task must not end the process through a worker thread; report it and go on.
      common::log::error("common::rt::runtime", "runtime task failed", {{"error", e.what()}});
    }
  }
  std::lock_guard lock(state.mutex);
  --state.running;
  state.changed.notify_all();
}

Runtime::~Runtime() { shutdown(std::chrono::seconds(5)); }

asio::any_io_executor Runtime::executor() const { return state_->loops[0]->get_executor(); }
asio::any_io_executor Runtime::blocking_executor() const { return state_->blocking.get_executor(); }

std::size_t Runtime::shard_count() const { return state_->sharded ? state_->loops.size() : 0; }

asio::any_io_executor Runtime::shard(std::size_t index) const {
  if (!state_->sharded || index >= state_->loops.size()) {
    throw std::out_of_range("runtime shard index out of range");
  }
  return state_->loops[index]->get_executor();
}

std::optional<Runtime::Placement> Runtime::place_connection() {
  auto state = this_thread_state().lock();
  if (!state) return std::nullopt;
  if (!state->sharded) return Placement{state->loops[0]->get_executor(), nullptr};
  std::size_t chosen = 0;
  {
    std::lock_guard lock(state->mutex);
    for (std::size_t i = 1; i < state->leases.size(); ++i)
      if (state->leases[i] < state->leases[chosen]) chosen = i;
    ++state->leases[chosen];
  }
  // Given back on whatever thread drops the last copy. A lease does not hold the runtime: one
  // still inside a task when the runtime goes is destroyed with it.
  std::shared_ptr<void> lease(nullptr, [weak = std::weak_ptr<State>(state), chosen](void*) {
    if (auto held = weak.lock()) {
      std::lock_guard lock(held->mutex);
      --held->leases[chosen];
    }
  });
  return Placement{state->loops[chosen]->get_executor(), std::move(lease)};
}

void Runtime::post_blocking(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->shut_down) {
      state_->jobs.push_back(std::move(job));
      // The pool threads hold the state while they run this.
      asio::post(state_->blocking, [state = state_.get()] {
        std::function<void()> next;
        {
          std::lock_guard lock(state->mutex);
          if (state->jobs.empty()) return;
          next = std::move(state->jobs.front());
          state->jobs.pop_front();
        }
        next();
      });
      return;
    }
  }
  // Refused: `job` is destroyed on return, outside the lock, and its sender answers Dropped.
}

bool Runtime::shutdown(std::chrono::steady_clock::duration grace) {
  std::deque<std::function<void()>> unstarted;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shut_down) return state_->running == 0;
    state_->shut_down = true;
    unstarted.swap(state_->jobs);
  }
  unstarted.clear();  // their senders answer Dropped now
  state_->guards.clear();
  for (auto& loop : state_->loops) loop->stop();
  state_->blocking.stop();
  // Shut down from one of its own threads (the last owner released in a task), that thread
  // cannot end first.
  std::size_t self = 0;
  for (auto& t : state_->threads)
    if (t.get_id() == std::this_thread::get_id()) self = 1;
  std::unique_lock lock(state_->mutex);
  bool ended = state_->changed.wait_for(lock, grace, [&] { return state_->running == self; });
  if (!ended) {
    common::log::warn("common::rt::runtime", "runtime threads did not end within the shutdown grace",
                      {{"threads", state_->running}});
  }
  lock.unlock();
  // Threads that have ended are joined; one still busy is left to end by itself, holding the state.
  for (auto& t : state_->threads) {
    if (ended && t.get_id() != std::this_thread::get_id()) {
      t.join();
    } else {
      t.detach();
    }
  }
  state_->threads.clear();
  return ended;
}

std::optional<asio::any_io_executor> Runtime::current() { return current_executor; }

bool Runtime::is_shut_down() const {
  std::lock_guard lock(state_->mutex);
  return state_->shut_down;
}

}  // namespace common::rt
