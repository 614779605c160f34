// Session routes, prepared live sessions and the peer-session response tasks over a manager on
// the hand-moved clock; the first hops are real QUIC connections to the test relay on loopback.
#include "vantor_client_lib/network/peer_sessions/session_routes.h"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/result.h"
#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/storage.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "vantor_client_lib/client/prepared_live_session.h"
#include "relay_lib/schema/peer_session.h"
#include "vantor_client_lib/network/peer_sessions/live_frames.h"
#include "vantor_client_lib/network/peer_sessions/live_send.h"
#include "vantor_client_lib/network/maintenance.h"
#include "vantor_client_lib/network/announce/announce.h"
#include "relay_lib/failure_text.h"
#include "relay_lib/pow/controller.h"
#include "relay_lib/transport/emission_gate.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/network/peer_sessions/manager_routes.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"
#include "vantor_client_lib/network/peer_sessions/response.h"
#include "vantor_client_lib/network/peer_sessions/route_evidence.h"
#include "vantor_client_lib/network/relay_connection_fixture.h"

namespace peer_sessions_session_routes_test {

using namespace manager_fixture;
namespace circuit = relay_lib::circuit;
namespace ps = vantor_client_lib::network::peer_sessions;
namespace sa = relay_lib::crypto::asymmetric::session_authentication;
namespace asym = relay_lib::crypto::asymmetric;
namespace session = vantor_client_lib::client::session;
using relay_lib::errors::PeerSessionError;
using common::Duration;
using support::TestRelay;

// Holds a manager on the hand-moved clock, a test relay on loopback and a handler that records
// what the manager reports. The helpers write the manager's tables directly: an identity, a live
// session, a circuit and a first-hop connection each have their own, so a test can leave one out
// and see which refusal follows.
class SessionRoutesTest : public ::testing::Test {
 protected:
  network::NetworkManager& m() { return *bench_.manager; }

  // The signing key, and the text under which the manager's tables know the identity.
  struct Local {
    std::shared_ptr<const asym::LocalSigningKey> key;
    std::string text;
  };
  Local register_identity() {
    auto key = new_identity();
    return {key, m().register_identity(key, handler_)};
  }
  // A live session of `local` with `peer`, current for 10 minutes of real time.
  std::shared_ptr<sa::LiveSession> store_session(const Local& local, const Local& peer) {
    // Built directly instead of through a handshake, as the tests that use it ask which session
    // object is stored, not what was agreed on it.
    auto s = std::make_shared<sa::LiveSession>(asym::prepare_sender_with_fresh_key(peer.key->identity()).value(),
                                               common::Instant::now().saturating_add(Duration::from_secs(600)), sa::Bytes32{},
                                               local.key->identity(), peer.key->identity(), sa::Bytes32{}, sa::Bytes32{},
                                               sa::peer_session_binding());
    // Storing puts the session in place of an earlier one toward the same peer, and it goes to the
    // registration current now: after a re-registration a session has to be stored again.
    m().identities.get(local.text)->peer_sessions->live().store(peer.text, s);
    return s;
  }
  std::string circuit_of(const std::string& owner, const std::string& relay) {
    // The path starts with the owner itself, so the first relay, the one a first hop is looked up
    // by, is the second entry.
    circuit::Path path{relay_lib::dht::routing::new_entry(owner, "0.0.0.0", 0, 0),
                       relay_lib::dht::routing::new_entry(relay, "203.0.113.9", 443, 1)};
    return circuit::CircuitStorage::insert_circuit(*m().circuits, std::move(path), circuit::InsertMode::Add).value();
  }
  // A fresh connection to the relay, stored as its table entry with `local`'s view on it.
  std::shared_ptr<vantor_client_lib::client::RelayClient> connect_first_hop(const std::string& relay, const Local& local,
                                                                            const std::string& view_identity = "") {
    auto client = relay_connection_fixture::connect(bench_, relay_, relay);
    client->identity = local.text;
    auto views = std::make_shared<common::ShardedMap<std::string, network::IdentityView>>();
    // The view gets a copy of the client, so a test can change its identity or view id while the
    // connection's own client stays as it was. `view_identity` puts a name in the view that
    // differs from the key it is stored under.
    auto view_client = std::make_shared<vantor_client_lib::client::RelayClient>(*client);
    if (!view_identity.empty()) view_client->identity = view_identity;
    views->insert(local.text, {.client = view_client, .registry = m().identities.get(local.text)->peer_sessions});
    // The insert takes the place of the relay's former entry, so a second call for one relay
    // stands for a reconnection.
    m().relays->insert(relay, {.client = client, .views = views, .connect_millis = 1});
    ps::first_hops_changed(m());  // written by hand, as the pool's connect writes it
    return client;
  }

  ManagerBench bench_;
  TestRelay relay_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
};

TEST_F(SessionRoutesTest, FirstHopResolutionErrors) {
  auto a = register_identity(), b = register_identity();
  using Kind = ps::SessionRouteError::Kind;
  // The view-id lookup a send repeats before its write refuses as the full resolution does, and
  // names the view the resolution found.
  const auto agree = [&](std::string_view circuit_id, std::string_view local) {
    auto hop = ps::resolve_first_hop(m(), circuit_id, local);
    auto id = ps::first_hop_view_id(m(), circuit_id, local);
    ASSERT_EQ(hop.has_value(), id.has_value()) << circuit_id;
    if (hop) EXPECT_EQ(*id, hop->view.client->view_id);
    else EXPECT_EQ(id.error().kind, hop.error().kind);
  };
  EXPECT_EQ(ps::resolve_first_hop(m(), "no-such-circuit", a.text).error().kind, Kind::FirstHopUnknown);
  agree("no-such-circuit", a.text);
  const std::string c = circuit_of(a.text, "relay-1");
  // The circuit is known now, so what fails is the next step, the lookup of its relay among the
  // connections.
  EXPECT_EQ(ps::resolve_first_hop(m(), c, a.text).error().kind, Kind::FirstHopDisconnected);  // not in the table
  agree(c, a.text);
  // The view is stored under a's text but bears b's identity, which the resolution must notice
  // instead of going by the key.
  connect_first_hop("relay-1", a, b.text);
  EXPECT_EQ(ps::resolve_first_hop(m(), c, a.text).error().kind, Kind::IdentityMismatch);
  agree(c, a.text);
  EXPECT_EQ(ps::resolve_first_hop(m(), c, b.text).error().kind, Kind::FirstHopDisconnected);  // b has no view there
  agree(c, b.text);
  connect_first_hop("relay-1", a);
  auto hop = ps::resolve_first_hop(m(), c, a.text);
  ASSERT_TRUE(hop) << hop.error().text();
  EXPECT_EQ(hop->relay_key, "relay-1");
  EXPECT_EQ(hop->view.client->identity, a.text);
  agree(c, a.text);
  // A new connection to the same relay is another view: what the send's check before its write
  // must see.
  connect_first_hop("relay-1", a);
  // The clients connected here share view id 0, so a new connection alone would not show in the
  // id; the 7 gives this view one of its own.
  m().relays->get(std::string_view("relay-1"))->views->get(a.text)->client->view_id = 7;  // made by hand: 0 before
  EXPECT_EQ(ps::first_hop_view_id(m(), c, a.text).value(), 7u);
  agree(c, a.text);
  // A first relay whose name is longer than any identity's text is looked up whole.
  const std::string long_name(200, 'r');
  const std::string far = circuit_of(a.text, long_name);
  agree(far, a.text);
  connect_first_hop(long_name, a);
  EXPECT_EQ(ps::resolve_first_hop(m(), far, a.text).value().relay_key, long_name);
  agree(far, a.text);
  // A draining circuit has no first hop to either.
  (void)m().circuits->circuits->with_mut(c, [](circuit::CircuitRecord& r) { r.draining = true; });
  // The connection is still up and the circuit still stored; the draining mark alone is enough to
  // refuse.
  EXPECT_EQ(ps::first_hop_view_id(m(), c, a.text).error().kind, Kind::FirstHopUnknown);
  agree(c, a.text);

  EXPECT_EQ(ps::build_identity_route(m(), "not-registered", b.text, 10).error(), "route identity is not registered");
}

// A sender's kept first hop after each writer of what it was found through has written: the kept
// answers (the connection and view, the view's id, the first relay's check) are the full
// resolution's again, and the change is seen.
TEST_F(SessionRoutesTest, AKeptFirstHopIsFoundAgainOnceAWriterChangedItsTables) {
  using Kind = ps::SessionRouteError::Kind;
  // One writer and what a lookup must give after it: `refused` holds the expected kind of refusal,
  // or is empty where the hop is found again over the renewed view.
  struct Case {
    const char* name;
    std::function<void(const Local&, const std::string& circuit, network::RelayConnection&)> change;
    std::optional<Kind> refused;  // else a hop over another view
  };
  // Copies the view's client with an id 100 higher, so the test can tell the renewed view from the
  // one kept before the change (0 becomes 100).
  const auto renewed = [](const network::RelayConnection& record, const Local& a) {
    auto client = *record.views->get(a.text)->client;
    client.view_id += 100;
    return client;
  };
  const std::vector<Case> cases{
      {"the identity's view re-authenticated on the connection",
       [&](const Local& a, const std::string&, network::RelayConnection& record) {
         auto registry = m().identities.get(a.text)->peer_sessions;
         ASSERT_TRUE(network::announce::confirm_identity_route(m(), record, a.text, renewed(record, a), registry).value());
       },
       std::nullopt},
      {"the same connection stored again with other views",
       [&](const Local& a, const std::string&, network::RelayConnection& record) {
         auto views = std::make_shared<common::ShardedMap<std::string, network::IdentityView>>();
         views->insert(a.text, {.client = std::make_shared<vantor_client_lib::client::RelayClient>(renewed(record, a)),
                                .registry = m().identities.get(a.text)->peer_sessions});
         // The connection is the same object as before, so a kept hop that watched for a new
         // connection alone would miss this write.
         ASSERT_TRUE(m().insert_relay_connection("relay-1", "relay-1", {.client = record.client, .views = views}));
       },
       std::nullopt},
      {"the identity unregistered", [&](const Local& a, const std::string&, network::RelayConnection&) { m().unregister_identity(a.text); },
       Kind::FirstHopDisconnected},
      {"the relay disconnected",
       [&](const Local& a, const std::string&, network::RelayConnection& record) {
         // The expected refusal is the one for a circuit that is gone, not the one for a missing
         // relay: the disconnection takes the circuit with it.
         m().relay_disconnected({.key = "127.0.0.1:4433", .alias = std::nullopt, .relay_identity = "relay-1", .transport = record.client->transport, .budget_id = 0},
                                {a.text}, {}, true);
       },
       Kind::FirstHopUnknown},
      {"the circuit drained",
       [&](const Local&, const std::string& c, network::RelayConnection&) {
         // A spent block budget is what makes the circuit due for retirement in the call below.
         m().circuits->circuits->with_mut(c, [](circuit::CircuitRecord& r) { r.emitted_blocks = r.block_budget; });
         m().circuits->retire_aged_circuits(1);
       },
       Kind::FirstHopUnknown},
      {"the circuit removed",
       [&](const Local&, const std::string& c, network::RelayConnection&) {
         ASSERT_TRUE(circuit::CircuitStorage::remove_circuit(*m().circuits, c));
       },
       Kind::FirstHopUnknown},
      {"the connection closed",
       [&](const Local&, const std::string&, network::RelayConnection& record) {
         m().close_relay_connections();
         const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         // The close takes effect on the transport's own time, so wait up to 10 s until it reports
         // itself closed before the answers are compared.
         while (relay_lib::transport::quic_client::connection_is_open(*record.client->transport) &&
                std::chrono::steady_clock::now() < until)
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
       },
       Kind::FirstHopDisconnected},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto a = register_identity();
    const std::string c = circuit_of(a.text, "relay-1");
    connect_first_hop("relay-1", a);
    // A copy, so that a change can use the client and views whatever happens to the table's own
    // entry.
    auto record = *m().relays->get(std::string_view("relay-1"));
    const auto connected = [&] { return std::optional<std::string_view>("relay-1"); };
    ps::KeptFirstHop kept;
    // The kept answers against the full resolution's, refusal for refusal.
    const auto agree = [&] {
      // The full resolution is run beside the kept one at each comparison, so the expected answer
      // follows whatever the tables hold at that point.
      auto full = ps::resolve_first_hop_connection(m(), c, a.text);
      auto hop = ps::kept_first_hop(m(), kept, c, a.text);
      EXPECT_EQ(hop.has_value(), full.has_value());
      if (hop && full) {
        EXPECT_EQ(hop->view.client, full->view.client);
      } else if (!hop && !full) {
        EXPECT_EQ(hop.error().kind, full.error().kind);
      }
      auto id = ps::kept_first_hop_view_id(m(), kept, c, a.text);
      auto full_id = ps::first_hop_view_id(m(), c, a.text);
      EXPECT_EQ(id.has_value(), full_id.has_value());
      if (id && full_id) {
        EXPECT_EQ(*id, *full_id);
      }
      auto relay = ps::kept_require_first_relay(m(), kept, c, connected());
      auto full_relay = ps::require_first_relay(*m().circuits, c, connected());
      EXPECT_EQ(relay, full_relay);
      // A relay that is not the circuit's first must get the same answer from both, even when the
      // kept hop could reply without the tables.
      EXPECT_EQ(ps::kept_require_first_relay(m(), kept, c, "relay-2"), ps::require_first_relay(*m().circuits, c, "relay-2"));
    };
    // Fills `kept` before the change; with nothing kept there would be no old answer for the
    // change to make wrong.
    const auto before = ps::kept_first_hop_view_id(m(), kept, c, a.text);
    ASSERT_TRUE(before);
    agree();
    test.change(a, c, record);
    agree();
    auto after = ps::kept_first_hop(m(), kept, c, a.text);
    if (test.refused) {
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error().kind, *test.refused);
    } else {
      ASSERT_TRUE(after) << after.error().text();
      EXPECT_EQ(after->view.client->view_id, *before + 100);
    }
    // Another circuit or identity asked of the same kept hop is resolved for itself.
    EXPECT_EQ(ps::kept_first_hop(m(), kept, "no-such-circuit", a.text).error().kind, Kind::FirstHopUnknown);
    // The next case uses the name relay-1 again and must not find this connection. Clearing the
    // table by hand announces nothing, hence the call after it.
    m().relays->clear();
    ps::first_hops_changed(m());
  }
}

// What a send reads of its identity's registration, sent after send (a side of its own each, as
// the managed send makes one a packet), after each write of the identity table: the new
// registration's sessions, none once it ended; a second manager's registration of the same
// identity on the same thread is its own.
TEST_F(SessionRoutesTest, ASendReadsTheRegistrationAgainOnceTheIdentityTableChanged) {
  auto a = register_identity(), p = register_identity();
  // A new side for each question, so what is remembered from one to the next cannot be in the side
  // itself.
  const auto side = [&](const std::shared_ptr<network::NetworkManager>& manager) {
    return ps::ManagerClientSide(manager, a.text, ps::manager_routes(manager, network::circuit_probes()), bench_.clock);
  };
  const auto registered = [&](const std::shared_ptr<network::NetworkManager>& manager) {
    return side(manager).identity_registered(std::vector<std::uint8_t>(a.text.begin(), a.text.end()));
  };
  const auto current = [&](const std::shared_ptr<sa::LiveSession>& live) { return side(bench_.manager).is_current(p.text, live); };
  auto live = store_session(a, p);
  // The second round asks when the first may have left something to reuse, and must give the same
  // answers.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(registered(bench_.manager)) << i;
    EXPECT_TRUE(current(live)) << i;
  }
  ManagerBench other;
  EXPECT_FALSE(registered(other.manager)) << "not registered with the other manager";
  // Asked right after the other manager was, on the same thread: that answer must not have
  // displaced this manager's.
  EXPECT_TRUE(current(live));

  // Registered again: a new registration, whose sessions the old one's are not.
  m().register_identity(a.key, handler_);
  EXPECT_FALSE(current(live));
  auto renewed = store_session(a, p);
  EXPECT_TRUE(current(renewed));
  // The session object itself is compared, not its contents, so a session of the earlier
  // registration would fail here.
  EXPECT_TRUE(side(bench_.manager).establish_now(p.text).value().value() == renewed);

  m().unregister_identity(a.text);
  EXPECT_FALSE(registered(bench_.manager));
  EXPECT_FALSE(current(renewed));
  EXPECT_EQ(side(bench_.manager).establish_now(p.text).value().error().kind, PeerSessionError::Kind::StateUnavailable);
  // From here the same identity is registered with one manager and not with the other, so an
  // answer kept by identity alone would be wrong for one of them.
  other.manager->register_identity(a.key, handler_);
  EXPECT_TRUE(registered(other.manager));
  EXPECT_FALSE(registered(bench_.manager));
  m().register_identity(a.key, handler_);
  EXPECT_TRUE(registered(bench_.manager));
}

TEST_F(SessionRoutesTest, ReRegistrationMakesAPreparedSessionNoLongerCurrent) {
  auto a = register_identity(), p = register_identity();
  store_session(a, p);
  const std::string c = circuit_of(a.text, "relay-1");
  connect_first_hop("relay-1", a);
  auto prepared = session::prepare_live_session(m(), a.text, p.text, c);
  // Two layers: the outer result fails when the session could not be asked for, the inner optional
  // is empty when there is no session with the peer. `**prepared` below needs both.
  ASSERT_TRUE(prepared && *prepared);
  // Passing first shows that the refusal after the re-registration comes from that call and not
  // from the setup.
  EXPECT_TRUE(session::check_prepared_live_session(m(), **prepared));

  m().register_identity(a.key, handler_);  // the same identity, a new registry
  auto checked = session::check_prepared_live_session(m(), **prepared);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "prepared live session is no longer current");
}

TEST_F(SessionRoutesTest, ANewFirstHopConnectionChangesThePreparedSessionsFirstHop) {
  auto a = register_identity(), p = register_identity();
  auto live = store_session(a, p);
  const std::string c = circuit_of(a.text, "relay-1");
  connect_first_hop("relay-1", a);
  auto prepared = session::prepare_live_session(m(), a.text, p.text, c);
  ASSERT_TRUE(prepared && *prepared);

  connect_first_hop("relay-1", a);  // same relay, same texts, another QUIC connection
  auto checked = session::check_prepared_live_session(m(), **prepared);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "prepared live session first hop changed");

  // The registration and the circuit come first: a gone circuit is "no longer current".
  (void)circuit::CircuitStorage::remove_circuit(*m().circuits, c);
  // Two things have changed by now, the connection and the circuit, and the text shows which of
  // them is looked at first.
  EXPECT_EQ(session::check_prepared_live_session(m(), **prepared).error(), "prepared live session is no longer current");

  // Nothing to prepare: no session with the peer, a peer text that is no key, an unknown identity.
  EXPECT_FALSE(*session::prepare_live_session(m(), p.text, a.text, c));
  EXPECT_EQ(session::prepare_live_session(m(), a.text, "not a key", c).error().kind, PeerSessionError::Kind::InvalidPeer);
  EXPECT_EQ(session::prepare_live_session(m(), "unknown", p.text, c).error().kind, PeerSessionError::Kind::StateUnavailable);
  (void)live;
}

TEST_F(SessionRoutesTest, InvalidatingAPeerSparesThePeersOwnRegistry) {
  auto a = register_identity(), b = register_identity();
  store_session(b, a);
  // The identity's session with itself: an entry toward a that stands in a's own registry, where
  // the invalidation must leave it.
  auto own = store_session(a, a);
  ps::invalidate_peer(m(), a.text);
  EXPECT_EQ(m().identities.get(b.text)->peer_sessions->live().current(a.text), nullptr);
  EXPECT_EQ(m().identities.get(a.text)->peer_sessions->live().current(a.text), own);
}

TEST_F(SessionRoutesTest, RouteEvidenceIsConsumedOnlyWhileFresh) {
  auto a = register_identity(), p = register_identity();
  ASSERT_TRUE(ps::record_route_evidence(m(), a.text, p.text, "circuit"));
  bench_.clock->advance(std::chrono::seconds(11));
  EXPECT_FALSE(ps::consume_route_evidence(m(), a.text, p.text));
  ASSERT_TRUE(ps::record_route_evidence(m(), a.text, p.text, "circuit"));
  EXPECT_TRUE(ps::consume_route_evidence(m(), a.text, p.text));
  // Consuming takes the entry out, so one piece of evidence admits once. The ledger is empty
  // afterwards, with nothing left of the one that had grown too old either.
  EXPECT_FALSE(ps::consume_route_evidence(m(), a.text, p.text));
  EXPECT_EQ(m().evidence_ledger.size(), 0u);
}

TEST_F(SessionRoutesTest, ManagerRoutesGiveTheFirstHopOverTheIdentitysView) {
  auto a = register_identity();
  const std::string c = circuit_of(a.text, "relay-1");
  connect_first_hop("relay-1", a);
  auto routes = ps::manager_routes(bench_.manager, network::circuit_probes());

  // These routes report a text where the functions used directly in the tests above gave a kind,
  // so the wording is what is checked.
  EXPECT_EQ(routes->resolve_first_hop("no-such-circuit", a.text).error(), "session circuit first hop is unavailable");
  EXPECT_EQ(routes->build_identity_route("not-registered", a.text, 1).error(), "route identity is not registered");
  auto hop = routes->resolve_first_hop(c, a.text);
  ASSERT_TRUE(hop) << hop.error();
  EXPECT_EQ((*hop)->relay_identity(), "relay-1");
  EXPECT_EQ((*hop)->assigned_difficulty(), vantor_client_lib::client::relay_client::floor_difficulty());
  EXPECT_TRUE(ps::require_connected_first_hop(**hop, c));
  // The check for a relay identity as the connection holds it, each case after another on one
  // thread (the live send reads the identity into the thread's room).
  const auto& circuits = *m().circuits;
  struct Case {
    std::string circuit;
    std::optional<std::string> connected;
    std::string refusal;  // empty: admitted
  };
  // relay-10 and relay- begin like the right name, one longer and one shorter, so a comparison of
  // the common prefix would admit them. The first case comes again at the end, to show that the
  // refusals between left nothing behind.
  for (const Case& k : std::vector<Case>{{c, "relay-1", ""},
                                         {c, "relay-10", "connected relay is not the session circuit first hop"},
                                         {c, "relay-", "connected relay is not the session circuit first hop"},
                                         {c, std::nullopt, "connected relay is not the session circuit first hop"},
                                         {"no-such-circuit", "relay-1", "session circuit first hop is unavailable"},
                                         {c, "relay-1", ""}}) {
    SCOPED_TRACE(k.connected.value_or("(none)"));
    auto checked = ps::require_first_relay(circuits, k.circuit, k.connected);
    EXPECT_EQ(checked ? std::string() : checked.error(), k.refusal);
  }

  // A payload goes on a fresh unidirectional stream of its own, finished.
  auto sent = bench_.start((*hop)->send_uni_payload({1, 2, 3}));
  auto result = ManagerBench::got(sent);
  ASSERT_TRUE(result) << result.error();
  // The send can end on this side before the relay has read the stream, so its arrival is waited
  // for. The `fin` condition matters: the bytes alone could be there with the stream still open.
  EXPECT_TRUE(TestRelay::wait([&] {
    for (const auto& connection : relay_.connections())
      for (const auto& stream : connection.streams)
        if (stream.fin && stream.bytes == std::vector<std::uint8_t>{1, 2, 3}) return true;
    return false;
  }));
}

// ---- live frames ----

// A session the peer established with `local` through local's endpoint, over real frames.
std::shared_ptr<sa::LiveSession> established_by(const std::shared_ptr<ps::PeerSessionEndpoint>& local, const asym::IdentityKey& a_key,
                                                const std::pair<std::shared_ptr<const asym::LocalSigningKey>, asym::IdentityKey>& peer) {
  namespace frames = relay_lib::schema::peer_session;
  // One request id runs through the open and the establishment, as it is what ties the answer to
  // the challenge issued for it.
  sa::Bytes32 request_id{};
  request_id[0] = 9;
  auto challenge_frame = local->handle_control(peer.second, frames::encode(request_id, frames::Open{}));
  EXPECT_TRUE(challenge_frame && *challenge_frame);
  auto challenge = std::get<frames::Challenge>(frames::decode(**challenge_frame).value().payload).challenge;
  // The peer's half, done without an endpoint: it signs the challenge toward a's identity and
  // keeps the pending state that the confirmation is checked against.
  auto pending = sa::build_signed_challenge(peer.first, a_key, sa::peer_session_binding(), challenge,
                                            Duration::from_secs(600), common::Instant::now)
                     .value();
  auto confirmation_frame =
      local->handle_control(peer.second, frames::encode(request_id, frames::Establishment{pending.establishment}));
  EXPECT_TRUE(confirmation_frame && *confirmation_frame);
  auto confirmation = std::get<frames::Confirmation>(frames::decode(**confirmation_frame).value().payload).confirmation;
  // check_state takes the pending state over, so it cannot be used again, and gives the peer's own
  // session object.
  auto initiator = sa::check_state(std::move(pending), confirmation, common::Instant::now).value();
  // The two sides share the session id, so the peer's is used to fetch the object that local's
  // registry holds, the one incoming frames are matched with; null if it is not there.
  return local->sessions().session(initiator->session_id());
}

TEST_F(SessionRoutesTest, LiveFramesAreTakenOnlyOnTheCurrentSessionOfTheirPeer) {
  auto a = register_identity();
  auto peer = asym::generate_signing_key();
  const std::string peer_text = asym::encode_identity(peer.second);
  auto session = established_by(m().identities.get(a.text)->peer_sessions, a.key->identity(), peer);
  ASSERT_TRUE(session);
  // A header repeats three values of the session; the altered headers below change one of them at
  // a time.
  const ps::LiveFrameHeader header{session->session_id(), session->deadline(), session->transcript_digest()};

  auto frame = ps::session_endpoint(m(), a.text, peer_text, header);
  // Three outcomes are told apart in this test: an error when no registration or no session with
  // that id is found, an empty optional when the session is there but the header or the peer
  // differs, and the frame otherwise.
  ASSERT_TRUE(frame && *frame);
  EXPECT_TRUE(ps::session_for_frame(m(), a.text, **frame));
  EXPECT_TRUE(ps::validate_live_session(m(), a.text, peer_text, header));

  auto other = header;
  other.expires_at = header.expires_at.saturating_add(Duration::from_secs(1));
  EXPECT_FALSE(*ps::session_endpoint(m(), a.text, peer_text, other));  // differs from the session
  const std::string stranger = asym::encode_identity(asym::generate_signing_key().second);
  EXPECT_FALSE(*ps::session_endpoint(m(), a.text, stranger, header));  // another peer's
  // With the peer's key read from its text beforehand: the same answers, a key other than the
  // session owner's included.
  const auto peer_key = asym::parse_identity_bytes(peer_text).value();
  auto by_key = ps::session_endpoint(m(), a.text, peer_key, header);
  ASSERT_TRUE(by_key && *by_key);
  EXPECT_EQ((*by_key)->session, (*frame)->session);
  EXPECT_FALSE(*ps::session_endpoint(m(), a.text, asym::parse_identity_bytes(stranger).value(), header));
  EXPECT_FALSE(*ps::session_endpoint(m(), a.text, peer_key, other));
  auto unknown = header;
  // One flipped bit makes the id belong to no session, so the answer is an error, where a wrong
  // expiry above gave an empty result.
  unknown.session_id[0] ^= 1;
  EXPECT_EQ(ps::session_endpoint(m(), a.text, peer_text, unknown).error().text(), "No active session exists");
  EXPECT_EQ(ps::session_endpoint(m(), "unknown", peer_text, header).error().kind, PeerSessionError::Kind::StateUnavailable);

  // A copy with an earlier expiry in its header; the session in it is still current, so the
  // header's own time is what refuses.
  auto expired = **frame;
  expired.header.expires_at = common::Instant::now();  // not later than now by the time it is asked
  EXPECT_FALSE(ps::session_for_frame(m(), a.text, expired));

  m().register_identity(a.key, handler_);  // re-registered: a new registry
  // The frame still holds the old session object, yet it is refused, because the new registration
  // does not have that session.
  EXPECT_FALSE(ps::session_for_frame(m(), a.text, **frame));
  EXPECT_FALSE(ps::validate_live_session(m(), a.text, peer_text, header));
}

// ---- response tasks ----

class ResponseTest : public SessionRoutesTest {
 protected:
  // Sends that wait until `open` turns true, counting those that ran.
  ps::ResponseSender gated(std::shared_ptr<common::rt::Watch<bool>> open, std::shared_ptr<std::atomic<int>> ran,
                           common::Result<void, PeerSessionError> result = {}) {
    // The coroutine reads its captures through the closure, not from its own frame, so the sender
    // has to be kept alive until the send has ended.
    return {.send = [open, ran, result](std::shared_ptr<network::NetworkManager>, std::string, std::string,
                                        std::vector<std::uint8_t>) -> boost::asio::awaitable<common::Result<void, PeerSessionError>> {
              // The version from the snapshot goes into the wait, so that a store falling between
              // the two calls is noticed and not slept through.
              for (auto [value, version] = open->snapshot(); !value;) std::tie(value, version) = co_await open->changed(version);
              // Counted after the gate, so a send given up while waiting does not show in `ran`.
              ran->fetch_add(1);
              co_return result;
            },
            .clock = bench_.clock};
  }
  bool spawn(const Local& local, ps::ResponseSender send) {
    // Takes the registration as it is now; the test of a replaced registration therefore calls
    // spawn_control_response itself, with an entry read earlier.
    auto entry = m().identities.get(local.text);
    return ps::spawn_control_response(bench_.manager, local.text, *entry, "peer", {1, 2, 3}, std::move(send));
  }
  static bool eventually(const std::function<bool()>& condition) {
    // Up to 1,000 rounds of 10 ms, about 10 s together, with one more look after the last sleep.
    for (int i = 0; i < 1'000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }
};

TEST_F(ResponseTest, The33rdResponseIsRefusedUntilOneEnds) {
  auto a = register_identity();
  auto open = std::make_shared<common::rt::Watch<bool>>(false);
  auto ran = std::make_shared<std::atomic<int>>(0);
  // The gate is shut, so each of the 32 responses stays alive and holds its permit when the next
  // is asked for.
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(spawn(a, gated(open, ran))) << i;
  EXPECT_FALSE(spawn(a, gated(open, ran)));
  open->store(true);
  // Permits back at 32 mean that the responses have ended, so `ran` can be read without racing
  // them.
  ASSERT_TRUE(eventually([&] { return m().control_permits->available() == 32; }));
  EXPECT_EQ(ran->load(), 32);
  EXPECT_TRUE(spawn(a, gated(open, ran)));
  ASSERT_TRUE(eventually([&] { return ran->load() == 33; }));
}

TEST_F(ResponseTest, ThreadsSpawningAtOnceGetNoMoreThan32) {
  auto a = register_identity();
  auto open = std::make_shared<common::rt::Watch<bool>>(false);
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads make 80 attempts. The gate opens after they are joined, so no permit comes
      // back in between and the accepted number must be exactly 32, not just at most 32.
      for (int i = 0; i < 20; ++i)
        if (spawn(a, gated(open, ran))) accepted.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 32);
  open->store(true);
  ASSERT_TRUE(eventually([&] { return m().control_permits->available() == 32; }));
  EXPECT_EQ(ran->load(), 32);
}

TEST_F(ResponseTest, AStaleRegistrationIsRefused) {
  auto a = register_identity();
  // Read before the second registration, so this entry belongs to the registration that is about
  // to be replaced.
  auto old = m().identities.get(a.text);
  m().register_identity(a.key, handler_);
  // The gate is open, so a response accepted by mistake would run to its end and not hang the
  // test.
  auto open = std::make_shared<common::rt::Watch<bool>>(true);
  EXPECT_FALSE(ps::spawn_control_response(bench_.manager, a.text, *old, "peer", {}, gated(open, std::make_shared<std::atomic<int>>())));
  // The refusal must leave the permits whole; if each refused response kept one, 32 refusals would
  // block the later ones.
  EXPECT_EQ(m().control_permits->available(), 32u);
}

TEST_F(ResponseTest, TimeoutsAndFailuresAreReportedAndAnEndedRegistrationStopsSilently) {
  auto a = register_identity();
  auto never = std::make_shared<common::rt::Watch<bool>>(false);
  auto ran = std::make_shared<std::atomic<int>>(0);
  // Reckoned before the spawn: the clock stands still until it is advanced, so the task arrives at
  // the same instant. Were the clock moved before the task slept, its 10 s would be counted from
  // the later time.
  const auto deadline = bench_.clock->now() + std::chrono::seconds(10);
  ASSERT_TRUE(spawn(a, gated(never, ran)));
  // The bound is on the manager's clock: moved to 10 s once the task waits on it, the send is
  // given up.
  ASSERT_TRUE(bench_.clock->wait_for_sleeper(deadline));
  bench_.clock->advance(std::chrono::seconds(10));
  // The first response is let end before the second starts, as the diagnostics are compared in
  // order.
  ASSERT_TRUE(eventually([&] { return m().control_permits->available() == 32; }));
  auto failing = std::make_shared<common::rt::Watch<bool>>(true);
  ASSERT_TRUE(spawn(a, gated(failing, ran, std::unexpected(PeerSessionError{.kind = PeerSessionError::Kind::Transport, .detail = "Not connected"}))));
  ASSERT_TRUE(handler_->wait_for(2));
  EXPECT_EQ(handler_->lines(), (std::vector<std::string>{"diag:Peer session response failed: peer session response timed out",
                                                         "diag:Peer session response failed: Peer session transport failed: Not connected"}));

  ASSERT_TRUE(spawn(a, gated(never, ran)));
  // The registration ends while the send waits at its gate. The clock is not moved again, so the
  // permit comes back because of this call and not because of the 10 s bound.
  m().unregister_identity(a.text);
  ASSERT_TRUE(eventually([&] { return m().control_permits->available() == 32; }));
  EXPECT_EQ(handler_->lines().size(), 2u);
}

// The live send's route, kept for each session on its thread: two sessions of one identity
// toward two peers, sent over in turn, each keep their own circuit, and a circuit's failure is
// seen at the next packet over it while the other session's route stands.
TEST_F(SessionRoutesTest, EachLiveSessionKeepsItsOwnRouteUntilItsCircuitChanges) {
  auto a = register_identity(), p = register_identity(), q = register_identity();
  auto& circuits = *m().circuits;
  // Prepares what a route to the peer goes by: a topology link from the peer to the relay, a
  // difficulty set for the relay, and a circuit over that relay which is verified for this
  // identity.
  const auto circuit_to = [&](const Local& peer, const std::string& relay) {
    {
      // The topology lock covers the two graph writes, and the block releases it before the
      // circuit calls that follow.
      std::unique_lock lock(circuits.topology_graph->lock);
      circuits.topology_graph->graph.upsert_node_address(relay_lib::dht::routing::new_entry(relay, "203.0.113.9", 443, 1));
      circuits.topology_graph->graph.add_link(peer.text, relay, 1'000'000, 1);
    }
    EXPECT_TRUE(circuit::identity_difficulty::set_relay_difficulty(circuits, relay, relay_lib::pow::controller::default_difficulty(), 8));
    auto id = circuit_of(a.text, relay);
    circuits.add_verified_identity(id, a.text);
    return id;
  };
  const auto to_p = circuit_to(p, "relay-1"), to_q = circuit_to(q, "relay-2");
  auto with_p = store_session(a, p), with_q = store_session(a, q);
  ps::ManagerClientSide side(bench_.manager, a.text, ps::manager_routes(bench_.manager, network::circuit_probes()), bench_.clock);
  // Asked in turn, so a thread that kept one route instead of one for each session would answer
  // p's packet with q's circuit.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(side.identity_route_now(with_p, p.text, 100), to_p) << i;
    EXPECT_EQ(side.identity_route_now(with_q, q.text, 100), to_q) << i;
  }
  // One failure is enough to take the circuit out of the choice: the text below counts it as the 1
  // quarantined or suspect.
  circuit::record_failure(circuits, to_p, circuits.now());
  EXPECT_EQ(side.identity_route_now(with_p, p.text, 100).error(),
            "no verified circuit reaches the target's relays (0 awaiting verification, 1 quarantined or suspect)");
  EXPECT_EQ(side.identity_route_now(with_q, q.text, 100), to_q);
  // The same answers as the route source's own build gives, which keeps nothing.
  EXPECT_EQ(side.routes(p.text, 100).build_identity_route(), side.identity_route_now(with_p, p.text, 100));
  EXPECT_EQ(side.routes(q.text, 100).build_identity_route(), to_q);
}

// The owned send's relay client side over the manager, member by member, against a real first
// hop on loopback: the identity, the first hop resolved and kept, the live session check, the
// reservation fitted to the packet, the QUIC client's direct send; the packet's preparation
// needs the circuit's hop sessions.
TEST_F(SessionRoutesTest, TheLiveSendsClientSideStandsOnTheManagersPieces) {
  namespace os = vantor_client_lib::client::owned_send;
  namespace eg = relay_lib::transport::emission_gate;
  auto a = register_identity(), p = register_identity();
  auto live = store_session(a, p);
  const std::string c = circuit_of(a.text, "relay-1");
  ps::ManagerClientSide side(bench_.manager, a.text, ps::manager_routes(bench_.manager, network::circuit_probes()), bench_.clock);
  const auto bytes = [](const std::string& t) { return std::vector<std::uint8_t>(t.begin(), t.end()); };
  EXPECT_TRUE(side.identity_registered(bytes(a.text)));
  EXPECT_FALSE(side.identity_registered(bytes(p.text))) << "another registered identity is not this side's";
  EXPECT_FALSE(side.identity_registered(bytes("unknown")));

  // No first hop has been resolved on this side yet, so there is none to hold against the
  // connection.
  EXPECT_EQ(side.require_connected_first_hop(p.text).error().full_text(), "session circuit first hop is unavailable");
  EXPECT_FALSE(side.resolve_first_hop("no-such-circuit"));
  EXPECT_FALSE(side.resolve_first_hop(c)) << "no connection to the first relay yet";
  connect_first_hop("relay-1", a);
  ASSERT_TRUE(side.resolve_first_hop(c));
  // The call names no circuit: it checks the hop that resolve_first_hop above has kept.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(side.require_connected_first_hop(p.text)) << "the connection's relay is the circuit's first";

  EXPECT_TRUE(side.is_current(p.text, live));
  auto replacement = store_session(a, p);
  EXPECT_FALSE(side.is_current(p.text, live)) << "replaced";
  EXPECT_TRUE(side.is_current(p.text, replacement));
  // The send at the end asks whether `live` is current at that moment, so it has to be the session
  // stored now.
  live = replacement;

  // Runs a coroutine on the bench's runtime and blocks the test thread for its result, so the
  // steps below follow one another.
  const auto run = [&](auto task) {
    auto done = boost::asio::co_spawn(bench_.runtime->executor(), std::move(task), boost::asio::use_future);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return done.get();
  };
  auto prepared = run(side.prepare_and_pace(live, {1, 2, 3}));
  ASSERT_FALSE(prepared);
  // The circuit has no hop sessions installed yet: nothing to seal its layers with.
  EXPECT_EQ(prepared.error().full_text(), "Circuit sessions are not established");

  eg::EmissionGate gate;
  const auto admit = [&](std::uint64_t size) {
    // The gate and the size are parameters, not captures: a coroutine's frame keeps its
    // parameters, while captures stay in the closure.
    auto task = [](eg::EmissionGate g, std::uint64_t n) -> boost::asio::awaitable<std::optional<eg::EmissionReservation>> {
      auto admitted = co_await g.admit(n, std::nullopt, std::nullopt);
      if (!admitted) co_return std::nullopt;
      co_return std::move(*admitted);
    };
    return run(task(gate, size));
  };
  const auto managed = [](std::vector<std::uint8_t> packet, std::optional<os::Instant> expiry,
                          std::optional<eg::EmissionReservation> reservation) {
    os::ManagedPayload out;
    out.packet = std::move(packet);
    out.expiry = expiry;
    // The reservation's amount is in parts of a byte, kNanoPerByte to one, so it is divided back
    // to bytes: 160 admitted gives 160. It is read before the reservation is moved away in the
    // next statement.
    out.reservation.reserved_bytes =
        reservation ? static_cast<std::uint64_t>(reservation->amount() / eg::kNanoPerByte) : 0;
    out.reservation.reservation = std::move(reservation);
    return out;
  };
  auto none = managed({1, 2, 3}, bench_.clock->now() + std::chrono::seconds(30), admit(3));
  // Takes the reservation out, so the payload is left with none while its packet and expiry are
  // still good.
  ASSERT_TRUE(none.take_reservation());
  EXPECT_EQ(run(side.prepare_managed_payload(none)).error().full_text(), "managed payload reservation is unavailable");
  // An expiry equal to the present time counts as passed. The reservation is good, so the refusal
  // is for the time alone.
  auto expired = managed({1, 2, 3}, bench_.clock->now(), admit(3));
  EXPECT_EQ(run(side.prepare_managed_payload(expired)).error().full_text(),
            "signed peer session packet expired before emission");
  auto elsewhere = managed({1, 2, 3}, bench_.clock->now() + std::chrono::seconds(30), admit(3));
  // The connection's view was made with id 0, so a permit marked 99 belongs to another one,
  // although reservation and expiry are in order.
  elsewhere.view = 99;
  EXPECT_EQ(run(side.prepare_managed_payload(elsewhere)).error().full_text(),
            "managed payload permit belongs to a different relay identity view");
  // 160 bytes are reserved for a packet of 100, so the preparation has more than it needs and can
  // fit the reservation to the packet.
  auto fits = managed(std::vector<std::uint8_t>(100, 7), bench_.clock->now() + std::chrono::seconds(30), admit(160));
  ASSERT_TRUE(fits.reservation.reservation);
  ASSERT_TRUE(run(side.prepare_managed_payload(fits)));
  auto reservation = fits.take_reservation();
  ASSERT_TRUE(reservation);
  // A function rather than a value, so that the session's standing can be asked for at the send
  // and not just beforehand.
  const std::function<bool()> current = [&] { return side.is_current(p.text, live); };
  auto sent = run(side.send_direct(fits.packet, std::nullopt, std::move(*reservation), current));
  EXPECT_TRUE(sent) << sent.error().full_text();
}

}  // namespace peer_sessions_session_routes_test
