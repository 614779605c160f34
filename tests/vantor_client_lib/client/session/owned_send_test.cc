// The owned send's timed write against the test relay over loopback QUIC, on a hand-moved clock:
// a whole packet arrives finished once; into a held 1,024-byte stream window the write cap and
// the deadline end it with their texts and the stream is reset with code 0; a worn-out session,
// an expired deadline and a reservation too small end it before anything is written; the
// reservation goes back to the gate every time.
#include "vantor_client_lib/client/session/owned_send.h"

#include <gtest/gtest.h>

#include "common/random.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "support/test_clock.h"
#include "vantor_client_lib/client/relay_fixture.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"

namespace client_session_owned_send_test {

using namespace relay_fixture;
namespace session = vantor_client_lib::client::session;
namespace sa = relay_lib::crypto::asymmetric::session_authentication;
namespace asym = relay_lib::crypto::asymmetric;
namespace emission_gate = relay_lib::transport::emission_gate;
using Source = vantor_client_lib::PreparedSessionSource;
using Bytes = std::vector<std::uint8_t>;

// The network manager's tables as the prepared session reads them: one identity, one peer
// session, one circuit whose first hop is the given connection.
struct Tables final : Source {
  std::string identity;
  Registry registry;
  std::shared_ptr<const LiveSession> session;
  Transport transport;
  std::atomic<bool> current{true};
  Registry session_registry(std::string_view) const override { return registry; }
  std::shared_ptr<const LiveSession> current_live_session(const Registry&, std::string_view) const override {
    return current ? session : nullptr;
  }
  bool is_current_live_session(const Registry& r, std::string_view, const std::shared_ptr<const LiveSession>& s) const override {
    return current && r == registry && s == session;
  }
  common::Result<FirstHopLink, std::string> circuit_first_hop(std::string_view, std::string_view) const override {
    return FirstHopLink{.relay_key = "relay", .client = ClientLink{identity, transport}};
  }
  bool has_circuit(std::string_view) const override { return true; }
  std::optional<IdentityOnRelay> identity_on_relay(std::string_view, std::string_view) const override {
    return IdentityOnRelay{.connection = ClientLink{identity, transport},
                           .has_view = true,
                           .view_registry = registry,
                           .view_client = ClientLink{identity, transport}};
  }
};

class OwnedLiveWrite : public ::testing::Test {
 protected:
  // The relay holds what arrives unread when `held`, so a write stops at the stream window.
  void connect(bool held) {
    bench.relay = std::make_unique<support::TestRelay>(support::TestRelayOptions{
        .protocol = "vantorlink-session-v2", .stream_window = 1'024, .hold_reads = held});
    auto id = new_identity();
    auto peer = asym::generate_signing_key().second;
    tables->identity = id.text;
    tables->registry = id.sessions;
    session = std::make_shared<sa::LiveSession>(asym::prepare_sender_with_fresh_key(peer).value(),
                                                common::Instant::now().saturating_add(common::Duration::from_secs(3'600)),
                                                common::random::bytes<32>(), id.key->identity(), peer, sa::Bytes32{},
                                                sa::Bytes32{}, sa::peer_session_binding());
    tables->session = session;
    tables->transport = bench.connect();
    auto made = session::prepare_live_session(*tables, id.text, peer.text(), "circuit");
    ASSERT_TRUE(made && *made);
    prepared.emplace(std::move(**made));
  }
  emission_gate::EmissionReservation reserve(std::uint64_t bytes) {
    auto granted = bench.run(
        [](emission_gate::EmissionGate g, std::uint64_t n) -> asio::awaitable<std::optional<emission_gate::EmissionReservation>> {
          auto r = co_await g.admit(n, std::nullopt, std::nullopt);
          if (!r) co_return std::nullopt;
          co_return std::move(*r);
        }(gate, bytes));
    if (!granted) throw std::runtime_error("the gate refused the reservation");
    return std::move(*granted);
  }
  std::future<common::Result<void, common::Error>> send(std::uint64_t reserved, const Bytes& packet,
                                                        common::rt::Clock::Instant deadline) {
    return bench.start(session::owned_send(tables, *prepared, reserve(reserved), packet, deadline, clock));
  }
  std::vector<support::RelayStream> streams() const {
    auto connections = bench.relay->connections();
    return connections.empty() ? std::vector<support::RelayStream>{} : connections.front().streams;
  }

  RelayBench bench;
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  std::shared_ptr<Tables> tables = std::make_shared<Tables>();
  std::shared_ptr<sa::LiveSession> session;
  std::optional<session::PreparedLiveSession> prepared;
  emission_gate::EmissionGate gate{clock};
  const Bytes packet = [] {
    Bytes b(65'536);
    common::random::fill(b);
    return b;
  }();
};

TEST_F(OwnedLiveWrite, AWholePacketArrivesFinishedOnceAndItsReservationGoesBack) {
  connect(false);
  auto sent = send(70'000, packet, clock->now() + 60s);
  auto done = RelayBench::got(sent);
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_TRUE(support::TestRelay::wait([&] { return !streams().empty() && streams()[0].fin; }));
  EXPECT_EQ(streams().size(), 1u);
  EXPECT_EQ(streams()[0].bytes, packet);
  EXPECT_EQ(streams()[0].reset_code, std::nullopt);
  EXPECT_EQ(gate.snapshot().reserved, 0u);
}

// Into a held 1,024-byte window: with time to spare the 5 s cap ends the write; with 2 s left the
// deadline does. Either way the cut stream is reset with code 0 and nothing stays reserved.
TEST_F(OwnedLiveWrite, AStalledWriteEndsAtItsCapOrAtTheDeadline) {
  connect(true);
  struct Case {
    std::chrono::seconds left;
    std::chrono::seconds fires_after;
    std::string error;
  };
  const std::vector<Case> cases{{60s, 5s, "live session send timed out"},
                                {2s, 2s, "signed live session packet expired before transport emission"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto start = clock->now();
    auto sent = send(65'536, packet, start + c.left);
    ASSERT_TRUE(clock->wait_for_sleeper(start + c.fires_after));
    ASSERT_TRUE(support::TestRelay::wait([&] { return streams().size() == i + 1; }));
    clock->advance(c.fires_after - 1ms);
    EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
    clock->advance(1ms);
    auto done = RelayBench::got(sent);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.error);
    // Read on, the cut stream ends in its reset, not in a FIN.
    bench.relay->hold_reads(false);
    ASSERT_TRUE(support::TestRelay::wait([&] { return streams()[i].reset_code.has_value(); }));
    bench.relay->hold_reads(true);
    EXPECT_EQ(streams()[i].reset_code, 0u);
    EXPECT_FALSE(streams()[i].fin);
    EXPECT_LE(streams()[i].received, 1'024u);
    EXPECT_EQ(gate.snapshot().reserved, 0u);
  }
}

TEST_F(OwnedLiveWrite, RefusalsBeforeAnyByteIsWritten) {
  connect(false);
  // The deadline has come: nothing is opened.
  auto expired = send(65'536, packet, clock->now());
  EXPECT_EQ(RelayBench::got(expired).error().message(), "signed live session packet expired before transport emission");
  // A reservation smaller than the packet cannot cover it.
  auto small = send(1'000, packet, clock->now() + 60s);
  EXPECT_EQ(RelayBench::got(small).error().message(), "emission exceeds reserved byte bound");
  EXPECT_TRUE(streams().empty());
  // The prepared session is no longer the current one.
  tables->current = false;
  auto replaced = send(65'536, packet, clock->now() + 60s);
  EXPECT_EQ(RelayBench::got(replaced).error().message(), "prepared live session is no longer current");
  EXPECT_TRUE(streams().empty());
  // Still registered, but worn out: the stream it opened is reset, nothing written.
  tables->current = true;
  session->uses().store(sa::kSequenceLimit);
  auto worn = send(65'536, packet, clock->now() + 60s);
  EXPECT_EQ(RelayBench::got(worn).error().message(), "peer session changed before emission");
  ASSERT_TRUE(support::TestRelay::wait([&] { return streams().size() == 1 && streams()[0].reset_code.has_value(); }));
  EXPECT_EQ(streams()[0].reset_code, 0u);
  EXPECT_EQ(streams()[0].received, 0u);
  EXPECT_EQ(gate.snapshot().reserved, 0u);
}

// The session changing between the reservation's start and the first byte sends nothing, so the
// reservation is no longer started when it goes back: the gate gets its credit too, not only its
// room (a started one would keep the credit spent).
TEST_F(OwnedLiveWrite, ASessionChangedBeforeTheFirstByteGivesTheCreditBack) {
  connect(false);
  gate.set_policy(true, 1'000'000, 1'200);
  clock->advance(1s);
  // The refill happens at the gate's next use; a release at the same instant gains nothing.
  emission_gate::EmissionReservation probe = reserve(1);
  probe.release();
  const auto credit = gate.snapshot().credit;
  ASSERT_GE(credit, emission_gate::NanoBytes{65'536} * emission_gate::kNanoPerByte);
  session->uses().store(sa::kSequenceLimit);
  auto worn = send(65'536, packet, clock->now() + 60s);
  EXPECT_EQ(RelayBench::got(worn).error().message(), "peer session changed before emission");
  EXPECT_EQ(gate.snapshot().credit, credit);
  EXPECT_EQ(gate.snapshot().reserved, 0u);
}

// The prepared payload's send: the packet's deadline first, the reservation taken once, then the
// timed write of the whole packet.
TEST_F(OwnedLiveWrite, APreparedPayloadIsSentOnceWithItsReservation) {
  connect(false);
  // The session sits in the identity's registry, so the send's touch of it shows.
  auto& live = tables->registry->live();
  live.store(prepared->peer, session);
  const auto payload_at = [&](std::optional<common::rt::Clock::Instant> expiry) {
    vantor_client_lib::client::owned_send::ManagedPayload p;
    p.packet = packet;
    p.expiry = expiry;
    p.reservation = {.reservation = reserve(70'000), .gate = gate, .reserved_bytes = 70'000};
    return p;
  };
  const auto send_prepared = [&](vantor_client_lib::client::owned_send::ManagedPayload& p) {
    auto sent = bench.start(session::send_owned_prepared(tables, *prepared, p, clock));
    return RelayBench::got(sent);
  };
  for (auto expiry : {std::optional(clock->now()), std::optional<common::rt::Clock::Instant>()}) {
    auto stale = payload_at(expiry);
    auto refused = send_prepared(stale);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "signed peer session packet expired before emission");
    EXPECT_FALSE(stale.taken) << "a refused packet keeps its reservation for the caller to drop";
  }
  // Reserved under another relay identity view than the one the first hop carries now.
  auto elsewhere = payload_at(clock->now() + 60s);
  elsewhere.view = 99;
  auto other_view = send_prepared(elsewhere);
  ASSERT_FALSE(other_view);
  EXPECT_EQ(other_view.error().message(), "managed payload permit belongs to a different relay identity view");
  EXPECT_FALSE(elsewhere.taken);
  EXPECT_TRUE(streams().empty());
  EXPECT_FALSE(live.use(prepared->peer)) << "a refused send leaves the session untouched";

  auto fresh = payload_at(clock->now() + 60s);
  auto sent = send_prepared(fresh);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(support::TestRelay::wait([&] { return !streams().empty() && streams()[0].fin; }));
  EXPECT_EQ(streams()[0].bytes, packet);
  auto again = send_prepared(fresh);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "managed payload reservation is unavailable");
  EXPECT_EQ(streams().size(), 1u);
  auto use = live.use(prepared->peer);
  ASSERT_TRUE(use);
  EXPECT_EQ(use->count, 1u) << "the send touched the session once, its refused repeat not at all";
  EXPECT_EQ(gate.snapshot().reserved, 0u);
}

}  // namespace client_session_owned_send_test
