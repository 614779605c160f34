/*
 * Checks that inventory snapshots keep their adapter enumerations from overlapping, and that a
 * policy chosen from one inventory is refused once the adapter behind it changes. A slowed lister
 * counts concurrent calls while eight coroutines compete on a runtime with threads to spare. The
 * same lister then serves the policy check, a worker that throws, and a runtime that has been shut
 * down. The steps share the lister and run in order: each changes its state or the runtime's for
 * the next one.
 */
#include "mesh_vpn/home_setup/snapshot.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "common/result.h"
#include "mesh_vpn/home_setup/detection.h"
#include "support/fake_lister.h"

namespace mesh_vpn::home_setup {
namespace home_setup_snapshot_test {

using namespace std::chrono_literals;
using Inventory = common::Result<HomeNetworkInventory, HomeSetupError>;
namespace net = platform::network_interfaces;

// Runs one task on the runtime and waits for its result.
Inventory wait_for(common::rt::Runtime& runtime, boost::asio::awaitable<Inventory> task) {
  std::promise<Inventory> result;
  auto future = result.get_future();
  boost::asio::co_spawn(runtime.executor(), std::move(task), [&](std::exception_ptr, Inventory r) { result.set_value(std::move(r)); });
  // This is EXPECT because ASSERT needs a function returning void. After a timeout the get below
  // still blocks, so the promise the handler refers to is not abandoned.
  EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
  return future.get();
}

// A lister that takes its time and counts the enumerations running at once.
struct SlowLister final : net::InterfaceLister {
  support::FakeLister inner = support::home_lister();
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<bool> fail{false};
  common::Result<std::vector<net::Adapter>, common::Error> list_adapters() override {
    int now = ++running;
    // Raises the maximum without a lock. A failed exchange reloads seen: with now = 2, if another
    // thread has stored 3 meanwhile, 2 > 3 ends the loop and the 3 stands.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(20ms);
    // The count goes down before the throw, so a failing enumeration leaves it balanced for the
    // next one.
    --running;
    if (fail) throw std::runtime_error("netlink socket closed");
    return inner.list_adapters();
  }
  common::Result<std::string, common::Error> default_interface() override { return inner.default_interface(); }
  common::Result<std::vector<net::Route>, common::Error> list_routes(std::size_t limit) override {
    return inner.list_routes(limit);
  }
};

TEST(InventorySnapshot, OneEnumerationAtATimeAndACheckedPolicy) {
  // Four blocking threads leave room for overlap, so a maximum of 1 is not merely the result of
  // having one thread.
  auto runtime = common::rt::Runtime::create({.name = "inventory", .worker_threads = 4, .blocking_threads = 4});
  ASSERT_TRUE(runtime);
  SlowLister lister;
  // Eight snapshots at the same moment: all succeed, never two enumerations at once.
  std::vector<std::future<Inventory>> results;
  // Sized once at the start: the handlers keep references to the elements, which a growing vector
  // would move.
  std::vector<std::promise<Inventory>> promises(8);
  for (auto& p : promises) {
    results.push_back(p.get_future());
    boost::asio::co_spawn((*runtime)->executor(), inventory_snapshot(**runtime, lister),
                          [&p](std::exception_ptr, Inventory r) { p.set_value(std::move(r)); });
  }
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(20s), std::future_status::ready);
    auto inventory = r.get();
    ASSERT_TRUE(inventory) << inventory.error().text();
    ASSERT_EQ(inventory->interfaces.size(), 1u);
    EXPECT_EQ(inventory->interfaces[0].system_name(), "eth0");
  }
  EXPECT_EQ(lister.most.load(), 1);

  auto policy = select_home_connection("Ostrevane Home", std::nullopt, {}, false, lister.inner);
  ASSERT_TRUE(policy) << policy.error().detail();
  auto checked = wait_for(**runtime, checked_inventory(**runtime, lister, *policy));
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(checked->resolvers.size(), 1u);
  // Only the last address byte changes and the name stays, so the refusal below shows that the
  // policy is bound to more than the name.
  lister.inner.adapters[0].hardware_address[5] = 0x77;  // another adapter under the same name
  auto changed = wait_for(**runtime, checked_inventory(**runtime, lister, *policy));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), HomeSetupError::Kind::IdentityChanged);

  // A worker that throws is an inventory failure, and the lock is free again afterwards.
  lister.fail = true;
  auto failed = wait_for(**runtime, inventory_snapshot(**runtime, lister));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "network inventory failed: the inventory worker failed: netlink socket closed");
  lister.fail = false;
  EXPECT_TRUE(wait_for(**runtime, inventory_snapshot(**runtime, lister)));

  // After shutdown the job is dropped without running.
  (*runtime)->shutdown(5s);
  // The coroutine needs a live executor, so it runs on a second runtime while its argument is
  // still the stopped one, where the enumeration job is dropped.
  auto after = common::rt::Runtime::create({.name = "inventory2", .worker_threads = 1});
  ASSERT_TRUE(after);
  std::promise<Inventory> dropped;
  auto dropped_future = dropped.get_future();
  boost::asio::co_spawn((*after)->executor(), inventory_snapshot(**runtime, lister),
                        [&](std::exception_ptr, Inventory r) { dropped.set_value(std::move(r)); });
  ASSERT_EQ(dropped_future.wait_for(20s), std::future_status::ready);
  auto none = dropped_future.get();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "network inventory failed: the inventory worker was cancelled before it ran");
}

}  // namespace home_setup_snapshot_test
}  // namespace mesh_vpn::home_setup
