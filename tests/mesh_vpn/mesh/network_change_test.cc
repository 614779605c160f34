// The engine's network watch re-checks the relay paths only when one of them moved: the netlink
// noise of the host's own devices and namespaces sets nothing off.
#include "mesh_vpn/mesh/network_change.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/notify.h"
#include "common/rt/runtime.h"
#include "support/test_clock.h"

namespace mesh_network_change_test {

using namespace std::chrono_literals;
namespace mesh = mesh_vpn::mesh;
using platform::network_watch::Poll;

TEST(PathsMoved, OnlyADefaultRouteOrTheSourceTowardsAKnownRelayCounts) {
  const mesh::PathView base{.default_routes = {"ipv4 eth0 010200C0 0"},
                            .sources = {{"203.0.113.7", "192.0.2.2"}, {"198.51.100.9", "192.0.2.2"}}};
  struct Case {
    const char* name;
    mesh::PathView now;
    bool moved;
  };
  auto with = [&](auto change) {
    auto v = base;
    change(v);
    return v;
  };
  const Case cases[] = {
      {"the same view", base, false},
      {"a default route moved", with([](auto& v) { v.default_routes = {"ipv4 wlan0 0164A8C0 600"}; }), true},
      {"the default route went", with([](auto& v) { v.default_routes.clear(); }), true},
      {"a second default route came", with([](auto& v) { v.default_routes.push_back("ipv6 eth0 fd00 400"); }), true},
      {"a relay is reached from another address", with([](auto& v) { v.sources["203.0.113.7"] = "10.0.0.5"; }), true},
      {"a relay is reached no more", with([](auto& v) { v.sources["203.0.113.7"] = std::nullopt; }), true},
      {"a relay connected since", with([](auto& v) { v.sources["192.0.2.99"] = "192.0.2.2"; }), false},
      {"a relay went", with([](auto& v) { v.sources.erase("198.51.100.9"); }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(mesh::paths_moved(base, c.now), c.moved) << c.name;
}

// The loop on a hand-moved clock, with the watch's polls, the relays, the views and the relay
// client's change notice scripted.
struct Script {
  std::mutex mutex;
  std::condition_variable viewed;
  std::deque<Poll> polls;
  std::deque<mesh::PathView> views;
  std::vector<std::vector<std::string>> asked;  // the relay addresses of each view read
  std::atomic<int> refreshes{0};
  std::atomic<bool> manager_gone{false};
  std::vector<std::string> relays{"203.0.113.7"};
  std::shared_ptr<common::rt::Notify> relays_changed = std::make_shared<common::rt::Notify>();

  // Waits (bounded) until `count` views have been read.
  bool wait_for_views(std::size_t count) {
    std::unique_lock lock(mutex);
    return viewed.wait_for(lock, 10s, [&] { return asked.size() >= count; });
  }

  mesh::PathWatchParts parts() {
    return {.poll =
                [this] {
                  std::lock_guard lock(mutex);
                  auto p = polls.empty() ? Poll::Nothing : polls.front();
                  if (!polls.empty()) polls.pop_front();
                  return p;
                },
            .relay_addresses = [this]() -> std::optional<std::vector<std::string>> {
              if (manager_gone) return std::nullopt;
              std::lock_guard lock(mutex);
              return relays;
            },
            .view =
                [this](const std::vector<std::string>& addresses) {
                  std::lock_guard lock(mutex);
                  asked.push_back(addresses);
                  auto v = views.front();
                  if (views.size() > 1) views.pop_front();
                  viewed.notify_all();
                  return v;
                },
            .refresh = [this] { ++refreshes; },
            .relays_changed = relays_changed};
  }
};

TEST(PathWatch, ReChecksOnceWhenAPathMovedAndEndsWithItsManager) {
  auto runtime = common::rt::Runtime::create({.name = "watch-test", .worker_threads = 1, .blocking_threads = 1}).value();
  auto clock = std::make_shared<support::TestClock>();
  common::rt::CancellationToken token;
  Script s;
  const mesh::PathView first{.default_routes = {"ipv4 eth0 010200C0 0"}, .sources = {{"203.0.113.7", "192.0.2.2"}}};
  auto moved = first;
  moved.default_routes = {"ipv4 wlan0 0164A8C0 600"};
  s.views = {first, first, moved};
  s.polls = {Poll::Changed, Poll::Changed, Poll::Nothing};
  auto watching = boost::asio::co_spawn(runtime->executor(), mesh::watch_paths(s.parts(), clock, token),
                                        boost::asio::use_future);
  const auto tick = [&] {
    ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 1s));
    clock->advance(1s);
  };
  tick();  // changed, but the same paths: the host's own noise
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 1s));
  EXPECT_EQ(s.refreshes.load(), 0);
  tick();  // the default route moved
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 1s));
  EXPECT_EQ(s.refreshes.load(), 1);
  {
    std::lock_guard lock(s.mutex);
    s.relays.push_back("198.51.100.9");
  }
  tick();  // nothing changed: only the relay connected since is looked up
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 1s));
  {
    std::lock_guard lock(s.mutex);
    ASSERT_EQ(s.asked.size(), 4u);
    EXPECT_EQ(s.asked.back(), std::vector<std::string>{"198.51.100.9"});
  }
  EXPECT_EQ(s.refreshes.load(), 1);
  s.manager_gone = true;
  tick();
  ASSERT_EQ(watching.wait_for(10s), std::future_status::ready) << "the watch ends with its manager";
  watching.get();
  EXPECT_EQ(s.refreshes.load(), 1);
}

// A relay that connects between two looks is looked up on the relay client's notice, with the
// clock standing still and the netlink watch not read; the wait ends on the engine's stop as
// well, also with no tick.
TEST(PathWatch, ARelayThatConnectsIsLookedUpOnTheNoticeAndAStopEndsTheWait) {
  auto runtime = common::rt::Runtime::create({.name = "watch-test", .worker_threads = 1, .blocking_threads = 1}).value();
  auto clock = std::make_shared<support::TestClock>();
  common::rt::CancellationToken token;
  Script s;
  s.views = {mesh::PathView{.default_routes = {}, .sources = {{"203.0.113.7", "192.0.2.2"}}},
             mesh::PathView{.default_routes = {}, .sources = {{"198.51.100.9", "192.0.2.2"}}}};
  s.polls = {Poll::Changed};
  auto watching = boost::asio::co_spawn(runtime->executor(), mesh::watch_paths(s.parts(), clock, token),
                                        boost::asio::use_future);
  const auto due = clock->now() + 1s;
  ASSERT_TRUE(clock->wait_for_sleeper(due));
  {
    std::lock_guard lock(s.mutex);
    s.relays.push_back("198.51.100.9");
  }
  s.relays_changed->notify_waiters();
  ASSERT_TRUE(s.wait_for_views(2)) << "the notice alone ends the wait";
  {
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.asked.back(), std::vector<std::string>{"198.51.100.9"}) << "only the new relay";
    EXPECT_EQ(s.polls.size(), 1u) << "the netlink watch is read on the ticks only";
  }
  // The next look is still due at the same instant: a notice does not put the tick off.
  ASSERT_TRUE(clock->wait_for_sleeper(due));
  token.cancel();
  ASSERT_EQ(watching.wait_for(10s), std::future_status::ready) << "the stop ends the wait";
  watching.get();
  std::lock_guard lock(s.mutex);
  EXPECT_EQ(s.asked.size(), 2u);
  EXPECT_EQ(s.polls.size(), 1u);
  EXPECT_EQ(s.refreshes.load(), 0);
}

TEST(PathWatch, AWatchThatStoppedEndsTheTask) {
  auto runtime = common::rt::Runtime::create({.name = "watch-test", .worker_threads = 1, .blocking_threads = 1}).value();
  auto clock = std::make_shared<support::TestClock>();
  common::rt::CancellationToken token;
  Script s;
  s.views = {mesh::PathView{}};
  s.polls = {Poll::Stopped};
  auto watching = boost::asio::co_spawn(runtime->executor(), mesh::watch_paths(s.parts(), clock, token),
                                        boost::asio::use_future);
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 1s));
  clock->advance(1s);
  ASSERT_EQ(watching.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(s.refreshes.load(), 0);
}

}  // namespace mesh_network_change_test
