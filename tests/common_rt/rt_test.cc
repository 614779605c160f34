#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/deadline.h"
#include "common/rt/notify.h"
#include "common/rt/oneshot.h"
#include "common/rt/runtime.h"
#include "common_rt/support.h"

// The sanitizer's figure of the bytes allocated now; absent (null) in a build without it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace common_rt_rt_test {
namespace asio = boost::asio;
namespace rt = common::rt;
using namespace std::chrono_literals;

using namespace common_rt_test;

std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  ::closedir(dir);
  return names;
}

TEST(Runtime, NamedWorkersAndBlockingPool) {
  auto runtime = make_runtime("rt-named", 3);
  auto names = thread_names();
  EXPECT_EQ(names.count("rt-named"), 3u);
  EXPECT_EQ(names.count("rt-named-blk"), 2u);

  auto on_worker = block_on(*runtime, []() -> asio::awaitable<std::string> {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    co_return std::string(name);
  }());
  EXPECT_EQ(on_worker, "rt-named");
  auto on_pool = block_on(*runtime, [](rt::Runtime& r) -> asio::awaitable<std::string> {
    auto got = co_await r.spawn_blocking([] {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      return std::string(name);
    });
    co_return got.value_or("dropped");
  }(*runtime));
  EXPECT_EQ(on_pool, "rt-named-blk");
  EXPECT_TRUE(runtime->shutdown(5s));
  EXPECT_EQ(thread_names().count("rt-named"), 0u);
}

// The current runtime is known on its workers and pool threads only, and each runtime's threads
// name their own.
TEST(Runtime, CurrentIsTheRuntimeOfTheCallingThread) {
  EXPECT_FALSE(rt::Runtime::current());
  auto first = make_runtime("rt-cur-a", 2);
  auto second = make_runtime("rt-cur-b", 2);
  auto current_is = [](rt::Runtime& r) {
    return block_on(r, [](rt::Runtime& r) -> asio::awaitable<std::pair<bool, bool>> {
      auto here = rt::Runtime::current();
      auto pool = co_await r.spawn_blocking([] { return rt::Runtime::current(); });
      co_return std::pair{here && *here == r.executor(), pool && *pool && **pool == r.executor()};
    }(r));
  };
  EXPECT_EQ(current_is(*first), std::pair(true, true));
  EXPECT_EQ(current_is(*second), std::pair(true, true));
  std::optional<asio::any_io_executor> on_plain_thread;
  std::thread([&] { on_plain_thread = rt::Runtime::current(); }).join();
  EXPECT_FALSE(on_plain_thread);
}

TEST(Runtime, ShutdownDestroysPendingTasksAndBoundsAStuckThread) {
  auto runtime = make_runtime("rt-stuck", 2);
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  // A task that never returns and one that blocks its thread.
  rt::Notify never;
  asio::co_spawn(runtime->executor(), never.notified(), asio::detached);
  asio::co_spawn(runtime->executor(), rt::with_deadline(never.notified(), 1h), asio::detached);
  asio::post(runtime->executor(), [&] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!started) std::this_thread::sleep_for(1ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(runtime->shutdown(200ms));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
  runtime.reset();  // the stuck thread keeps the state alive
  release = true;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(thread_names().count("rt-stuck"), 0u);
}

TEST(Runtime, SpawnBlockingAnswersDroppedOnceShutDown) {
  auto created = rt::Runtime::create({.name = "rt-blk-down", .worker_threads = 2, .blocking_threads = 1});
  ASSERT_TRUE(created);
  auto& runtime = *created;
  // The pool thread is kept busy, so that a second job is still queued when shutdown comes.
  std::atomic<bool> busy{false}, release{false}, ran{false};
  asio::io_context caller;  // the awaiting tasks run outside the runtime
  auto first = asio::co_spawn(caller, runtime->spawn_blocking([&] {
    busy = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return 1;
  }), asio::use_future);
  caller.poll();
  while (!busy) std::this_thread::sleep_for(1ms);
  auto queued = asio::co_spawn(caller, runtime->spawn_blocking([&] { return ran = true; }), asio::use_future);
  caller.poll();
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  EXPECT_TRUE(runtime->shutdown(5s));
  releaser.join();
  auto after = asio::co_spawn(caller, runtime->spawn_blocking([&] { return ran = true; }), asio::use_future);
  caller.run_for(2s);
  ASSERT_EQ(after.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(after.get()) << "a job given after shutdown is refused at once";
  ASSERT_EQ(queued.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(queued.get()) << "a job still queued at shutdown is dropped with it";
  EXPECT_FALSE(ran);
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(first.get().value_or(0), 1) << "a job already running delivers its result";
}

TEST(CancellationToken, ChildrenFollowTheirParentOnly) {
  rt::CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  auto other = parent.child();
  other.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationToken, WaitersOnManyThreadsAllWake) {
  auto runtime = make_runtime();
  rt::CancellationToken token;
  std::atomic<int> woken{0};
  constexpr int kWaiters = 64;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kWaiters; ++i) {
    done.push_back(asio::co_spawn(runtime->executor(), [](rt::CancellationToken t, std::atomic<int>& n) -> asio::awaitable<void> {
      co_await t.child().cancelled();
      ++n;
    }(token, woken), asio::use_future));
  }
  std::thread canceller([&] { token.cancel(); });
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  canceller.join();
  EXPECT_EQ(woken, kWaiters);
  // Waiting on an already cancelled token completes at once.
  block_on(*runtime, token.cancelled());
}

TEST(Notify, RegisteredWaiterKeepsANotificationThatCameBeforeTheWait) {
  auto runtime = make_runtime();
  rt::Notify notify;
  auto waiter = notify.waiter();
  notify.notify_waiters();
  EXPECT_TRUE(waiter.notified());
  block_on(*runtime, waiter.wait());
  // notify_waiters stores nothing for later waiters; notify_one stores one permit.
  auto late = notify.waiter();
  EXPECT_FALSE(late.notified());
  notify.notify_one();
  notify.notify_one();
  EXPECT_TRUE(late.notified());
  block_on(*runtime, late.wait());
  block_on(*runtime, notify.notified());  // the second notify_one left a permit
  auto r = block_on(*runtime, rt::with_deadline(notify.notified(), 20ms));
  EXPECT_FALSE(r) << "no permit left";
}

// A look at a waiter answers as the marks stand, whichever way it reads them: not notified until
// a notification reaches it, then notified for good, also when the notification was a permit its
// own wait took.
TEST(Notify, ALookSeesANotificationOnceItCameAndAPermitItsWaitTook) {
  auto runtime = make_runtime();
  rt::Notify notify;
  notify.notify_one();  // nobody registered: a permit
  auto taker = notify.waiter();
  EXPECT_FALSE(taker.notified()) << "a permit is the wait's, not the look's";
  auto other = notify.waiter();
  block_on(*runtime, taker.wait());  // takes the permit
  EXPECT_TRUE(taker.notified());
  EXPECT_FALSE(other.notified());
  notify.notify_waiters();
  EXPECT_TRUE(other.notified());
  auto late = notify.waiter();
  EXPECT_FALSE(late.notified()) << "registered after every notification";
}

// A notification from another thread racing looks at its waiters, 10,000 rounds of two waiters,
// by notify_one and notify_waiters in turn: no look sees a waiter notified before it was and then
// not, notify_one reaches the oldest alone, a look made once the notify has returned sees it, and
// a waiter registered after it does not.
TEST(Notify, ANotificationRacingLooksFromAnotherThreadIsSeenOnceItCameAndOnlyWhereItWent) {
  constexpr int kRounds = 10'000;
  struct Round {
    rt::Notify notify;
    std::optional<rt::Notify::Waiter> oldest, next;
  };
  std::unique_ptr<Round> round;
  std::atomic<int> armed{-1};     // the last round whose waiters are registered
  std::atomic<int> returned{-1};  // the last round whose notify has returned
  std::thread notifier([&] {
    for (int r = 0; r < kRounds; ++r) {
      while (armed.load(std::memory_order_acquire) < r) std::this_thread::yield();
      if (r % 2 == 0) {
        round->notify.notify_one();
      } else {
        round->notify.notify_waiters();
      }
      returned.store(r, std::memory_order_release);
    }
  });
  int faults = 0;
  for (int r = 0; r < kRounds && faults == 0; ++r) {
    const bool one = r % 2 == 0;
    round = std::make_unique<Round>();
    round->oldest.emplace(round->notify.waiter());
    round->next.emplace(round->notify.waiter());
    armed.store(r, std::memory_order_release);
    bool seen_oldest = false, seen_next = false;
    for (bool after = false; !after;) {
      after = returned.load(std::memory_order_acquire) >= r;
      const bool oldest = round->oldest->notified();
      const bool next = round->next->notified();
      if ((seen_oldest && !oldest) || (seen_next && !next)) {
        ADD_FAILURE() << "round " << r << ": a waiter seen notified was then seen not";
        ++faults;
      }
      if (one && next) {
        ADD_FAILURE() << "round " << r << ": notify_one reached the younger waiter";
        ++faults;
      }
      if (after && (!oldest || next != !one)) {
        ADD_FAILURE() << "round " << r << ": once the notify returned, the looks read " << oldest << ", " << next;
        ++faults;
      }
      seen_oldest = oldest;
      seen_next = next;
    }
    auto late = round->notify.waiter();
    if (late.notified()) {
      ADD_FAILURE() << "round " << r << ": a waiter registered after the notify read notified";
      ++faults;
    }
  }
  if (faults != 0) armed.store(kRounds, std::memory_order_release);  // lets the notifier run out
  notifier.join();
}

TEST(Notify, NotifyOneReachingADroppedWaiterPassesOn) {
  auto runtime = make_runtime();
  rt::Notify notify;
  auto second = std::make_unique<rt::Notify::Waiter>(notify.waiter());
  auto first = notify.waiter();
  {
    auto dropped = std::move(*second);
    second.reset();
    notify.notify_one();  // reaches `dropped`, the oldest
    EXPECT_TRUE(dropped.notified());
  }
  EXPECT_TRUE(first.notified());
  block_on(*runtime, first.wait());
}

// A waiter kept outside the task that waits on it, dropped while that wait is suspended: the task
// ends there (its frame is destroyed, it never resumes), and the Notify serves later waits.
TEST(Notify, DroppingAWaiterWhoseWaitIsSuspendedEndsThatTask) {
  auto runtime = make_runtime();
  rt::Notify notify;
  auto outside = std::make_unique<rt::Notify::Waiter>(notify.waiter());
  struct Mark {
    std::atomic<int>* gone;
    ~Mark() { ++*gone; }
  };
  std::atomic<int> gone{0}, resumed{0}, suspended{0};
  asio::co_spawn(runtime->executor(), [](rt::Notify::Waiter& w, std::atomic<int>& g, std::atomic<int>& r,
                                         std::atomic<int>& s) -> asio::awaitable<void> {
    Mark mark{&g};
    ++s;
    co_await w.wait();
    ++r;
  }(*outside, gone, resumed, suspended), asio::detached);
  while (suspended == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // into the wait
  outside.reset();
  for (int i = 0; i < 1000 && gone == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(resumed, 0);
  notify.notify_one();
  block_on(*runtime, notify.notified());
}

// The context keeps a record of each wait, to end the waits still suspended when it goes down. A
// Notify that ended takes its records with it, also when nothing waits on that context again:
// the waits of a thousand connections that closed would otherwise stay scattered through the heap
// and keep it resident.
TEST(Notify, TheRecordsOfEndedNotifiesGoWithThem) {
  if (__sanitizer_get_current_allocated_bytes == nullptr) GTEST_SKIP() << "needs the sanitizer's allocator figures";
  asio::io_context io;
  auto round = [&io](int count) {
    std::vector<std::unique_ptr<rt::Notify>> notifies;
    for (int i = 0; i < count; ++i) {
      notifies.push_back(std::make_unique<rt::Notify>());
      asio::co_spawn(io, [](rt::Notify& n) -> asio::awaitable<void> { co_await n.notified(); }(*notifies.back()),
                     asio::detached);
    }
    io.restart();
    io.poll();  // every task waits
    for (auto& n : notifies) n->notify_waiters();
    io.restart();
    io.run();
  };
  round(64);  // the context's own first allocations
  const std::size_t before = __sanitizer_get_current_allocated_bytes();
  round(2'000);
  const std::size_t after = __sanitizer_get_current_allocated_bytes();
  // A record is some 400 bytes: 2,000 kept would be 800 KB.
  EXPECT_LT(after, before + 64 * 1024) << "grew by " << (after - before) << " bytes";
}

// Tasks that wait with short deadlines, so that aborts race the notifications from two plain
// threads: every notify_one is taken by exactly one wait (one that was aborted after the
// notification reached it passes it on), and a notify_waiters after the last update wakes all.
// A Notify stores one permit at most, so a notification is made only once the one before it was
// taken: two at a time could both find no waiter (all between two waits) and leave one permit.
TEST(Notify, NoNotificationIsLostWhileWaitsAreAbortedOnManyThreads) {
  auto runtime = make_runtime("rt-notify", 4);
  constexpr int kTasks = 16;
  rt::Notify tokens;
  std::atomic<int> served{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasks; ++i) {
    done.push_back(asio::co_spawn(runtime->executor(), [](rt::Notify& n, std::atomic<int>& s, int i) -> asio::awaitable<void> {
      for (;;) {
        auto w = n.waiter();
        if (i % 2 == 0) {
          co_await w.wait();
          break;
        }
        if (co_await rt::with_deadline(w.wait(), std::chrono::microseconds(200 + 50 * i))) break;
      }
      ++s;
    }(tokens, served, i), asio::use_future));
  }
  std::vector<std::thread> notifiers;
  std::mutex turn;
  int sent = 0;  // behind `turn`
  for (int t = 0; t < 2; ++t) {
    notifiers.emplace_back([&] {
      for (int k = 0; k < kTasks / 2; ++k) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        std::lock_guard lock(turn);
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (served.load() < sent && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        ++sent;
        tokens.notify_one();
      }
    });
  }
  for (auto& t : notifiers) t.join();
  for (auto& f : done) ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << served << " served";
  EXPECT_EQ(served, kTasks);
  auto r = block_on(*runtime, rt::with_deadline(tokens.notified(), 20ms));
  EXPECT_FALSE(r) << "no permit beyond the notifications made";

  rt::Notify update;
  std::atomic<int> version{0}, woken{0};
  done.clear();
  for (int i = 0; i < kTasks; ++i) {
    done.push_back(asio::co_spawn(runtime->executor(), [](rt::Notify& n, std::atomic<int>& v, std::atomic<int>& w,
                                                          int i) -> asio::awaitable<void> {
      for (;;) {
        auto waiter = n.waiter();
        if (v.load() == 1000) break;
        if (i % 2 == 0) {
          co_await waiter.wait();
        } else {
          (void)co_await rt::with_deadline(waiter.wait(), std::chrono::microseconds(100 + 30 * i));
        }
      }
      ++w;
    }(update, version, woken, i), asio::use_future));
  }
  for (int t = 0; t < 2; ++t) {
    notifiers[t] = std::thread([&, t] {
      for (int k = 0; k < 500; ++k) {
        if (version.fetch_add(1) + 1 == 1000) {
          update.notify_waiters();
          return;
        }
        t == 0 ? update.notify_waiters() : update.notify_one();
      }
    });
  }
  for (auto& t : notifiers) t.join();
  for (auto& f : done) ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << woken << " woken";
  EXPECT_EQ(woken, kTasks);
}

// A notify with no waiter registered takes a path of its own; a registration on a worker at the
// very moment a plain thread sets the condition and notifies must still end in a wake-up: the
// task either sees the condition after registering or is woken. The condition is a lone atomic
// flag, nothing that would order the two sides by a lock of its own. Both sides start together
// after a spin, the notify a little later each round, a thousand times for each kind of notify.
TEST(Notify, ARegistrationAtTheMomentOfANotifyFromAnotherThreadIsNeverLeftWaiting) {
  auto runtime = make_runtime("rt-lost-wake", 2);
  struct Case {
    const char* name;
    bool one;
  };
  for (const Case c : {Case{"notify_waiters", false}, Case{"notify_one", true}}) {
    rt::Notify notify;
    constexpr int kRounds = 1000;
    int stuck = 0;
    for (int round = 0; round < kRounds && stuck == 0; ++round) {
      std::atomic<bool> ready{false};
      std::atomic<int> at_start{0};
      auto done = asio::co_spawn(runtime->executor(), [](rt::Notify& n, std::atomic<bool>& ready,
                                                         std::atomic<int>& at_start) -> asio::awaitable<void> {
        at_start.fetch_add(1);
        while (at_start.load() < 2) std::this_thread::yield();
        for (;;) {
          auto waiter = n.waiter();
          if (ready.load(std::memory_order_relaxed)) co_return;
          co_await waiter.wait();
        }
      }(notify, ready, at_start), asio::use_future);
      at_start.fetch_add(1);
      while (at_start.load() < 2) std::this_thread::yield();
      // The notify swept across the registration, a few nanoseconds more each round.
      std::atomic<int> spin{0};
      while (spin.load(std::memory_order_relaxed) < round % 64) spin.store(spin.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      ready.store(true, std::memory_order_relaxed);
      c.one ? notify.notify_one() : notify.notify_waiters();
      if (done.wait_for(10s) != std::future_status::ready) ++stuck;
      if (stuck != 0) {
        ADD_FAILURE() << c.name << ": the task still waits in round " << round;
        ready.store(true);
        notify.notify_waiters();  // lets the task end before the Notify goes
        done.wait();
      }
    }
  }
}

// A wait whose deadline falls at the moment another thread's notify_one reaches it is woken by it
// or not at all: when the deadline took it, the notification passes on to the next waiter, and
// when the wait took it, nobody else gets it. Swept across the moment by moving the notify
// against the deadline, round by round.
TEST(Notify, AWaitAbortedAtTheMomentItIsWokenTakesTheNotificationOrLeavesItForTheNext) {
  auto runtime = make_runtime("rt-abort-wake", 2);
  constexpr int kRounds = 600;
  int woken = 0, aborted = 0;
  for (int round = 0; round < kRounds; ++round) {
    rt::Notify notify;
    auto first = std::make_unique<rt::Notify::Waiter>(notify.waiter());
    auto next = notify.waiter();
    std::atomic<bool> started{false};
    auto done = asio::co_spawn(runtime->executor(), [](std::unique_ptr<rt::Notify::Waiter> w,
                                                       std::atomic<bool>& started) -> asio::awaitable<bool> {
      started = true;
      auto r = co_await rt::with_deadline(w->wait(), 200us);
      w.reset();  // dropped unused, an aborted wait's notification passes on
      co_return static_cast<bool>(r);
    }(std::move(first), started), asio::use_future);
    while (!started.load()) std::this_thread::yield();
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100 + (round % 40) * 5);
    while (std::chrono::steady_clock::now() < until) {
    }
    notify.notify_one();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    const bool took = done.get();
    (took ? woken : aborted) += 1;
    EXPECT_EQ(next.notified(), !took) << "round " << round << (took ? ": woken, and the next was notified too"
                                                                     : ": aborted, and the notification was lost");
    if (HasFailure()) break;
  }
  // Not asserted (it depends on the machine's timing): both outcomes should have come up.
  std::printf("woken %d, aborted %d\n", woken, aborted);
}

TEST(Deadline, AbortsAWaitAndPassesAResult) {
  auto runtime = make_runtime();
  rt::Notify never;
  auto t0 = std::chrono::steady_clock::now();
  auto timed_out = block_on(*runtime, rt::with_deadline(never.notified(), 30ms));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "deadline elapsed");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

  auto value = block_on(*runtime, rt::with_deadline([]() -> asio::awaitable<int> { co_return 7; }(), 10s));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);

  rt::CancellationToken token;
  std::thread([token] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  }).detach();
  auto cancelled = block_on(*runtime, rt::until_cancelled(never.notified(), token));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "cancelled");
  EXPECT_FALSE(block_on(*runtime, rt::sleep_unless_cancelled(10s, token)));
  EXPECT_TRUE(block_on(*runtime, rt::sleep_unless_cancelled(1ms, rt::CancellationToken())));
}

// Both branches of a race run on one strand: the abort of one never meets the other running on
// another thread. Many tasks on four threads, each looping over the helpers (and a nested pair).
TEST(Deadline, HelpersAreSafeOnAMultiThreadedRuntime) {
  constexpr int kTasks = 1000, kRounds = 10;
  std::atomic<int> finished{0};  // outlives the runtime and its tasks
  auto runtime = make_runtime("rt-race", 4);
  auto ex = runtime->executor();
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(ex, [](asio::any_io_executor ex, std::atomic<int>& finished) -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        (void)co_await rt::with_deadline(sleep(1ms), 1ms);
        rt::CancellationToken token;
        asio::co_spawn(ex, [](rt::CancellationToken token) -> asio::awaitable<void> {
          co_await sleep(1ms);
          token.cancel();
        }(token), asio::detached);
        (void)co_await rt::with_deadline(rt::until_cancelled(sleep(2ms), token), 1ms);
        (void)co_await rt::sleep_unless_cancelled(1ms, token);
      }
      ++finished;
    }(ex, finished), asio::detached);
  }
  auto until = std::chrono::steady_clock::now() + 120s;
  while (finished < kTasks && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished, kTasks);
}

TEST(Deadline, UntilCancelledNeverLosesAReceivedItem) {
  {
    // The cancel and the item arrive while both branches wait: the item is the result.
    asio::io_context io;
    auto [tx, rx] = rt::unbounded_channel<int>();
    rt::CancellationToken token;
    auto result = asio::co_spawn(io, rt::until_cancelled(rx.receive(), token), asio::use_future);
    io.poll();
    token.cancel();
    ASSERT_TRUE(tx.send(7));
    io.run_for(5s);
    ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
    auto r = result.get();
    ASSERT_TRUE(r) << "the received item was dropped";
    EXPECT_EQ(*r, 7);
  }
  // Cancel-then-send from other threads, many times: every item is received once, either as the
  // result or later, when the channel is drained.
  auto runtime = make_runtime("rt-keep", 4);
  constexpr int kItems = 2000;
  auto [tx, rx] = rt::unbounded_channel<int>();
  auto got = block_on(*runtime, [](rt::Receiver<int>& rx, rt::UnboundedSender<int> tx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kItems; ++i) {
      rt::CancellationToken token;
      asio::post(ex, [token, tx, i]() mutable {
        token.cancel();
        (void)tx.send(i);
      });
      auto r = co_await rt::until_cancelled(rx.receive(), token);
      if (r && *r) got.push_back(**r);
    }
    { auto last = std::move(tx); }
    while (auto left = co_await rx.receive()) got.push_back(*left);  // until every sender is gone
    co_return got;
  }(rx, std::move(tx)));
  std::sort(got.begin(), got.end());
  std::vector<int> all(kItems);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(got, all);
}

TEST(Deadline, TheCallersOwnCancellationStopsBothBranches) {
  asio::io_context io;
  asio::cancellation_signal stop;
  rt::Notify never;
  auto t0 = std::chrono::steady_clock::now();
  auto result = asio::co_spawn(io, rt::with_deadline(never.notified(), 30s), asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  io.poll();
  stop.emit(asio::cancellation_type::terminal);
  io.run_for(10s);
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  try {
    (void)result.get();
    ADD_FAILURE() << "the race ended without the task's abort";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(Deadline, ATaskThatThrowsEndsTheRaceWithItsException) {
  auto runtime = make_runtime();
  auto t0 = std::chrono::steady_clock::now();
  auto failing = []() -> asio::awaitable<int> {
    co_await sleep(1ms);
    throw std::runtime_error("task failed");
  };
  EXPECT_THROW((void)block_on(*runtime, rt::with_deadline(failing(), 30s)), std::runtime_error);
  EXPECT_THROW((void)block_on(*runtime, rt::until_cancelled(failing(), rt::CancellationToken())), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the race waited for its deadline";
}

TEST(Channel, BoundedTrySendRefusesWhenFullOrClosed) {
  auto [tx, rx] = rt::bounded_channel<std::string>(1);
  EXPECT_TRUE(tx.try_send("a"));
  auto full = tx.try_send("b");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().full());
  EXPECT_EQ(full.error().value, "b");
  EXPECT_EQ(rx.try_receive(), "a");
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  rx.close();
  auto closed = tx.try_send("c");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().closed());
  EXPECT_EQ(closed.error().value, "c");
}

TEST(Channel, ReceiverDrainsThenSeesTheLastSenderGo) {
  auto runtime = make_runtime();
  auto [tx, rx] = rt::unbounded_channel<int>();
  {
    auto copy = tx;
    EXPECT_TRUE(copy.send(1));
    EXPECT_TRUE(tx.send(2));
    auto gone = std::move(tx);
  }
  EXPECT_EQ(block_on(*runtime, rx.receive()), 1);
  EXPECT_EQ(block_on(*runtime, rx.receive()), 2);
  EXPECT_EQ(block_on(*runtime, rx.receive()), std::nullopt);
}

TEST(Channel, ManyProducersThroughABoundedChannelLoseNothing) {
  auto runtime = make_runtime();
  auto [tx, rx] = rt::bounded_channel<int>(8);
  constexpr int kProducers = 4, kEach = 5000;
  std::vector<std::future<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(asio::co_spawn(runtime->executor(), [](rt::BoundedSender<int> s) -> asio::awaitable<void> {
      for (int i = 1; i <= kEach; ++i) {
        auto sent = co_await s.send(i);
        if (!sent) co_return;
      }
    }(tx), asio::use_future));
  }
  { auto drop = std::move(tx); }
  auto sum = block_on(*runtime, [](rt::Receiver<int> r) -> asio::awaitable<long> {
    long total = 0;
    while (auto v = co_await r.receive()) total += *v;
    co_return total;
  }(std::move(rx)));
  for (auto& f : producers) f.get();
  EXPECT_EQ(sum, long(kProducers) * kEach * (kEach + 1) / 2);
}

TEST(Channel, SendWaitingForRoomFailsWhenTheReceiverGoes) {
  auto runtime = make_runtime();
  auto [tx, rx] = rt::bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto pending = asio::co_spawn(runtime->executor(), tx.send(2), asio::use_future);
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  { auto gone = std::move(rx); }
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().closed());
}

// A permit holds its slot from the reservation on: it counts against the capacity, its send
// never waits, dropping it unused frees the slot for a waiting reserve(), and it keeps the
// channel open after the last sender has gone.
TEST(Channel, PermitsHoldSlotsAndKeepTheChannelOpen) {
  auto runtime = make_runtime();
  auto [tx, rx] = rt::bounded_channel<int>(2);
  auto first = tx.try_reserve();
  ASSERT_TRUE(first);
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(tx.try_reserve().error(), rt::ReserveError::Full);
  EXPECT_TRUE(tx.try_send(2).error().full()) << "the permit's slot is taken";
  std::optional<rt::Permit<int>> second;
  auto reserve_into = [](rt::BoundedSender<int>& s, std::optional<rt::Permit<int>>& out) -> asio::awaitable<bool> {
    auto p = co_await s.reserve();
    if (p) out.emplace(std::move(*p));
    co_return p.has_value();
  };
  auto waiting = asio::co_spawn(runtime->executor(), reserve_into(tx, second), asio::use_future);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  { auto unused = std::move(*first); }
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(waiting.get());
  ASSERT_TRUE(second);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_FALSE(rx.is_finished()) << "a permit is a sender";
  ASSERT_TRUE(std::move(*second).send(7));
  EXPECT_EQ(rx.try_receive(), 7);
  EXPECT_TRUE(rx.is_finished());
  EXPECT_EQ(block_on(*runtime, rx.receive()), std::nullopt);
}

TEST(Channel, PermitSendAfterTheReceiverWentGivesTheValueBack) {
  auto runtime = make_runtime();
  auto [tx, rx] = rt::bounded_channel<int>(1);
  auto permit = tx.try_reserve();
  ASSERT_TRUE(permit);
  { auto gone = std::move(rx); }
  auto sent = std::move(*permit).send(5);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().closed());
  EXPECT_EQ(sent.error().value, 5);
  EXPECT_EQ(tx.try_reserve().error(), rt::ReserveError::Closed);
  auto closed = block_on(*runtime, [](rt::BoundedSender<int>& s) -> asio::awaitable<bool> {
    auto r = co_await s.reserve();
    co_return !r && r.error() == rt::ReserveError::Closed;
  }(tx));
  EXPECT_TRUE(closed);
}

// Many reserving producers on a small channel: every slot is filled or given back exactly once.
TEST(Channel, ReservingProducersLoseNothing) {
  auto runtime = make_runtime();
  auto [tx, rx] = rt::bounded_channel<int>(3);
  constexpr int kProducers = 4, kEach = 3000;
  std::vector<std::future<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(asio::co_spawn(runtime->executor(), [](rt::BoundedSender<int> s) -> asio::awaitable<void> {
      for (int i = 1; i <= kEach; ++i) {
        if (i % 3 == 0) {
          auto wasted = co_await s.reserve();  // taken and given back unused
          if (!wasted) co_return;
        }
        auto permit = co_await s.reserve();
        if (!permit) co_return;
        if (!std::move(*permit).send(i)) co_return;
      }
    }(tx), asio::use_future));
  }
  { auto drop = std::move(tx); }
  auto sum = block_on(*runtime, [](rt::Receiver<int> r) -> asio::awaitable<long> {
    long total = 0;
    while (auto v = co_await r.receive()) total += *v;
    co_return total;
  }(std::move(rx)));
  for (auto& f : producers) f.get();
  EXPECT_EQ(sum, long(kProducers) * kEach * (kEach + 1) / 2);
}

// Assigning over a handle lets go of the channel it held, as its destruction would.
TEST(Channel, AssigningOverAHandleReleasesItsOldChannel) {
  auto runtime = make_runtime();
  {
    auto [tx, rx] = rt::bounded_channel<int>(1);
    auto [other_tx, other_rx] = rt::bounded_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    auto waiting = asio::co_spawn(runtime->executor(), tx.send(2), asio::use_future);
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    rx = std::move(other_rx);
    EXPECT_TRUE(tx.is_closed());
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().closed());
    EXPECT_TRUE(other_tx.try_send(3)) << "the new channel is open";
    EXPECT_EQ(rx.try_receive(), 3);
  }
  {
    auto [tx, rx] = rt::unbounded_channel<int>();
    auto [other_tx, other_rx] = rt::unbounded_channel<int>();
    ASSERT_TRUE(tx.send(1));
    tx = std::move(other_tx);  // the old channel's only sender
    EXPECT_EQ(block_on(*runtime, rx.receive()), 1);
    EXPECT_EQ(block_on(*runtime, rx.receive()), std::nullopt) << "the old channel still counts a sender";
  }
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    auto [other_tx, other_rx] = rt::oneshot::channel<int>();
    rx = std::move(other_rx);
    EXPECT_FALSE(tx.receiver_alive());
    auto back = tx.send(9);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), 9);
    ASSERT_TRUE(other_tx.send(4));
    EXPECT_EQ(block_on(*runtime, rx.receive()).value_or(-1), 4);
  }
}

TEST(Oneshot, ValueDroppedSenderAndGoneReceiver) {
  auto runtime = make_runtime();
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    std::thread([tx = std::move(tx)]() mutable { (void)tx.send(5); }).join();
    EXPECT_EQ(block_on(*runtime, rx.receive()).value_or(-1), 5);
  }
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    EXPECT_FALSE(rx.try_receive().has_value());
    std::thread([tx = std::move(tx)] {}).join();
    auto r = block_on(*runtime, rx.receive());
    ASSERT_FALSE(r);
  }
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    auto back = tx.send(9);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), 9);
  }
}

TEST(Oneshot, ReadyWaitsForAValueOrTheSendersEndAndTakesNothing) {
  auto runtime = make_runtime();
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    auto waiting = asio::co_spawn(runtime->executor(), rx.ready(), asio::use_future);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    ASSERT_TRUE(tx.send(7));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(rx.try_receive().value().value_or(-1), 7) << "the value is still there";
  }
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    std::thread([tx = std::move(tx)] {}).join();
    block_on(*runtime, rx.ready());
    auto r = rx.try_receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
  }
}

}  // namespace common_rt_rt_test
