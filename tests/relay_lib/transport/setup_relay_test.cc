// Circuit set-ups over QUIC: the relay client's side of a set-up bound to a real relay connection,
// against the test relay playing every relay of the circuit (it runs verify_signed on what
// arrives, opens the layers with the relays' keys and answers as the relays would). The test
// stands in for the client's receive side: it hands each answer to the real acceptance,
// verification::complete.

#include "relay_lib/transport/setup_relay.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/session_verification.h"
#include "relay_lib/circuit/verification.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/schema/circuit_verification.h"
#include "relay_lib/transport/quic_client/connect.h"
#include "relay_lib/transport/support.h"
#include "support/test_relay.h"
#include "support/test_relay_setup.h"

namespace transport_setup_relay_test {

using namespace relay_transport_test;
namespace asymmetric = relay_lib::crypto::asymmetric;
namespace circuit = relay_lib::circuit;
namespace cv = relay_lib::schema::circuit_verification;
namespace quic_client = relay_lib::transport::quic_client;
namespace sv = relay_lib::circuit::session_verification;
using support::RelaySetupSide;
using support::SetupAnswerMode;
using support::SetupPhase;
using support::TestRelay;

struct Key {
  std::shared_ptr<const asymmetric::LocalSigningKey> key = asymmetric::generate_signing_key().first;
  std::string text() const { return key->identity().text(); }
};

// An owner, the relays of its circuit played by one test relay, and a circuit manager holding
// the circuit; the set-up's relay side is a QuicSetupRelay on a connection to the test relay.
class SetupOverQuic : public RuntimeTest {
 public:  // the table of failures arranges through it
  void start(std::size_t relays, std::uint64_t setup_secs = 8) {
    std::vector<std::shared_ptr<const asymmetric::LocalSigningKey>> keys;
    relays_ = std::vector<Key>(relays);
    for (const auto& r : relays_) keys.push_back(r.key);
    setup_ = std::make_shared<RelaySetupSide>(keys);
    setup_->on_answer([this](const support::SetupAnswer& answer) { receive(answer); });
    relay_ = std::make_unique<TestRelay>(support::TestRelayOptions{.setup = setup_});

    client_ = std::make_shared<quic_client::QuicClient>(
        on_runtime([] { return quic_client::build_client_config(compiled_in_quic()); }).value());
    auto connected = await(quic_client::connect_addresses(*client_, {relay_->address()}));
    ASSERT_TRUE(connected) << connected.error().text();
    ASSERT_TRUE(client_->batch_sender());  // set-up emissions go through the batched sender

    auto config = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION).value();
    config.routing.verify_timeout_secs = setup_secs;
    manager_ = std::make_shared<circuit::CircuitManager>(circuit::manager_settings(config));
    circuit::CircuitRecord record;
    record.created_at = manager_->now();
    record.id = id_;
    record.path.push_back(relay_lib::dht::routing::new_entry(owner_.text(), "0.0.0.0", 0, 0));
    for (const auto& r : relays_) record.path.push_back(relay_lib::dht::routing::new_entry(r.text(), "0.0.0.0", 0, 1));
    record.verified_identities = std::make_shared<common::ShardedSet<std::string>>();
    record.session_slot = 3;
    manager_->circuits->insert(id_, std::move(record));

    relay_side_ = std::make_shared<relay_lib::transport::setup_relay::QuicSetupRelay>(
        relay_lib::transport::setup_relay::Connection{.client = client_, .relay_identity = relays_[0].text(), .runtime = runtime_.get()});
  }

  sv::Establish request(bool is_reverify = false) const {
    return {.circuit_id = id_, .relay = relay_side_, .manager = manager_, .local = owner_.key, .owner = owner_.text(),
            .is_reverify = is_reverify};
  }
  bool verify() {
    EXPECT_TRUE(circuit::verification::reserve(*manager_, id_));
    return await(sv::establish(request()), 30s);
  }

  // The client's receive side: the answer goes to the real acceptance.
  void receive(const support::SetupAnswer& answer) {
    if (before_accepting) before_accepting(answer);
    (relay_lib::circuit::verification::complete(*manager_->pending_exchanges, answer.block, answer.response) ? accepted_ : refused_)++;
  }

  std::string path_text() const {
    std::string out = owner_.text().substr(0, 8);
    for (const auto& r : relays_) out += "->" + r.text().substr(0, 8);
    return out;
  }

  Key owner_;
  std::vector<Key> relays_;
  std::string id_ = "circuit-q";
  std::shared_ptr<RelaySetupSide> setup_;
  std::shared_ptr<quic_client::QuicClient> client_;
  std::shared_ptr<circuit::CircuitManager> manager_;
  std::shared_ptr<relay_lib::transport::setup_relay::QuicSetupRelay> relay_side_;
  std::function<void(const support::SetupAnswer&)> before_accepting;  // on the relay's thread
  std::atomic<int> accepted_{0}, refused_{0};
  std::unique_ptr<TestRelay> relay_;  // last: gone first, so no answer comes in afterwards
};

TEST_F(SetupOverQuic, CircuitsOfOneToThreeRelaysVerifyWithTheRelaysKeys) {
  for (std::size_t n : {1u, 2u, 3u}) {
    SCOPED_TRACE(n);
    LogCapture log("relay_lib::circuit=debug");
    start(n);
    ASSERT_TRUE(verify());
    // The offer's answer, then the finish's (counted just after the acceptance handed it over).
    EXPECT_TRUE(TestRelay::wait([&] { return accepted_.load() == 2; }));
    EXPECT_TRUE(setup_->errors().empty()) << setup_->errors().front();

    // Out to the last relay and back: A, B, C goes A, B, C, B, A.
    std::vector<std::string> route{owner_.text()};
    for (const auto& r : relays_) route.push_back(r.text());
    for (std::size_t i = relays_.size() - 1; i-- > 0;) route.push_back(relays_[i].text());
    route.push_back(owner_.text());
    EXPECT_EQ(setup_->routes(), (std::vector<std::vector<std::string>>{route, route}));

    // Both emissions passed the relay's verify_signed as command 36 envelopes.
    const auto streams = relay_->connections().at(0).streams;
    std::size_t envelopes = 0;
    for (const auto& s : streams)
      for (const auto& v : s.verdicts) {
        EXPECT_FALSE(v.error) << *v.error;
        EXPECT_EQ(v.cmd, 36);
        ++envelopes;
      }
    EXPECT_EQ(envelopes, 2u);

    // Each relay's session has the keys of the owner's session with it.
    auto set = manager_->sessions.get(id_).value_or(nullptr);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->hops.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      auto relay_session = setup_->accepted(i);
      ASSERT_TRUE(relay_session);
      EXPECT_EQ(set->hops[i]->recipient(), relays_[i].key->identity());
      EXPECT_EQ(set->hops[i]->session_id(), relay_session->session_id());
      EXPECT_EQ(set->hops[i]->mac_key(), relay_session->mac_key());
    }
    EXPECT_TRUE(manager_->has_live_session(id_));
    EXPECT_TRUE(manager_->circuit_has_key(id_, owner_.text()));
    EXPECT_FALSE(manager_->verification_reservations->contains(id_));
    EXPECT_EQ(manager_->pending_exchanges->size(), 0u);

    auto phases = log.records("circuit setup phase completed");
    ASSERT_EQ(phases.size(), 2u);
    EXPECT_EQ(*phases[0].field("phase"), "Offer");
    EXPECT_EQ(*phases[1].field("phase"), "Finish");
    EXPECT_EQ(*phases[0].field("path"), path_text());
    auto done = log.records("circuit verification completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].level, log::Level::Debug);
    EXPECT_EQ(done[0].target, "relay_lib::circuit::session_verification");
    EXPECT_EQ(field_names(done[0]), (std::vector<std::string>{"circuit_id", "is_reverify", "offer_proof_us", "offer_round_trip_us",
                                                              "finish_proof_us", "finish_round_trip_us", "total_us"}));
    EXPECT_NE(*done[0].field("offer_round_trip_us"), "0");

    accepted_ = 0;
    relay_.reset();
    client_.reset();
  }
}

TEST_F(SetupOverQuic, AHeldAnswerKeepsTheVerificationWaitingUntilItComes) {
  start(2);
  setup_->answer(SetupPhase::Offer, SetupAnswerMode::Hold);
  ASSERT_TRUE(circuit::verification::reserve(*manager_, id_));
  auto verifying = boost::asio::co_spawn(runtime_->executor(), sv::establish(request()), boost::asio::use_future);
  ASSERT_TRUE(TestRelay::wait([&] { return setup_->held() == 1; }));
  EXPECT_EQ(verifying.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(manager_->verification_reservations->contains(id_));
  EXPECT_EQ(manager_->pending_exchanges->size(), 1u);
  setup_->release_held();
  ASSERT_EQ(verifying.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(verifying.get());
  EXPECT_TRUE(manager_->has_live_session(id_));
}

TEST_F(SetupOverQuic, FailuresNameTheirCauseAndWhetherThePathFailed) {
  struct Case {
    const char* name;
    std::function<void(SetupOverQuic&)> arrange;
    std::string error;  // empty: the response timed out on the circuit's path
    bool path_failure;
    int refused;  // answers the acceptance refused
  };
  const std::vector<Case> cases = {
      {"an offer answer short", [](SetupOverQuic& t) { t.setup_->answer(SetupPhase::Offer, SetupAnswerMode::OneShort); },
       "Circuit challenge set is incomplete", true, 0},
      // Receipts repeating a request id never reach the verification: the answer's decoding
      // refuses it ("Duplicate hop setup receipt"), so the offer goes unanswered.
      {"a repeated request id", [](SetupOverQuic& t) { t.setup_->answer(SetupPhase::Offer, SetupAnswerMode::RepeatId); }, "", true, 1},
      {"a request id nobody was sent", [](SetupOverQuic& t) { t.setup_->answer(SetupPhase::Offer, SetupAnswerMode::ForeignId); },
       "Circuit challenge is missing", false, 0},
      {"revision raised mid-offer",
       [](SetupOverQuic& t) {
         t.before_accepting = [&t](const support::SetupAnswer& a) {
           if (a.phase == SetupPhase::Offer) t.manager_->revisions.with_mut(t.id_, [](std::uint64_t& r) { ++r; });
         };
       },
       "Circuit changed during challenge exchange", false, 0},
      {"a 31-byte receipt", [](SetupOverQuic& t) { t.setup_->answer(SetupPhase::Finish, SetupAnswerMode::ShortReceipt); },
       "Invalid session setup token length", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("relay_lib::circuit=debug");
    start(3, 1);
    // An earlier session of the circuit, which a failure before activation leaves alone.
    auto old = std::make_shared<circuit::CircuitSession>(
        *manager_->circuit_path(id_), std::vector<std::shared_ptr<relay_lib::crypto::asymmetric::session_authentication::LiveSession>>{}, 0);
    manager_->sessions.insert(id_, old);
    c.arrange(*this);
    ASSERT_FALSE(verify());
    auto warn = log.records("Circuit session establishment failed");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(*warn[0].field("error"), c.error.empty() ? "Circuit setup response timed out on path " + path_text() : c.error);
    EXPECT_EQ(*warn[0].field("path_failure"), c.path_failure ? "true" : "false");
    EXPECT_TRUE(TestRelay::wait([&] { return refused_.load() == c.refused; }, 1s));
    EXPECT_TRUE(setup_->errors().empty()) << setup_->errors().front();
    EXPECT_FALSE(manager_->verification_reservations->contains(id_));
    EXPECT_EQ(manager_->pending_exchanges->size(), 0u);
    EXPECT_TRUE(old->active.load());
    EXPECT_EQ(manager_->sessions.get(id_).value_or(nullptr), old);
    before_accepting = nullptr;
    refused_ = 0;
    relay_.reset();
    client_.reset();
  }
}

// A probe is a verification of a circuit already in use, run in the background: unanswered it
// is a miss of the circuit's health; answered, its round trip becomes the circuit's latency.
TEST_F(SetupOverQuic, AProbeRecordsAMissWhenUnansweredAndPublishesItsLatencyWhenAnswered) {
  LogCapture log("relay_lib::circuit=debug");
  start(2, 1);
  auto misses = [&] {
    std::uint32_t n = 0;
    manager_->health->with(id_, [&](const circuit::CircuitHealth& h) { n = h.probe_misses; });
    return n;
  };
  auto latency = [&] { return manager_->circuits->get(id_).value().latency_us; };

  setup_->answer(SetupPhase::Offer, SetupAnswerMode::Drop);
  sv::start_probe(runtime_->executor(), request(true));
  ASSERT_TRUE(TestRelay::wait([&] { return misses() == 1 && !manager_->verification_reservations->contains(id_); }));
  EXPECT_FALSE(latency());
  auto warn = log.records("Circuit session establishment failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(*warn[0].field("is_reverify"), "true");
  EXPECT_EQ(*warn[0].field("path_failure"), "true");

  setup_->answer(SetupPhase::Offer, SetupAnswerMode::All);
  sv::start_probe(runtime_->executor(), request(true));
  // The latency is published before the miss count is cleared: under load a look in between
  // sees the one without the other.
  ASSERT_TRUE(TestRelay::wait([&] { return latency().has_value() && misses() == 0; }));
  EXPECT_GT(*latency(), 0u);
  EXPECT_TRUE(TestRelay::wait([&] { return !log.records("circuit verification completed").empty(); }));
  EXPECT_EQ(*log.records("circuit verification completed")[0].field("is_reverify"), "true");
  EXPECT_TRUE(manager_->has_live_session(id_));
}

}  // namespace transport_setup_relay_test
