// The release of a native forwarding lease, over a double of the crash-cleanup watcher.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "mesh_vpn/kernel_gateway/windows/network.h"

namespace mesh_vpn::kernel_gateway::windows::network {
namespace {

template <typename T>
T run_to_end(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return done.get();
}

struct Watcher final : CleanupWatcher {
  common::Result<void, VpnError> outcome;
  int* waits;
  int* terminations;
  Watcher(common::Result<void, VpnError> o, int* w, int* t) : outcome(std::move(o)), waits(w), terminations(t) {}
  boost::asio::awaitable<common::Result<void, VpnError>> wait() override {
    ++*waits;
    co_return outcome;
  }
  common::Result<void, VpnError> terminate() override {
    ++*terminations;
    return std::unexpected(VpnError::state("Windows cleanup watcher termination failed"));
  }
};

TEST(LeaseCleanupWatch, TheWatcherIsTakenOnceAndAFailedWaitTerminatesIt) {
  int waits = 0, terminations = 0;
  ForwardingLease lease(std::make_unique<Watcher>(common::Result<void, VpnError>(), &waits, &terminations));
  EXPECT_TRUE(run_to_end(watch_lease_cleanup(lease)));
  EXPECT_EQ(terminations, 0);
  auto again = run_to_end(watch_lease_cleanup(lease));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("native forwarding lease lost its cleanup watcher"), std::string::npos)
      << again.error().text();
  EXPECT_EQ(waits, 1);

  ForwardingLease failing(std::make_unique<Watcher>(
      std::unexpected(VpnError::state("cleanup script failed: routes still held")), &waits, &terminations));
  auto failed = run_to_end(watch_lease_cleanup(failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail(), "cleanup script failed: routes still held") << "the wait's failure, not the termination's";
  EXPECT_EQ(terminations, 1);
}

}  // namespace
}  // namespace mesh_vpn::kernel_gateway::windows::network
