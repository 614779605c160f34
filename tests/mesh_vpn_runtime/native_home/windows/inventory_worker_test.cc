/*
 * Checks how the inventory worker hands its outcome back to a waiting coroutine: a good inventory,
 * the inventory's own error, a thrown exception and a job that never ran. One fake lister is
 * changed between the cases, which works because wait_for blocks until the worker's result is in.
 * The shutdown case has to come last, as it uses up the first runtime.
 */
#include "mesh_vpn/native_home/windows/inventory.h"

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "common/result.h"
#include "support/fake_lister.h"

namespace mesh_vpn::native_home::windows {
namespace windows_inventory_worker_test {

using namespace std::chrono_literals;
using Inventory = common::Result<HomeEnvironmentInventory, VpnError>;
namespace net = platform::network_interfaces;

// Blocks the test thread until the task completes on the runtime's threads. The handler refers to
// the local promise, so the function must not return before it has run; get() keeps waiting even
// after the 20 s check has failed.
Inventory wait_for(common::rt::Runtime& on, boost::asio::awaitable<Inventory> task) {
  std::promise<Inventory> result;
  auto future = result.get_future();
  boost::asio::co_spawn(on.executor(), std::move(task), [&](std::exception_ptr, Inventory r) { result.set_value(std::move(r)); });
  EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
  return future.get();
}

// The fake machine, or a listing that throws.
struct ThrowingLister final : net::InterfaceLister {
  support::FakeLister inner = support::home_lister();
  bool fail = false;
  common::Result<std::vector<net::Adapter>, common::Error> list_adapters() override {
    // An exception and not an error result, so that the worker's own handling is reached and not
    // the inventory's.
    if (fail) throw std::runtime_error("netlink socket closed");
    return inner.list_adapters();
  }
  common::Result<std::string, common::Error> default_interface() override { return inner.default_interface(); }
  common::Result<std::vector<net::Route>, common::Error> list_routes(std::size_t limit) override {
    return inner.list_routes(limit);
  }
};

TEST(RunInventoryWorker, PassesTheInventoryOnAndTurnsAFailedWorkerIntoAStateError) {
  auto runtime = common::rt::Runtime::create({.name = "environment", .worker_threads = 2, .blocking_threads = 1});
  ASSERT_TRUE(runtime);
  ThrowingLister lister;
  auto taken = wait_for(**runtime, run_inventory_worker(**runtime, lister, std::nullopt));
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(*taken, *environment_inventory(lister, std::nullopt));
  EXPECT_EQ(taken->networks.size(), 1u);

  // The index matches the 9u passed as the excluded interface below.
  lister.inner.adapters[0].index = 9;  // the only interface excluded: no networks, but the list itself is fine
  auto excluded = wait_for(**runtime, run_inventory_worker(**runtime, lister, 9u));
  ASSERT_TRUE(excluded) << excluded.error().text();
  EXPECT_TRUE(excluded->networks.empty());
  EXPECT_TRUE(excluded->dns_servers.empty());

  lister.inner.adapters.clear();  // the inventory's own error, unchanged
  auto refused = wait_for(**runtime, run_inventory_worker(**runtime, lister, std::nullopt));
  ASSERT_FALSE(refused);
  // Config, not State: an error returned by the inventory is not rewrapped as a worker failure.
  EXPECT_EQ(refused.error().kind(), VpnError::Kind::Config);
  EXPECT_EQ(refused.error().detail(), "Home interface inventory is unavailable or exceeds its limit");

  lister.fail = true;
  auto thrown = wait_for(**runtime, run_inventory_worker(**runtime, lister, std::nullopt));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind(), VpnError::Kind::State);
  // The exception's text is kept after the worker's prefix.
  EXPECT_EQ(thrown.error().detail(), "Home network inventory worker failed: netlink socket closed");

  // A runtime that has shut down drops the job without running it.
  (*runtime)->shutdown(5s);
  // The waiting coroutine needs a live runtime of its own, while the job still goes to the one
  // shut down.
  auto other = common::rt::Runtime::create({.name = "environment2", .worker_threads = 1});
  ASSERT_TRUE(other);
  auto dropped = wait_for(**other, run_inventory_worker(**runtime, lister, std::nullopt));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), VpnError::Kind::State);
  // The lister is still set to throw, so a job that did run would report the netlink text here.
  EXPECT_EQ(dropped.error().detail(), "Home network inventory worker failed: cancelled before it ran");
}

}  // namespace windows_inventory_worker_test
}  // namespace mesh_vpn::native_home::windows
