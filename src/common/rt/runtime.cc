#include "common/rt/runtime.h"

#include <pthread.h>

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
// The runtime of this thread: its worker executor, set for the thread's whole run.
thread_local std::optional<asio::any_io_executor> current_executor;
}  // namespace

struct Runtime::State {
  asio::io_context workers{};
  asio::io_context blocking{};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workers_guard;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_guard;

  std::mutex mutex;  // guards running, named, shut_down and jobs
  std::condition_variable changed;  // a thread took its name or ended
  std::size_t running = 0;
  std::size_t named = 0;  // threads that have taken their name
  bool shut_down = false;
  // Jobs of spawn_blocking not yet started, one pool handler posted for each; a handler takes
  // the oldest job and shutdown takes the rest, so every job either runs or is destroyed then
  // (its sender answering Dropped), never left queued in a stopped pool.
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;  // touched only by the owner's create and shutdown
};

common::Result<std::unique_ptr<Runtime>, std::string> Runtime::create(Options options) {
  auto state = std::make_shared<State>();
  state->workers_guard.emplace(state->workers.get_executor());
  state->blocking_guard.emplace(state->blocking.get_executor());
  std::size_t workers = options.worker_threads;
  if (workers == 0) workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  std::size_t blocking = std::max<std::size_t>(1, options.blocking_threads);
  std::string worker_name = options.name.substr(0, 15);
  std::string blocking_name = (options.name.substr(0, 11) + "-blk");

  std::unique_ptr<Runtime> runtime(new Runtime(state));
  auto start = [&](asio::io_context& context, const std::string& name) -> common::Result<void, std::string> {
    try {
      {
        std::lock_guard lock(state->mutex);
        ++state->running;
      }
      state->threads.emplace_back([state, &context, name] { run_thread(*state, context, name); });
    } catch (const std::system_error& e) {
      std::lock_guard lock(state->mutex);
      --state->running;
      return std::unexpected(std::string("cannot start a runtime thread: ") + e.what());
    }
    return {};
  };
  for (std::size_t i = 0; i < workers; ++i)
    if (auto ok = start(state->workers, worker_name); !ok) return std::unexpected(ok.error());
  for (std::size_t i = 0; i < blocking; ++i)
    if (auto ok = start(state->blocking, blocking_name); !ok) return std::unexpected(ok.error());
  // Every thread carries its name before the first task can run.
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] { return state->named == workers + blocking; });
  return runtime;
}

void Runtime::run_thread(State& state, asio::io_context& context, const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.c_str());
  current_executor = state.workers.get_executor();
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

asio::any_io_executor Runtime::executor() const { return state_->workers.get_executor(); }
asio::any_io_executor Runtime::blocking_executor() const { return state_->blocking.get_executor(); }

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
  state_->workers_guard.reset();
  state_->blocking_guard.reset();
  state_->workers.stop();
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
