// The home network preflight on a hand-moved clock: its statuses, the approved-network wait and
// its deadline, the resolver retries and what it records; a scripted probe stands in for the
// resolver (the probe itself is tested against real resolvers), a fake lister for the machine,
// and real change watches on resolver files of the test's own.
#include "mesh_vpn/home_runtime/preflight/network.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/cancellation.h"
#include "common/rt/deadline.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/home_setup/detection.h"
#include "mesh_vpn/home_setup/setup_cache.h"
#include "mesh_vpn/home_setup/snapshot.h"
#include "mesh_vpn/status.h"
#include "support/fake_lister.h"
#include "support/temp_dir.h"
#include "support/thread_names.h"
#include "support/test_clock.h"

namespace mesh_vpn::home_runtime::preflight::network {
namespace home_network_preflight_test {

namespace fs = std::filesystem;
namespace net = platform::network_interfaces;
using namespace std::chrono_literals;
using home_setup::resolver::ProbeOutcome;
using home_setup::resolver::ProbeResult;
using Outcome = common::Result<std::vector<common::ip_network::IpAddress>, VpnError>;

// The fake machine, changed by the test while the preflight reads it on the blocking pool.
struct SharedLister final : net::InterfaceLister {
  // Guards the adapters and the listing count, which a pool thread uses in list_adapters while the
  // test thread changes or reads them.
  std::mutex mutex;
  support::FakeLister inner = support::home_lister();
  int listings = 0;
  common::Result<std::vector<net::Adapter>, common::Error> list_adapters() override {
    std::lock_guard hold(mutex);
    ++listings;
    return inner.list_adapters();
  }
  common::Result<std::string, common::Error> default_interface() override { return inner.default_interface(); }
  common::Result<std::vector<net::Route>, common::Error> list_routes(std::size_t limit) override {
    return inner.list_routes(limit);
  }
  void set_addresses(std::vector<net::InterfaceAddress> addresses) {
    std::lock_guard hold(mutex);
    inner.adapters[0].addresses = std::move(addresses);
  }
  int count() {
    std::lock_guard hold(mutex);
    return listings;
  }
};

// Counts the live threads that watch resolver files. Linux keeps 15 characters of a thread name,
// and this one has exactly 15. Tests compare counts taken before and after, since a cache may hold
// a watch of its own.
int watch_threads() { return support::threads_named("ostrevane-dns-w"); }

// The fixture holds everything a preflight is given, so a test arranges the members first and then
// calls start(services()). The clock moves only when a test advances it; the waits in the helpers
// are in real time and merely bound a hang.
struct Preflight : ::testing::Test {
  std::unique_ptr<common::rt::Runtime> runtime = std::move(*common::rt::Runtime::create({.name = "preflight", .worker_threads = 2}));
  std::shared_ptr<SharedLister> lister = std::make_shared<SharedLister>();
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  support::TempDir dir;
  fs::path resolver_file = dir.path() / "resolv.conf";
  std::shared_ptr<home_setup::SetupCache> cache = std::make_shared<home_setup::SetupCache>();
  std::shared_ptr<status::VpnRuntimeState> status = status::VpnRuntimeState::create();
  // Guards statuses, probes and probe_calls, which the status observer and the scripted probe
  // touch on runtime threads.
  std::mutex mutex;
  std::vector<std::string> statuses;
  std::deque<ProbeResult> probes;  // the probe's answers in turn; the last one repeats
  int probe_calls = 0;
  std::shared_ptr<common::log::CaptureSink> log = std::make_shared<common::log::CaptureSink>();
  config::AppConfig config = config::AppConfig::default_config();
  config::HostHomePolicy policy;
  std::shared_ptr<admission::AdmissionState> admission;
  common::rt::CancellationToken token;

  // One test also calls this between its cases, so it has to rebuild policy, admission and the
  // resolver file from whatever lister is current.
  void SetUp() override {
    support::write_file(resolver_file, "nameserver 192.168.1.1\n");
    cache->resolver_files = {resolver_file};
    common::log::install(*common::log::Filter::parse("info"), {log});
    status->set_observer([this] {
      std::lock_guard hold(mutex);
      auto message = status->snapshot().message;
      // Repeats in a row collapse into one entry, so a status that is posted again on each retry
      // shows once.
      if (statuses.empty() || statuses.back() != message) statuses.push_back(message);
    });
    // The policy is made from the same fake machine that the preflight later reads, so the two
    // agree until a test changes one of them.
    auto selected = home_setup::select_home_connection("Ostrevane Home", std::nullopt, {}, false, lister->inner);
    ASSERT_TRUE(selected) << selected.error().text();
    policy = *selected;
    config.home_host = policy;
    admission = admission::AdmissionState::create({.config = config, .classic_gateway = false, .pairing = nullptr, .password = nullptr});
    std::lock_guard hold(mutex);
    // Emptied last, so that a test sees just what its own preflight posts.
    statuses.clear();
  }
  // Log sinks are installed for the process; this lets go of the fixture's sink before the next
  // test.
  void TearDown() override { common::log::install(*common::log::Filter::parse("off"), {}); }

  // With real_probe the probe is left null and the scripted answers are not used. Otherwise the
  // probe captures this fixture, which must outlive the preflight.
  PreflightServices services(bool real_probe = false) {
    PreflightServices s{.runtime = runtime.get(), .lister = lister, .clock = clock, .cache = cache,
                        .resolver_files = {resolver_file}, .probe = nullptr};
    if (!real_probe) {
      s.probe = [this](const config::HostHomePolicy&, std::chrono::nanoseconds timeout) -> boost::asio::awaitable<
                                                                                             common::Result<ProbeResult, home_setup::HomeSetupError>> {
        EXPECT_EQ(timeout, 5s);
        // The body has no co_await, so the lock is never held across a suspension.
        std::lock_guard hold(mutex);
        ++probe_calls;
        // The script must not be empty: front() on an empty deque is undefined.
        ProbeResult r = probes.front();
        if (probes.size() > 1) probes.pop_front();
        co_return r;
      };
    }
    return s;
  }
  // Starts a preflight that the current token can abandon. The outer Result tells a cancelled run
  // from a finished one; the inner Outcome is what the finished one returned. The handler shares
  // ownership of the promise, which so survives this function's return.
  std::future<common::Result<Outcome, common::rt::Cancelled>> start(PreflightServices s) {
    auto done = std::make_shared<std::promise<common::Result<Outcome, common::rt::Cancelled>>>();
    auto future = done->get_future();
    boost::asio::co_spawn(runtime->executor(),
                          common::rt::until_cancelled(preflight(policy, admission, status, std::move(s)), token),
                          [done](std::exception_ptr, common::Result<Outcome, common::rt::Cancelled> r) { done->set_value(std::move(r)); });
    return future;
  }
  // Unwraps the outer Result for tests that expect the preflight to end by itself.
  Outcome finished(std::future<common::Result<Outcome, common::rt::Cancelled>>& f) {
    if (f.wait_for(20s) != std::future_status::ready) {
      token.cancel();  // ends it, so the test can end
      return std::unexpected(VpnError::state("the preflight did not finish"));
    }
    auto r = f.get();
    EXPECT_TRUE(r) << "cancelled";
    return std::move(*r);
  }
  std::vector<std::string> seen() {
    std::lock_guard hold(mutex);
    return statuses;
  }
  // The values of one field, in logging order, from the records with exactly this message; a
  // record without the field adds nothing.
  std::vector<std::string> logged(std::string_view message, std::string_view field) {
    std::vector<std::string> out;
    for (const auto& r : log->records())
      if (r.message == message)
        if (const auto* v = r.field(field)) out.push_back(*v);
    return out;
  }
  // Rewrites the watched file with the same nameserver, so a watch wakes up while the resolver
  // configuration stays as it was.
  void signal_change() { support::write_file(resolver_file, "nameserver 192.168.1.1\n# touched\n"); }
};

const std::string kChecking = "Checking the home network and resolver";
const std::string kWaiting = "Waiting for the approved home networks to connect";
const std::string kRetrying = "Waiting for the home DNS resolver; retrying automatically";

TEST_F(Preflight, ConnectedNetworksAndBothTransportsFinishAtOnceAndRecordTheResolvers) {
  probes = {{ProbeOutcome::Answered, ProbeOutcome::Answered}};
  // Taken before the start, so watches left from elsewhere in the process do not count against
  // this run.
  const int threads = watch_threads();
  auto f = start(services());
  auto out = finished(f);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, std::vector{*common::ip_network::parse_address("192.168.1.1")});
  EXPECT_EQ(seen(), std::vector{kChecking});
  EXPECT_EQ(probe_calls, 1);
  EXPECT_EQ(watch_threads(), threads) << "no watch opened";
  EXPECT_EQ(logged("Home DNS resolver answered its checks", "transport"), std::vector<std::string>{"UdpAndTcp"});
  EXPECT_FALSE((**admission->udp_only_resolver.try_read()).has_value());
  auto servers = *admission->dns_servers.try_read();
  ASSERT_NE(*servers, nullptr);
  EXPECT_EQ(**servers, (std::vector<config::SocketAddress>{{*common::ip_network::parse_address("192.168.1.1"), 53}}));
}

TEST_F(Preflight, WaitsForTheApprovedNetworksThenChecksAgain) {
  probes = {{ProbeOutcome::Answered, ProbeOutcome::Answered}};
  // The adapter stays listed and keeps its identity; it just has no address, which makes this a
  // wait and not a review error.
  lister->set_addresses({});  // not connected yet: no network at all
  const auto began = clock->now();
  auto f = start(services());
  // The machine may change only once the wait is armed. Changed sooner, the first look could
  // already find the network and the waiting status would never appear.
  ASSERT_TRUE(clock->wait_for_sleeper(began + 60s));
  EXPECT_EQ(seen(), (std::vector{kChecking, kWaiting}));
  // The address comes before the signal, because a look that still found the old listing would go
  // back to waiting. The clock is never advanced here, so it is the signal that ends the wait.
  lister->set_addresses({{support::raw_address("192.168.1.20"), 24}});
  signal_change();
  auto out = finished(f);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(seen(), (std::vector{kChecking, kWaiting, kChecking}));
}

TEST_F(Preflight, ApprovedNetworksThatNeverConnectFailSixtySecondsAfterTheWaitBegan) {
  probes = {{ProbeOutcome::Answered, ProbeOutcome::Answered}};
  lister->set_addresses({});
  const auto began = clock->now();
  auto f = start(services());
  ASSERT_TRUE(clock->wait_for_sleeper(began + 60s));
  // A change meanwhile re-checks, and the deadline stays where it was.
  const int before = lister->count();
  clock->advance(20s);
  signal_change();
  // A real-time poll of at most five seconds (500 times 10 ms), as the watch runs on a real
  // thread.
  for (int i = 0; i < 500 && lister->count() == before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(lister->count(), before) << "the change was looked at";
  // The clock now stands at 20 s. A wait restarted by the change would sleep until 80 s; the
  // sleeper at 60 s shows that the first deadline was kept.
  ASSERT_TRUE(clock->wait_for_sleeper(began + 60s));
  // 20 s and 39 s make 59 s, one short of the deadline, so the preflight must still be waiting;
  // the next second ends it.
  clock->advance(39s);
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  clock->advance(1s);
  auto out = finished(f);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(),
            "configuration error: The approved home networks did not all connect in time; review the home network");
  EXPECT_EQ(probe_calls, 0);
}

TEST_F(Preflight, ASilentResolverIsRetriedWithAGrowingDelayAndUdpOnlyIsRecorded) {
  // Each pair is UDP, then TCP. The second one shows that a TCP answer alone is not enough, and
  // the eighth that a UDP answer alone is.
  probes = {{ProbeOutcome::TimedOut, ProbeOutcome::TimedOut}, {ProbeOutcome::Failed, ProbeOutcome::Answered},
            {ProbeOutcome::TimedOut, ProbeOutcome::Failed},   {ProbeOutcome::TimedOut, ProbeOutcome::Failed},
            {ProbeOutcome::TimedOut, ProbeOutcome::Failed},   {ProbeOutcome::TimedOut, ProbeOutcome::Failed},
            {ProbeOutcome::TimedOut, ProbeOutcome::Failed},   {ProbeOutcome::Answered, ProbeOutcome::TimedOut}};
  auto f = start(services());
  std::size_t warned = 0;
  // The delay doubles from 1 s and stops at 30 s, where doubling would give 32 s. Seven delays
  // lead to the eighth probe, the one that answers.
  for (auto delay : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    // The warning comes just before the retry sleep; the probe's own 30 s limit is over by then.
    ++warned;
    // Without this wait, a sleeper found 30 s ahead in the later rounds could be the probe's
    // limit, and advancing the clock would cut off the probe and not the retry sleep.
    for (int i = 0; i < 1000 && logged("Home DNS resolver is not ready; startup will retry", "retry_after").size() < warned; ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + delay)) << delay.count();
    clock->advance(delay);
  }
  auto out = finished(f);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(probe_calls, 8);
  EXPECT_EQ(logged("Home DNS resolver is not ready; startup will retry", "retry_after"),
            (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "30s", "30s"}));
  EXPECT_EQ(logged("Home DNS resolver answered its checks", "transport"), std::vector<std::string>{"UdpOnly"});
  // The checking status is not posted again between retries; if it were, the two messages would
  // alternate here.
  EXPECT_EQ(seen(), (std::vector{kChecking, kRetrying}));
  EXPECT_EQ(**admission->udp_only_resolver.try_read(), policy.strict_resolver);
}

TEST_F(Preflight, FailuresEndItWithAReviewError) {
  struct Case {
    const char* name;
    std::function<void(Preflight&)> arrange;
    // True leaves the scripted probe out, so the expected text has to come from the policy's own
    // check.
    bool real_probe;
    std::string error;
  };
  const std::string review = "configuration error: Home network needs review: ";
  // The cases differ in what no longer fits: the resolver address, the hardware behind an
  // unchanged name, or the name itself. The last two must give different reasons.
  const Case cases[] = {
      // The policy's own check refuses it before the probe would.
      {"a loopback resolver without consent",
       [](Preflight& t) { t.policy.strict_resolver = {*common::ip_network::parse_address("127.0.0.1"), 53}; }, true,
       review + "Home policy is invalid: configuration error: Home resolver address requires explicit valid scope"},
      {"another adapter under the name",
       [](Preflight& t) { t.lister->inner.adapters[0].hardware_address[5] = 0x77; }, false,
       review + "the selected interface identity changed"},
      {"the interface gone", [](Preflight& t) { t.lister->inner.adapters[0].name = "eth1"; }, false,
       review + "the selected interface is absent or no longer eligible"},
  };
  for (const auto& c : cases) {
    // The framework has already run this once; running it again undoes what the previous case did
    // to the policy.
    SetUp();
    // If a case got as far as probing, these answers would put it into a retry sleep that nobody
    // advances, and finished() would report the hang.
    probes = {{ProbeOutcome::TimedOut, ProbeOutcome::TimedOut}};
    probe_calls = 0;
    c.arrange(*this);
    auto f = start(services(c.real_probe));
    auto out = finished(f);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().text(), c.error) << c.name;
    EXPECT_EQ(probe_calls, 0) << c.name << ": no retry";
    // The next SetUp selects its connection from the lister, so the altered machine has to be
    // replaced before the loop comes round.
    lister = std::make_shared<SharedLister>();
  }
}

// The identity changes while the networks are awaited: the next look fails without the deadline.
TEST_F(Preflight, AnInterfaceReplacedDuringTheWaitFailsAtTheNextLook) {
  probes = {{ProbeOutcome::Answered, ProbeOutcome::Answered}};
  lister->set_addresses({});
  const auto began = clock->now();
  auto f = start(services());
  ASSERT_TRUE(clock->wait_for_sleeper(began + 60s));
  {
    // Both edits are made under one lock, so no listing can show the new address with the old
    // hardware address, which would pass as the approved network.
    std::lock_guard hold(lister->mutex);
    lister->inner.adapters[0].hardware_address[5] = 0x77;
    lister->inner.adapters[0].addresses = {{support::raw_address("192.168.1.20"), 24}};
  }
  signal_change();
  auto out = finished(f);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "configuration error: Home network needs review: the selected interface identity changed");
}

TEST_F(Preflight, AbandonedInAWaitItLeavesTheLockFreeAndClosesItsWatch) {
  // In a retry sleep.
  probes = {{ProbeOutcome::TimedOut, ProbeOutcome::TimedOut}};
  auto f = start(services());
  // The clock stands still, so the retry cannot start by itself and the cancellation is certain to
  // meet a sleeping preflight.
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 1s));
  token.cancel();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  // The outer Result is the one tested: it holds Cancelled, not an error of the preflight.
  EXPECT_FALSE(f.get()) << "abandoned";
  ASSERT_TRUE(home_setup::setup_lock().try_lock()) << "the home-setup lock is free";
  // Given back at once, or this test would itself hold the lock against whatever takes it next.
  home_setup::setup_lock().unlock();
  EXPECT_EQ(**admission->dns_servers.try_read(), nullptr) << "nothing recorded";

  // In the approved-network wait: its own watch closes, the cache's stays.
  token = common::rt::CancellationToken();
  lister->set_addresses({});
  const int threads = watch_threads();
  const auto began = clock->now();
  auto g = start(services());
  ASSERT_TRUE(clock->wait_for_sleeper(began + 60s));
  const int waiting = watch_threads();
  // At least one more, not an exact number: whether the cache opened its watch in the first half
  // or opens it now is left open.
  EXPECT_GE(waiting, threads + 1);
  token.cancel();
  ASSERT_EQ(g.wait_for(20s), std::future_status::ready);
  // Exactly one thread goes, the watch that belonged to the wait.
  EXPECT_EQ(watch_threads(), waiting - 1);
  EXPECT_TRUE(cache->watch) << "the cache keeps its watch";
  ASSERT_TRUE(home_setup::setup_lock().try_lock());
  home_setup::setup_lock().unlock();
}

}  // namespace home_network_preflight_test
}  // namespace mesh_vpn::home_runtime::preflight::network
