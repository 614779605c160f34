// Peer-session control delivery from a registered identity of a real network manager over a real
// circuit of its circuit manager; the network manager's routes and the relay connection are
// doubles that record what the control asked of them. The sent bytes are opened by the peer's
// side as the receive path would.
#include "vantor_client_lib/network/peer_sessions/control.h"

#include <atomic>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/random.h"
#include "common/result.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/state_change.h"
#include "relay_lib/circuit/storage.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/pow/controller.h"
#include "relay_lib/schema/peer_session.h"
#include "relay_lib/schema/wire_envelope.h"
#include "vantor_client_lib/network/peer_sessions/control_fixture.h"
#include "vantor_client_lib/network/peer_sessions/open_control.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"
#include "vantor_client_lib/network/peer_sessions/route_evidence.h"

namespace peer_sessions_control_test {

using namespace control_fixture;
using Kind = ps::PeerSessionError::Kind;

TEST(PeerSessionControl, AnUnregisteredSenderFailsAtOnce) {
  Bench b;
  auto f = boost::asio::co_spawn(b.runtime->executor(),
                                 ps::control(b.context(), Identity{}.text(), b.peer.text(), {}, ControlExchange::AwaitsReply),
                                 boost::asio::use_future);
  auto result = Bench::got(f);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Peer session state is unavailable");
  EXPECT_EQ(b.routes->attempts.load(), 0);
}

TEST(PeerSessionControl, TheSentBlockOpensAtThePeerAndAnswersWithAChallenge) {
  Bench b;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("off,vantor_client_lib::network::peer_sessions=debug"), {sink});
  const Bytes payload = Bench::open_frame();
  auto f = b.start(ControlExchange::AwaitsReply, payload);
  auto result = Bench::got(f);
  common::log::install(*common::log::Filter::parse("off"), {});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(b.routes->size, payload.size() + 60);
  ASSERT_EQ(b.hop->sent.size(), 1u);
  EXPECT_EQ(b.uses(), 1u);
  ASSERT_TRUE(b.evidence());
  EXPECT_EQ(b.evidence()->sent_at, b.manager->now());

  std::vector<common::log::CaptureSink::Record> selected;
  for (auto& r : sink->records())
    if (r.message == "peer session control route selected") selected.push_back(r);
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(*selected[0].field("exchange"), "AwaitsReply");
  EXPECT_EQ(*selected[0].field("first_hop"), "Some(\"" + b.relay.text() + "\")");

  // A routed packet: no target, the onion as its circuit hop. The peer's side gets it as the
  // terminal relay hands it over: a plain session control addressed to the peer.
  auto view = relay_lib::schema::wire_envelope::decode_block(b.hop->sent[0]);
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->has_cmd);
  EXPECT_EQ(view->cmd, 37);
  EXPECT_FALSE(view->target);
  EXPECT_TRUE(view->circuit_hop);
  const std::string target = b.peer.text();
  view->target = target;
  view->circuit_hop.reset();
  auto endpoint = ps::PeerSessionEndpoint::create(b.peer.key).value();
  ps::ReceivingEndpoint to{.identity = target, .signing = b.peer.key, .difficulty = b.manager->circuits->command_difficulty,
                           .peer_sessions = endpoint};
  auto answer = ps::open_control(to, *view, relay_lib::access_control::AccessControl::default_policy());
  ASSERT_TRUE(answer) << answer.error().full_text();
  ASSERT_TRUE(*answer);
  EXPECT_EQ(frames::decode(**answer)->phase(), frames::Phase::Challenge);
}

TEST(PeerSessionControl, WithoutARouteTheLastErrorBeforeTheDeadlineComesAfterTheSetupMargin) {
  Bench b(3);
  b.routes->build = [](int attempt) -> common::Result<std::string, std::string> {
    return std::unexpected("no route " + std::to_string(attempt));
  };
  auto f = b.start(ControlExchange::AwaitsReply);
  // A circuit change during the wait brings an attempt at once, without the deadline.
  while (b.routes->attempts.load() < 1) std::this_thread::sleep_for(1ms);
  circuit::notify_state_change(*b.manager->circuits);
  while (b.routes->attempts.load() < 2) std::this_thread::sleep_for(1ms);
  b.clock->advance(2'999ms);
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  b.clock->advance(1ms);
  auto result = Bench::got(f);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Transport);
  EXPECT_EQ(result.error().text(), "Peer session transport failed: no route 1");  // not the final attempt's
  EXPECT_EQ(b.routes->attempts.load(), 3);
  EXPECT_EQ(b.routes->refreshes.load(), 2);
  EXPECT_TRUE(b.hop->sent.empty());
  EXPECT_FALSE(b.evidence());
}

TEST(PeerSessionControl, TheRouteWaitStopsAtTenSecondsWhateverTheMargin) {
  Bench b(30);
  b.routes->build = [](int) -> common::Result<std::string, std::string> { return std::unexpected(std::string("none")); };
  auto f = b.start(ControlExchange::Reply);
  while (b.routes->attempts.load() < 1) std::this_thread::sleep_for(1ms);
  b.clock->advance(10s);
  EXPECT_EQ(Bench::got(f).error().text(), "Peer session transport failed: none");
}

TEST(PeerSessionControl, ACircuitGoneBeforePreparationFailsAndWithdrawsOnlyItsOwnEvidence) {
  Bench b;
  b.hop->during_establish = [&](const std::string& id) { b.manager->circuits->circuits->remove(id); };
  auto f = b.start(ControlExchange::AwaitsReply);
  auto result = Bench::got(f);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Peer session transport failed: Circuit " + b.id + " is no longer active");
  EXPECT_FALSE(b.evidence());

  // A newer record for the pair, made while this send was under way, stays.
  Bench c;
  c.hop->during_establish = [&](const std::string&) {
    c.clock->advance(1s);
    ASSERT_TRUE(ps::record_route_evidence(*c.manager, c.local.text(), c.peer.text(), c.id));
  };
  c.hop->send_error = "Not connected";
  auto g = c.start(ControlExchange::AwaitsReply);
  EXPECT_EQ(Bench::got(g).error().text(), "Peer session transport failed: Not connected");
  ASSERT_TRUE(c.evidence());
  EXPECT_EQ(c.evidence()->sent_at, c.manager->now());
}

TEST(PeerSessionControl, RepliesLeaveNoEvidenceAndTwoControlsOverOneCircuitCountTwice) {
  Bench b;
  auto f1 = b.start(ControlExchange::Reply);
  auto f2 = b.start(ControlExchange::Reply);
  ASSERT_TRUE(Bench::got(f1));
  ASSERT_TRUE(Bench::got(f2));
  EXPECT_EQ(b.uses(), 2u);
  EXPECT_EQ(b.hop->sent.size(), 2u);
  EXPECT_NE(b.hop->sent[0], b.hop->sent[1]);  // two blocks, two proofs
  EXPECT_FALSE(b.evidence());
  b.hop->send_error = "stream closed";
  auto f3 = b.start(ControlExchange::Reply);
  EXPECT_FALSE(Bench::got(f3));
  EXPECT_FALSE(b.evidence());
  EXPECT_EQ(b.uses(), 2u);  // a failed send does not count
}

TEST(PeerSessionControl, ThePeerAuthenticationsRequestsAreControlsAwaitingAReply) {
  Bench b;
  ps::ControlRequests requests(b.context(), b.local.text());
  const std::string peer = b.peer.text();  // the request holds the caller's text while it runs
  auto f = boost::asio::co_spawn(b.runtime->executor(), requests.send(peer, Bench::open_frame()),
                                 boost::asio::use_future);
  ASSERT_TRUE(Bench::got(f));
  EXPECT_EQ(b.hop->sent.size(), 1u);
  EXPECT_TRUE(b.evidence());
}

TEST(PeerSessionControl, TheConnectionMustBeTheCircuitsFirstRelay) {
  struct Row {
    const char* name;
    std::function<void(Bench&)> arrange;
    std::string error;
  };
  const Row rows[] = {
      {"another relay", [](Bench& b) { b.hop->relay = Identity{}.text(); }, "connected relay is not the session circuit first hop"},
      {"a relay not known yet", [](Bench& b) { b.hop->relay.reset(); }, "connected relay is not the session circuit first hop"},
      {"an unknown circuit", [](Bench& b) { b.routes->build = [](int) -> common::Result<std::string, std::string> { return "gone"; }; },
       "session circuit first hop is unavailable"},
      {"rules that could not be built", [](Bench& b) {
         b.hop->manager = std::make_shared<circuit::CircuitManager>(circuit::manager_settings([] {
           auto config = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION).value();
           config.difficulty.cmd_difficulty = std::map<std::string, relay_lib::pow::policy::DifficultyRule>{{"x", {}}};
           return config;
         }()));
         b.hop->manager->circuits->insert(b.id, b.manager->circuits->circuits->get(b.id).value());
       },
       "invalid configured proof-of-work policy: command key 'x' is not a valid u16"},
  };
  for (const auto& r : rows) {
    Bench b;
    r.arrange(b);
    auto f = b.start(ControlExchange::AwaitsReply);
    auto result = Bench::got(f);
    ASSERT_FALSE(result) << r.name;
    EXPECT_EQ(result.error().text(), "Peer session transport failed: " + r.error) << r.name;
    EXPECT_FALSE(b.evidence()) << r.name;
  }
}

TEST(PeerSessionControl, TheDifficultyIsTheRuleRaisedToTheAssignment) {
  relay_lib::pow::policy::DifficultyPresets presets{.relay_handshake = relay_lib::pow::controller::default_difficulty(),
                                                    .client_handshake = relay_lib::pow::controller::default_difficulty(),
                                                    .cmd_difficulty = std::nullopt};
  auto none = relay_lib::pow::policy::PowPolicy::build(presets).value();
  auto assigned = relay_lib::pow::controller::default_difficulty();
  assigned.n_bits = 6;
  EXPECT_EQ(ps::control_difficulty(none, assigned), assigned);
  auto rule = assigned;
  rule.n_bits = 9;
  presets.cmd_difficulty = std::map<std::string, relay_lib::pow::policy::DifficultyRule>{
      {"37", {.kind = relay_lib::pow::policy::DifficultyRule::Kind::Fixed, .fixed = rule}}};
  auto fixed = relay_lib::pow::policy::PowPolicy::build(presets).value();
  EXPECT_EQ(ps::control_difficulty(fixed, assigned), rule);
  assigned.n_bits = 12;
  EXPECT_EQ(ps::control_difficulty(fixed, assigned), assigned);
  auto bad = assigned;
  bad.n_bits = 0;
  EXPECT_EQ(ps::control_difficulty(fixed, bad).error().kind, relay_lib::pow::policy::PowClaimError::Kind::InvalidClaim);
}

}  // namespace peer_sessions_control_test
