#include "vantor_client_lib/client/session/session.h"

#include <gtest/gtest.h>

#include "common/result.h"
#include "relay_lib/circuit/setup_fixture.h"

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

}  // namespace client_session_test
