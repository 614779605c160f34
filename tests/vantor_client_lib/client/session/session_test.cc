#include "vantor_client_lib/client/session/session.h"

#include <gtest/gtest.h>

#include "common/result.h"
#include "relay_lib/circuit/setup_fixture.h"
#include "relay_lib/circuit/verification.h"
#include "relay_lib/transport/setup_relay.h"
#include "support/test_relay_setup.h"
#include "vantor_client_lib/client/relay_fixture.h"

namespace client_session_test {

using namespace setup_fixture;
using namespace std::chrono_literals;
namespace session = vantor_client_lib::client::session;
using Ready = common::Result<void, std::string>;

struct Callers {
  SetupBench bench{2};
  std::vector<std::optional<Ready>> out;

  session::RelayClientView client() {
    return {.manager = bench.m,
            .identity = bench.owner.text,
            .signing_key = bench.owner.key,
            .snapshot = bench.relay,
            .clock = bench.relay->clock_};
  }
  void start(std::size_t n, std::string id = "circuit-1") {
    out.resize(n);
    for (auto& o : out) bench.loop.start(session::ensure_verified_circuit(client(), id), o);
  }
  std::size_t count(std::string_view error) const {
    return std::ranges::count_if(out, [&](const auto& o) { return o && !*o && o->error() == error; });
  }
  std::size_t succeeded() const {
    return std::ranges::count_if(out, [](const auto& o) { return o && *o; });
  }
};

TEST(SessionCircuitReadiness, FiftyCallersShareOneVerification) {
  Callers c;
  c.bench.offer_answer = Answer::Hold;
  c.start(50);
  ASSERT_EQ(c.bench.relay->sent.size(), 1u);  // one offer, held by the relays
  EXPECT_EQ(c.succeeded(), 0u);
  c.bench.release_held();
  EXPECT_EQ(c.succeeded(), 50u);
  EXPECT_EQ(c.bench.relay->sent.size(), 2u);  // one offer, one finish

  // Once valid, a caller returns at once: no reservation, nothing sent.
  c.out.clear();
  c.start(51);
  EXPECT_EQ(c.succeeded(), 51u);
  EXPECT_EQ(c.bench.relay->sent.size(), 2u);
}

// A session that used up its 4,194,304 sequences makes the set unusable: asking invalidates the
// circuit (one revision on) and verifies it anew.
TEST(SessionCircuitReadiness, ASessionPastItsLastSequenceIsVerifiedAnew) {
  Callers c;
  c.start(1);
  ASSERT_EQ(c.succeeded(), 1u);
  const auto revision = c.bench.m->circuit_revision("circuit-1").value();
  auto set = c.bench.m->sessions.get(std::string_view("circuit-1")).value();
  set->hops[0]->uses().store(4'194'303);
  c.out.clear();
  c.start(1);
  EXPECT_EQ(c.succeeded(), 1u);
  EXPECT_EQ(c.bench.relay->sent.size(), 2u);  // the last sequence is still usable
  set->hops[0]->uses().store(4'194'304);
  c.out.clear();
  c.start(1);
  EXPECT_EQ(c.succeeded(), 1u);
  EXPECT_EQ(c.bench.relay->sent.size(), 4u);
  EXPECT_EQ(c.bench.m->circuit_revision("circuit-1"), revision + 1);
  EXPECT_FALSE(set->active.load());
  EXPECT_NE(c.bench.m->sessions.get(std::string_view("circuit-1")).value(), set);
}

TEST(SessionCircuitReadiness, AFailedVerificationEndsTheWaitersAsItsReservationEnds) {
  Callers c;
  c.bench.offer_answer = Answer::Hold;
  c.start(50);
  c.bench.release_held(Answer::OneShort);
  EXPECT_EQ(c.count("session circuit authentication is unavailable"), 1u);  // the verifier
  EXPECT_EQ(c.count("session circuit verification failed"), 49u);           // no deadline waited for
}

TEST(SessionCircuitReadiness, AWaiterGivesUpAtTheSetupDeadline) {
  Callers c;
  // Another task holds the reservation and never ends.
  ASSERT_TRUE(relay_lib::circuit::verification::reserve(*c.bench.m, "circuit-1"));
  c.start(1);
  c.bench.loop.advance(c.bench.relay->clock_, 7s);
  EXPECT_FALSE(c.out[0]);
  c.bench.loop.advance(c.bench.relay->clock_, 1s);  // the compiled-in setup time is 8 s
  ASSERT_TRUE(c.out[0]);
  EXPECT_EQ(c.out[0]->error(), "session circuit verification failed");
  EXPECT_TRUE(c.bench.relay->sent.empty());
}

TEST(SessionCircuitReadiness, ACircuitWithoutPathHasNoOwner) {
  Callers c;
  c.start(1, "no-such-circuit");
  ASSERT_TRUE(c.out[0]);
  EXPECT_EQ(c.out[0]->error(), "session circuit owner is unavailable");
  c.bench.m->circuits->with_mut(std::string_view("circuit-1"), [](relay_lib::circuit::CircuitRecord& r) { r.path.clear(); });
  c.start(1);
  EXPECT_EQ(c.out[0]->error(), "session circuit owner is unavailable");
  EXPECT_FALSE(c.bench.m->verification_reservations->contains(std::string_view("circuit-1")));
}

// Over QUIC, the test relay playing all six relays of a seven-hop circuit (the longest path);
// each answer reaches the verification through the real acceptance, as the receive side hands
// it on. A session that used up its sequences then makes the next call verify anew.
TEST(SessionCircuitReadiness, SixRelaysOverQuicAndAUsedUpSessionVerifiedAnew) {
  namespace circuit = relay_lib::circuit;
  relay_fixture::RelayBench bench;
  std::vector<std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey>> relays;
  for (int i = 0; i < 6; ++i) relays.push_back(relay_lib::crypto::asymmetric::generate_signing_key().first);
  auto setup = std::make_shared<support::RelaySetupSide>(relays);
  setup->on_answer([circuits = bench.circuits](const support::SetupAnswer& a) {
    (void)circuit::verification::complete(*circuits->pending_exchanges, a.block, a.response);
  });
  bench.relay = std::make_unique<support::TestRelay>(support::TestRelayOptions{.setup = setup});
  auto transport = bench.connect();

  const auto owner = relay_fixture::new_identity();
  const std::string id = "circuit-7";
  circuit::CircuitRecord record;
  record.created_at = bench.circuits->now();
  record.id = id;
  record.path.push_back(relay_lib::dht::routing::new_entry(owner.text, "0.0.0.0", 0, 0));
  for (const auto& r : relays) record.path.push_back(relay_lib::dht::routing::new_entry(r->identity().text(), "0.0.0.0", 0, 1));
  record.verified_identities = std::make_shared<common::ShardedSet<std::string>>();
  record.session_slot = 3;
  bench.circuits->circuits->insert(id, std::move(record));

  session::RelayClientView view{
      .manager = bench.circuits,
      .identity = owner.text,
      .signing_key = owner.key,
      .snapshot = std::make_shared<relay_lib::transport::setup_relay::QuicSetupRelay>(relay_lib::transport::setup_relay::Connection{
          .client = transport, .relay_identity = relays[0]->identity().text(), .runtime = bench.runtime.get()})};
  auto ready = bench.run(session::ensure_verified_circuit(view, id));
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_TRUE(setup->errors().empty()) << setup->errors().front();
  auto first = bench.circuits->sessions.get(id).value_or(nullptr);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->hops.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(first->hops[i]->session_id(), setup->accepted(i)->session_id()) << i;
  const auto revision = bench.circuits->circuit_revision(id).value();

  first->hops[5]->uses().store(4'194'304);
  ready = bench.run(session::ensure_verified_circuit(view, id));
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(setup->routes().size(), 4u);  // two exchanges of two phases each
  EXPECT_EQ(bench.circuits->circuit_revision(id), revision + 1);
  EXPECT_FALSE(first->active.load());
  auto second = bench.circuits->sessions.get(id).value_or(nullptr);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->revision, revision + 1);
  EXPECT_TRUE(bench.circuits->circuit_has_key(id, owner.text));
}

// A uni stream to the test relay with three bytes written.
boost::asio::awaitable<std::optional<quic::runtime::SendStream>> open_written(
    std::shared_ptr<relay_fixture::quic_client::QuicClient> transport) {
  auto s = co_await relay_fixture::quic_client::open_uni_stream(*transport);
  if (!s) throw std::runtime_error(s.error().text());
  // Named before the co_await: g++ 12 mishandles a braced temporary in one.
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  auto w = co_await s->write_all(bytes);
  if (!w) throw std::runtime_error(w.error().text());
  co_return std::move(*s);
}

// A live session's stream at the test relay: finished once (a second finish has nothing to
// finish), or reset with code 0 when its holder goes unfinished.
TEST(LiveSessionStream, FinishedOnceOrResetWithCodeZeroWhenDropped) {
  relay_fixture::RelayBench bench;
  auto transport = bench.connect();
  auto open = [&] {
    auto stream = bench.run(open_written(transport));
    return session::LiveStream(std::move(*stream));
  };
  {
    auto live = open();
    EXPECT_TRUE(session::finish_live_stream(live));
    auto again = session::finish_live_stream(live);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "live session send stream is unavailable");
  }
  { auto dropped = open(); }
  ASSERT_TRUE(support::TestRelay::wait([&] {
    auto connections = bench.relay->connections();
    if (connections.empty() || connections[0].streams.size() < 2) return false;
    const auto& streams = connections[0].streams;
    return streams[0].fin && streams[1].reset_code.has_value();
  }));
  auto streams = bench.relay->connections()[0].streams;
  EXPECT_FALSE(streams[0].reset_code);
  EXPECT_EQ(*streams[1].reset_code, 0u);
}

}  // namespace client_session_test
