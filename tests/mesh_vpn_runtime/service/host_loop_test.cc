#include "mesh_vpn/service/host_loop.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/blake3.h"
#include "common/hex.h"
#include "common/internet_checksum.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "common/rt/notify.h"
#include "common/rt/select.h"
#include "mesh_vpn/admission/home_admission/lifecycle.h"
#include "mesh_vpn/kernel_gateway/gateway.h"
#include "mesh_vpn/service/admission_lanes.h"
#include "mesh_vpn/service/packet_path.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/wire/control.h"
#include "mesh_vpn/wire/vpn_batch.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"
#include "mesh_vpn_runtime/service/home_device.h"
#include "relay_lib/telemetry/packet_path.h"
#include "support/child_process.h"
#include "support/classic_request.h"
#include "support/tun_rig.h"
#include "support/log_clock.h"

namespace mesh_vpn::service {
namespace host_loop_test {

using namespace std::chrono_literals;
using admission::home_authorization::AdmittedEndpoint;
using admission::home_authorization::SessionKey;
using admission::testing::bytes16;

SessionKey key(std::uint8_t fill) {
  SessionKey k{};
  k.fill(fill);
  return k;
}

// The engine as the loop sees it: endpoints by sender and key, and every payload sent, per peer.
class RecordingMesh final : public HostMesh {
 public:
  common::Result<AdmittedEndpoint, VpnError> home_sender_endpoint(std::string_view sender,
                                                                 const SessionKey& session_key) const override {
    std::lock_guard lock(mutex);
    auto found = endpoints.find({std::string(sender), session_key});
    if (found == endpoints.end()) return std::unexpected(VpnError::security("Home payload has no matching live authenticated endpoint"));
    return found->second;
  }
  common::Result<void, VpnError> check_home_endpoint(const AdmittedEndpoint&) const override { return {}; }
  boost::asio::awaitable<common::Result<void, VpnError>> send_payload(std::string target,
                                                                     std::vector<std::uint8_t> payload) override {
    // An attacker's answer is held while `holding` (the loop runs on the test's thread only).
    if (target.starts_with("attacker-") && holding) {
      peak_held = std::max(peak_held, ++held);
      struct Leave {
        std::size_t& held;
        ~Leave() { --held; }  // also when the job is aborted here
      } leave{held};
      co_await released.notified();
    }
    std::lock_guard lock(mutex);
    sent[target].push_back(std::move(payload));
    co_return common::Result<void, VpnError>{};
  }
  std::size_t answered_attackers() const {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (auto& [peer, payloads] : sent) n += peer.starts_with("attacker-") ? payloads.size() : 0;
    return n;
  }
  bool holding = false;
  std::size_t held = 0, peak_held = 0;
  common::rt::Notify released;
  std::vector<std::vector<std::uint8_t>> sent_to(const std::string& peer) const {
    std::lock_guard lock(mutex);
    auto found = sent.find(peer);
    return found == sent.end() ? std::vector<std::vector<std::uint8_t>>{} : found->second;
  }
  common::Result<void, VpnError> drop_peer_session(std::string_view peer) override {
    std::lock_guard lock(mutex);
    // What the device saw last before the drop: how many answers it had been sent by then.
    drops[std::string(peer)].push_back(sent[std::string(peer)].size());
    return {};
  }
  mutable std::mutex mutex;
  std::map<std::string, std::vector<std::size_t>> drops;
  std::map<std::pair<std::string, SessionKey>, AdmittedEndpoint> endpoints;
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> sent;
};

struct HostLoopFixture : ::testing::Test, admission::testing::AdmissionFixture {
  std::shared_ptr<RecordingMesh> mesh = std::make_shared<RecordingMesh>();
  std::shared_ptr<status::VpnRuntimeState> runtime = status::VpnRuntimeState::create();
  common::rt::CancellationToken token;
  std::shared_ptr<test_devices::HomeSessionsDevice> sessions = std::make_shared<test_devices::HomeSessionsDevice>();
  std::shared_ptr<PacketDeviceRoad> device_road = packet_device_road(sessions);  // none: the mesh-only kind
  mesh::engine::MeshIncomingLanes lanes = mesh::engine::MeshEngine::new_lanes();
  std::future<std::optional<common::Result<void, VpnError>>> running;
  PairingStep pairing_step = nullptr;
  admission::home_admission::HomeSessionForwarding forwarding{};

  HostLoopFixture() { set_up(); }
  explicit HostLoopFixture(int concurrency_hint) : AdmissionFixture(concurrency_hint) { set_up(); }
  void set_up() {
    config.whitelist_enabled = true;
    config.whitelist = {"paired-device"};
    make_state();
    auto policy = state->host_access_policy.try_write();
    **policy = admission::HostAccessPolicy{.valid_until = clock->now() + 1h, .approved = {"paired-device"}, .confirmed = true};
  }
  void start(bool home_host = true) {
    HostLoop loop{.context = {.gateway_identity = std::nullopt, .gateway_admission = state, .home_host = home_host},
                  .token = token,
                  .runtime = runtime,
                  .mesh = mesh,
                  .packet_device = device_road,
                  .mtu = 1500,
                  .decisions = {.mesh = nullptr, .runtime = nullptr, .network_check = nullptr, .readiness = nullptr, .before_commit_checks = nullptr, .forwarding = forwarding},
                  .pairing_step = pairing_step};
    mesh::IncomingBlock block{.control = std::move(lanes.receivers.control),
                              .default_lane = std::move(lanes.receivers.default_lane),
                              .turns = lanes.receivers.turns};
    running = spawn(spawn_host_loop(std::move(loop), std::move(block)));
  }
  void deliver(const std::string& sender, std::vector<std::uint8_t> payload, std::optional<SessionKey> session) {
    // Sorted as the engine's sink sorts it.
    const auto kind = mesh::engine::incoming_kind(payload);
    mesh::engine::MeshIncomingMessage message{.sender = std::string(sender),
                                              .payload = std::move(payload),
                                              .session_key = session,
                                              .receive_phase = std::nullopt,
                                              .sequence = 0,
                                              .kind = kind};
    auto& lane = message.kind == mesh::engine::IncomingKind::Control ? lanes.senders.control : lanes.senders.default_lane;
    ASSERT_TRUE(lane.try_send(std::move(message)));
  }
  void endpoint(const std::string& sender, std::uint8_t fill) {
    std::lock_guard lock(mesh->mutex);
    mesh->endpoints[{sender, key(fill)}] = AdmittedEndpoint{.deadline = clock->now() + 1h, .session_key = key(fill), .link = nullptr};
  }
  // Polls until `peer` got `count` payloads (bounded).
  std::vector<std::vector<std::uint8_t>> answers(const std::string& peer, std::size_t count) {
    for (int i = 0; i < 5000 && mesh->sent_to(peer).size() < count; ++i) {
      poll();
      if (mesh->sent_to(peer).size() < count) std::this_thread::sleep_for(1ms);
    }
    return mesh->sent_to(peer);
  }
  static std::vector<std::uint8_t> home_request(std::uint8_t attempt) {
    HomeAdmissionRequest request{.attempt_id = *HomeAttemptId::create(bytes16(attempt))};
    return *wire::control::encode_home_request(request);
  }
  void stop() {
    token.cancel();
    for (int i = 0; i < 5000 && running.wait_for(0s) != std::future_status::ready; ++i) poll();
    ASSERT_EQ(running.wait_for(0s), std::future_status::ready);
    auto ended = running.get();
    ASSERT_TRUE(ended && *ended) << (ended && !*ended ? ended->error().text() : "");
  }
};

TEST_F(HostLoopFixture, APairedDeviceIsAdmittedAndAnUnpairedOneRefusedWithTheExactText) {
  start();
  endpoint("paired-device", 1);
  endpoint("stranger", 2);
  deliver("paired-device", home_request(1), key(1));
  auto sent = answers("paired-device", 1);
  ASSERT_EQ(sent.size(), 1u);
  auto accepted = wire::control::decode_home_control(sent[0]);
  ASSERT_TRUE(accepted) << accepted.error().text();
  auto& grant = std::get<HomeAdmissionAccepted>(*accepted);
  EXPECT_EQ(grant.tunnel_ipv4, (std::array<std::uint8_t, 4>{10, 77, 0, 2}));
  EXPECT_EQ(boost::asio::ip::address_v6(grant.tunnel_ipv6).to_string(), "fd77:a7c1:5e3b::2");

  deliver("stranger", home_request(2), key(2));
  auto refused = answers("stranger", 1);
  ASSERT_EQ(refused.size(), 1u);
  auto rejection = wire::control::decode_home_control(refused[0]);
  ASSERT_TRUE(rejection) << rejection.error().text();
  EXPECT_EQ(std::get<HomeAdmissionRejection>(*rejection).message, "This device is not allowed");

  // A request that came without an authenticated session, or over another device's session, is
  // dropped unanswered; the stranger's next one over its own session is answered.
  deliver("stranger", home_request(3), std::nullopt);
  deliver("stranger", home_request(4), key(1));
  deliver("stranger", home_request(5), key(2));
  auto after = answers("stranger", 2);
  for (int i = 0; i < 50; ++i) poll();
  stop();
  ASSERT_EQ(after.size(), 2u);
  auto last = wire::control::decode_home_control(after[1]);
  ASSERT_TRUE(last && std::holds_alternative<HomeAdmissionRejection>(*last));
  EXPECT_EQ(std::get<HomeAdmissionRejection>(*last).attempt_id, *HomeAttemptId::create(bytes16(5)));
  EXPECT_EQ(mesh->sent_to("stranger").size(), 2u);
  EXPECT_EQ(state->leases.try_read().value()->by_identity.size(), 1u);
}

TEST_F(HostLoopFixture, AHundredFreshIdentitiesNeverRunMoreThanTwoJobsOnTheirLaneAndThePairedDeviceIsStillAdmitted) {
  mesh->holding = true;
  start();
  endpoint("paired-device", 1);
  for (int i = 0; i < 100; ++i) {
    const std::string attacker = "attacker-" + std::to_string(i);
    endpoint(attacker, static_cast<std::uint8_t>(i + 2));
    deliver(attacker, home_request(static_cast<std::uint8_t>(i + 2)), key(static_cast<std::uint8_t>(i + 2)));
    for (int turn = 0; turn < 20; ++turn) poll();
  }
  EXPECT_EQ(mesh->held, 2u) << "the refused identities' lane holds two jobs";
  EXPECT_EQ(mesh->peak_held, 2u) << "and never more";
  EXPECT_GE(runtime->snapshot().dropped_packets, 98u) << "the rest dropped unstarted and counted";

  // The paired device's request takes its own lane and is answered while the attackers' is full.
  deliver("paired-device", home_request(1), key(1));
  auto sent = answers("paired-device", 1);
  ASSERT_EQ(sent.size(), 1u);
  auto accepted = wire::control::decode_home_control(sent[0]);
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_TRUE(std::holds_alternative<HomeAdmissionAccepted>(*accepted));

  mesh->holding = false;
  mesh->released.notify_waiters();
  for (int i = 0; i < 200 && mesh->answered_attackers() < 2; ++i) poll();
  EXPECT_EQ(mesh->answered_attackers(), 2u) << "only the two started jobs answered";
  stop();
  EXPECT_EQ(mesh->answered_attackers(), 2u);
  EXPECT_EQ(state->leases.try_read().value()->by_identity.size(), 1u);
}

// Cancelled while two admission jobs wait on their answers: the task ends with success, and only
// once both jobs have been aborted and have ended.
TEST_F(HostLoopFixture, ACancelledLoopEndsOnlyAfterItsTwoRunningJobsHaveEnded) {
  mesh->holding = true;
  start();
  for (std::uint8_t i = 0; i < 2; ++i) {
    const std::string attacker = "attacker-" + std::to_string(i);
    endpoint(attacker, static_cast<std::uint8_t>(i + 2));
    deliver(attacker, home_request(static_cast<std::uint8_t>(i + 2)), key(static_cast<std::uint8_t>(i + 2)));
  }
  for (int i = 0; i < 5000 && mesh->held < 2; ++i) poll();
  ASSERT_EQ(mesh->held, 2u);
  token.cancel();
  for (int i = 0; i < 5000 && running.wait_for(0s) != std::future_status::ready; ++i) poll();
  ASSERT_EQ(running.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(mesh->held, 0u) << "both jobs ended before the task did";
  auto ended = running.get();
  ASSERT_TRUE(ended && *ended) << (ended && !*ended ? ended->error().text() : "");
  EXPECT_EQ(mesh->answered_attackers(), 0u) << "the aborted jobs sent nothing";
}

TEST_F(HostLoopFixture, AnIdleHomeSessionIsRetiredByTheHostWithoutAnyLookup) {
  start();
  endpoint("paired-device", 1);
  deliver("paired-device", home_request(1), key(1));
  ASSERT_EQ(answers("paired-device", 1).size(), 1u);
  auto lease = state->leases.try_read().value()->by_identity.at("paired-device");
  ASSERT_TRUE(lease->home);
  const auto before = state->second_watch.snapshot().first;
  clock->advance(59'999ms);
  for (int i = 0; i < 50; ++i) poll();
  EXPECT_TRUE(state->leases.try_read().value()->by_identity.contains("paired-device")) << "59,999 ms idle: live";
  clock->advance(1ms);
  for (int i = 0; i < 50 && state->leases.try_read().value()->by_identity.contains("paired-device"); ++i) poll();
  {
    auto table = state->leases.try_read().value();
    EXPECT_FALSE(table->by_identity.contains("paired-device")) << "60,000 ms idle: retired";
    EXPECT_TRUE(table->retired_sessions.empty()) << "and forgotten: no packet device waits for it";
  }
  EXPECT_TRUE(lease->home->authorization()->revocation().is_cancelled());
  EXPECT_GT(state->second_watch.snapshot().first, before);
  stop();
}

// A Home admission request that reaches a classic VPN gateway: one WARN line naming the sender
// and one rejection from lane 3 with the request's attempt id; nothing is admitted.
TEST_F(HostLoopFixture, AClassicGatewayRefusesAHomeRequestAsAnUnsupportedBackend) {
  // Its one line goes through the process's warning limit: a clock of its own gives it a fresh
  // second, whatever other tests (or this one, repeated) wrote just before.
  support::LogClock log_clock;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("warn"), {sink});
  make_state(/*classic=*/true);
  start(/*home_host=*/false);
  endpoint("home-app", 1);
  deliver("home-app", home_request(5), key(1));
  auto sent = answers("home-app", 1);
  stop();
  common::log::install(*common::log::Filter::parse("off"), {});
  ASSERT_EQ(sent.size(), 1u);
  auto answer = wire::control::decode_home_control(sent[0]);
  ASSERT_TRUE(answer) << answer.error().text();
  auto& rejection = std::get<HomeAdmissionRejection>(*answer);
  EXPECT_EQ(rejection.reason.kind, HomeRefusalReason::Kind::UnsupportedBackend);
  EXPECT_EQ(rejection.attempt_id, *HomeAttemptId::create(bytes16(5)));
  EXPECT_EQ(rejection.message, "This VPN gateway is not a Ostrevane host. Ostrevane apps cannot connect to it.");
  std::size_t warned = 0;
  for (auto& r : sink->records())
    if (r.message == "Ostrevane admission refused by a VPN gateway" && r.target == "mesh_vpn::service::classic" &&
        r.field("sender") && *r.field("sender") == "home-app")
      ++warned;
  EXPECT_EQ(warned, 1u);
  EXPECT_TRUE(state->leases.try_read().value()->by_identity.empty());
}

// A classic gateway admits a classic client over control messages and answers each request
// once; a stranger gets the refusal's own text; an answer kind is logged and left unanswered; a
// flood of frames that do not decode writes a bounded number of lines.
TEST_F(HostLoopFixture, AClassicGatewayAnswersEachConnectionRequestOnceAndBoundsItsWarnings) {
  // The warnings' limit runs on a clock moved by hand.
  support::LogClock log_clock;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("warn"), {sink});
  make_state(/*classic=*/true);
  start(/*home_host=*/false);
  // One message at a time, each after the loop collected the previous job: a message that
  // arrives as a job ends is not what this test is about.
  auto settle = [&] {
    for (int i = 0; i < 50; ++i) poll();
  };
  deliver("paired-device", support::classic_connection_request({"0.0.0.0/0", "::/0"}), std::nullopt);
  auto accepted = answers("paired-device", 1);
  settle();
  deliver("stranger", support::classic_connection_request({"0.0.0.0/0", "::/0"}), std::nullopt);
  auto refused = answers("stranger", 1);
  settle();
  ASSERT_EQ(accepted.size(), 1u);
  auto connected = wire::control::decode_classic_control(accepted[0]);
  ASSERT_TRUE(connected && *connected) << (connected ? "not VLVC" : connected.error().text());
  auto& addresses = std::get<ClassicAccepted>(**connected);
  EXPECT_EQ(addresses.tunnel_ipv4, (std::array<std::uint8_t, 4>{10, 77, 0, 2}));
  EXPECT_EQ(boost::asio::ip::address_v6(addresses.tunnel_ipv6).to_string(), "fd77:a7c1:5e3b::2");
  ASSERT_EQ(refused.size(), 1u) << [&] {
    std::string all;
    for (auto& r : sink->records()) all += r.message + (r.field("error") ? " " + *r.field("error") : "") + "\n";
    return all;
  }();
  auto rejection = wire::control::decode_classic_control(refused[0]);
  ASSERT_TRUE(rejection && *rejection);
  EXPECT_EQ(std::get<ClassicRejected>(**rejection).message, "identity is not allowed");

  // An answer kind sent to the gateway: logged, answered with nothing.
  deliver("paired-device", *wire::control::encode_admission_accepted(addresses.tunnel_ipv4, addresses.tunnel_ipv6),
          std::nullopt);
  // 10,000 frames that do not decode (a connection request without routes), sent as fast as
  // the loop takes them, all within one second of the warnings' clock.
  const auto bad = support::classic_connection_request({});
  ASSERT_FALSE(wire::control::decode_classic_control(bad));
  for (int i = 0; i < 10'000; ++i) {
    mesh::engine::MeshIncomingMessage message{.sender = {'f', 'l', 'o', 'o', 'd'}, .payload = bad, .session_key = std::nullopt, .receive_phase = std::nullopt, .sequence = 0, .kind = mesh::engine::IncomingKind::Control};
    while (!lanes.senders.control.try_send(std::move(message))) {
      poll();
      message = mesh::engine::MeshIncomingMessage{.sender = {'f', 'l', 'o', 'o', 'd'}, .payload = bad, .session_key = std::nullopt, .receive_phase = std::nullopt, .sequence = 0, .kind = mesh::engine::IncomingKind::Control};
    }
  }
  // The lane is taken in order: once a request sent after the flood is answered, the loop has
  // seen every frame of it.
  deliver("paired-device", support::classic_connection_request({"0.0.0.0/0", "::/0"}), std::nullopt);
  ASSERT_EQ(answers("paired-device", 2).size(), 2u);
  auto dropped_lines = [&] {
    std::vector<common::log::CaptureSink::Record> lines;
    for (auto& r : sink->records())
      if (r.message == "VPN control message dropped") lines.push_back(r);
    return lines;
  };
  // Ten lines in the flood's second, and nothing more before it ends...
  EXPECT_EQ(dropped_lines().size(), 10u);
  log_clock.advance(999ms);
  common::log_limit::LogLimit::flush_all();
  EXPECT_EQ(dropped_lines().size(), 10u);
  // ...then, with no further bad frame, one line that tells how many were left out.
  log_clock.advance(1ms);
  common::log_limit::LogLimit::flush_all();

  stop();
  common::log::install(*common::log::Filter::parse("off"), {});
  const auto lines = dropped_lines();
  std::size_t unexpected = 0;
  for (auto& r : sink->records())
    if (r.message == "unexpected VPN control message" && r.target == "mesh_vpn::service::classic") ++unexpected;
  EXPECT_EQ(unexpected, 1u);
  EXPECT_EQ(mesh->sent_to("paired-device").size(), 2u) << "the answer kind got an answer";
  ASSERT_EQ(lines.size(), 11u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(lines[i].field("suppressed"), nullptr) << i;
  ASSERT_NE(lines[10].field("suppressed"), nullptr);
  EXPECT_EQ(*lines[10].field("suppressed"), "9990");
  EXPECT_EQ(lines[10].target, "mesh_vpn::service::classic");
  EXPECT_TRUE(state->leases.try_read().value()->by_identity.count("paired-device"));
}

// Requests sent back to back: the second arrives while the first's job ends. Each is answered,
// none is lost to the loop's wait for the job.
TEST_F(HostLoopFixture, RequestsArrivingAsAnAdmissionJobEndsAreEachAnswered) {
  make_state(/*classic=*/true);
  start(/*home_host=*/false);
  const auto request = support::classic_connection_request({"0.0.0.0/0", "::/0"});
  for (std::size_t round = 1; round <= 20; ++round) {
    deliver("paired-device", request, std::nullopt);
    deliver("stranger", request, std::nullopt);
    ASSERT_EQ(answers("paired-device", round).size(), round) << "round " << round;
    ASSERT_EQ(answers("stranger", round).size(), round) << "round " << round;
  }
  stop();
}

// Two stalled admission jobs fill their lane; they end while a flood of packet batches keeps the
// message side of the loop's select always ready. The loop still collects them, so a request
// queued in the middle of the flood finds room in the lane and is answered.
TEST_F(HostLoopFixture, AdmissionJobsThatEndDuringAPacketFloodFreeTheirLane) {
  mesh->holding = true;
  start();
  for (std::uint8_t i = 0; i < 3; ++i) endpoint("attacker-" + std::to_string(i), static_cast<std::uint8_t>(i + 2));
  for (std::uint8_t i = 0; i < 2; ++i)
    deliver("attacker-" + std::to_string(i), home_request(static_cast<std::uint8_t>(i + 2)),
            key(static_cast<std::uint8_t>(i + 2)));
  for (int i = 0; i < 5000 && mesh->held < 2; ++i) poll();
  ASSERT_EQ(mesh->held, 2u);

  // Batches from a sender without a lease: each is dropped at the sender gate.
  std::vector<std::uint8_t> packet(20, 0);
  packet[0] = 0x45, packet[3] = 20;
  const std::vector<std::vector<std::uint8_t>> batch{packet};
  const auto flood = *wire::vpn_batch::encode(batch);
  for (int i = 0; i < 100; ++i) deliver("flooder", flood, key(99));
  mesh->holding = false;
  mesh->released.notify_waiters();
  // One handler at a time, the lane topped up at each step so that it never runs dry, until the
  // two jobs have answered and a few steps more (their ends).
  for (int step = 0; step < 20000 && mesh->answered_attackers() < 2; ++step) {
    io.poll_one();
    if (step % 4 == 0) deliver("flooder", flood, key(99));
  }
  ASSERT_EQ(mesh->answered_attackers(), 2u);
  for (int step = 0; step < 50; ++step) io.poll_one();
  deliver("attacker-2", home_request(4), key(4));
  for (int i = 0; i < 20; ++i) deliver("flooder", flood, key(99));
  for (int i = 0; i < 5000 && mesh->answered_attackers() < 3; ++i) poll();
  EXPECT_EQ(mesh->answered_attackers(), 3u) << "the request behind the ended jobs was answered";
  stop();
}

TEST_F(HostLoopFixture, AHomeHostRefusesAClassicConnectionRequestWithItsOwnText) {
  start(/*home_host=*/true);
  deliver("classic-client", support::classic_connection_request({"0.0.0.0/0", "::/0"}), std::nullopt);
  auto home_refusal = answers("classic-client", 1);
  stop();
  ASSERT_EQ(home_refusal.size(), 1u);
  auto unpaired = wire::control::decode_classic_control(home_refusal[0]);
  ASSERT_TRUE(unpaired && *unpaired);
  EXPECT_EQ(std::get<ClassicRejected>(**unpaired).message, kUnpairedRefusal);
}

// The answers of Home admission: an accepted Initial is logged with the abbreviated identity; a
// refused Initial drops the relay peer session with the device before the rejection leaves, a
// refused Renew keeps it.
TEST_F(HostLoopFixture, AHomeAdmissionIsAnsweredOnceAndARefusedInitialDropsThePeerSessionFirst) {
  const std::string device = "paired-device-with-a-long-name-0123456789";
  config.whitelist = {device};
  make_state();
  {
    auto policy = state->host_access_policy.try_write();
    **policy = admission::HostAccessPolicy{.valid_until = clock->now() + 1h, .approved = {device}, .confirmed = true};
  }
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("off,mesh_vpn::service::home=info"), {sink});
  start();
  endpoint(device, 1);
  endpoint("stranger", 2);
  deliver(device, home_request(1), key(1));
  auto sent = answers(device, 1);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<HomeAdmissionAccepted>(*wire::control::decode_home_control(sent[0])));

  deliver("stranger", home_request(2), key(2));
  ASSERT_EQ(answers("stranger", 1).size(), 1u);
  // A renewal of a session the stranger never had is refused too, over the peer session as it is.
  HomeAdmissionRequest renew{.attempt_id = *HomeAttemptId::create(bytes16(3)),
                             .operation = HomeOperation::Renew,
                             .session_id = *HomeSessionId::create(bytes16(9)),
                             .known_policy_generation = 1};
  auto renewal = wire::control::encode_home_request(renew);
  ASSERT_TRUE(renewal) << renewal.error().text();
  deliver("stranger", std::move(*renewal), key(2));
  auto refused = answers("stranger", 2);
  for (int i = 0; i < 50; ++i) poll();
  stop();
  common::log::install(*common::log::Filter::parse("off"), {});
  ASSERT_EQ(refused.size(), 2u);
  for (const auto& frame : refused)
    ASSERT_TRUE(std::holds_alternative<HomeAdmissionRejection>(*wire::control::decode_home_control(frame)));
  EXPECT_EQ(mesh->drops["stranger"], (std::vector<std::size_t>{0})) << "dropped once, before the first rejection";
  EXPECT_EQ(mesh->drops.count(device), 0u);

  std::vector<common::log::CaptureSink::Record> accepted, rejected;
  for (const auto& r : sink->records()) {
    if (r.message == "Home admission accepted") accepted.push_back(r);
    if (r.message == "Home admission refused") rejected.push_back(r);
  }
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].level, common::log::Level::Info);
  EXPECT_EQ(*accepted[0].field("identity"), "paired-device-\u2026" "23456789");
  EXPECT_EQ(*accepted[0].field("operation"), "Initial");
  EXPECT_EQ(*accepted[0].field("mode"), "HomeOnly");
  EXPECT_TRUE(accepted[0].field("home_internet"));
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0].level, common::log::Level::Warn);
  EXPECT_EQ(*rejected[0].field("identity"), "stranger");
  EXPECT_EQ(*rejected[1].field("operation"), "Renew");
}

// A gateway that cannot prepare the new session (its Home forwarding budget is full) tells the
// device `Busy`, generation 0, no current session; no lease stays.
TEST_F(HostLoopFixture, ANewSessionTheDeviceCannotPrepareIsRetiredThenRefusedAsBusy) {
  int prepared = 0;
  forwarding.prepare = [&](admission::LeaseHandle) -> boost::asio::awaitable<common::Result<void, VpnError>> {
    ++prepared;
    co_return std::unexpected(VpnError::state("Home forwarding capacity is busy"));
  };
  start();
  endpoint("paired-device", 1);
  deliver("paired-device", home_request(1), key(1));
  auto sent = answers("paired-device", 1);
  for (int i = 0; i < 50; ++i) poll();
  stop();
  ASSERT_EQ(sent.size(), 1u);
  auto answer = wire::control::decode_home_control(sent[0]);
  ASSERT_TRUE(answer) << answer.error().text();
  const auto& rejection = std::get<HomeAdmissionRejection>(*answer);
  EXPECT_EQ(rejection.reason.kind, HomeRefusalReason::Kind::Busy);
  EXPECT_EQ(rejection.message, "Home admission could not be prepared");
  EXPECT_EQ(rejection.policy_generation, 0u);
  EXPECT_FALSE(rejection.current_session_id);
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(mesh->drops["paired-device"], (std::vector<std::size_t>{0}));
  EXPECT_TRUE(state->leases.try_read().value()->by_identity.empty());
}

// The mesh-only kind holds no device to carry a Home session: nothing is answered, and the
// admission's failure is logged.
TEST_F(HostLoopFixture, TheMeshOnlyKindAnswersANewHomeSessionWithNothing) {
  support::LogClock log_clock;  // the failure's line, through the process's warning limit
  device_road = nullptr;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("off,mesh_vpn::service=warn"), {sink});
  start();
  endpoint("paired-device", 1);
  deliver("paired-device", home_request(1), key(1));
  for (int i = 0; i < 5000 && !sink->contains("Home admission failed"); ++i) poll();
  for (int i = 0; i < 50; ++i) poll();
  stop();
  common::log::install(*common::log::Filter::parse("off"), {});
  EXPECT_TRUE(mesh->sent_to("paired-device").empty());
  std::vector<std::string> errors;
  for (const auto& r : sink->records())
    if (r.message == "Home admission failed") errors.push_back(*r.field("error"));
  EXPECT_EQ(errors, (std::vector<std::string>{"service state error: Packet device does not support Home retirement"}));
  EXPECT_TRUE(state->leases.try_read().value()->by_identity.empty());
}

// Pairing frames over a secure session: answered only over the live session they came through.
// Another device's session key, no session at all, or a session that ends during the pairing
// step gets nothing, and the pairing activity says why.
TEST_F(HostLoopFixture, APairingFrameIsAnsweredOnlyWhileItsOwnSecureSessionIsLive) {
  using Bytes = std::vector<std::uint8_t>;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("debug"), {sink});
  const std::vector<std::uint8_t> frame{0, 0, 0, 0, 'V', 'L', 'P', 'A', 7, 7};
  std::vector<std::string> stepped;
  pairing_step = [&](const PairingRequest& request) -> common::Result<std::optional<Bytes>, VpnError> {
    const std::string& sender = request.sender;
    stepped.push_back(sender);
    EXPECT_EQ(request.payload, frame);
    if (sender == "torn-down") {
      std::lock_guard lock(mesh->mutex);
      mesh->endpoints.erase({sender, key(3)});
    }
    if (sender == "failing") return std::unexpected(VpnError::protocol("pairing frame is malformed"));
    return std::optional<Bytes>(Bytes{'o', 'k'});
  };
  endpoint("device-a", 1);
  endpoint("device-b", 2);
  endpoint("torn-down", 3);
  endpoint("failing", 4);
  start();
  deliver("device-a", frame, key(1));
  deliver("device-a", frame, key(2));  // B's session
  deliver("device-a", frame, std::nullopt);
  deliver("torn-down", frame, key(3));
  deliver("failing", frame, key(4));
  auto answered = answers("device-a", 1);
  for (int i = 0; i < 200; ++i) poll();
  stop();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0], (Bytes{'o', 'k'}));
  EXPECT_TRUE(mesh->sent_to("device-b").empty());
  EXPECT_TRUE(mesh->sent_to("torn-down").empty());
  EXPECT_TRUE(mesh->sent_to("failing").empty());
  EXPECT_EQ(stepped, (std::vector<std::string>{"device-a", "torn-down", "failing"}));
  std::multiset<std::string> reasons;
  for (const auto& r : sink->records())
    if (r.message == "Home pairing request dropped") reasons.insert(*r.field("reason"));
  EXPECT_EQ(reasons, (std::multiset<std::string>{"secure session ended", "unauthenticated",
                                                 "secure session ended before the answer"}));
  common::log::install(*common::log::Filter::parse("off"), {});
}

// --- the Home packet path ----------------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

// A Home host's packet device: what it was handed, in order (the loop runs on the test's thread).
struct RecordingDevice {
  std::vector<Bytes> forwarded;
  std::optional<admission::home_authorization::HomeAuthorization> home_binding() const { return std::nullopt; }
  boost::asio::awaitable<common::Result<bool, VpnError>> forward_home_packet(
      const ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization&) {
    forwarded.emplace_back(packet.packet.bytes.begin(), packet.packet.bytes.end());
    co_return true;
  }
  boost::asio::awaitable<common::Result<bool, VpnError>> write_packet(std::span<const std::uint8_t>) { co_return false; }
};

// A UDP datagram from the device's tunnel address 10.77.0.`source` to 192.168.1.10, tagged, whose
// digest the packet-path trace samples.
Bytes udp_from(std::uint8_t source, std::uint32_t tag) {
  for (std::uint32_t salt = 0;; ++salt) {
    Bytes p(64, 0);
    p[0] = 0x45;
    p[3] = 64;
    p[8] = 64, p[9] = 17;
    p[12] = 10, p[13] = 77, p[15] = source;
    p[16] = 192, p[17] = 168, p[18] = 1, p[19] = 10;
    p[20] = 0x9c, p[21] = 0x40, p[23] = 9;  // 40000 -> 9
    p[25] = 44;                             // UDP length
    for (int i = 0; i < 4; ++i) p[28 + i] = static_cast<std::uint8_t>(tag >> (8 * i));
    for (int i = 0; i < 4; ++i) p[32 + i] = static_cast<std::uint8_t>(salt >> (8 * i));
    common::write_ipv4_header_checksum(std::span(p).first(20));
    if (relay_lib::telemetry::packet_path::is_sampled(common::Blake3::hash(p))) return p;
  }
}

struct HomePackets : HostLoopFixture {
  std::shared_ptr<RecordingDevice> device = std::make_shared<RecordingDevice>();
  std::shared_ptr<common::log::CaptureSink> capture = std::make_shared<common::log::CaptureSink>();

  HomePackets() { set_up_packets(); }
  explicit HomePackets(int concurrency_hint) : HostLoopFixture(concurrency_hint) { set_up_packets(); }
  void set_up_packets() {
    device_road = packet_device_road(device);
    common::log::install(*common::log::Filter::parse("off,mesh_vpn::service=warn,vantorlink::packet_path=trace"), {capture});
  }
  ~HomePackets() override { common::log::install(*common::log::Filter::parse("off"), {}); }

  // The paired device admitted through the loop (10.77.0.2), its session key 1.
  void admit() {
    start();
    endpoint("paired-device", 1);
    deliver("paired-device", home_request(1), key(1));
    ASSERT_EQ(answers("paired-device", 1).size(), 1u);
  }
  // Sends one batch and polls until the loop took it (bounded).
  void send_batch(const std::string& sender, const std::vector<Bytes>& packets, std::uint8_t session) {
    const auto received_before = runtime->packets_received.load() + runtime->snapshot().dropped_packets;
    deliver(sender, *wire::vpn_batch::encode(packets), key(session));
    for (int i = 0; i < 5000 && runtime->packets_received.load() + runtime->snapshot().dropped_packets <
                                     received_before + packets.size();
         ++i)
      poll();
    for (int i = 0; i < 20; ++i) poll();
  }
  std::vector<common::log::CaptureSink::Record> with(std::string_view message, std::string_view stage = {}) const {
    std::vector<common::log::CaptureSink::Record> found;
    for (auto& r : capture->records()) {
      const bool staged = !stage.empty() && r.field("stage") && *r.field("stage") == stage;
      if (stage.empty() ? r.message == message : staged) found.push_back(r);
    }
    return found;
  }
};

TEST_F(HomePackets, FivePacketsWithABadChecksumAtIndexTwoDeliverTheOtherFourByteExactAndTraceTheirIndexes) {
  ASSERT_NO_FATAL_FAILURE(admit());
  std::vector<Bytes> packets;
  for (std::uint32_t i = 0; i < 5; ++i) packets.push_back(udp_from(2, i));
  packets[2][10] ^= 0x5a;  // its header checksum
  const auto dropped_before = runtime->snapshot().dropped_packets;
  send_batch("paired-device", packets, 1);

  ASSERT_EQ(device->forwarded.size(), 4u);
  EXPECT_EQ(device->forwarded, (std::vector<Bytes>{packets[0], packets[1], packets[3], packets[4]})) << "byte-exact, in order";
  auto started = with("", "vpn_device_write_started");
  ASSERT_EQ(started.size(), 4u);
  const std::vector<std::string> indexes{"0", "1", "3", "4"};
  const auto frame = *wire::vpn_batch::encode(packets);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(*started[i].field("member_index"), indexes[i]);
    EXPECT_EQ(*started[i].field("batch_digest"), common::hex::encode(common::Blake3::hash(frame)));
    EXPECT_EQ(*started[i].field("packet_bytes"), "64");
  }
  auto returned = with("", "vpn_device_write_returned");
  ASSERT_EQ(returned.size(), 4u);
  for (auto& r : returned) EXPECT_EQ(*r.field("outcome"), "accepted");
  auto dropped = with("remote tunnel packet dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].field("error")->find("invalid IPv4 header checksum"), std::string::npos) << *dropped[0].field("error");
  EXPECT_EQ(runtime->snapshot().dropped_packets, dropped_before + 1);
  EXPECT_EQ(runtime->packets_received.load(), 4u);
  EXPECT_EQ(runtime->bytes_received.load(), 4u * 64u);
  stop();
}

// A sender without a lease loses its whole batch with one line; an admitted device's packet from
// another tunnel address is refused on its own, and the rest of its batch is delivered.
TEST_F(HomePackets, ABatchWithoutLeaseAndAPacketFromTheWrongSourceAreDroppedWithTheirTexts) {
  ASSERT_NO_FATAL_FAILURE(admit());
  endpoint("stranger", 9);
  std::vector<Bytes> five;
  for (std::uint32_t i = 0; i < 5; ++i) five.push_back(udp_from(2, 10 + i));
  const auto dropped_before = runtime->snapshot().dropped_packets;
  send_batch("stranger", five, 9);
  auto policy = with("remote tunnel policy drop");
  ASSERT_EQ(policy.size(), 1u);
  EXPECT_EQ(*policy[0].field("error"), VpnError::security("client has not connected").text());
  EXPECT_EQ(runtime->snapshot().dropped_packets, dropped_before + 5) << "one unit per packet";
  EXPECT_TRUE(device->forwarded.empty());
  EXPECT_TRUE(with("", "vpn_device_write_started").empty());

  send_batch("paired-device", {udp_from(3, 20), udp_from(2, 21)}, 1);
  policy = with("remote tunnel policy drop");
  ASSERT_EQ(policy.size(), 2u);
  EXPECT_NE(policy[1].field("error")->find("Home packet has an incorrect tunnel address"), std::string::npos)
      << *policy[1].field("error");
  ASSERT_EQ(device->forwarded.size(), 1u);
  EXPECT_EQ(device->forwarded[0][28], 21) << "the packet from the device's own address went on";
  EXPECT_EQ(runtime->snapshot().dropped_packets, dropped_before + 6);

  // A batch that came without an authenticated session is dropped whole, with one unit.
  deliver("paired-device", *wire::vpn_batch::encode(five), std::nullopt);
  for (int i = 0; i < 5000 && runtime->snapshot().dropped_packets < dropped_before + 7; ++i) poll();
  EXPECT_EQ(runtime->snapshot().dropped_packets, dropped_before + 7);
  EXPECT_EQ(device->forwarded.size(), 1u);
  stop();
}

// A hundred fresh identities flood the host with admission requests whose answers stall: their
// lane runs two jobs and drops the rest, while the paired device is admitted beside them and its
// packet batches reach the packet device.
TEST_F(HomePackets, AdmittedBatchesFlowWhileAFloodOfFreshIdentitiesHoldsItsLane) {
  mesh->holding = true;
  start();
  for (int i = 0; i < 100; ++i) {
    const std::string attacker = "attacker-" + std::to_string(i);
    endpoint(attacker, static_cast<std::uint8_t>(i + 2));
    deliver(attacker, home_request(static_cast<std::uint8_t>(i + 2)), key(static_cast<std::uint8_t>(i + 2)));
    for (int turn = 0; turn < 20; ++turn) poll();
  }
  endpoint("paired-device", 1);
  deliver("paired-device", home_request(1), key(1));
  ASSERT_EQ(answers("paired-device", 1).size(), 1u);

  send_batch("paired-device", {udp_from(2, 1), udp_from(2, 2), udp_from(2, 3)}, 1);
  EXPECT_EQ(device->forwarded.size(), 3u);
  EXPECT_EQ(mesh->held, 2u) << "the flood's two jobs still hold their lane";
  EXPECT_EQ(mesh->peak_held, 2u);

  mesh->holding = false;
  mesh->released.notify_waiters();
  for (int i = 0; i < 200 && mesh->answered_attackers() < 2; ++i) poll();
  stop();
  EXPECT_EQ(mesh->answered_attackers(), 2u);
  EXPECT_EQ(state->leases.try_read().value()->by_identity.size(), 1u);
}


// --- the loop's turn taken by the engine's sink ------------------------------------------------

// A device that forwards in place, as the Home gateway's does: what it forwarded, in order. While
// `full`, a forward waits for `room`; a packet tagged kThrows makes the forward throw.
struct InPlaceDevice : RecordingDevice {
  static constexpr std::uint8_t kThrows = 0xee;
  struct ForwardWait {};
  bool full = false;
  common::rt::Notify room;
  std::variant<common::Result<bool, VpnError>, ForwardWait> forward_home_packet_now(
      const ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization&) {
    if (packet.packet.bytes[28] == kThrows) throw std::runtime_error("device fault");
    if (full) return ForwardWait{};
    forwarded.emplace_back(packet.packet.bytes.begin(), packet.packet.bytes.end());
    return true;
  }
  boost::asio::awaitable<common::Result<bool, VpnError>> finish_home_packet(
      const ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization&, ForwardWait) {
    while (full) co_await room.notified();
    forwarded.emplace_back(packet.packet.bytes.begin(), packet.packet.bytes.end());
    co_return true;
  }
};

// The loop on an io_context of one thread (a shard's), fed by the engine's own sink.
struct LoopTurns : HomePackets {
  std::shared_ptr<InPlaceDevice> in_place = std::make_shared<InPlaceDevice>();
  mesh::engine::MeshIncomingSink sink{lanes.senders, runtime};
  LoopTurns() : HomePackets(1) { device_road = packet_device_road(in_place); }

  static Bytes batch(const std::vector<Bytes>& packets) { return *wire::vpn_batch::encode(packets); }
  void route(Bytes frame) {
    const std::string sender = "paired-device";
    ASSERT_TRUE(sink.route_incoming(sender, std::move(frame), key(1)));
  }
  // The frame routed from a handler of the loop's thread, run by the next poll: the packets the
  // device had forwarded when the sink's call returned.
  std::shared_ptr<std::size_t> route_on_loop(Bytes frame) {
    auto at_return = std::make_shared<std::size_t>(0);
    boost::asio::post(io, [this, at_return, frame = std::move(frame)]() mutable {
      route(std::move(frame));
      *at_return = in_place->forwarded.size();
    });
    return at_return;
  }
  void settle(std::size_t forwarded) {
    for (int i = 0; i < 5000 && in_place->forwarded.size() < forwarded; ++i) poll();
    for (int i = 0; i < 20; ++i) poll();
  }
  std::vector<std::uint8_t> tags() const {
    std::vector<std::uint8_t> t;
    for (const auto& p : in_place->forwarded) t.push_back(p[28]);
    return t;
  }
};

TEST_F(LoopTurns, AMessageForTheIdleLoopIsHandledInTheSinksCallAndNeverAheadOfOneQueuedBeforeIt) {
  ASSERT_NO_FATAL_FAILURE(admit());
  settle(0);
  auto first = route_on_loop(batch({udp_from(2, 1), udp_from(2, 2)}));
  poll();
  EXPECT_EQ(*first, 2u) << "both packets forwarded before the sink's call returned";

  // Queued from another thread before the loop's thread routes the next: it stays first.
  auto second = route_on_loop(batch({udp_from(2, 4)}));
  route(batch({udp_from(2, 3)}));
  settle(4);
  EXPECT_EQ(*second, 2u) << "not run ahead of the queued batch";
  EXPECT_EQ(tags(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(runtime->packets_received.load(), 4u);
  stop();
}

TEST_F(LoopTurns, TwoThreadsRoutingAtOnceDeliverEveryPacketOnceInEachThreadsOrder) {
  ASSERT_NO_FATAL_FAILURE(admit());
  settle(0);
  constexpr std::uint8_t kEach = 100;
  std::vector<Bytes> outside, on_loop;
  for (std::uint8_t i = 0; i < kEach; ++i) {
    outside.push_back(batch({udp_from(2, i)}));
    on_loop.push_back(batch({udp_from(2, 0x80 + i)}));
  }
  std::atomic<bool> go{false};
  std::thread other([&] {
    while (!go.load()) std::this_thread::yield();
    for (auto& frame : outside) route(std::move(frame));
  });
  for (auto& frame : on_loop) (void)route_on_loop(std::move(frame));
  go.store(true);
  for (int i = 0; i < 20000 && in_place->forwarded.size() < 2u * kEach; ++i) poll();
  other.join();
  settle(2u * kEach);
  std::vector<std::uint8_t> from_outside, from_loop;
  for (auto tag : tags()) (tag < 0x80 ? from_outside : from_loop).push_back(tag);
  ASSERT_EQ(from_outside.size(), kEach);
  ASSERT_EQ(from_loop.size(), kEach);
  for (std::uint8_t i = 0; i < kEach; ++i) {
    EXPECT_EQ(from_outside[i], i);
    EXPECT_EQ(from_loop[i], 0x80 + i);
  }
  EXPECT_EQ(runtime->packets_received.load(), 2u * kEach);
  stop();
}

// A batch whose forward must wait is begun in the sink's call and finished by the loop's task, with
// no further message to wake it. Then, while another such batch is in hand, a new message is
// queued and a stop comes: the loop ends once the handling in hand has ended, taking nothing more.
TEST_F(LoopTurns, AHandlingLeftWaitingIsFinishedByTheLoopAndAStopTakesNothingMore) {
  ASSERT_NO_FATAL_FAILURE(admit());
  settle(0);
  in_place->full = true;
  auto waiting = route_on_loop(batch({udp_from(2, 1), udp_from(2, 2)}));
  for (int i = 0; i < 20; ++i) poll();
  EXPECT_EQ(*waiting, 0u);
  EXPECT_TRUE(in_place->forwarded.empty());
  in_place->full = false;
  in_place->room.notify_waiters();
  settle(2);
  EXPECT_EQ(tags(), (std::vector<std::uint8_t>{1, 2}));

  in_place->full = true;
  (void)route_on_loop(batch({udp_from(2, 3)}));
  for (int i = 0; i < 20; ++i) poll();
  auto queued = route_on_loop(batch({udp_from(2, 4)}));
  for (int i = 0; i < 20; ++i) poll();
  EXPECT_EQ(*queued, 2u);
  token.cancel();
  in_place->full = false;
  in_place->room.notify_waiters();
  stop();
  EXPECT_EQ(tags(), (std::vector<std::uint8_t>{1, 2, 3})) << "the batch in hand once, the queued one never";
  EXPECT_EQ(runtime->packets_received.load(), 3u);
}

// A stop that comes in the same turn of the loop's thread as a message, before the loop could
// wake for it: the sink's call leaves the message untaken, and the loop ends.
TEST_F(LoopTurns, AStopJustBeforeTheSinksCallLeavesTheMessageUntaken) {
  ASSERT_NO_FATAL_FAILURE(admit());
  settle(0);
  auto at_return = std::make_shared<std::size_t>(0);
  boost::asio::post(io, [this, at_return, frame = batch({udp_from(2, 1)})]() mutable {
    token.cancel();
    route(std::move(frame));
    *at_return = in_place->forwarded.size();
  });
  stop();
  EXPECT_EQ(*at_return, 0u);
  EXPECT_TRUE(in_place->forwarded.empty());
  EXPECT_EQ(runtime->packets_received.load(), 0u);
}

// A step that throws ends the loop's task with the throw, as when the loop's own task ran it; the
// sink's call returns, and nothing after the throwing packet is forwarded.
struct ThrowingStep : LoopTurns, ::testing::WithParamInterface<bool> {};

TEST_P(ThrowingStep, EndsTheLoopsTaskWhetherRunInPlaceOrQueued) {
  ASSERT_NO_FATAL_FAILURE(admit());
  settle(0);
  Bytes frame = batch({udp_from(2, 1), udp_from(2, InPlaceDevice::kThrows), udp_from(2, 3)});
  if (GetParam()) {
    (void)route_on_loop(std::move(frame));
  } else {
    route(std::move(frame));
  }
  for (int i = 0; i < 5000 && running.wait_for(0s) != std::future_status::ready; ++i) poll();
  ASSERT_EQ(running.wait_for(0s), std::future_status::ready);
  EXPECT_THROW(running.get(), std::runtime_error);
  EXPECT_EQ(tags(), (std::vector<std::uint8_t>{1}));
}
INSTANTIATE_TEST_SUITE_P(LoopTurns, ThrowingStep, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "InPlace" : "Queued"; });

// A host device that also emits: its replies, each with the authorization it was produced under.
struct EmittingDevice final : RecordingDevice, sender::OutboundPacketReader {
  std::deque<sender::DevicePacket> replies;
  common::rt::Notify more;
  boost::asio::awaitable<sender::ReadOutcome> read_device(const common::rt::CancellationToken& cancel,
                                                          std::span<std::uint8_t>) override {
    while (replies.empty()) {
      if (cancel.is_cancelled()) co_return sender::ReadCancelled{};
      auto woke = co_await common::rt::select_random(cancel.cancelled(), more.notified());
      (void)woke;
    }
    auto next = std::move(replies.front());
    replies.pop_front();
    co_return next;
  }
  void emit(Bytes packet, std::shared_ptr<admission::home_authorization::HomeAuthorizationInner> under) {
    sender::DevicePacket p;
    p.form = sender::DevicePacket::Form::Owned;
    p.owned = std::move(packet);
    p.context = std::move(under);
    replies.push_back(std::move(p));
    more.notify_one();
  }
  // The stand-in of its Home forwarders: a retired session is revoked.
  boost::asio::awaitable<common::Result<void, VpnError>> retire_home(const admission::LeaseHandle& lease) {
    co_await lease->home->authorization()->revoke();
    co_return common::Result<void, VpnError>{};
  }
};

// A UDP reply from 192.168.1.10 to the device's tunnel address 10.77.0.`octet`.
Bytes reply_to(std::uint8_t octet, std::uint32_t tag) {
  Bytes p(48, 0);
  p[0] = 0x45;
  p[3] = 48;
  p[8] = 64, p[9] = 17;
  p[12] = 192, p[13] = 168, p[14] = 1, p[15] = 10;
  p[16] = 10, p[17] = 77, p[19] = octet;
  p[21] = 9, p[22] = 0x9c, p[23] = 0x40;  // 9 -> 40000
  p[25] = 28;
  for (int i = 0; i < 4; ++i) p[28 + i] = static_cast<std::uint8_t>(tag >> (8 * i));
  common::write_ipv4_header_checksum(std::span(p).first(20));
  return p;
}

struct Replies : HomePackets {
  std::shared_ptr<EmittingDevice> emitting = std::make_shared<EmittingDevice>();
  Replies() { device_road = packet_device_road(emitting); }
  std::shared_ptr<admission::home_authorization::HomeAuthorizationInner> session_of(const std::string& identity) {
    return state->leases.try_read().value()->by_identity.at(identity)->home->authorization();
  }
};

TEST_F(Replies, ADeviceReplyReachesItsDeviceAsAPacketBatch) {
  ASSERT_NO_FATAL_FAILURE(admit());
  emitting->emit(reply_to(2, 7), session_of("paired-device"));
  auto sent = answers("paired-device", 2);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(sent[1].data()) + 4, 4), "VLVP");
  auto packets = wire::vpn_batch::decode(sent[1]);
  ASSERT_TRUE(packets) << packets.error().text();
  ASSERT_EQ(packets->size(), 1u);
  EXPECT_EQ(Bytes((*packets)[0].begin(), (*packets)[0].end()), reply_to(2, 7));
  EXPECT_EQ(runtime->packets_sent.load(), 1u);
  stop();
}

// A reply produced under a session that has since been retired, when another device holds its
// address now: the other device gets nothing.
TEST_F(Replies, AReplyOfARetiredSessionNeverReachesTheDeviceNowAtItsAddress) {
  config.whitelist = {"paired-device", "next-device"};
  make_state();
  {
    auto policy = state->host_access_policy.try_write();
    **policy = admission::HostAccessPolicy{
        .valid_until = clock->now() + 1h, .approved = {"paired-device", "next-device"}, .confirmed = true};
  }
  ASSERT_NO_FATAL_FAILURE(admit());
  auto first = session_of("paired-device");
  run(admission::home_admission::lifecycle::retire_all(*state));
  for (int i = 0; i < 200 && !state->leases.try_read().value()->retired_sessions.empty(); ++i) poll();
  ASSERT_TRUE(state->leases.try_read().value()->retired_sessions.empty()) << "retired on the device, address free";
  endpoint("next-device", 3);
  deliver("next-device", home_request(3), key(3));
  ASSERT_EQ(answers("next-device", 1).size(), 1u);
  ASSERT_EQ(state->leases.try_read().value()->by_identity.at("next-device")->tunnel_ipv4,
            (std::array<std::uint8_t, 4>{10, 77, 0, 2}));
  emitting->emit(reply_to(2, 1), first);
  emitting->emit(reply_to(2, 2), session_of("next-device"));
  auto sent = answers("next-device", 2);
  for (int i = 0; i < 50; ++i) poll();
  ASSERT_EQ(mesh->sent_to("next-device").size(), 2u) << "only its own reply";
  auto packets = wire::vpn_batch::decode(sent[1]);
  ASSERT_TRUE(packets);
  EXPECT_EQ(Bytes((*packets)[0].begin(), (*packets)[0].end()), reply_to(2, 2));
  EXPECT_EQ(mesh->sent_to("paired-device").size(), 1u);
  stop();
}

// A classic client's batch at a classic gateway: each packet is held to the client's lease and
// written as it is, in order; a packet from another address or one that fails inspection is
// dropped alone.
struct ClassicDevice {
  std::vector<Bytes> written;
  std::optional<admission::home_authorization::HomeAuthorization> home_binding() const { return std::nullopt; }
  boost::asio::awaitable<common::Result<bool, VpnError>> forward_home_packet(
      const ValidatedHomePacket&, const admission::home_authorization::HomeAuthorization&) {
    co_return std::unexpected(VpnError::state("no Home packets here"));
  }
  boost::asio::awaitable<common::Result<bool, VpnError>> write_packet(std::span<const std::uint8_t> bytes) {
    written.emplace_back(bytes.begin(), bytes.end());
    co_return true;
  }
};

TEST_F(HomePackets, AClassicClientsPacketsAreHeldToItsLeaseAndWrittenInOrder) {
  auto classic_device = std::make_shared<ClassicDevice>();
  device_road = packet_device_road(classic_device);
  common::log::install(*common::log::Filter::parse("off,mesh_vpn::service::classic=warn"), {capture});
  make_state(/*classic=*/true);
  start();  // a classic gateway serves its clients: the host role
  deliver("paired-device", support::classic_connection_request({"0.0.0.0/0", "::/0"}), std::nullopt);
  ASSERT_EQ(answers("paired-device", 1).size(), 1u);
  ASSERT_EQ(state->leases.try_read().value()->by_identity.at("paired-device")->tunnel_ipv4,
            (std::array<std::uint8_t, 4>{10, 77, 0, 2}));
  Bytes bad_checksum = udp_from(2, 3);
  bad_checksum[10] ^= 0xff;
  const std::vector<Bytes> batch{udp_from(2, 1), udp_from(9, 2), bad_checksum, udp_from(2, 4)};
  send_batch("paired-device", batch, 0);
  stop();
  EXPECT_EQ(classic_device->written, (std::vector<Bytes>{batch[0], batch[3]}));
  EXPECT_EQ(runtime->packets_received.load(), 2u);
  auto policy = with("remote tunnel policy drop");
  ASSERT_EQ(policy.size(), 1u);
  EXPECT_EQ(policy[0].target, "mesh_vpn::service::classic");
  EXPECT_EQ(*policy[0].field("error"), "security validation failed: source 10.77.0.9 is outside the client lease");
  EXPECT_EQ(with("remote tunnel packet dropped").size(), 1u);
}

// The kernel gateway's Home forwarders, which a classic batch must never reach.
struct UntouchedForwarders final : kernel_gateway::HomeForwarders {
  int calls = 0;
  boost::asio::awaitable<common::Result<bool, VpnError>> check_packet_source(
      const ValidatedHomePacket&, const admission::home_authorization::HomeAuthorization&) override {
    ++calls;
    co_return true;
  }
  boost::asio::awaitable<common::Result<void, VpnError>> retire_session(const admission::LeaseHandle&) override {
    ++calls;
    co_return common::Result<void, VpnError>{};
  }
};

// A classic client's batch of three at a host whose packet device is the kernel gateway on a real
// TUN device: each packet is refused with its warning and counted as activity, none is delivered
// or traced, and the kernel receives none of them (only the marker written to the TUN after).
TEST_F(HomePackets, AClassicBatchAtTheKernelGatewayIsRefusedPacketByPacketAndNeverReachesTheKernel) {
  auto rig = support::TunRig::create(io.get_executor(), {.mtu = 1500, .ipv4 = "10.77.0.1", .ipv6 = "fd77:a7c1:5e3b::1"});
  if (!rig) GTEST_SKIP() << rig.error();
  auto forwarders = std::make_shared<UntouchedForwarders>();
  device_road = packet_device_road(std::make_shared<kernel_gateway::KernelGateway>(rig->tun, forwarders));
  support::ChildProcess sniff("/usr/sbin/ip", {"netns", "exec", rig->ns_name(), "/usr/bin/python3", "-c", support::TunRig::receive_capture_script()},
                                support::child_environment({}));
  ASSERT_TRUE(sniff.wait_for_line("ready", std::chrono::seconds(10))) << sniff.errors();

  common::log::install(*common::log::Filter::parse("off,mesh_vpn::service::classic=warn,vantorlink::packet_path=trace"),
                       {capture});
  make_state(/*classic=*/true);
  start();
  deliver("paired-device", support::classic_connection_request({"0.0.0.0/0", "::/0"}), std::nullopt);
  ASSERT_EQ(answers("paired-device", 1).size(), 1u);
  // To the host's own address, as the kernel would take them were they written.
  std::vector<Bytes> batch;
  for (std::uint8_t tag = 1; tag <= 3; ++tag) {
    Bytes p = udp_from(2, tag);
    p[16] = 10, p[17] = 77, p[18] = 0, p[19] = 1;
    p[10] = p[11] = 0;
    common::write_ipv4_header_checksum(std::span(p).first(20));
    batch.push_back(std::move(p));
  }
  const auto dropped_before = runtime->snapshot().dropped_packets;
  send_batch("paired-device", batch, 0);
  stop();

  auto refused = with("VPN gateway packet delivery failed");
  ASSERT_EQ(refused.size(), 3u);
  for (const auto& line : refused) {
    EXPECT_EQ(line.target, "mesh_vpn::service::classic");
    EXPECT_EQ(*line.field("error"), "security validation failed: kernel gateway forwards only authorized Home packets");
  }
  EXPECT_EQ(runtime->snapshot().dropped_packets, dropped_before + 3) << "one unit of activity each";
  EXPECT_EQ(runtime->packets_received.load(), 0u) << "nothing delivered";
  for (const auto& r : capture->records()) EXPECT_NE(r.target, "vantorlink::packet_path") << r.message;
  EXPECT_EQ(forwarders->calls, 0);

  // The marker goes to the kernel straight through the TUN: the only packet it received.
  Bytes marker(28, 0);
  marker[0] = 0x45, marker[3] = 28, marker[8] = 64, marker[9] = 17;
  marker[12] = 10, marker[13] = 77, marker[15] = 2;
  marker[16] = 10, marker[17] = 77, marker[19] = 1;
  marker[20] = 0x9c, marker[21] = 0x40, marker[23] = 9, marker[25] = 8;
  common::write_ipv4_header_checksum(std::span(marker).first(20));
  auto written = run(rig->tun->write_packet(marker));
  ASSERT_TRUE(written);
  ASSERT_TRUE(sniff.wait_for_line("done", std::chrono::seconds(10))) << sniff.errors();
  EXPECT_EQ(sniff.output(), "ready\n" + common::hex::encode(marker) + "\ndone\n") << sniff.errors();
}

}  // namespace host_loop_test
}  // namespace mesh_vpn::service
