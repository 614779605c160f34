// The wake-ups of a context made for one thread (a shard) run as one posted turn: the same
// wake-ups in the same order as on a context of many threads, far fewer handlers through the
// context's scheduler, no starvation of the context's other handlers by a chain that never ends,
// nothing lost to wake-ups from other threads, and nothing left behind when the context goes down
// with wake-ups queued or when a resumed task throws. A socket's readiness that wakes tasks on
// such a context runs them in its own handler (SamePass), after it, never inside the wake.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/rt/channel.h"
#include "common/rt/notify.h"
#include "common/rt/one_thread.h"
#include "common/rt/select.h"
#include "common/rt/runtime.h"

namespace common_rt_local_run_test {
namespace asio = boost::asio;
namespace rt = common::rt;
using namespace std::chrono_literals;

// Waits `rounds` times on `mine` and wakes `next` after each, writing its name each time it
// resumes: a ring of these passes one token around.
asio::awaitable<void> ring_member(rt::Notify& mine, rt::Notify& next, std::string name, int rounds,
                                  std::vector<std::string>& log) {
  for (int i = 0; i < rounds; ++i) {
    co_await mine.notified();
    log.push_back(name);
    next.notify_one();
  }
}

asio::awaitable<void> wait_and_log(rt::Notify::Waiter waiter, std::string name, std::vector<std::string>& log) {
  co_await waiter.wait();
  log.push_back(name);
}

// What the wake-ups of one scenario did on `context`, run by this thread only.
std::vector<std::string> scenario(asio::io_context& context) {
  std::vector<std::string> log;
  rt::Notify gate;
  // Registered in this order; notify_one takes the oldest, notify_waiters the rest in order.
  for (const char* name : {"w1", "w2", "w3", "w4"})
    asio::co_spawn(context, wait_and_log(gate.waiter(), name, log), asio::detached);
  rt::Notify a, b, c;
  asio::co_spawn(context, ring_member(a, b, "a", 3, log), asio::detached);
  asio::co_spawn(context, ring_member(b, c, "b", 3, log), asio::detached);
  asio::co_spawn(context, ring_member(c, a, "c", 3, log), asio::detached);
  asio::post(context, [&] {
    log.push_back("post");
    gate.notify_one();
    a.notify_one();
    gate.notify_one();
  });
  asio::post(context, [&] {
    log.push_back("post2");
    gate.notify_waiters();
  });
  context.run();
  return log;
}

TEST(LocalRun, WakeUpsOnAOneThreadContextComeInTheOrderOfAContextOfManyThreads) {
  asio::io_context pooled;      // the default hint: every completion is posted on its own
  asio::io_context one_thread(1);
  const auto expected = scenario(pooled);
  ASSERT_EQ(expected.size(), 2u + 4u + 9u);
  EXPECT_EQ(scenario(one_thread), expected);
}

// A token passed a thousand times between two tasks: on a one-thread context the hops run in
// bursts, not one scheduler handler each (the chain's epoll_wait and queue pass per step).
TEST(LocalRun, AChainOfWakeUpsRunsInBurstsNotAHandlerEach) {
  constexpr int kRounds = 500;
  for (const bool one_thread : {false, true}) {
    asio::io_context context(one_thread ? 1 : 2);
    std::vector<std::string> log;
    rt::Notify a, b;
    asio::co_spawn(context, ring_member(a, b, "a", kRounds, log), asio::detached);
    asio::co_spawn(context, ring_member(b, a, "b", kRounds, log), asio::detached);
    asio::post(context, [&] { a.notify_one(); });
    const std::size_t handlers = context.run();
    EXPECT_EQ(log.size(), 2u * kRounds);
    if (one_thread) {
      EXPECT_LT(handlers, 2u * kRounds / 8) << "one-thread context";
    } else {
      EXPECT_GE(handlers, 2u * kRounds) << "context of many threads";
    }
  }
}

// Two tasks waking each other with no end still leave room for the context's other work: a
// handler posted meanwhile runs within a few bursts.
TEST(LocalRun, AChainThatNeverEndsStarvesNoOtherHandler) {
  // "Never": far past any burst, so that a starving run fails here rather than hanging.
  constexpr std::uint64_t kLimit = 100000;
  asio::io_context context(1);
  rt::Notify a, b;
  bool stop = false;
  std::uint64_t hops = 0;
  std::optional<std::uint64_t> posted_at, ran_at;
  // At its tenth hop the chain posts a handler of the context's own: how far the chain goes
  // before that handler runs.
  auto post_one = [&] {
    posted_at = hops;
    asio::post(context, [&] {
      ran_at = hops;
      stop = true;
    });
  };
  auto member = [](rt::Notify& mine, rt::Notify& next, bool& stop, std::uint64_t& hops,
                   std::function<void()> at_ten) -> asio::awaitable<void> {
    while (!stop && hops < kLimit) {
      co_await mine.notified();
      if (++hops == 10) at_ten();
      next.notify_one();
    }
    next.notify_one();  // lets the other one see the end
  };
  asio::co_spawn(context, member(a, b, stop, hops, post_one), asio::detached);
  asio::co_spawn(context, member(b, a, stop, hops, post_one), asio::detached);
  asio::post(context, [&] { a.notify_one(); });
  context.run();
  ASSERT_TRUE(posted_at && ran_at);
  EXPECT_LE(*ran_at - *posted_at, 2u * 64u);
}

// Items sent to a receiver on the runtime's shard from several threads at once, while a test keeps
// the shard busy with wake-ups of its own: every item must arrive (a wake-up lost between the
// queue and its turn leaves the receiver waiting for good). Made after the runtime, and the
// runtime shut down before it goes.
class ItemsFromOtherThreads {
 public:
  static constexpr int kItems = 4000;
  static constexpr int kThreads = 4;

  explicit ItemsFromOtherThreads(rt::Runtime& runtime) {
    auto channel = rt::unbounded_channel<int>();
    tx_.emplace(std::move(channel.first));
    auto receiving = [](rt::Receiver<int> rx, std::atomic<int>& received, std::promise<void>& all) -> asio::awaitable<void> {
      while (co_await rx.receive()) {
        if (++received == kItems) all.set_value();
      }
    };
    asio::co_spawn(runtime.shard(0), receiving(std::move(channel.second), received_, all_), asio::detached);
  }

  void send_and_expect_every_one() {
    {
      std::vector<std::thread> senders;
      for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([tx = *tx_]() mutable {
          for (int i = 0; i < kItems / kThreads; ++i) EXPECT_TRUE(tx.send(i));
        });
      for (auto& t : senders) t.join();
    }
    EXPECT_EQ(all_.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(received_, kItems);
  }

 private:
  std::optional<rt::UnboundedSender<int>> tx_;
  std::atomic<int> received_{0};
  std::promise<void> all_;
};

// Items sent from other threads to a task on a shard while the shard's own tasks wake each other:
// every item arrives, no wake-up is lost between the queue and its turn (a lost one leaves the
// receiver waiting for good).
TEST(LocalRun, WakeUpsFromOtherThreadsReachAShardBusyWithItsOwn) {
  auto created = rt::Runtime::create({.name = "rt-local", .shards = 1, .blocking_threads = 1});
  ASSERT_TRUE(created) << created.error();
  auto& runtime = **created;
  ItemsFromOtherThreads items(runtime);
  rt::Notify a, b;
  std::atomic<bool> stop{false};
  auto member = [](rt::Notify& mine, rt::Notify& next, std::atomic<bool>& stop) -> asio::awaitable<void> {
    while (!stop) {
      co_await mine.notified();
      next.notify_one();
    }
    next.notify_one();
  };
  asio::co_spawn(runtime.shard(0), member(a, b, stop), asio::detached);
  asio::co_spawn(runtime.shard(0), member(b, a, stop), asio::detached);
  a.notify_one();
  items.send_and_expect_every_one();
  stop = true;
  a.notify_one();
  EXPECT_TRUE(runtime.shutdown(10s));
}

struct Mark {
  std::atomic<int>* gone;
  ~Mark() { ++*gone; }
};

// A context going down with wake-ups queued and not yet run: the woken tasks end unfinished,
// their frames destroyed, never resumed.
TEST(LocalRun, WakeUpsQueuedWhenTheContextGoesDownEndTheirTasks) {
  std::atomic<int> gone{0}, resumed{0};
  {
    auto context = std::make_unique<asio::io_context>(1);
    rt::Notify gate;
    auto waiting = [](rt::Notify& gate, std::atomic<int>& gone, std::atomic<int>& resumed) -> asio::awaitable<void> {
      Mark mark{&gone};
      co_await gate.notified();
      ++resumed;
    };
    for (int i = 0; i < 3; ++i) asio::co_spawn(*context, waiting(gate, gone, resumed), asio::detached);
    context->poll();  // every task suspended in its wait
    ASSERT_EQ(gone, 0);
    gate.notify_waiters();  // queued, with its turn posted, and never run
    context.reset();
  }
  EXPECT_EQ(gone, 3);
  EXPECT_EQ(resumed, 0);
}

// A wake-up that throws (a callback's, run in the turn itself) leaves the context's run as any
// handler's exception does; the wake-ups queued behind it still run when the context runs again.
TEST(LocalRun, AThrowingWakeUpLeavesTheRestOfTheQueueItsTurn) {
  asio::io_context context(1);
  rt::Notify gate;
  std::vector<std::string> log;
  rt::Notify::Callback throwing;
  throwing.executor = context.get_executor();
  throwing.woken = [](rt::Notify::Callback&) { throw std::runtime_error("wake-up failed"); };
  throwing.dropped = [](rt::Notify::Callback&) {};
  auto first = gate.waiter();
  first.wait_then(throwing);
  asio::co_spawn(context, wait_and_log(gate.waiter(), "second", log), asio::detached);
  context.poll();
  gate.notify_waiters();
  EXPECT_THROW(context.run(), std::runtime_error);
  context.restart();
  context.run_for(5s);
  EXPECT_EQ(log, std::vector<std::string>{"second"});
}

// A socket's readiness on a one-thread context wakes two tasks: they run in the readiness's own
// handler, in the order they registered, and only after the waking task has gone back to its
// wait (never inside its notify). Each datagram takes one handler of the context, not one for the
// readiness and one for the turn it wakes.
TEST(LocalRun, TasksWokenBySocketReadinessRunInItsOwnHandlerAfterTheWake) {
  constexpr int kRounds = 20;
  asio::io_context io(1);
  const asio::ip::udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  asio::ip::udp::socket socket(io, loopback), peer(io, loopback);
  std::vector<std::string> log;
  std::vector<std::size_t> ran_in;  // the handler each log entry was made in
  std::size_t handler = 0;
  const auto note = [&](std::string entry) {
    log.push_back(std::move(entry));
    ran_in.push_back(handler);
  };
  rt::Notify gate;
  auto waking = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto first = co_await rt::first_of(rt::Race::Fixed, rt::arm::socket_ready(socket, asio::ip::udp::socket::wait_read),
                                         rt::arm::sleep_for(30s));
      if (first.index() != 0) note("deadline");
      std::array<char, 4> got{};
      (void)socket.receive(asio::buffer(got));
      gate.notify_waiters();
      note("notified");  // before either woken task ran
    }
  };
  auto woken = [&](std::string name) -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      co_await gate.notified();
      note(name);
    }
  };
  asio::co_spawn(io, woken("first"), asio::detached);
  asio::co_spawn(io, woken("second"), asio::detached);
  asio::co_spawn(io, waking(), asio::detached);
  while (io.poll() > 0) {
  }
  ASSERT_TRUE(log.empty());
  for (int i = 0; i < kRounds; ++i) {
    peer.send_to(asio::buffer("x", 1), socket.local_endpoint());
    while (log.size() < 3u * (i + 1)) {
      ++handler;
      ASSERT_EQ(io.run_one_for(5s), 1u) << "round " << i << ": a wake-up was lost";
    }
    // The readiness's handler woke both tasks and ran them itself, after the wake: one handler
    // for the round's three entries (a handler of the scheduler's own, such as its reactor's
    // pass, may come before it).
    EXPECT_EQ(ran_in[3 * i + 1], ran_in[3 * i]) << "round " << i;
    EXPECT_EQ(ran_in[3 * i + 2], ran_in[3 * i]) << "round " << i;
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kRounds; ++i) expected.insert(expected.end(), {"notified", "first", "second"});
  EXPECT_EQ(log, expected);
}

// A chain of wake-ups that never ends, started from a socket's readiness, runs in bursts there
// too: a handler posted meanwhile runs within two bursts, and the socket's next readiness is seen.
TEST(LocalRun, AChainStartedBySocketReadinessStarvesNoOtherHandler) {
  constexpr std::uint64_t kLimit = 100000;
  asio::io_context io(1);
  const asio::ip::udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  asio::ip::udp::socket socket(io, loopback), peer(io, loopback);
  rt::Notify a, b;
  bool stop = false;
  std::uint64_t hops = 0;
  std::optional<std::uint64_t> posted_at, ran_at, second_at;
  auto member = [&](rt::Notify& mine, rt::Notify& next) -> asio::awaitable<void> {
    while (!stop && hops < kLimit) {
      co_await mine.notified();
      if (++hops == 10) {
        posted_at = hops;
        asio::post(io, [&] { ran_at = hops; });
        peer.send_to(asio::buffer("y", 1), socket.local_endpoint());
      }
      next.notify_one();
    }
    next.notify_one();
  };
  auto reading = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      co_await rt::first_of(rt::Race::Fixed, rt::arm::socket_ready(socket, asio::ip::udp::socket::wait_read),
                            rt::arm::sleep_for(30s));
      std::array<char, 4> got{};
      (void)socket.receive(asio::buffer(got));
      if (i == 0) a.notify_one();  // the chain begins in the readiness's handler
    }
    second_at = hops;
    stop = true;
  };
  asio::co_spawn(io, member(a, b), asio::detached);
  asio::co_spawn(io, member(b, a), asio::detached);
  asio::co_spawn(io, reading(), asio::detached);
  while (io.poll() > 0) {
  }
  peer.send_to(asio::buffer("x", 1), socket.local_endpoint());
  io.run_for(20s);
  ASSERT_TRUE(posted_at && ran_at && second_at) << "hops " << hops;
  EXPECT_LE(*ran_at - *posted_at, 2u * 64u);
  EXPECT_LT(*second_at, kLimit);
}

// Items sent from other threads to a task on a shard while the shard's socket readiness keeps
// taking its turns in its own handlers (a socket that sends to itself, waking a task each time):
// a wake-up from another thread that joins a turn a scope has taken is run when the scope ends,
// never lost.
TEST(LocalRun, WakeUpsFromOtherThreadsJoinATurnTheShardsReadinessTook) {
  auto created = rt::Runtime::create({.name = "rt-pass", .shards = 1, .blocking_threads = 1});
  ASSERT_TRUE(created) << created.error();
  auto& runtime = **created;
  ItemsFromOtherThreads items(runtime);
  std::atomic<bool> stop{false};
  rt::Notify tick;
  auto ticking = [](rt::Notify& tick, std::atomic<bool>& stop) -> asio::awaitable<void> {
    while (!stop) co_await tick.notified();
  };
  auto looping = [](rt::Notify& tick, std::atomic<bool>& stop) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::udp::socket socket(executor, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto self = socket.local_endpoint();
    socket.send_to(asio::buffer("s", 1), self);
    while (!stop) {
      co_await rt::first_of(rt::Race::Fixed, rt::arm::socket_ready(socket, asio::ip::udp::socket::wait_read),
                            rt::arm::sleep_for(30s));
      std::array<char, 4> got{};
      boost::system::error_code ec;
      (void)socket.receive(asio::buffer(got), 0, ec);
      tick.notify_waiters();
      socket.send_to(asio::buffer("s", 1), self);
    }
    tick.notify_waiters();
  };
  asio::co_spawn(runtime.shard(0), ticking(tick, stop), asio::detached);
  asio::co_spawn(runtime.shard(0), looping(tick, stop), asio::detached);
  items.send_and_expect_every_one();
  stop = true;
  EXPECT_TRUE(runtime.shutdown(10s));
}

// A scope on a thread that does not run the context takes nothing: the woken task runs on the
// context's own thread, never at the end of another thread's scope.
TEST(LocalRun, AScopeOnAnotherThreadLeavesTheWakeUpToTheContextsThread) {
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::thread running([&] { io.run(); });
  rt::Notify gate;
  std::promise<std::thread::id> ran_on;
  std::promise<void> waiting;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto waiter = gate.waiter();
        waiting.set_value();
        co_await waiter.wait();
        ran_on.set_value(std::this_thread::get_id());
      },
      asio::detached);
  waiting.get_future().wait();
  // Posted after the task's handler: once it runs, the task is suspended in its wait.
  std::promise<void> suspended;
  asio::post(io, [&] { suspended.set_value(); });
  suspended.get_future().wait();
  auto ran = ran_on.get_future();
  {
    rt::SamePass pass;
    gate.notify_waiters();
  }
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran.get(), running.get_id());
  work.reset();
  running.join();
}

}  // namespace common_rt_local_run_test
