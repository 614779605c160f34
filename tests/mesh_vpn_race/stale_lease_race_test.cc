// The kernel gateway's retirement of a stale lease (its lookup by address) against the sender's
// refresh of that lease landing at the same moment, from two threads; run under ThreadSanitizer
// by scripts/test. The refresh is made a millisecond before the window closes, the lookup at the
// window's end: the lease is either kept (the refresh came first) or retired once, never both.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"

namespace mesh_vpn::admission {
namespace mesh_vpn_race_stale_lease_race_test {

using namespace std::chrono_literals;

// The time each thread sees: the test's, less the calling thread's own lag.
class LaggingClock final : public common::rt::Clock {
 public:
  explicit LaggingClock(Instant base) : base_(base) {}
  Instant now() const override { return base_.load() - lag_; }
  boost::asio::awaitable<void> sleep_until(Instant) override { co_return; }
  void set(Instant at) { base_.store(at); }
  static void lag_this_thread(std::chrono::milliseconds lag) { lag_ = lag; }

 private:
  std::atomic<Instant> base_;
  static thread_local std::chrono::milliseconds lag_;
};
thread_local std::chrono::milliseconds LaggingClock::lag_{0};

struct StaleLeaseRace : ::testing::Test, testing::AdmissionFixture {};

TEST_F(StaleLeaseRace, ARefreshRacingTheRetirementEitherKeepsTheLeaseOrLosesToOneRetirement) {
  constexpr int kRounds = 10'000;
  const auto start = std::chrono::steady_clock::now();
  auto view = std::make_shared<LaggingClock>(start);
  const auto address = *common::ip_network::parse_address("10.77.0.2");
  // Rounds handed out by number: each thread sleeps until the next one, makes its call and counts
  // itself done; the main thread sets a round up and checks it once both are done. (Sleeping, not
  // spinning: on a busy machine a spinning waiter takes the time its partner needs.)
  struct Rounds {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int finished = 0;
    void start(int round) {
      {
        std::lock_guard lock(mutex);
        started = round;
      }
      changed.notify_all();
    }
    int next_after(int seen) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return started != seen; });
      return started;
    }
    void done() {
      {
        std::lock_guard lock(mutex);
        ++finished;
      }
      changed.notify_all();
    }
    void wait_finished(int count) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return finished == count; });
    }
  } rounds;
  LeaseHandle current;
  bool refreshed = false;
  LeaseHandle found;
  int kept = 0, retired = 0;
  auto each_round = [&](auto call) {
    boost::asio::io_context own;
    for (int seen = 0;;) {
      seen = rounds.next_after(seen);
      if (seen > kRounds) return;
      call(own);
      rounds.done();
    }
  };
  std::thread refresher([&] {
    LaggingClock::lag_this_thread(1ms);
    each_round([&](boost::asio::io_context& own) {
      auto f = boost::asio::co_spawn(own, leases::lease_for_sender(*state, current), boost::asio::use_future);
      own.restart();
      own.run();
      refreshed = f.get().has_value();
    });
  });
  std::thread gateway([&] {
    each_round([&](boost::asio::io_context& own) {
      auto f = boost::asio::co_spawn(own, leases::live_lease_by_address(*state, address), boost::asio::use_future);
      own.restart();
      own.run();
      found = f.get();
    });
  });
  // Whatever ends the loop below, the threads see the end.
  struct Join {
    Rounds& rounds;
    std::thread& a;
    std::thread& b;
    ~Join() {
      rounds.start(kRounds + 1);
      a.join();
      b.join();
    }
  } join{rounds, refresher, gateway};

  for (int r = 0; r < kRounds; ++r) {
    view->set(start);
    state = AdmissionState::create({.config = config, .classic_gateway = false, .password = password, .clock = view});
    current = lease("home", 2);
    index(current);
    // Stale for the lookup (60,000 ms idle), fresh for the refresh a millisecond earlier.
    view->set(start + 60'000ms);
    rounds.start(r + 1);
    rounds.wait_finished(2 * (r + 1));
    auto table = state->leases.try_read();
    ASSERT_TRUE(table);
    const bool indexed = (*table)->by_identity.contains("home") && (*table)->by_address.contains(address_key(address));
    const bool marked = current->last_activity.load() == kNoActivity;
    const std::uint64_t changes = state->first_watch.snapshot().first;
    ASSERT_NE(indexed, marked) << "round " << r << ": kept and retired at once, or neither";
    if (indexed) {
      ++kept;
      ASSERT_TRUE(refreshed) << "round " << r;
      ASSERT_EQ(changes, 0u) << "round " << r;
    } else {
      ++retired;
      ASSERT_FALSE(refreshed) << "round " << r << ": a refresh succeeded on a retired lease";
      ASSERT_EQ(changes, 1u) << "round " << r << ": retired once, signalled once";
      ASSERT_EQ(found, nullptr) << "round " << r;
      ASSERT_TRUE(current->home->authorization()->revocation().is_cancelled());
    }
  }
  EXPECT_EQ(kept + retired, kRounds);
  RecordProperty("kept", kept);
  RecordProperty("retired", retired);
}

}  // namespace mesh_vpn_race_stale_lease_race_test
}  // namespace mesh_vpn::admission
