/*
 * Exercises HomeSharingService without a controller: on one thread, under racing setters, and
 * while one link replaces another. A changed visibility moves the hidden watch and publishes a
 * snapshot with the next revision; a refresh publishes without touching the watch. Each
 * publication calls the callback given at creation. Links are told apart by the generation
 * attach_link returns, and apply_store takes the generation its download belonged to, so that a
 * late result can be recognised.
 */
#include "mesh_vpn/controller/sharing.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "vantor_client_lib/file_transfer/engine.h"
#include "vantor_client_lib/file_transfer/lanes/lanes.h"

namespace controller_sharing_test {
namespace asio = boost::asio;
using mesh_vpn::config::SharingVisibility;
using mesh_vpn::controller::sharing::HomeSharingService;
using namespace std::chrono_literals;

TEST(HomeSharingService, ChangedVisibilityIsStoredWatchedAndPublished) {
  // A plain int is enough, because create, set_visibility and refresh call back on this thread
  // before they return. The racing test needs an atomic.
  int calls = 0;
  auto service = HomeSharingService::create([&] { ++calls; });
  EXPECT_EQ(calls, 1) << "the first snapshot is published at creation";
  EXPECT_EQ(service->visibility(), SharingVisibility::Visible);
  EXPECT_EQ(service->snapshot()->revision, 1u);
  EXPECT_FALSE(service->snapshot()->hidden);

  // The versions checked below are relative to this one, so the test does not depend on where the
  // count starts.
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

// Four threads race changes and refreshes, and once they have ended the last snapshot has to agree
// with the watch. If a publication with an older visibility could land after a newer one, the two
// would differ here.
TEST(HomeSharingService, RacingChangesPublishWhatTheWatchHolds) {
  auto runtime = common::rt::Runtime::create({.name = "sharing-test", .worker_threads = 2});
  ASSERT_TRUE(runtime);
  std::atomic<std::uint64_t> calls{0};
  auto service = HomeSharingService::create([&] { calls.fetch_add(1); });
  std::promise<void> ended;
  // The handler refers to the local `ended`, so the test must see the task end before it leaves;
  // close and the wait at the bottom see to that.
  asio::co_spawn((*runtime)->executor(), HomeSharingService::run(service),
                 [&](std::exception_ptr) { ended.set_value(); });
  // A watcher on the runtime sees the visibility change.
  std::promise<bool> seen;
  // Taken before the threads start, so a change made before the watcher gets to run still counts
  // as new to it.
  auto seen_version = service->hidden_watch().snapshot().second;
  asio::co_spawn((*runtime)->executor(), service->hidden_watch().changed(seen_version),
                 [&](std::exception_ptr, std::pair<bool, std::uint64_t> now) { seen.set_value(now.first); });

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2'000; ++i) {
        // Neighbouring threads ask for opposite values: at i = 0, threads 0 and 2 want Visible, 1
        // and 3 want Hidden. A call that changes nothing publishes nothing, so the number of
        // publications differs from run to run and is compared with the callback count instead of
        // a constant.
        service->set_visibility((i + t) % 2 ? SharingVisibility::Hidden : SharingVisibility::Visible);
        if (i % 100 == 0) service->refresh();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Read after the joins; with setters still running, a change could fall between this read and
  // the read of the watch.
  auto snapshot = service->snapshot();
  EXPECT_EQ(snapshot->hidden, service->hidden_watch().snapshot().first);
  EXPECT_EQ(snapshot->revision, calls.load()) << "one callback per publication";
  auto watched = seen.get_future();
  // Only the arrival is checked, as the value seen depends on the race.
  ASSERT_EQ(watched.wait_for(10s), std::future_status::ready);

  auto task = ended.get_future();
  EXPECT_EQ(task.wait_for(10ms), std::future_status::timeout) << "the background task runs until closed";
  service->close();
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
  (*runtime)->shutdown(5s);
}

// A send that takes every frame and carries none.
class NoRoad final : public vantor_client_lib::file_transfer::lanes::FrameSender {
 public:
  asio::awaitable<common::Result<void, common::Error>> send(const std::string&, std::vector<std::uint8_t>) override {
    co_return common::Result<void, common::Error>{};
  }
};

// The engine needs somewhere to send its events; the race test judges by the log, so they are
// ignored.
class NoEvents final : public vantor_client_lib::file_transfer::FileTransferEvents {
 public:
  void offer_arrived(const std::string&, const std::string&, const std::optional<std::string>&,
                     const vantor_client_lib::file_transfer::TransferId&, std::uint64_t) override {}
  void download_verified(const vantor_client_lib::file_transfer::TransferId&) override {}
  void changed() override {}
};

// A store of the old link finishing while a new link attaches: the old link's result reaches no
// engine (no commit, so no commit answer to log), and it is reported once when the new link came
// first. Run under ThreadSanitizer by the race executable.
TEST(HomeSharingService, AStoreFinishingAsANewLinkAttachesCommitsNothing) {
  namespace ft = vantor_client_lib::file_transfer;
  auto runtime = common::rt::Runtime::create({.name = "store-race", .worker_threads = 1, .blocking_threads = 1});
  ASSERT_TRUE(runtime);
  auto capture = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("warn"), {capture});
  // Holds the sending ends, so the engines' inbound channels stay open for the whole test.
  std::vector<common::rt::BoundedSender<ft::InboundFrame>> inbound;
  auto engine = [&] {
    auto [tx, rx] = common::rt::bounded_channel<ft::InboundFrame>(8);
    inbound.push_back(std::move(tx));
    // A bare pointer with a null holder: the engine does not keep the runtime alive, so the
    // service that holds engines is released before the runtime shuts down at the end.
    ft::EngineRoad road{.runtime = runtime->get(),
                        .runtime_holder = nullptr,
                        .sender = std::make_shared<NoRoad>(),
                        .upload_rate = [] { return std::optional<std::uint64_t>(); },
                        .clock = common::rt::Clock::steady()};
    auto started = ft::engine::start(std::move(road), "member", std::move(rx), std::make_shared<NoEvents>(),
                                     ft::make_peer_set({}), ft::TransferTimings::sharing_link());
    return std::make_shared<ft::FileTransferEngine>(std::move(*started));
  };
  // Keeps just the sending half, since no command is read in this test.
  auto commands = [] { return common::rt::bounded_channel<mesh_vpn::sharing::session::IntroductionCommand>(16).first; };
  auto service = HomeSharingService::create([] {});
  std::size_t warned = 0;
  for (int i = 0; i < 200; ++i) {
    const auto old_generation = service->attach_link(engine(), commands(), nullptr, 1);
    // Built before the race, so only the attach itself runs against the store.
    auto fresh = engine();
    std::atomic<int> ready{0};
    std::thread store([&] {
      ready.fetch_add(1);
      // Both threads spin until the count reaches 2, so the store and the attach begin almost
      // together. Otherwise the thread's start-up time would settle the order nearly every time.
      while (ready.load() < 2) {
      }
      service->apply_store(old_generation, ft::TransferId{1}, std::filesystem::path("/downloads/report.pdf"));
    });
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    const auto new_generation = service->attach_link(fresh, commands(), nullptr, 1);
    store.join();
    EXPECT_EQ(new_generation, old_generation + 1);
    const auto records = capture->records();
    // Both orders are allowed: a store that comes first leaves no record, and an attach that comes
    // first leaves one.
    ASSERT_LE(records.size(), 1u) << "iteration " << i;
    for (const auto& r : records) {
      EXPECT_EQ(r.message, "a download finished after its connection ended");
      EXPECT_EQ(*r.field("path"), "/downloads/report.pdf");
      ++warned;
    }
    capture->clear();
  }
  // The order made certain: the new link first, then the old link's store.
  const auto old_generation = service->attach_link(engine(), commands(), nullptr, 1);
  (void)service->attach_link(engine(), commands(), nullptr, 1);
  service->apply_store(old_generation, ft::TransferId{1}, std::filesystem::path("/downloads/report.pdf"));
  // Exactly one here, because the order is fixed; the loop above may by chance never have met it.
  EXPECT_EQ(capture->records().size(), 1u);
  EXPECT_TRUE(capture->contains("a download finished after its connection ended"));
  EXPECT_LE(warned, 200u);
  common::log::install(*common::log::Filter::parse("off"), {});
  service.reset();
  (*runtime)->shutdown(5s);
}

}  // namespace controller_sharing_test
