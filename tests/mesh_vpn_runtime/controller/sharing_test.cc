#include "mesh_vpn/controller/sharing.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "common/rt/runtime.h"

namespace controller_sharing_test {
namespace asio = boost::asio;
using mesh_vpn::config::SharingVisibility;
using mesh_vpn::controller::sharing::HomeSharingService;
using namespace std::chrono_literals;

TEST(HomeSharingService, ChangedVisibilityIsStoredWatchedAndPublished) {
  int calls = 0;
  auto service = HomeSharingService::create([&] { ++calls; });
  EXPECT_EQ(calls, 1) << "the first snapshot is published at creation";
  EXPECT_EQ(service->visibility(), SharingVisibility::Visible);
  EXPECT_EQ(service->snapshot()->revision, 1u);
  EXPECT_FALSE(service->snapshot()->hidden);

  auto [hidden, version] = service->hidden_watch().snapshot();
  service->set_visibility(SharingVisibility::Visible);  // unchanged: nothing at all
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(service->hidden_watch().snapshot(), std::make_pair(hidden, version));

  service->set_visibility(SharingVisibility::Hidden);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(service->hidden_watch().snapshot(), std::make_pair(true, version + 1));
  auto published = service->snapshot();
  EXPECT_EQ(published->revision, 2u);
  EXPECT_TRUE(published->hidden);
  EXPECT_EQ(published->status, mesh_vpn::controller::sharing::SharingStatus::Idle);

  service->refresh();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(service->snapshot()->revision, 3u);
  EXPECT_TRUE(service->snapshot()->hidden);
  EXPECT_EQ(service->hidden_watch().snapshot().second, version + 1) << "a refresh does not touch the visibility";
}

TEST(HomeSharingService, RacingChangesPublishWhatTheWatchHolds) {
  auto runtime = common::rt::Runtime::create({.name = "sharing-test", .worker_threads = 2});
  ASSERT_TRUE(runtime);
  std::atomic<std::uint64_t> calls{0};
  auto service = HomeSharingService::create([&] { calls.fetch_add(1); });
  std::promise<void> ended;
  asio::co_spawn((*runtime)->executor(), HomeSharingService::run(service),
                 [&](std::exception_ptr) { ended.set_value(); });
  // A watcher on the runtime sees the visibility change.
  std::promise<bool> seen;
  auto seen_version = service->hidden_watch().snapshot().second;
  asio::co_spawn((*runtime)->executor(), service->hidden_watch().changed(seen_version),
                 [&](std::exception_ptr, std::pair<bool, std::uint64_t> now) { seen.set_value(now.first); });

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2'000; ++i) {
        service->set_visibility((i + t) % 2 ? SharingVisibility::Hidden : SharingVisibility::Visible);
        if (i % 100 == 0) service->refresh();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto snapshot = service->snapshot();
  EXPECT_EQ(snapshot->hidden, service->hidden_watch().snapshot().first);
  EXPECT_EQ(snapshot->revision, calls.load()) << "one callback per publication";
  auto watched = seen.get_future();
  ASSERT_EQ(watched.wait_for(10s), std::future_status::ready);

  auto task = ended.get_future();
  EXPECT_EQ(task.wait_for(10ms), std::future_status::timeout) << "the background task runs until closed";
  service->close();
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
  (*runtime)->shutdown(5s);
}

}  // namespace controller_sharing_test
