#include "vantor_client_lib/network/receiver/live/stop_signals.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vantor_client_lib_stop_signals_test {
namespace live = vantor_client_lib::network::receiver::live;
namespace rt = common::rt;

// A signal fires once its watch moved past the version seen at subscription, or while the watch
// holds the stop value; the look reads the version alone and the value seen with it.
TEST(WatchSignal, FiresOnAChangeOrWhileTheWatchHoldsTheStopValue) {
  struct Case {
    const char* name;
    bool initial;
    std::optional<bool> stop_value;
    std::vector<bool> stores;  // after subscribing
    bool fired;
  };
  const Case cases[] = {
      {"no stop value, untouched", false, std::nullopt, {}, false},
      {"no stop value, a store of the same value", false, std::nullopt, {false}, true},
      {"holds the stop value at subscription", true, true, {}, true},
      {"holds another value", false, true, {}, false},
      {"moved away from the stop value", true, true, {false}, true},
      {"stop value false, holds it", false, false, {}, true},
      {"stop value false, holds true", true, false, {}, false},
  };
  for (const auto& c : cases) {
    auto watch = std::make_shared<rt::Watch<bool>>(c.initial);
    auto signal = live::WatchSignal::subscribe(watch, c.stop_value);
    for (bool v : c.stores) watch->store(v);
    EXPECT_EQ(signal.fired(), c.fired) << c.name;
  }
  EXPECT_FALSE(live::WatchSignal{}.fired()) << "no watch never fires";
}

// The staging copies an earlier subscription's version into a later one of the same watch: a
// store between the two reads as fired, and the value seen travels with the version.
TEST(WatchSignal, AVersionCopiedFromAnEarlierSubscriptionKeepsItsValue) {
  auto watch = std::make_shared<rt::Watch<bool>>(true);
  auto earlier = live::WatchSignal::subscribe(watch, false);
  watch->store(false);
  auto later = live::WatchSignal::subscribe(watch, false);
  EXPECT_TRUE(later.fired()) << "holds the stop value";

  auto unchanged = std::make_shared<rt::Watch<bool>>(true);
  auto first = live::WatchSignal::subscribe(unchanged, false);
  auto second = live::WatchSignal::subscribe(unchanged, false);
  second.seen = first.seen;
  second.value_seen = first.value_seen;
  EXPECT_FALSE(second.fired());
  unchanged->store(true);
  EXPECT_TRUE(second.fired());
  EXPECT_TRUE(earlier.fired());
}

// A store on another thread is seen by every look that comes after it.
TEST(WatchSignal, AStoreOnAnotherThreadIsSeenOnceItReturns) {
  for (int round = 0; round < 200; ++round) {
    auto watch = std::make_shared<rt::Watch<bool>>(false);
    auto signal = live::WatchSignal::subscribe(watch, true);
    std::atomic<bool> stored{false};
    std::atomic<bool> missed{false};
    std::thread looker([&] {
      for (;;) {
        const bool after = stored.load();
        if (signal.fired()) return;
        if (after) {
          missed = true;
          return;
        }
      }
    });
    watch->store(false);
    stored = true;
    looker.join();
    ASSERT_FALSE(missed.load()) << "round " << round;
  }
}

}  // namespace vantor_client_lib_stop_signals_test
