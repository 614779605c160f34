// Runtime: an asynchronous runtime of named threads with a blocking pool beside it for file work
// and other jobs that block a thread. It runs its tasks either on one pool (an Asio io_context run
// by `worker_threads` threads) or on shards: `shards` io_contexts, each run by a thread of its own,
// so that everything placed on one shard runs to completion with no hand-off and no lock contention
// between its steps. A connection and the work its datagrams reach are placed on one shard; a
// hand-off happens only between shards.
//
//   auto rt = common::rt::Runtime::create({.name = "mesh-vpn", .shards = 2});
//   boost::asio::co_spawn((*rt)->executor(), run(), boost::asio::detached);      // shard 0
//   auto place = common::rt::Runtime::place_connection();   // on a runtime thread: the least busy shard
//   int n = co_await (*rt)->spawn_blocking([] { return read_file(); });   // on the pool, back here
//   (*rt)->shutdown(std::chrono::seconds(5));
//
// Shutting down stops the threads (pending tasks are destroyed unfinished) and waits a bounded
// time for threads still inside a handler or job. A thread that does not return in time is left
// to finish by itself; the runtime's state lives on until the last such thread has ended, so it
// is never freed while still running.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"

namespace boost::asio {
class io_context;
}

#include "common/rt/oneshot.h"

namespace common::rt {

class Runtime {
 public:
  struct Options {
    std::string name;                  // thread name of the workers, at most 15 bytes are kept
    std::size_t worker_threads = 0;    // threads of the pool when there are no shards; 0: one per processor, at least 2
    std::size_t shards = 0;            // N > 0: N single-threaded loops in place of the pool
    std::size_t blocking_threads = 2;  // threads of the blocking pool, named name + "-blk"
  };

  // Where a new connection runs: the executor of its shard, and a lease that counts it there
  // until the lease and every copy of it are gone.
  struct Placement {
    boost::asio::any_io_executor executor;
    std::shared_ptr<void> lease;
  };

  // The error text names what failed (thread creation).
  static common::Result<std::unique_ptr<Runtime>, std::string> create(Options options);
  ~Runtime();  // shutdown with the default of 5 s when not yet shut down
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The pool, or shard 0 on a sharded runtime: for what is not placed on a shard of its own.
  boost::asio::any_io_executor executor() const;
  boost::asio::any_io_executor blocking_executor() const;
  // The number of shards, 0 on a runtime with a pool, and shard `index` (below that number).
  std::size_t shard_count() const;
  boost::asio::any_io_executor shard(std::size_t index) const;

  // Runs `job` on the blocking pool and hands back its result, resuming the caller on its own
  // executor (the shard that asked). Dropped, without running the job,
  // when shutdown() came before the job started: at once when asked after shutdown(), and at
  // shutdown() for a job still queued then. A job already running finishes and delivers.
  template <typename F, typename R = std::invoke_result_t<F&>>
  boost::asio::awaitable<common::Result<R, oneshot::Dropped>> spawn_blocking(F job) {
    static_assert(!std::is_void_v<R>, "return a value (for example bool) from a blocking job");
    auto [tx, rx] = oneshot::channel<R>();
    post_blocking([job = std::move(job), tx = std::make_shared<oneshot::Sender<R>>(std::move(tx))]() mutable {
      (void)tx->send(job());
    });
    co_return co_await rx.receive();
  }

  // Stops the workers and the pool and waits at most `grace` for their threads. True when every
  // thread ended in time. Later calls return at once.
  bool shutdown(std::chrono::steady_clock::duration grace);
  bool is_shut_down() const;

  // The executor of the runtime whose thread calls this: a shard's thread gets its own shard, a
  // worker the pool, a blocking-pool thread executor(); none on any other thread. Code that must
  // start tasks from a plain call, with no executor handed in, asks this, and so keeps them on
  // the shard it runs on.
  static std::optional<boost::asio::any_io_executor> current();

  // For a new connection, asked on a thread of a runtime: the shard holding the fewest leased
  // connections (the lowest index among equals, so a host with one connection keeps it beside
  // what runs on shard 0); on a runtime with a pool, the pool with no lease. None on any other
  // thread.
  static std::optional<Placement> place_connection();

 private:
  struct State;
  explicit Runtime(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void post_blocking(std::function<void()> job);
  static std::weak_ptr<State>& this_thread_state();
  static void run_thread(State& state, boost::asio::io_context& context, std::optional<std::size_t> shard,
                         const std::string& name);
  std::shared_ptr<State> state_;
};

}  // namespace common::rt
