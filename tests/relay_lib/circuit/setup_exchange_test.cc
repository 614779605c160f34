#include <gtest/gtest.h>

#include "common/log.h"
#include "common/result.h"
#include "relay_lib/circuit/session_verification.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/envelope.h"
#include "setup_fixture.h"

namespace circuit_setup_exchange_test {

using namespace setup_fixture;
using namespace std::chrono_literals;
using Outcome = common::Result<sv::SetupPhaseOutcome, std::string>;

std::shared_ptr<circuit::CircuitManager> manager() {
  auto config = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION);
  return std::make_shared<circuit::CircuitManager>(circuit::manager_settings(*config));
}

struct Exchange {
  Loop loop;
  std::shared_ptr<circuit::CircuitManager> m = manager();
  std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
  Key local = key(), b = key(), c = key();
  circuit::Path path = path_of({local, b, c});
  sv::SetupAttempt attempt;
  std::optional<Outcome> out;
  std::shared_ptr<common::log::CaptureSink> logs = std::make_shared<common::log::CaptureSink>();

  Exchange() { common::log::install(common::log::Filter::parse("relay_lib::circuit=debug").value(), {logs}); }
  ~Exchange() { common::log::install(*common::log::Filter::parse(""), {}); }

  void start(common::Duration timeout = common::Duration::from_secs(5), sv::SetupPhase phase = sv::SetupPhase::Offer) {
    loop.start(sv::exchange_setup_phase({.response_timeout = timeout,
                                         .hop_inputs = {Bytes{1}, Bytes{2, 2}},
                                         .phase = phase,
                                         .manager = m,
                                         .circuit_id = "circuit-1",
                                         .relay = relay,
                                         .local = local.key,
                                         .path = path},
                                        attempt),
               out);
  }
};

TEST(SetupPhaseExchange, GoesOutAndBackAndReturnsTheAnswerMatchedByRequestId) {
  Exchange x;
  x.relay->send_takes = 4s;
  x.start();
  ASSERT_FALSE(x.out);
  ASSERT_EQ(x.relay->sent.size(), 1u);
  const Sent& sent = x.relay->sent[0];
  EXPECT_EQ(sent.route, (std::vector<std::string>{x.local.text, x.b.text, x.c.text, x.b.text, x.local.text}));
  EXPECT_EQ(sent.hop_inputs, (std::vector<Bytes>{Bytes{1}, Bytes{2, 2}}));
  EXPECT_EQ(x.relay->proof_first_hop, x.local.text);

  // The envelope is signed by the local identity, its block carries the assembled emission and
  // the request names the probe endpoint C, the circuit and the phase.
  // It passes the check every relay runs on what it receives.
  auto verified = relay_lib::schema::envelope::verify_signed(sent.envelope);
  ASSERT_TRUE(verified) << verified.error();
  auto view = relay_lib::schema::wire_envelope::decode_block(sent.envelope);
  ASSERT_TRUE(view) << view.error();
  auto signature = relay_lib::schema::envelope::verify_signature(*view);
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_EQ(view->pub_key, x.local.text);
  auto block = relay_lib::schema::block::verify(view->data);
  ASSERT_TRUE(block);
  auto request = cv::decode_request(block->data().value());
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->endpoint, x.c.text);
  EXPECT_EQ(request->circuit_id, "circuit-1");
  EXPECT_EQ(request->setup_phase, sv::SetupPhase::Offer);
  EXPECT_EQ(request->challenge, x.attempt.request_id);
  EXPECT_TRUE(x.attempt.awaiting);
  {
    // The proof's duration went to the manager's learned rate of its mode.
    std::lock_guard lock(x.m->work_rate.mutex);
    EXPECT_TRUE(x.m->work_rate.express_secs_per_unit);
    EXPECT_FALSE(x.m->work_rate.argon2_secs_per_unit);
  }

  // The send took 4 s: the 5 s timer starts after it, so an answer 3 s later still counts.
  x.loop.advance(x.relay->clock_, 4s);
  x.loop.advance(x.relay->clock_, 3s);
  ASSERT_FALSE(x.out);
  // Another endpoint, phase or block does not take the entry.
  EXPECT_FALSE(x.m->pending_exchanges->take_matching(x.attempt.request_id, x.b.text, sv::SetupPhase::Offer, envelope_digest(sent.envelope)));
  EXPECT_FALSE(x.m->pending_exchanges->take_matching(x.attempt.request_id, x.c.text, sv::SetupPhase::Finish, envelope_digest(sent.envelope)));
  EXPECT_FALSE(x.m->pending_exchanges->take_matching(x.attempt.request_id, x.c.text, sv::SetupPhase::Offer, circuit::Digest{}));
  std::vector<circuit::HopSetupReceipt> answer{{.request_id = circuit::Digest{7}, .response = Bytes{9}}};
  ASSERT_TRUE(complete(*x.m, sent, x.c.text, sv::SetupPhase::Offer, x.attempt.request_id, answer));
  x.loop.poll();

  ASSERT_TRUE(x.out && *x.out) << (x.out ? x.out->error() : "still waiting");
  EXPECT_EQ((*x.out)->responses, answer);
  EXPECT_EQ((*x.out)->round_trip, common::Duration::from_secs(7));
  EXPECT_EQ((*x.out)->digest, envelope_digest(sent.envelope));
  EXPECT_FALSE(x.attempt.awaiting);
  EXPECT_FALSE(x.attempt.timed_out);
  EXPECT_EQ(x.m->pending_exchanges->size(), 0u);

  auto records = x.logs->records();
  auto done = std::ranges::find_if(records, [](const auto& r) { return r.message == "circuit setup phase completed"; });
  ASSERT_NE(done, records.end());
  EXPECT_EQ(done->level, common::log::Level::Debug);
  EXPECT_EQ(done->target, "relay_lib::circuit::session_verification");
  std::vector<std::string> names;
  for (const auto& f : done->fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"circuit_id", "phase", "path", "proof_ms", "round_trip_ms"}));
  EXPECT_EQ(*done->field("phase"), "Offer");
  EXPECT_EQ(*done->field("round_trip_ms"), "7000");
  EXPECT_EQ(*done->field("path"), x.local.text.substr(0, 8) + "->" + x.b.text.substr(0, 8) + "->" + x.c.text.substr(0, 8));
}

TEST(SetupPhaseExchange, NoAnswerInTimeMarksTheAttemptAndNamesThePath) {
  Exchange x;
  x.start(common::Duration::from_secs(1));
  x.loop.advance(x.relay->clock_, 999ms);
  ASSERT_FALSE(x.out);
  x.loop.advance(x.relay->clock_, 1ms);
  ASSERT_TRUE(x.out);
  EXPECT_EQ(x.out->error(), "Circuit setup response timed out on path " + x.local.text.substr(0, 8) + "->" +
                                x.b.text.substr(0, 8) + "->" + x.c.text.substr(0, 8));
  EXPECT_TRUE(x.attempt.timed_out);
  EXPECT_TRUE(x.attempt.awaiting);
  // The entry stays for its owner to remove; a late answer finds nobody waiting.
  ASSERT_TRUE(x.m->pending_exchanges->contains(x.attempt.request_id));
  EXPECT_TRUE(complete(*x.m, x.relay->sent[0], x.c.text, sv::SetupPhase::Offer, x.attempt.request_id, {}));
}

TEST(SetupPhaseExchange, FailuresAreValues) {
  struct Case {
    const char* name;
    std::function<void(Exchange&)> arrange;
    std::string error;
    int random_draws, sends;
  };
  const std::vector<Case> cases = {
      {"empty path", [](Exchange& x) { x.path.clear(); }, "Missing probe endpoint", 0, 0},
      {"one hop", [](Exchange& x) { x.path.resize(1); }, "Circuit path must contain source, relay, and target (got 1 nodes)", 0, 0},
      {"assembly", [](Exchange& x) { x.relay->assemble_error = "signature operation failed"; }, "signature operation failed", 1, 0},
      {"producer", [](Exchange& x) { x.relay->proof_error = "proof-of-work producer capacity exhausted"; },
       "proof-of-work producer capacity exhausted", 1, 0},
      {"send", [](Exchange& x) { x.relay->send_error = "send_message (uni) timed out after 5s"; },
       "send_message (uni) timed out after 5s", 1, 1},
      {"entry dropped unanswered",
       [](Exchange& x) {
         x.relay->on_sent = [m = x.m, &x](const Sent&) { m->pending_exchanges->remove(x.attempt.request_id); };
       },
       "Circuit setup response closed before authentication", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange x;
    c.arrange(x);
    x.start();
    x.loop.poll();
    ASSERT_TRUE(x.out);
    EXPECT_EQ(x.out->error(), c.error);
    EXPECT_EQ(x.relay->random_draws, c.random_draws);
    EXPECT_EQ(static_cast<int>(x.relay->sent.size()), c.sends);
    if (c.random_draws == 0) {
      EXPECT_EQ(x.relay->assembled + x.relay->proofs, 0);
    }
    EXPECT_FALSE(x.attempt.timed_out);
  }
}

}  // namespace circuit_setup_exchange_test
