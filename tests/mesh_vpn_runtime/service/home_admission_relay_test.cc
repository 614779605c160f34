// A Home host's run over the test relay: the mesh start with its admission state, the host
// service loop on the engine's lanes, and devices whose Home admission requests reach the host as
// live session packets on its relay connection. The paired device is admitted with its tunnel
// addresses, an unpaired one refused with the exact text. The answers travel back through the
// owned send over the session the host prepared for each device, to the devices attached to the
// test relay (an acceptance only while the device's authorization stays valid); other payloads
// go through the engine's circuit-only send seam (a stand-in, or the relay client's live send).
#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/random.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/admission/client_leases.h"
#include "mesh_vpn/admission/password_access.h"
#include "mesh_vpn/mesh/mesh.h"
#include "mesh_vpn/service/host_loop.h"
#include "mesh_vpn_runtime/service/home_device.h"
#include "mesh_vpn/service/start_mesh.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/userspace_gateway/home_budget.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/dns_observer.h"
#include "mesh_vpn_runtime/userspace_gateway/home_dns_fixture.h"
#include "mesh_vpn/wire/control.h"
#include "mesh_vpn/wire/vpn_batch.h"
#include "common/internet_checksum.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"
#include "relay_lib/schema/wire_envelope.h"
#include "support/temp_dir.h"
#include "support/test_device.h"
#include "support/test_relay.h"
#include "support/test_relay_handshake.h"
#include "support/test_relay_road.h"
#include "support/test_relay_setup.h"

namespace mesh_vpn::service {
namespace home_admission_relay_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The host's sends, handed to the devices they are addressed to.
class DeviceRoad final : public mesh::DirectSend {
 public:
  void add(support::TestDevice& device) {
    std::lock_guard lock(mutex_);
    devices_[device.identity()] = &device;
  }
  asio::awaitable<common::Result<std::string, std::string>> send_direct(
      std::string, std::string target, std::vector<std::uint8_t> payload) override {
    support::TestDevice* device = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto found = devices_.find(target);
      if (found != devices_.end()) device = found->second;
    }
    if (!device) co_return std::unexpected(std::string("Not connected"));
    device->take(std::move(payload));
    co_return std::string();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, support::TestDevice*> devices_;
};

struct HomeHostOverRelay : ::testing::Test {
  // `stream_window`: each stream's receive window at the relay (none: the QUIC default).
  explicit HomeHostOverRelay(std::optional<std::uint64_t> stream_window = std::nullopt) : window(stream_window) {}

  std::optional<std::uint64_t> window;
  support::RelayKey relay_key = relay_lib::crypto::asymmetric::generate_signing_key().first;
  // The cheapest hello, and the host started with the configuration that asks no more: mining at
  // the compiled-in difficulty could outlast the real-time readiness wait on a loaded machine.
  std::shared_ptr<support::RelayHandshake> side =
      std::make_shared<support::RelayHandshake>(relay_key, support::cheapest_client_handshake());
  std::shared_ptr<support::RelaySetupSide> setup = std::make_shared<support::RelaySetupSide>(std::vector{relay_key});
  support::TestRelay relay{support::TestRelayOptions{.protocol = "vantorlink-session-v2",
                                                     .stream_window = window,
                                                     .setup = setup,
                                                     .relay_keys = {relay_key},
                                                     .handshake = side}};
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "home-relay-test", .worker_threads = 2, .blocking_threads = 4}).value();
  std::shared_ptr<status::VpnRuntimeState> status = status::VpnRuntimeState::create();
  support::TempDir dir;
  support::TestDevice paired, stranger;
  // The relay the host and the devices are attached to (the devices once they attach).
  support::RelayRoad relay_road{relay, side, setup, relay_key};
  std::shared_ptr<DeviceRoad> road = std::make_shared<DeviceRoad>();
  std::shared_ptr<mesh::DirectSend> send_path = road;  // the host's send: the stand-in by default
  common::rt::CancellationToken token;
  std::shared_ptr<mesh::engine::MeshEngine> engine;
  std::shared_ptr<admission::AdmissionState> admission;
  std::future<std::optional<common::Result<void, VpnError>>> loop;
  PairingStep pairing_step = nullptr;  // none: the host's own
  std::vector<std::string> also_paired;  // identities paired beside `paired`
  std::shared_ptr<PacketDeviceRoad> device_road = packet_device_road(std::make_shared<test_devices::HomeSessionsDevice>());

  ~HomeHostOverRelay() override {
    token.cancel();
    if (loop.valid()) (void)loop.wait_for(20s);
    if (engine) {
      auto stopped = asio::co_spawn(runtime->executor(), mesh::stop_transport(*engine), asio::use_future);
      (void)stopped.wait_for(20s);
    }
    runtime->shutdown(5s);
  }

  config::ValidatedConfig gateway() {
    auto c = config::AppConfig::default_config();
    c.mode = config::VpnMode::Gateway;
    c.identity_path = dir.path() / "mesh-vpn.key";
    auto checked = config::ValidatedConfig::check(std::move(c));
    EXPECT_TRUE(checked) << checked.error().text();
    return *checked;
  }
  // The Home host's admission state: the paired device on its allowlist and in the website's
  // confirmed host access policy.
  std::shared_ptr<admission::AdmissionState> home_state() {
    config::AppConfig c = admission::testing::host_config();
    c.whitelist_enabled = true;
    c.whitelist = {paired.identity()};
    c.whitelist.insert(c.whitelist.end(), also_paired.begin(), also_paired.end());
    auto state = admission::AdmissionState::create({.config = c,
                                                    .classic_gateway = false,
                                                    .password = std::make_shared<admission::password_access::PasswordAccess>()});
    auto policy = state->host_access_policy.try_write();
    **policy = admission::HostAccessPolicy{
        .valid_until = state->clock->now() + 1h, .approved = {c.whitelist.begin(), c.whitelist.end()}, .confirmed = true};
    return state;
  }
  void run_host() {
    MeshStart start{.config = gateway(),
                    .seed_relays = {"127.0.0.1:" + std::to_string(relay.address().port)},
                    .run_token = token,
                    .runtime = status,
                    .admission = home_state(),
                    .home_session_step = nullptr};
    auto wrapped = [](asio::awaitable<common::Result<MeshSession, VpnError>> t)
        -> asio::awaitable<std::optional<common::Result<MeshSession, VpnError>>> { co_return co_await std::move(t); };
    auto started = asio::co_spawn(runtime->executor(),
                                  wrapped(start_mesh(std::move(start), {.runtime = runtime.get(),
                                                         .relay_configuration = support::cheapest_relay_configuration(),
                                                         .direct_send = send_path})),
                                  asio::use_future);
    ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
    auto session = std::move(*started.get());
    ASSERT_TRUE(session) << session.error().text();
    engine = session->engine;
    admission = session->admission;
    HostLoop host{.context = {.gateway_identity = std::nullopt, .gateway_admission = session->admission, .home_host = true},
                  .token = token,
                  .runtime = status,
                  .mesh = engine_mesh(engine),
                  .packet_device = device_road,
                  .mtu = 1500,
                  .decisions = {.mesh = nullptr,
                                .runtime = runtime.get(),
                                .network_check = nullptr,
                                .readiness = nullptr,
                                .before_commit_checks = nullptr},
                  .pairing_step = pairing_step};
    mesh::IncomingBlock block{.control = std::move(session->lanes.control), .default_lane = std::move(session->lanes.default_lane)};
    auto looped = [](HostLoop h, mesh::IncomingBlock b) -> asio::awaitable<std::optional<common::Result<void, VpnError>>> {
      co_return co_await spawn_host_loop(std::move(h), std::move(b));
    };
    loop = asio::co_spawn(runtime->executor(), looped(std::move(host), std::move(block)), asio::use_future);
  }
  // The host run with the relay client's live send, and the paired device attached to the relay
  // with its own session with the host set up.
  void run_host_over_relay() {
    auto relay_send = std::make_shared<mesh::RelaySend>();
    send_path = relay_send;
    ASSERT_NO_FATAL_FAILURE(run_host());
    relay_send->attach(engine->network_manager());
    paired.attach(relay_road);
    ASSERT_TRUE(paired.establish_over(relay_road, engine->registered_identity()))
        << testing::PrintToString(relay_road.refusals());
  }
  // The grant of the Home network's first lease.
  static void expect_first_lease(const std::vector<std::uint8_t>& payload) {
    auto answer = wire::control::decode_home_control(payload);
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(std::holds_alternative<HomeAdmissionAccepted>(*answer));
    auto& grant = std::get<HomeAdmissionAccepted>(*answer);
    EXPECT_EQ(grant.tunnel_ipv4, (std::array<std::uint8_t, 4>{10, 77, 0, 2}));
    EXPECT_EQ(asio::ip::address_v6(grant.tunnel_ipv6).to_string(), "fd77:a7c1:5e3b::2");
  }
  static void expect_refusal(const std::vector<std::uint8_t>& payload, const std::string& text) {
    auto rejection = wire::control::decode_home_control(payload);
    ASSERT_TRUE(rejection) << rejection.error().text();
    ASSERT_TRUE(std::holds_alternative<HomeAdmissionRejection>(*rejection));
    EXPECT_EQ(std::get<HomeAdmissionRejection>(*rejection).message, text);
  }
  static std::vector<std::uint8_t> home_request(std::uint8_t attempt) {
    HomeAdmissionRequest request{.attempt_id = *HomeAttemptId::create(admission::testing::bytes16(attempt))};
    return *wire::control::encode_home_request(request);
  }
  // Runs a task of the test's on the host's runtime to its end.
  template <typename T>
  T run_task(asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
    auto done = asio::co_spawn(runtime->executor(), wrapped(std::move(task)), asio::use_future);
    EXPECT_EQ(done.wait_for(120s), std::future_status::ready);
    return std::move(*done.get());
  }
  // The uses the host's own session with the peer has carried.
  std::uint64_t uses_of_session_with(const std::string& peer) {
    auto registry = engine->network_manager()->session_registry(engine->registered_identity());
    auto use = registry ? registry->live().use(peer) : std::nullopt;
    return use ? use->count : 0;
  }
  // Every stream the host opened to the relay so far, in order.
  std::vector<support::RelayStream> host_streams() const {
    std::vector<support::RelayStream> all;
    for (auto& connection : relay.connections()) all.insert(all.end(), connection.streams.begin(), connection.streams.end());
    return all;
  }
};

// The answers take the owned send over the host's own session with each device, never the
// engine's direct-send seam: the stand-in installed there hands nothing to the devices. A
// repeated request gets the same grant; a reused attempt or a stale endpoint is refused.
TEST_F(HomeHostOverRelay, APairedDeviceIsAdmittedAndAnUnpairedOneRefusedWithTheExactText) {
  ASSERT_NO_FATAL_FAILURE(run_host());
  const std::string host = engine->registered_identity();
  road->add(paired);
  road->add(stranger);
  paired.attach(relay_road);
  stranger.attach(relay_road);
  ASSERT_TRUE(paired.establish(*engine->network_manager(), host));
  ASSERT_TRUE(stranger.establish(*engine->network_manager(), host));

  paired.send(*side, host, home_request(1));
  auto accepted = paired.received(1, 60s);
  ASSERT_EQ(accepted.size(), 1u) << "the paired device's request reached the host over its relay connection; refused: "
                                 << testing::PrintToString(relay_road.refusals());
  ASSERT_NO_FATAL_FAILURE(expect_first_lease(accepted[0]));

  stranger.send(*side, host, home_request(2));
  auto refused = stranger.received(1, 60s);
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(expect_refusal(refused[0], "This device is not allowed"));
  EXPECT_EQ(relay_road.handed().size(), 2u) << "each answer went through the relay";

  // The device repeats its request (it missed the answer): the same grant. The same attempt with
  // another input is refused, and so is a replacement through the very endpoint of the session
  // it would replace.
  auto answer_to = [&](const HomeAdmissionRequest& request, std::size_t count) {
    paired.send(*side, host, *wire::control::encode_home_request(request));
    auto all = paired.received(count, 60s);
    EXPECT_EQ(all.size(), count) << testing::PrintToString(relay_road.refusals());
    std::optional<HomeControlMessage> answer;
    if (all.size() != count) return answer;
    auto decoded = wire::control::decode_home_control(all.back());
    EXPECT_TRUE(decoded) << decoded.error().text();
    if (decoded) answer = std::move(*decoded);
    return answer;
  };
  const HomeAdmissionRequest first{.attempt_id = *HomeAttemptId::create(admission::testing::bytes16(1))};

  auto granted = wire::control::decode_home_control(accepted[0]);
  ASSERT_TRUE(granted && std::holds_alternative<HomeAdmissionAccepted>(*granted));
  const auto grant = std::get<HomeAdmissionAccepted>(*granted);

  auto again = answer_to(first, 2);
  ASSERT_TRUE(again && std::holds_alternative<HomeAdmissionAccepted>(*again));
  const auto& repeated = std::get<HomeAdmissionAccepted>(*again);
  EXPECT_EQ(repeated.session_id, grant.session_id);
  EXPECT_EQ(repeated.tunnel_ipv4, grant.tunnel_ipv4);
  EXPECT_EQ(repeated.tunnel_ipv6, grant.tunnel_ipv6);
  EXPECT_EQ(repeated.attempt_id, grant.attempt_id);

  auto other_mode = first;
  other_mode.mode = config::HomeConnectionMode::HomeInternet;
  auto reused = answer_to(other_mode, 3);
  ASSERT_TRUE(reused && std::holds_alternative<HomeAdmissionRejection>(*reused));
  EXPECT_EQ(std::get<HomeAdmissionRejection>(*reused).message, "Home attempt was reused with different input");
  EXPECT_EQ(std::get<HomeAdmissionRejection>(*reused).attempt_id, first.attempt_id);

  const HomeAdmissionRequest replace{.attempt_id = *HomeAttemptId::create(admission::testing::bytes16(2)),
                                     .operation = HomeOperation::Replace,
                                     .session_id = grant.session_id};
  auto stale = answer_to(replace, 4);
  ASSERT_TRUE(stale && std::holds_alternative<HomeAdmissionRejection>(*stale));
  EXPECT_EQ(std::get<HomeAdmissionRejection>(*stale).message, "Home replacement requires a fresh endpoint");

  auto lease = run_task(admission::leases::live_lease(*admission, paired.identity()));
  ASSERT_TRUE(lease && lease->home);
  EXPECT_EQ(lease->home->session_id(), grant.session_id) << "the session stayed as it was";

  token.cancel();
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  auto ended = loop.get();
  ASSERT_TRUE(ended && *ended) << (ended && !*ended ? ended->error().text() : "");
  EXPECT_EQ(paired.received(5, 0ms).size(), 4u);
  EXPECT_EQ(stranger.received(1, 0ms).size(), 1u);
}

// The host's sends to devices attached to the relay, with the relay client's live send installed
// as the daemon installs it: the host sets up its own peer session with each device over its
// circuit to the relay (the device answers the controls), and its answer goes out once through
// the owned send over that session, as a live session packet that the relay checks and hands on.
// The paired device gets its grant, the stranger its refusal; a payload for a device no relay
// announced fails closed with the relay client's reason. The paired device sets up its own
// session with the host over the relay. A prepared payload goes out once: its second send finds
// its reservation taken, and a stopped engine sends nothing.
TEST_F(HomeHostOverRelay, TheHostsAnswersGoThroughTheOwnedSendToTheAttachedDevices) {
  auto relay_send = std::make_shared<mesh::RelaySend>();
  send_path = relay_send;
  {
    // Before the manager is attached the send has nowhere to go.
    auto early = asio::co_spawn(runtime->executor(), relay_send->send_direct("a", paired.identity(), {1}), asio::use_future);
    ASSERT_EQ(early.wait_for(20s), std::future_status::ready);
    auto sent = early.get();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Not connected");
  }
  ASSERT_NO_FATAL_FAILURE(run_host());
  relay_send->attach(engine->network_manager());
  const std::string host = engine->registered_identity();
  ASSERT_TRUE(stranger.establish(*engine->network_manager(), host));
  {
    // No relay has announced the stranger yet: no route, nothing sent.
    auto direct = [](std::shared_ptr<mesh::engine::MeshEngine> e, std::string target)
        -> asio::awaitable<common::Result<std::string, VpnError>> {
      std::vector<std::uint8_t> payload = home_request(7);
      co_return co_await mesh::send_vpn_payload(*e, std::move(target), std::move(payload));
    };
    auto sending = asio::co_spawn(runtime->executor(), direct(engine, stranger.identity()), asio::use_future);
    ASSERT_EQ(sending.wait_for(60s), std::future_status::ready);
    auto sent = sending.get();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(),
              "mesh transport error: circuit-only delivery failed closed: Peer session transport failed: No authenticated "
              "target attachment");
  }

  paired.attach(relay_road);
  stranger.attach(relay_road);
  // The paired device sets up its own session over the relay, as a device in another process
  // would; the stranger's was set up straight with the host's endpoint before.
  ASSERT_TRUE(paired.establish_over(relay_road, host))
      << testing::PrintToString(relay_road.refusals()) << testing::PrintToString(paired.refusals());
  paired.send(*side, host, home_request(1));
  auto accepted = paired.received(1, 60s);
  ASSERT_EQ(accepted.size(), 1u) << "refused by the relay: " << testing::PrintToString(relay_road.refusals())
                                 << ", by the device: " << testing::PrintToString(paired.refusals());
  ASSERT_NO_FATAL_FAILURE(expect_first_lease(accepted[0]));

  stranger.send(*side, host, home_request(2));
  auto refused = stranger.received(1, 60s);
  ASSERT_EQ(refused.size(), 1u) << testing::PrintToString(relay_road.refusals());
  ASSERT_NO_FATAL_FAILURE(expect_refusal(refused[0], "This device is not allowed"));
  EXPECT_TRUE(relay_road.refusals().empty()) << testing::PrintToString(relay_road.refusals());
  // The use is counted once the host's write has completed, maybe after the device has its answer.
  EXPECT_TRUE(support::TestRelay::wait([&] { return uses_of_session_with(paired.identity()) == 1u; }))
      << uses_of_session_with(paired.identity()) << ": the answer counted once on the host's session";

  // A payload prepared for the paired device goes out once; the second send of it is refused
  // before anything is written.
  const std::vector<std::uint8_t> note{'n', 'o', 't', 'e'};
  auto prepared = run_task(mesh::prepare_live_send(*engine, paired.identity(), note));
  ASSERT_TRUE(prepared) << prepared.error().text();
  auto first = run_task(mesh::send_owned_payload(*engine, prepared->session, prepared->payload));
  ASSERT_TRUE(first) << first.error().text();
  auto arrived = paired.received(2, 60s);
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_EQ(arrived[1], note);
  EXPECT_EQ(uses_of_session_with(paired.identity()), 2u);
  const auto handed = relay_road.handed().size();
  auto again = run_task(mesh::send_owned_payload(*engine, prepared->session, prepared->payload));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "mesh transport error: circuit-only delivery failed closed: managed payload reservation is unavailable");
  EXPECT_EQ(uses_of_session_with(paired.identity()), 2u) << "a refused send is no use of the session";

  // Prepared, then the engine stops: the send is the engine's cancellation, nothing goes out.
  auto last = run_task(mesh::prepare_live_send(*engine, paired.identity(), note));
  ASSERT_TRUE(last) << last.error().text();
  engine->token().cancel();
  auto stopped = run_task(mesh::send_owned_payload(*engine, last->session, last->payload));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "service state error: VPN send cancelled");
  EXPECT_EQ(relay_road.handed().size(), handed);

  token.cancel();
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  auto ended = loop.get();
  ASSERT_TRUE(ended && *ended) << (ended && !*ended ? ended->error().text() : "");
  EXPECT_EQ(paired.received(3, 0ms).size(), 2u);
  EXPECT_EQ(stranger.received(2, 0ms).size(), 1u);
}

// A pairing frame a device sends over its session through the relay starts the host's pairing
// job: the step sees the frame as sent, and its answer reaches the device through the relay
// client's live send. A frame with no answer sends nothing.
TEST_F(HomeHostOverRelay, APairingFrameOverADevicesSessionIsAnsweredThroughTheRelay) {
  using Bytes = std::vector<std::uint8_t>;
  auto relay_send = std::make_shared<mesh::RelaySend>();
  send_path = relay_send;
  const Bytes frame{0, 0, 0, 1, 'V', 'L', 'P', 'A', 1, 2, 3};
  const Bytes silent{0, 0, 0, 1, 'V', 'L', 'P', 'A', 0};
  std::mutex mutex;
  std::vector<std::pair<std::string, Bytes>> stepped;
  pairing_step = [&](const PairingRequest& request) -> common::Result<std::optional<Bytes>, VpnError> {
    std::lock_guard lock(mutex);
    stepped.emplace_back(request.sender, request.payload);
    if (request.payload == silent) return std::optional<Bytes>{};
    return std::optional<Bytes>(Bytes{0, 0, 0, 2, 'V', 'L', 'P', 'A', 9});
  };
  ASSERT_NO_FATAL_FAILURE(run_host());
  relay_send->attach(engine->network_manager());
  const std::string host = engine->registered_identity();
  paired.attach(relay_road);
  ASSERT_TRUE(paired.establish_over(relay_road, host)) << testing::PrintToString(relay_road.refusals());

  paired.send(*side, host, silent);
  paired.send(*side, host, frame);
  auto answered = paired.received(1, 60s);
  ASSERT_EQ(answered.size(), 1u) << testing::PrintToString(relay_road.refusals());
  EXPECT_EQ(answered[0], (Bytes{0, 0, 0, 2, 'V', 'L', 'P', 'A', 9}));
  {
    std::lock_guard lock(mutex);
    // Lane 0 runs two jobs at once: the two frames are stepped in either order.
    std::vector<std::pair<std::string, Bytes>> expected{{paired.identity(), silent}, {paired.identity(), frame}};
    std::sort(stepped.begin(), stepped.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stepped, expected);
  }
  token.cancel();
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(paired.received(2, 0ms).size(), 1u) << "the silent frame got nothing";
}

// A refused Initial request drops the host's peer session with the device before the refusal
// leaves, so the refusal needs a session set up anew (the relay hands the device new controls);
// the device sets up its own again for its next attempt. A refused Renew keeps the session: its
// refusal goes without a set-up.
TEST_F(HomeHostOverRelay, ARefusedInitialDropsThePeerSessionAndARefusedRenewKeepsIt) {
  auto relay_send = std::make_shared<mesh::RelaySend>();
  send_path = relay_send;
  ASSERT_NO_FATAL_FAILURE(run_host());
  relay_send->attach(engine->network_manager());
  const std::string host = engine->registered_identity();
  stranger.attach(relay_road);
  const auto controls_to_stranger = [&] {
    auto all = relay_road.controls();
    return std::count(all.begin(), all.end(), stranger.identity());
  };
  std::uint8_t attempt = 0;
  // A renewal of a session the stranger never had: refused, as is its Initial.
  const auto renewal = [&] {
    const HomeAdmissionRequest renew{.attempt_id = *HomeAttemptId::create(admission::testing::bytes16(++attempt)),
                                     .operation = HomeOperation::Renew,
                                     .session_id = *HomeSessionId::create(admission::testing::bytes16(99)),
                                     .known_policy_generation = 1};
    return *wire::control::encode_home_request(renew);
  };
  const auto refused_after = [&](std::vector<std::uint8_t> request, std::size_t answers) {
    stranger.send(*side, host, std::move(request));
    auto all = stranger.received(answers, 60s);
    ASSERT_EQ(all.size(), answers) << testing::PrintToString(relay_road.refusals());
    auto answer = wire::control::decode_home_control(all.back());
    ASSERT_TRUE(answer && std::holds_alternative<HomeAdmissionRejection>(*answer));
  };
  ASSERT_TRUE(stranger.establish_over(relay_road, host)) << testing::PrintToString(relay_road.refusals());
  // The first refusal sets up the host's own session with the stranger; it stays.
  ASSERT_NO_FATAL_FAILURE(refused_after(renewal(), 1));
  const auto kept = controls_to_stranger();
  ASSERT_NO_FATAL_FAILURE(refused_after(renewal(), 2));
  EXPECT_EQ(controls_to_stranger(), kept) << "a refused Renew keeps the session";

  ASSERT_NO_FATAL_FAILURE(refused_after(home_request(50), 3));
  EXPECT_GT(controls_to_stranger(), kept) << "the refusal of an Initial went over a session set up after the drop";
  // The stranger sets up its own session again for its next attempt.
  ASSERT_TRUE(stranger.establish_over(relay_road, host)) << testing::PrintToString(relay_road.refusals());
  ASSERT_NO_FATAL_FAILURE(refused_after(renewal(), 4));
  token.cancel();
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
}

// A device's Home DNS over TCP is observed on its authorization (the connection's DNS observer,
// fed the device's framed query and the framed answer sent back, as the connection passes them);
// the device's renewal, a second later, is answered over the relay with its tunnel and virtual
// DNS addresses and that observation, with its age. Before anything was observed, the grant carries none.
TEST_F(HomeHostOverRelay, ARenewalAnswerCarriesTheDevicesLatestDnsObservationWithItsAge) {
  auto relay_send = std::make_shared<mesh::RelaySend>();
  send_path = relay_send;
  ASSERT_NO_FATAL_FAILURE(run_host());
  relay_send->attach(engine->network_manager());
  const std::string host = engine->registered_identity();
  paired.attach(relay_road);
  ASSERT_TRUE(paired.establish_over(relay_road, host)) << testing::PrintToString(relay_road.refusals());
  // Strict Home DNS: the device's DNS goes to the virtual DNS addresses, and is observed.
  const HomeAdmissionRequest initial{.attempt_id = *HomeAttemptId::create(admission::testing::bytes16(1)), .strict_dns = true};
  paired.send(*side, host, *wire::control::encode_home_request(initial));
  auto first = paired.received(1, 60s);
  ASSERT_EQ(first.size(), 1u) << testing::PrintToString(relay_road.refusals());
  auto granted = wire::control::decode_home_control(first[0]);
  ASSERT_TRUE(granted && std::holds_alternative<HomeAdmissionAccepted>(*granted));
  const auto grant = std::get<HomeAdmissionAccepted>(*granted);
  EXPECT_EQ(grant.dns_policy, HomeDnsPolicy::StrictHome);
  EXPECT_FALSE(grant.dns_observation) << "nothing observed yet";

  auto lease = run_task(admission::leases::live_lease(*admission, paired.identity()));
  ASSERT_TRUE(lease && lease->home);
  const admission::home_authorization::HomeAuthorization authorization(lease->home->authorization());
  auto budget = userspace_gateway::home_budget::HomeBudget::plan(513, 149'120, std::uint64_t{8} << 30);
  ASSERT_TRUE(budget);
  common::rt::CancellationToken connection;
  auto observer = userspace_gateway::home_forwarder::dns_observer::DnsObserver::create(
      runtime->executor(), *budget, std::make_shared<userspace_gateway::home_budget::HomeDeviceShare>(), authorization,
      connection);
  ASSERT_TRUE(observer);
  const auto query = home_dns_fixture::query("printer.home.arpa", 0x4242);
  auto answer = query;
  answer[2] = 0x81;  // a response, recursion desired
  answer[3] = 0x80;  // recursion available, NOERROR
  const auto framed = [](const std::vector<std::uint8_t>& message) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return out;
  };
  observer->observe_query(framed(query));
  observer->match_response(framed(answer));
  const auto observed = [&] {
    auto latest = userspace_gateway::home_forwarder::dns_observer::DnsObserver::latest(authorization);
    return latest && *latest;
  };
  for (int i = 0; i < 1000 && !observed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(observed()) << "the observer recorded the exchange";
  connection.cancel();  // the connection ends; its record stays with the authorization
  std::this_thread::sleep_for(1100ms);  // so that the observation is at least a second old

  const HomeAdmissionRequest renew{.attempt_id = *HomeAttemptId::create(admission::testing::bytes16(2)),
                                   .operation = HomeOperation::Renew,
                                   .strict_dns = true,
                                   .session_id = grant.session_id,
                                   .known_policy_generation = grant.policy_generation};
  paired.send(*side, host, *wire::control::encode_home_request(renew));
  auto answers = paired.received(2, 60s);
  ASSERT_EQ(answers.size(), 2u) << testing::PrintToString(relay_road.refusals());
  auto renewed = wire::control::decode_home_control(answers[1]);
  ASSERT_TRUE(renewed) << renewed.error().text();
  ASSERT_TRUE(std::holds_alternative<HomeAdmissionAccepted>(*renewed));
  const auto& accepted = std::get<HomeAdmissionAccepted>(*renewed);
  EXPECT_EQ(accepted.session_id, grant.session_id);
  EXPECT_EQ(accepted.tunnel_ipv4, (std::array<std::uint8_t, 4>{10, 77, 0, 2}));
  EXPECT_EQ(asio::ip::address_v6(accepted.tunnel_ipv6).to_string(), "fd77:a7c1:5e3b::2");
  std::vector<std::string> dns_addresses;
  for (const auto& address : accepted.virtual_dns) dns_addresses.push_back(address.to_string());
  EXPECT_EQ(dns_addresses, (std::vector<std::string>{"10.77.0.1", "fd77:a7c1:5e3b::1"}));
  ASSERT_TRUE(accepted.dns_observation) << "the renewal carries the observation";
  const auto& dns = *accepted.dns_observation;
  EXPECT_EQ(dns.sequence, 1u);
  EXPECT_EQ(dns.query_ordinal, 1u);
  EXPECT_EQ(dns.outcome, userspace_gateway::home_dns::HomeDnsOutcome::Answered);
  EXPECT_EQ(dns.response_code, 0);
  EXPECT_EQ(dns.failure, std::nullopt);
  EXPECT_GE(dns.age_seconds, 1u);
  EXPECT_LT(dns.age_seconds, 60u);
  token.cancel();
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
}

// The engine's payload send at its size limit, to a device attached to the relay: 524,288 bytes
// arrive byte-exact over the relay client's live send; one byte more fails closed before anything
// is sent; once the device left the relay, a send fails closed and nothing goes to the relay.
TEST_F(HomeHostOverRelay, TheLargestPayloadArrivesByteExactAndOneByteMoreOrADeviceGoneFailsClosed) {
  ASSERT_NO_FATAL_FAILURE(run_host_over_relay());
  const std::string host = engine->registered_identity();

  const auto send = [&](std::size_t size) {
    std::vector<std::uint8_t> payload(size);
    common::random::fill(payload);
    auto direct = [](std::shared_ptr<mesh::engine::MeshEngine> e, std::string target, std::vector<std::uint8_t> bytes)
        -> asio::awaitable<common::Result<std::string, VpnError>> {
      co_return co_await mesh::send_vpn_payload(*e, std::move(target), std::move(bytes));
    };
    auto sending = asio::co_spawn(runtime->executor(), direct(engine, paired.identity(), payload), asio::use_future);
    EXPECT_EQ(sending.wait_for(120s), std::future_status::ready);
    return std::pair(sending.get(), payload);
  };
  auto [sent, largest] = send(524'288);
  ASSERT_TRUE(sent) << sent.error().text() << " " << testing::PrintToString(relay_road.refusals());
  auto arrived = paired.received(1, 60s);
  ASSERT_EQ(arrived.size(), 1u) << testing::PrintToString(paired.refusals());
  EXPECT_TRUE(arrived[0] == largest) << "byte-exact";

  auto [too_large, ignored] = send(524'289);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().text(),
            "mesh transport error: circuit-only delivery failed closed: Encrypted payload exceeds the supported size");
  EXPECT_EQ(paired.received(2, 0ms).size(), 1u);
  EXPECT_TRUE(relay_road.refusals().empty()) << testing::PrintToString(relay_road.refusals());

  // The device leaves the relay: its sessions end at the host, and the next send fails closed
  // without anything handed to the relay for it (no other road is tried).
  const auto handed_before = relay_road.handed().size();
  relay_road.detach(paired.identity());
  ASSERT_TRUE(support::TestRelay::wait([&] {
    auto current = engine->network_manager()->peer_session(host, paired.identity());
    return current && *current == nullptr;
  })) << "the host's session with the device ended";
  auto [after_leaving, unsent] = send(1'000);
  ASSERT_FALSE(after_leaving);
  EXPECT_EQ(after_leaving.error().text(),
            "mesh transport error: circuit-only delivery failed closed: Peer session transport failed: No authenticated "
            "target attachment");
  EXPECT_EQ(relay_road.handed().size(), handed_before);
  EXPECT_EQ(paired.received(2, 0ms).size(), 1u);
}

// A relay that stops reading the host's streams once the device is admitted, with a receive
// window well below a session packet's size, so that the host's next answer stalls mid-write.
struct HomeHostOverAHeldRelay : HomeHostOverRelay {
  HomeHostOverAHeldRelay() : HomeHostOverRelay(256) {}
};

// The device's authorization is revoked while the host's answer is being written: the send fails
// closed at once, its stream is reset with code 0 (never finished), and nothing reaches the
// device; the host's session with the device counts no use for it.
TEST_F(HomeHostOverAHeldRelay, AnAnswerWhoseAuthorizationIsRevokedMidSendFailsClosedAndNothingReachesTheDevice) {
  ASSERT_NO_FATAL_FAILURE(run_host());
  const std::string host = engine->registered_identity();
  paired.attach(relay_road);
  ASSERT_TRUE(paired.establish_over(relay_road, host)) << testing::PrintToString(relay_road.refusals());
  paired.send(*side, host, home_request(1));
  auto accepted = paired.received(1, 60s);
  ASSERT_EQ(accepted.size(), 1u) << testing::PrintToString(relay_road.refusals());
  ASSERT_NO_FATAL_FAILURE(expect_first_lease(accepted[0]));
  // The host counts the use once its write has completed, which can come after the relay has
  // already carried the answer to the device.
  ASSERT_TRUE(support::TestRelay::wait([&] { return uses_of_session_with(paired.identity()) == 1u; }))
      << uses_of_session_with(paired.identity());

  // The same request again is answered with the same grant, under the device's authorization.
  auto session = engine->network_manager()->peer_session(host, paired.identity());
  ASSERT_TRUE(session && *session);
  const std::uint64_t sealed_before = (*session)->uses().load();
  const auto streams_before = host_streams().size();
  const auto handed_before = relay_road.handed().size();
  relay.hold_reads(true);
  paired.send(*side, host, home_request(1));
  ASSERT_TRUE(support::TestRelay::wait(
      [&] { return (*session)->uses().load() > sealed_before && host_streams().size() > streams_before; }, 60s))
      << "the answer was sealed and its stream opened; it stalls at the relay's window";

  auto revoked = run_task([](std::shared_ptr<admission::AdmissionState> state, std::string device) -> asio::awaitable<bool> {
    auto lease = co_await admission::leases::live_lease(*state, std::move(device));
    if (!lease || !lease->home) co_return false;
    co_await lease->home->authorization()->revoke();
    co_return true;
  }(admission, paired.identity()));
  ASSERT_TRUE(revoked);

  // Read on: the answer's stream ends in its reset, and nothing more goes to the device.
  relay.hold_reads(false);
  ASSERT_TRUE(support::TestRelay::wait(
      [&] {
        auto streams = host_streams();
        for (auto i = streams_before; i < streams.size(); ++i)
          if (streams[i].reset_code == 0u) return true;
        return false;
      },
      30s))
      << "the stalled answer is reset";
  auto streams = host_streams();
  for (auto i = streams_before; i < streams.size(); ++i)
    if (streams[i].reset_code) {
      EXPECT_FALSE(streams[i].fin);
    }
  EXPECT_EQ(relay_road.handed().size(), handed_before) << testing::PrintToString(relay_road.handed());
  EXPECT_EQ(paired.received(2, 0ms).size(), 1u);
  EXPECT_EQ(uses_of_session_with(paired.identity()), 1u) << "a failed send is no use of the session";
}

// A relay whose streams take 1,024 bytes before it reads them.
struct HomeHostOverANarrowRelay : HomeHostOverRelay {
  HomeHostOverANarrowRelay() : HomeHostOverRelay(1024) {}
};

// 64 KiB for an admitted device stall in the relay's window while it holds its reads; the device's
// revocation ends the send at once with the readmission error, its stream is reset with code 0
// (never finished) and the device receives nothing.
TEST_F(HomeHostOverANarrowRelay, ARevocationEndsA64KiBSendStalledInTheWindowAtOnceAndResetsItsStream) {
  ASSERT_NO_FATAL_FAILURE(run_host());
  const std::string host = engine->registered_identity();
  paired.attach(relay_road);
  ASSERT_TRUE(paired.establish_over(relay_road, host)) << testing::PrintToString(relay_road.refusals());
  paired.send(*side, host, home_request(1));
  ASSERT_EQ(paired.received(1, 60s).size(), 1u) << testing::PrintToString(relay_road.refusals());
  auto lease = run_task(admission::leases::live_lease(*admission, paired.identity()));
  ASSERT_TRUE(lease && lease->home);
  const admission::home_authorization::HomeAuthorization authorization(lease->home->authorization());

  const auto streams_before = host_streams().size();
  relay.hold_reads(true);
  std::vector<std::uint8_t> payload(64 * 1024);
  common::random::fill(payload);
  auto send = [](std::shared_ptr<mesh::engine::MeshEngine> e, std::string target, std::vector<std::uint8_t> bytes,
                 admission::home_authorization::HomeAuthorization a)
      -> asio::awaitable<std::optional<common::Result<void, VpnError>>> {
    co_return co_await mesh::send_to_home_device(std::move(bytes), *e, std::move(target), std::move(a));
  };
  auto sending = asio::co_spawn(runtime->executor(), send(engine, paired.identity(), payload, authorization), asio::use_future);
  ASSERT_TRUE(support::TestRelay::wait([&] { return host_streams().size() > streams_before; }, 60s))
      << "the send's stream opened; it stalls at the relay's window";
  ASSERT_NE(sending.wait_for(0s), std::future_status::ready) << "the send waits for the window";

  auto revoking = asio::co_spawn(runtime->executor(), lease->home->authorization()->revoke(), asio::use_future);
  ASSERT_EQ(sending.wait_for(10s), std::future_status::ready) << "the revocation ends the send at once";
  auto sent = std::move(*sending.get());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), VpnError::Kind::HomeReadmissionRequired) << sent.error().text();
  ASSERT_EQ(revoking.wait_for(10s), std::future_status::ready);

  relay.hold_reads(false);
  ASSERT_TRUE(support::TestRelay::wait(
      [&] {
        auto streams = host_streams();
        for (auto i = streams_before; i < streams.size(); ++i)
          if (streams[i].reset_code == 0u) return true;
        return false;
      },
      30s))
      << "the stalled send's stream is reset with code 0";
  auto streams = host_streams();
  for (auto i = streams_before; i < streams.size(); ++i) {
    EXPECT_FALSE(streams[i].fin) << "stream " << streams[i].id << " was finished";
    EXPECT_LT(streams[i].received, payload.size());
  }
  EXPECT_EQ(paired.received(2, 0ms).size(), 1u) << "the device got nothing more";
}

// A host whose replies to the device come from its packet device, through the outbound queue and
// the selection loops, over a relay that can hold the host's streams in its 256-byte windows.
struct HomeRepliesOverAHeldRelay : HomeHostOverRelay {
  HomeRepliesOverAHeldRelay() : HomeHostOverRelay(256) { device_road = packet_device_road(emitting); }
  std::shared_ptr<test_devices::EmittingSessionsDevice> emitting = std::make_shared<test_devices::EmittingSessionsDevice>();

  // How many of the host's streams from index `from` on, read to their end, carried a live session
  // packet (a payload to a device, as opposed to the relay client's own traffic); only those opened
  // before `until`, when given.
  std::size_t session_streams(std::size_t from, std::optional<support::RelayClock::time_point> until = std::nullopt) const {
    auto streams = host_streams();
    std::size_t n = 0;
    for (std::size_t i = from; i < streams.size(); ++i) {
      if (!streams[i].fin || (until && streams[i].opened >= *until)) continue;
      auto session = relay_lib::schema::wire_envelope::decode(streams[i].bytes);
      n += session && *session ? 1 : 0;
    }
    return n;
  }
  // A UDP reply from 192.168.1.10:`from` to a device's tunnel address 10.77.0.`octet`:40000, tagged.
  static std::vector<std::uint8_t> reply(std::uint16_t from, std::uint8_t tag, std::uint8_t octet = 2) {
    std::vector<std::uint8_t> p(48, 0);
    p[0] = 0x45;
    p[3] = 48;
    p[8] = 64, p[9] = 17;
    p[12] = 192, p[13] = 168, p[14] = 1, p[15] = 10;
    p[16] = 10, p[17] = 77, p[19] = octet;
    p[20] = static_cast<std::uint8_t>(from >> 8), p[21] = static_cast<std::uint8_t>(from);
    p[22] = 0x9c, p[23] = 0x40;
    p[25] = 28;
    p[28] = tag;
    common::write_ipv4_header_checksum(std::span(p).first(20));
    return p;
  }
};

// A bulk reply whose send the relay holds keeps the device's bulk class busy: the next bulk reply
// waits queued behind it, while a DNS reply from port 53 still leaves on a stream of its own.
// Once the relay reads on, every reply reaches the device as a packet batch, the waiting one
// after the first.
TEST_F(HomeRepliesOverAHeldRelay, AHeldBulkReplyHoldsItsClassWhileADnsReplyStillLeaves) {
  ASSERT_NO_FATAL_FAILURE(run_host_over_relay());
  const std::string host = engine->registered_identity();
  paired.send(*side, host, home_request(1));
  ASSERT_EQ(paired.received(1, 60s).size(), 1u) << testing::PrintToString(relay_road.refusals());
  auto lease = run_task(admission::leases::live_lease(*admission, paired.identity()));
  ASSERT_TRUE(lease && lease->home);
  auto under = lease->home->authorization();
  ASSERT_TRUE(support::TestRelay::wait([&] {
    auto streams = host_streams();
    return std::all_of(streams.begin(), streams.end(), [](const support::RelayStream& s) { return s.ended.has_value(); });
  })) << "the admission answer's stream ended";

  const auto before = host_streams().size();
  relay.hold_streams_of(host, support::TestRelay::StreamHold::Hold);
  emitting->emit(reply(9, 1), under);
  ASSERT_TRUE(support::TestRelay::wait([&] { return host_streams().size() == before + 1; }, 30s))
      << "the first bulk reply's stream opened; it stalls at the relay's window";
  emitting->emit(reply(9, 2), under);
  emitting->emit(reply(53, 3), under);
  ASSERT_TRUE(support::TestRelay::wait([&] { return host_streams().size() >= before + 2; }, 30s))
      << "the DNS reply leaves beside the held bulk send";
  (void)support::TestRelay::wait([] { return false; }, 500ms);  // room for a second bulk send to start
  EXPECT_TRUE(paired.received(2, 0ms).size() == 1u) << "nothing handed on while held";

  const auto released_at = support::RelayClock::now();
  relay.hold_streams_of(host, support::TestRelay::StreamHold::Read);
  auto got = paired.received(4, 60s);
  ASSERT_EQ(got.size(), 4u) << testing::PrintToString(relay_road.refusals());
  EXPECT_EQ(session_streams(before, released_at), 2u) << "the held bulk reply and the DNS reply; the second bulk one waited";
  EXPECT_EQ(session_streams(before), 3u);
  std::vector<std::uint8_t> tags;
  for (std::size_t i = 1; i < got.size(); ++i) {
    ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(got[i].data()) + 4, 4), "VLVP");
    auto packets = wire::vpn_batch::decode(got[i]);
    ASSERT_TRUE(packets) << packets.error().text();
    ASSERT_EQ(packets->size(), 1u);
    const std::vector<std::uint8_t> packet((*packets)[0].begin(), (*packets)[0].end());
    tags.push_back(packet[28]);
    EXPECT_EQ(packet, reply(tags.back() == 3 ? 53 : 9, tags.back()));
  }
  const auto at = [&](std::uint8_t tag) { return std::find(tags.begin(), tags.end(), tag) - tags.begin(); };
  EXPECT_EQ(std::multiset<std::uint8_t>(tags.begin(), tags.end()), (std::multiset<std::uint8_t>{1, 2, 3}));
  EXPECT_LT(at(1), at(2)) << "the waiting bulk reply went after the held one";

  // Another identity held: the host's replies go on. The host black-holed: its stream is read to
  // its end and dropped, so the send completes and the device gets nothing.
  relay.hold_streams_of(paired.identity(), support::TestRelay::StreamHold::Hold);
  emitting->emit(reply(9, 4), under);
  ASSERT_EQ(paired.received(5, 60s).size(), 5u);
  const auto kept = host_streams().size();
  relay.hold_streams_of(host, support::TestRelay::StreamHold::BlackHole);
  emitting->emit(reply(9, 5), under);
  ASSERT_TRUE(support::TestRelay::wait([&] { return session_streams(kept) == 1; }, 30s));
  auto streams = host_streams();
  for (auto i = kept; i < streams.size(); ++i) {
    EXPECT_TRUE(streams[i].black_holed || !streams[i].fin) << i;
    EXPECT_TRUE(streams[i].verdicts.empty()) << i;
  }
  EXPECT_EQ(paired.received(6, 500ms).size(), 5u) << "nothing handed on from a black hole";
}

// Sixteen more devices paired beside the first, each admitted over the relay.
struct HomeRepliesToManyOverAHeldRelay : HomeRepliesOverAHeldRelay {
  std::deque<support::TestDevice> others = std::deque<support::TestDevice>(16);
  HomeRepliesToManyOverAHeldRelay() {
    for (auto& d : others) also_paired.push_back(d.identity());
  }
};

// Seventeen devices each get a bulk reply while the relay holds every stream of the host: sixteen
// sends start and stall, the seventeenth never starts, and a DNS reply still leaves on its own
// class. Once the relay reads on, every device gets its reply.
TEST_F(HomeRepliesToManyOverAHeldRelay, SixteenHeldBulkSendsStartNoSeventeenthWhileADnsReplyLeaves) {
  ASSERT_NO_FATAL_FAILURE(run_host_over_relay());
  const std::string host = engine->registered_identity();
  std::vector<support::TestDevice*> devices{&paired};
  for (auto& d : others) devices.push_back(&d);
  struct Admitted {
    std::shared_ptr<admission::home_authorization::HomeAuthorizationInner> under;
    std::uint8_t octet;
  };
  std::vector<Admitted> admitted;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    support::TestDevice& d = *devices[i];
    if (i > 0) {
      d.attach(relay_road);
      ASSERT_TRUE(d.establish_over(relay_road, host)) << i << testing::PrintToString(relay_road.refusals());
    }
    d.send(*side, host, home_request(static_cast<std::uint8_t>(i + 1)));
    ASSERT_EQ(d.received(1, 60s).size(), 1u) << i << testing::PrintToString(relay_road.refusals());
    auto lease = run_task(admission::leases::live_lease(*admission, d.identity()));
    ASSERT_TRUE(lease && lease->home) << i;
    admitted.push_back({lease->home->authorization(), lease->tunnel_ipv4[3]});
  }
  ASSERT_TRUE(support::TestRelay::wait([&] {
    auto streams = host_streams();
    return std::all_of(streams.begin(), streams.end(), [](const support::RelayStream& s) { return s.ended.has_value(); });
  })) << "every admission answer's stream ended";

  const auto before = host_streams().size();
  relay.hold_streams_of(host, support::TestRelay::StreamHold::Hold);
  for (std::size_t i = 0; i < admitted.size(); ++i)
    emitting->emit(reply(9, static_cast<std::uint8_t>(i + 1), admitted[i].octet), admitted[i].under);
  ASSERT_TRUE(support::TestRelay::wait([&] { return host_streams().size() >= before + 16; }, 60s))
      << "sixteen bulk sends started";
  (void)support::TestRelay::wait([] { return false; }, 500ms);  // room for a seventeenth to start
  emitting->emit(reply(53, 99, admitted[0].octet), admitted[0].under);
  ASSERT_TRUE(support::TestRelay::wait([&] { return host_streams().size() >= before + 17; }, 30s))
      << "the DNS reply left beside the sixteen held sends";

  const auto released_at = support::RelayClock::now();
  relay.hold_streams_of(host, support::TestRelay::StreamHold::Read);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::size_t expected = i == 0 ? 3 : 2;  // the admission answer, its bulk reply (the first: the DNS reply too)
    auto got = devices[i]->received(expected, 60s);
    ASSERT_EQ(got.size(), expected) << i;
    std::multiset<std::uint8_t> tags;
    for (std::size_t k = 1; k < got.size(); ++k) {
      auto packets = wire::vpn_batch::decode(got[k]);
      ASSERT_TRUE(packets) << packets.error().text();
      ASSERT_EQ(packets->size(), 1u);
      tags.insert((*packets)[0][28]);
    }
    const std::multiset<std::uint8_t> sent =
        i == 0 ? std::multiset<std::uint8_t>{1, 99} : std::multiset<std::uint8_t>{static_cast<std::uint8_t>(i + 1)};
    EXPECT_EQ(tags, sent) << i;
  }
  ASSERT_TRUE(support::TestRelay::wait([&] { return session_streams(before) == 18; }, 30s));
  EXPECT_EQ(session_streams(before, released_at), 17u) << "sixteen bulk sends and the DNS reply; the seventeenth waited";
}

}  // namespace home_admission_relay_test
}  // namespace mesh_vpn::service
