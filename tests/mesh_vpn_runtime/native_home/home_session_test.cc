// A Home client's sessions over the test relay, against a scripted Home host and a scripted
// stand-in of the VPN helper service on a real Unix socket: the helper prepared, the client
// admitted, the Home network policy activated and the packet service run over the tunnel channel
// the helper offers, its renewal 10 s after the acknowledgement, readmission once the host no
// longer knows its session; the answers and channel names that end a session, the helper's end of
// the Home connection, and the run without Home routes when a Home route overlaps the current
// network, until the environment changes. The admission, renewal and readmission times are on a
// hand-moved clock; the relay's are real.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/native_home/home_session.h"
#include "mesh_vpn/native_home/native_home.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/storage/identity.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/fake_lister.h"
#include "support/helper_server.h"
#include "support/scripted_home_host.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/test_relay.h"
#include "support/test_relay_handshake.h"
#include "support/test_relay_road.h"
#include "support/test_relay_setup.h"

namespace mesh_vpn::native_home {
namespace home_session_test {

namespace asio = boost::asio;
namespace frames = support::helper_frames;
using namespace std::chrono_literals;
using Outcome = common::Result<void, VpnError>;

// The Home environment's interfaces, changed by the test while the session reads them.
class SharedLister final : public platform::network_interfaces::InterfaceLister {
 public:
  explicit SharedLister(support::FakeLister lister) : lister_(std::move(lister)) {}
  void set(support::FakeLister lister) {
    std::lock_guard lock(mutex_);
    lister_ = std::move(lister);
  }
  common::Result<std::vector<platform::network_interfaces::Adapter>, common::Error> list_adapters() override {
    std::lock_guard lock(mutex_);
    return lister_.list_adapters();
  }
  common::Result<std::string, common::Error> default_interface() override {
    std::lock_guard lock(mutex_);
    return lister_.default_interface();
  }
  common::Result<std::vector<platform::network_interfaces::Route>, common::Error> list_routes(std::size_t limit) override {
    std::lock_guard lock(mutex_);
    return lister_.list_routes(limit);
  }

 private:
  std::mutex mutex_;
  support::FakeLister lister_;
};

// One interface on `address`/24 with the resolvers `servers`.
support::FakeLister lister_on(std::string_view address, std::vector<std::string_view> servers = {"192.168.1.1"}) {
  auto lister = support::home_lister();
  lister.adapters[0].addresses = {{support::raw_address(address), 24}};
  lister.adapters[0].dns_servers.clear();
  for (auto server : servers) lister.adapters[0].dns_servers.push_back(support::raw_address(server));
  return lister;
}

struct ClientOverRelay : ::testing::Test {
  support::RelayKey relay_key = relay_lib::crypto::asymmetric::generate_signing_key().first;
  std::shared_ptr<support::RelayHandshake> side =
      std::make_shared<support::RelayHandshake>(relay_key, support::cheapest_client_handshake());
  std::shared_ptr<support::RelaySetupSide> setup = std::make_shared<support::RelaySetupSide>(std::vector{relay_key});
  support::TestRelay relay{support::TestRelayOptions{.protocol = "vantorlink-session-v2",
                                                     .stream_window = std::nullopt,
                                                     .setup = setup,
                                                     .relay_keys = {relay_key},
                                                     .handshake = side}};
  support::RelayRoad road{relay, side, setup, relay_key};
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "home-client-test", .worker_threads = 2, .blocking_threads = 4}).value();
  std::shared_ptr<status::VpnRuntimeState> status = status::VpnRuntimeState::create();
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  support::TempDir dir;
  common::rt::CancellationToken token;
  std::shared_ptr<common::log::CaptureSink> capture = std::make_shared<common::log::CaptureSink>();
  // Not on the Home network 192.168.77.0/24 the host grants: the policy is activated.
  std::shared_ptr<SharedLister> lister = std::make_shared<SharedLister>(lister_on("192.168.1.20"));
  std::filesystem::path resolv_conf = dir.path() / "resolv.conf";
  std::shared_ptr<ConnectedSince> connected_since = std::make_shared<ConnectedSince>();

  // The helper: its answers by request kind (the default: Prepared, Activated with `offered`,
  // Acknowledged), what it does after an answer, and the request kinds in arrival order.
  std::unique_ptr<support::HelperServer> helper;
  std::unique_ptr<support::ChannelEnd> channel;
  std::mutex helper_mutex;
  std::map<std::string, support::HelperBytes> answers;
  std::optional<std::string> offered;
  std::function<void(const std::string&)> before_answer;
  std::function<void(const std::string&, support::HelperPeer&)> after_answer;
  std::vector<std::string> seen;
  std::vector<std::string> activated_relays;  // of the last Activate
  std::vector<std::string> statuses;
  std::vector<std::string> extra_seeds;  // after the test relay

  ClientOverRelay() {
    common::log::install(*common::log::Filter::parse("info"), {});
    common::log::add_sink(capture);
    std::ofstream(resolv_conf) << "nameserver 192.168.1.1\n";
    status->set_observer([this] {
      auto message = status->snapshot().message;
      std::lock_guard lock(helper_mutex);
      if (statuses.empty() || statuses.back() != message) statuses.push_back(std::move(message));
    });
  }
  ~ClientOverRelay() override {
    token.cancel();
    runtime->shutdown(10s);
    status->set_observer(nullptr);
    common::log::remove_sink(capture);
  }
  // Starts the helper; `with_channel`: the channel it offers by default, "<pipe>-tun", listens.
  void start_helper(bool with_channel = true) {
    helper = std::make_unique<support::HelperServer>([this](support::HelperPeer& peer) {
      while (auto frame = peer.read_frame(120s)) {
        const std::string kind = frames::request_kind(*frame);
        support::HelperBytes answer;
        std::function<void(const std::string&, support::HelperPeer&)> after;
        {
          std::lock_guard lock(helper_mutex);
          seen.push_back(kind);
          if (kind == "Activate") activated_relays = frames::added_relays(*frame);
          auto found = answers.find(kind);
          if (found != answers.end()) answer = found->second;
          else if (kind == "Prepare") answer = frames::prepared();
          else if (kind == "Activate") answer = frames::activated(7, "ostrevane0", offered);
          else answer = frames::acknowledged();
          after = after_answer;
        }
        if (before_answer) before_answer(kind);
        peer.send(answer);
        if (after) after(kind, peer);
      }
    });
    std::lock_guard lock(helper_mutex);
    offered = helper->path() + "-tun";
    if (with_channel) channel = std::make_unique<support::ChannelEnd>(*offered);
  }
  std::vector<std::string> requests_seen() {
    std::lock_guard lock(helper_mutex);
    return seen;
  }
  std::vector<std::string> statuses_seen() {
    std::lock_guard lock(helper_mutex);
    return statuses;
  }
  // The client's identity, made before the run so that the host knows whom it answers.
  std::string client_identity() {
    auto identity = storage::identity::load_or_create(dir.path() / "client.key");
    EXPECT_TRUE(identity);
    return relay_lib::crypto::asymmetric::encode_identity((*identity)->identity());
  }
  config::AppConfig client_config(const std::string& host) {
    auto c = config::AppConfig::default_config();
    c.mode = config::VpnMode::Client;
    c.identity_path = dir.path() / "client.key";
    c.gateway_identity = host;
    c.home_client = config::HomeClientProfile{};
    return c;
  }
  config::ValidatedConfig client(const std::string& host) {
    auto checked = config::ValidatedConfig::check(client_config(host));
    EXPECT_TRUE(checked) << checked.error().text();
    return *checked;
  }
  SessionServices services(uid_t helper_uid = ::geteuid()) {
    return SessionServices{.runtime = runtime.get(),
                           .relay_configuration = std::string(support::cheapest_relay_configuration()),
                           .helper_uid = helper_uid,
                           .clock = clock,
                           .lister = lister,
                           .resolver_files = std::vector{resolv_conf}};
  }
  std::string seed() const { return "127.0.0.1:" + std::to_string(relay.address().port); }
  // One session, without readmission.
  std::future<Outcome> session(config::ValidatedConfig config, uid_t helper_uid = ::geteuid()) {
    std::vector<std::string> seeds{seed()};
    seeds.insert(seeds.end(), extra_seeds.begin(), extra_seeds.end());
    SessionArguments arguments{.config = std::move(config),
                               .seed_relays = std::move(seeds),
                               .pipe_name = helper->path(),
                               .token = token,
                               .status = status,
                               .sharing = std::nullopt,
                               .connected_since = connected_since};
    return asio::co_spawn(runtime->executor(), run_home_session(std::move(arguments), services(helper_uid)),
                          asio::use_future);
  }
  Outcome finish(std::future<Outcome>& ran) {
    EXPECT_EQ(ran.wait_for(60s), std::future_status::ready) << story();
    if (ran.wait_for(0s) != std::future_status::ready) return std::unexpected(VpnError::state("still running"));
    return ran.get();
  }
  // Sessions one after another with readmission, as the client run has them.
  std::future<Outcome> run(const std::string& host, uid_t helper_uid = ::geteuid()) {
    auto session = [s = services(helper_uid), pipe = helper->path()](SessionArguments arguments) {
      arguments.pipe_name = pipe;  // the test's helper in place of the system's
      return run_home_session(std::move(arguments), s);
    };
    RunInputs inputs{.config = client(host), .token = token, .status = status, .sharing = std::nullopt, .clock = clock};
    return asio::co_spawn(runtime->executor(),
                          native_home::run(
                              std::move(inputs),
                              [seed = seed()]() -> common::Result<std::vector<std::string>, VpnError> {
                                return std::vector{seed};
                              },
                              session),
                          asio::use_future);
  }
  // The run's status and log so far, for a failure's message.
  std::string story() {
    std::string text = "status: " + status->snapshot().message + "\nhelper:";
    for (const auto& kind : requests_seen()) text += " " + kind;
    text += "\n";
    for (const auto& r : capture->records()) {
      text += r.target + ": " + r.message;
      for (const auto& f : r.fields) text += " " + f.name + "=" + f.value;
      text += "\n";
    }
    return text;
  }
  std::size_t logged(std::string_view message) const {
    auto records = capture->records();
    return static_cast<std::size_t>(
        std::count_if(records.begin(), records.end(), [&](const auto& r) { return r.message == message; }));
  }
  std::future<Outcome> ran;
  // The host's answers to renewals wait for the test's leave.
  std::mutex gate_mutex;
  std::condition_variable gate_moved;
  std::size_t answers_let = 0, renewals_answered = 0;
  // Runs the client against `host`: admitted, then two renewals 10 s apart, the host answering
  // each only 1 s after it went (the worker's sleep after the answer is then told from the one it
  // took after its send); `third` is the host's answer to the second renewal.
  void admit_and_renew(support::ScriptedHomeHost& host,
                       std::function<support::ScriptedHomeHost::Answer(const HomeAdmissionRequest&)> third) {
    host.set_script([this, third](const HomeAdmissionRequest& request, std::size_t index) -> support::ScriptedHomeHost::Answer {
      if (request.operation == HomeOperation::Renew) {
        std::unique_lock lock(gate_mutex);
        gate_moved.wait_for(lock, 30s, [&] { return answers_let > renewals_answered; });
        ++renewals_answered;
      }
      if (index == 2) return third(request);
      return support::ScriptedHomeHost::acceptance(request);
    });
    auto let_host_answer = [&] {
      std::lock_guard lock(gate_mutex);
      ++answers_let;
      gate_moved.notify_all();
    };
    start_helper();
    ran = run(host.identity());

    auto first = host.requests(1, 60s);
    ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(host.troubles()) << ::testing::PrintToString(road.refusals())
                                << story();
    EXPECT_EQ(first[0].operation, HomeOperation::Initial);
    ASSERT_TRUE(eventually([&] { return shown("Connected"); })) << story() << ::testing::PrintToString(host.troubles());
    EXPECT_TRUE(channel->wait_connected(30s)) << "the packet service runs over the offered channel";
    EXPECT_EQ(status->home_internet(), HomeInternetStatus::Available);

    // The renewal goes 10 s after the start of the worker, and again 10 s after its acknowledgement.
    for (std::size_t renewal = 2; renewal <= 3; ++renewal) {
      ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 10s)) << renewal;
      clock->advance(10s);
      auto requests = host.requests(renewal, 30s);
      ASSERT_EQ(requests.size(), renewal) << ::testing::PrintToString(host.troubles()) << story();
      EXPECT_EQ(requests.back().operation, HomeOperation::Renew);
      EXPECT_EQ(requests.back().session_id, support::ScriptedHomeHost::session());
      EXPECT_NE(requests.back().attempt_id, requests[renewal - 2].attempt_id) << "each renewal under a new attempt";
      ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 10s)) << "the worker waits after its send";
      clock->advance(1s);
      let_host_answer();
    }
  }
  bool shown(std::string_view message) const { return status->snapshot().message == message; }
  // Waits (real time) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 600; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// The statuses in order on the way to a running Home connection; the stop ends the session with
// success, and the helper is asked to undo it.
TEST_F(ClientOverRelay, TheClientIsAdmittedAndRenewsTenSecondsAfterEachAcknowledgement) {
  const std::string me = client_identity();
  support::ScriptedHomeHost host(*side, road, me);
  admit_and_renew(host, [](const HomeAdmissionRequest& request) -> support::ScriptedHomeHost::Answer {
    return support::ScriptedHomeHost::acceptance(request);
  });
  if (HasFatalFailure()) return;
  token.cancel();
  ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
  auto ended = ran.get();
  EXPECT_TRUE(ended) << ended.error().text();

  auto shown = statuses_seen();
  auto at = [&](std::string_view text) { return std::find(shown.begin(), shown.end(), text) - shown.begin(); };
  const std::vector<std::string_view> order{"Contacting the Ostrevane VPN service", "Loading identity",
                                            "Connecting to seed relays", "Applying Home network policy", "Connected"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    ASSERT_LT(static_cast<std::size_t>(at(order[i])), shown.size()) << order[i] << "\n" << ::testing::PrintToString(shown);
    if (i > 0) {
      EXPECT_LT(at(order[i - 1]), at(order[i])) << ::testing::PrintToString(shown);
    }
  }
  ASSERT_TRUE(helper->wait_served(1));
  EXPECT_EQ(requests_seen(), (std::vector<std::string>{"Prepare", "Activate", "Release"}));
}

// Readmission after the host forgot the session: the refused renewal ends the session and the
// next one is admitted over a new peer session (the host answers it over a session of its own set
// up anew, as the client's new engine knows none of the old ones).
TEST_F(ClientOverRelay, AClientWhoseSessionTheHostForgotIsReadmitted) {
  const std::string me = client_identity();
  support::ScriptedHomeHost host(*side, road, me);
  admit_and_renew(host, [](const HomeAdmissionRequest& request) -> support::ScriptedHomeHost::Answer {
    return support::ScriptedHomeHost::refusal(request, {.kind = HomeRefusalReason::Kind::StaleSession},
                                              "The home host no longer knows this session");
  });
  if (HasFatalFailure()) return;
  // The second renewal was refused as a stale session: the session ends and, after 1 s, the next
  // one is admitted.
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 1s));
  clock->advance(1s);
  auto again = host.requests(4, 60s);
  ASSERT_EQ(again.size(), 4u) << ::testing::PrintToString(host.troubles());
  EXPECT_EQ(again[3].operation, HomeOperation::Initial);
  ASSERT_TRUE(eventually([&] { return shown("Connected") && channel->connections() == 2; }))
      << story() << ::testing::PrintToString(host.troubles()) << ::testing::PrintToString(road.refusals());
  EXPECT_EQ(helper->connections(), 2u);
  auto records = capture->records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.message == "Home session ended; readmitting" && *r.field("delay_ms") == "1000";
  }));

  token.cancel();
  ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
  auto ended = ran.get();
  EXPECT_TRUE(ended) << ended.error().text();
  auto kinds = requests_seen();
  EXPECT_EQ(kinds, (std::vector<std::string>{"Prepare", "Activate", "Release", "Prepare", "Activate", "Release"}));
}

// A helper pipe whose server is not the helper service's user (another process listening on its
// name): the session ends before it joins the relay network, and the run with it (a helper that
// is not the service is nothing a new admission cures).
TEST_F(ClientOverRelay, AHelperPipeServedByAnotherUserEndsTheSessionBeforeAdmission) {
  const std::string me = client_identity();
  support::ScriptedHomeHost host(*side, road, me);
  start_helper();
  ran = run(host.identity(), ::geteuid() + 1);
  ASSERT_EQ(ran.wait_for(60s), std::future_status::ready) << story();
  auto ended = ran.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(),
            "security validation failed: The Ostrevane VPN service pipe is not owned by the system service");
  EXPECT_TRUE(host.requests(1, 0s).empty()) << "never admitted";
  EXPECT_EQ(logged("Home session ended; readmitting"), 0u);
}

// A configuration with no Home client to be is refused before the helper is contacted or the
// status changes.
TEST_F(ClientOverRelay, AGatewayWithoutAHomeClientProfileIsRefusedBeforeAnyChannelOpens) {
  start_helper();
  const std::string someone = client_identity();
  // (The configuration check lets neither a client without a profile nor a gateway with one
  // through: a gateway is the configuration without a Home client profile.)
  auto gateway = client_config(someone);
  gateway.mode = config::VpnMode::Gateway;
  gateway.home_client.reset();
  const auto before = status->snapshot();
  auto checked = config::ValidatedConfig::check(gateway);
  ASSERT_TRUE(checked) << checked.error().text();
  auto ran_once = session(*checked);
  auto ended = finish(ran_once);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "configuration error: Native Home requires a Home client profile");
  EXPECT_EQ(helper->connections(), 0u);
  EXPECT_EQ(status->snapshot().revision, before.revision);
}

// Answers and channel names that end the session: each after its own admission where it comes
// after one, every one after Prepare with Release asked of the helper; a channel name that leaves
// the helper's directory or does not fit a socket path opens nothing.
TEST_F(ClientOverRelay, HelperAnswersAndChannelsThatEndTheSession) {
  const std::string me = client_identity();
  support::ScriptedHomeHost host(*side, road, me);
  start_helper();
  const std::string pipe = helper->path();
  // Sockets of the helper's user where an escaping name would lead: nothing may reach them.
  std::filesystem::create_directory(pipe + "-..");
  std::filesystem::create_directory(pipe + "-a");
  support::ChannelEnd escaped(pipe + "-../x"), nested(pipe + "-a/b");
  const std::string too_long = pipe + "-" + std::string(107 - pipe.size(), 'x');
  ASSERT_GT(too_long.size(), 107u);
  struct Case {
    const char* name;
    std::optional<support::HelperBytes> prepare;  // none: Prepared
    std::optional<std::string> channel;
    std::string error;
    std::vector<std::string> requests;
  } cases[] = {
      {"Activated for Prepare", frames::activated(7, "ostrevane0", pipe + "-tun"), pipe + "-tun",
       "VPN protocol error: The Ostrevane VPN service sent an unexpected answer", {"Prepare"}},
      {"Failed for Prepare", frames::failed(4, "busy"), pipe + "-tun", "service state error: busy", {"Prepare"}},
      {"no channel", std::nullopt, std::nullopt,
       "VPN protocol error: The Ostrevane VPN service did not offer a Home tunnel channel",
       {"Prepare", "Activate", "Release"}},
      {"the pipe's name without the dash", std::nullopt, pipe,
       "VPN protocol error: The Ostrevane VPN service did not offer a Home tunnel channel",
       {"Prepare", "Activate", "Release"}},
      {"a way up", std::nullopt, pipe + "-../x", "Invalid argument (os error 22)", {"Prepare", "Activate", "Release"}},
      {"a directory", std::nullopt, pipe + "-a/b", "Invalid argument (os error 22)", {"Prepare", "Activate", "Release"}},
      {"longer than a socket path", std::nullopt, too_long, "File name too long (os error 36)",
       {"Prepare", "Activate", "Release"}},
  };
  std::size_t connections = 0;
  for (const auto& c : cases) {
    {
      std::lock_guard lock(helper_mutex);
      seen.clear();
      answers.clear();
      if (c.prepare) answers["Prepare"] = *c.prepare;
      offered = c.channel;
    }
    auto ran_once = session(client(host.identity()));
    auto ended = finish(ran_once);
    ASSERT_FALSE(ended) << c.name;
    EXPECT_EQ(ended.error().text(), c.error) << c.name << "\n" << story();
    ASSERT_TRUE(helper->wait_served(++connections)) << c.name;
    EXPECT_EQ(requests_seen(), c.requests) << c.name;
    EXPECT_FALSE(connected_since->take_elapsed()) << c.name << ": never connected";
  }
  EXPECT_EQ(host.requests(6, 0s).size(), 5u) << "admitted for each case after Prepare";
  EXPECT_EQ(escaped.connections(), 0u);
  EXPECT_EQ(nested.connections(), 0u);
}

// An environment that cannot be inspected leaves the policy to the helper, which is asked to
// activate it all the same; a Release the helper does not acknowledge after the failed activation
// is logged, and the session's own error stands.
TEST_F(ClientOverRelay, AnUninspectedEnvironmentIsActivatedAndAnUnconfirmedCleanupOnlyLogged) {
  const std::string me = client_identity();
  support::ScriptedHomeHost host(*side, road, me);
  auto failing = lister_on("192.168.77.20");
  failing.adapter_failure = common::Error("the interface list is gone");
  lister->set(failing);
  start_helper(false);
  {
    std::lock_guard lock(helper_mutex);
    answers["Activate"] = frames::failed(9, "no routes today");
    answers["Release"] = frames::failed(3, "");
  }
  auto ran_once = session(client(host.identity()));
  auto ended = finish(ran_once);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "route error: no routes today");
  EXPECT_EQ(logged("Home environment could not be inspected before activation; the VPN service validates it"), 1u)
      << story();
  EXPECT_EQ(logged("Ostrevane VPN service did not confirm Home cleanup"), 1u) << story();
  EXPECT_EQ(requests_seen(), (std::vector<std::string>{"Prepare", "Activate", "Release"}));
}

// A stop that comes while the helper sets the tunnel up ends the session before the packet
// service: the channel that opened is closed unused, and the helper is asked to undo it.
TEST_F(ClientOverRelay, CancelledDuringTunnelSetUp) {
  const std::string me = client_identity();
  support::ScriptedHomeHost host(*side, road, me);
  // The stop before the answer: the Activate exchange itself is not raced against it.
  before_answer = [this](const std::string& kind) {
    if (kind == "Activate") token.cancel();
  };
  start_helper();
  auto ran_once = session(client(host.identity()));
  auto ended = finish(ran_once);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "service state error: Home connection cancelled during OS setup") << story();
  EXPECT_TRUE(channel->first_closed_unwritten()) << "no tunnel stays open";
  ASSERT_TRUE(helper->wait_served(1));
  EXPECT_EQ(requests_seen(), (std::vector<std::string>{"Prepare", "Activate", "Release"}));
  EXPECT_FALSE(connected_since->take_elapsed());
}

// The helper ends the Home connection because the network changed: the packet service is
// stopped and awaited (quietly: it stops cleanly), the helper is still asked to undo the
// connection, and the session ends with the end that readmission accepts. The seed relays that
// are not loopback went to the helper in Activate, to stay outside the tunnel.
TEST_F(ClientOverRelay, TheHelperEndingThePolicyStopsThePacketServiceAndStillReleases) {
  const std::string me = client_identity();
  support::ScriptedHomeHost host(*side, road, me);
  extra_seeds = {"192.0.2.7:9", "[2001:db8::1]:9", "192.0.2.7:10"};
  after_answer = [this](const std::string& kind, support::HelperPeer& peer) {
    if (kind != "Activate") return;
    EXPECT_TRUE(channel->wait_connected(30s));
    peer.send(frames::failed(6, "The current network changed; reconnect Home to validate its routes and DNS"));
  };
  start_helper();
  auto ran_once = session(client(host.identity()));
  auto ended = finish(ran_once);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), VpnError::Kind::HomeNetworkPolicyEnded);
  EXPECT_EQ(ended.error().text(),
            "Home network policy ended: The current network changed; reconnect Home to validate its routes and DNS");
  ASSERT_TRUE(helper->wait_served(1));
  EXPECT_EQ(requests_seen(), (std::vector<std::string>{"Prepare", "Activate", "Release"}));
  EXPECT_EQ(logged("Home packet service stopped after the network policy ended"), 0u) << story();
  EXPECT_TRUE(connected_since->take_elapsed()) << "the session had connected";
  std::lock_guard lock(helper_mutex);
  EXPECT_EQ(activated_relays, (std::vector<std::string>{"192.0.2.7", "2001:db8::1"}));
}

// On the granted Home network itself: the helper is released first and takes no part, the
// session runs without Home routes, and one more resolver on that network ends it for
// readmission.
TEST_F(ClientOverRelay, AnOverlappingRouteRunsWithoutHomeRoutesUntilTheEnvironmentChanges) {
  const std::string me = client_identity();
  support::ScriptedHomeHost host(*side, road, me);
  lister->set(lister_on("192.168.77.20"));
  start_helper(false);
  auto ran_once = session(client(host.identity()));
  const std::string mesh_only = "On your home network. Home access isn't needed here, and file sharing stays on.";
  ASSERT_TRUE(eventually([&] { return shown(mesh_only); })) << story();
  EXPECT_TRUE(status->snapshot().without_home_routes);
  EXPECT_EQ(requests_seen(), (std::vector<std::string>{"Prepare", "Release"}));
  EXPECT_EQ(logged("Home network overlaps the current network; running without Home routes"), 1u);

  lister->set(lister_on("192.168.77.20", {"192.168.1.1", "192.168.77.1"}));
  std::ofstream(resolv_conf) << "nameserver 192.168.1.1\nnameserver 192.168.77.1\n";
  auto ended = finish(ran_once);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), VpnError::Kind::HomeReadmissionRequired) << ended.error().text();
  EXPECT_FALSE(status->snapshot().without_home_routes);
  EXPECT_TRUE(connected_since->take_elapsed());
  auto records = capture->records();
  auto change = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "Home environment fingerprint changed while running without Home routes; readmitting";
  });
  ASSERT_NE(change, records.end()) << story();
  EXPECT_EQ(*change->field("networks_changed"), "false");
  EXPECT_EQ(*change->field("dns_servers_added"), "1");
  EXPECT_EQ(*change->field("dns_servers_removed"), "0");
  EXPECT_EQ(logged("Home mesh-only service stopped after the network changed"), 0u);
}

// The Release before the run without Home routes is no cleanup: a helper that refuses it ends
// the session, and nothing runs.
TEST_F(ClientOverRelay, AFailedReleaseBeforeTheRunWithoutHomeRoutesEndsTheSession) {
  const std::string me = client_identity();
  support::ScriptedHomeHost host(*side, road, me);
  lister->set(lister_on("192.168.77.20"));
  answers["Release"] = frames::failed(11, "the service is stopping");
  start_helper(false);
  auto ran_once = session(client(host.identity()));
  auto ended = finish(ran_once);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "service state error: the service is stopping");
  EXPECT_EQ(requests_seen(), (std::vector<std::string>{"Prepare", "Release"}));
  EXPECT_EQ(logged("Home network overlaps the current network; running without Home routes"), 0u);
  EXPECT_EQ(logged("Ostrevane VPN service did not confirm Home cleanup"), 0u);
  EXPECT_FALSE(status->snapshot().without_home_routes);
  EXPECT_FALSE(connected_since->take_elapsed());
}

}  // namespace home_session_test
}  // namespace mesh_vpn::native_home
