// Two network managers set up a peer session through the test relay, and A sends B live session
// packets over it: A's establishment sends its
// controls over A's circuit to the relay, the relay hands each to the identity its onion names,
// and a stand-in for the receive path opens it for that identity's manager and sends the
// endpoint's answer back over the manager's own circuit as a reply. Each control is a real
// routed block, mined and written on a QUIC stream of its own, over the circuit the manager's own
// routes pick toward the peer, whose session was authenticated with the relay; the first hop is
// the identity's view in the manager's relay table. A's resend timers run on a hand-moved clock.
#include <condition_variable>

#include "relay_lib/schema/wire_envelope.h"
#include "vantor_client_lib/network/announce/announce.h"
#include "vantor_client_lib/network/peer_sessions/owned_live.h"
#include "vantor_client_lib/network/peer_sessions/two_managers_fixture.h"

namespace peer_sessions_two_managers_test {

using namespace two_managers_fixture;

// Gives the executor up `turns` times in a row, then ends: raced against a task on one strand,
// it ends at about the task's `turns`-th suspension and the select aborts the task there.
boost::asio::awaitable<void> yield_times(std::uint64_t turns) {
  for (std::uint64_t i = 0; i < turns; ++i) co_await boost::asio::post(boost::asio::use_awaitable);
}

// True when the send got through before `turns` turns; false when it was given up.
boost::asio::awaitable<bool> send_unless_given_up(std::shared_ptr<network::NetworkManager> manager, std::string local,
                                                  std::string peer, Bytes payload, std::uint64_t turns) {
  auto first = co_await common::rt::select_biased(
      ps::send_managed(std::move(manager), std::move(local), std::move(peer), std::move(payload)), yield_times(turns));
  if (first.index() == 1) co_return false;
  auto& sent = std::get<0>(first);
  if (!sent) throw std::runtime_error("the send failed without being given up: " + sent.error().full_text());
  co_return true;
}

Handed answered(const char* to, frames::Phase phase, std::chrono::milliseconds at = 0ms) {
  return {to, phase, "answered", at};
}
Handed accepted(const char* to, frames::Phase phase, std::chrono::milliseconds at = 0ms) {
  return {to, phase, "accepted", at};
}
constexpr auto kOpen = frames::Phase::Open;
constexpr auto kChallenge = frames::Phase::Challenge;
constexpr auto kEstablishment = frames::Phase::Establishment;
constexpr auto kConfirmation = frames::Phase::Confirmation;

TEST(TwoManagers, EstablishAPeerSessionInFourPhasesOverTheRelay) {
  Road r;
  auto f = r.establish();
  auto session = Road::got(f);
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_TRUE(r.settled(4));
  EXPECT_EQ(r.handed(), (std::vector<Handed>{answered("B", kOpen), accepted("A", kChallenge),
                                             answered("B", kEstablishment), accepted("A", kConfirmation)}));
  EXPECT_TRUE(r.b.endpoint()->sessions().session((*session)->session_id())) << "B holds the same session";
  EXPECT_EQ(r.a.bench.manager->peer_session(r.a.text(), r.b.text()).value(), *session);
  // Each side's circuit was authenticated with the relay before its first control, carried its
  // two controls, and only A's, which await replies, left evidence.
  EXPECT_TRUE(r.a.bench.manager->circuits->has_live_session(r.a.bench.id));
  EXPECT_TRUE(r.b.bench.manager->circuits->has_live_session(r.b.bench.id));
  EXPECT_EQ(r.a.bench.uses(), 2u);
  EXPECT_EQ(r.b.bench.uses(), 2u);
  EXPECT_TRUE(r.a.bench.evidence());
  EXPECT_FALSE(r.b.bench.evidence());
  for (const auto& arrival : r.relay->arrivals()) EXPECT_FALSE(arrival.refused) << *arrival.refused;
  for (Side* side : {&r.a, &r.b}) EXPECT_EQ(side->bench.routes->attempts, 0) << "the manager's own routes served";

  // Two controls at once over A's one circuit: two streams, two proofs, the circuit touched twice.
  auto first = r.a.bench.start(ControlExchange::AwaitsReply);
  auto second = r.a.bench.start(ControlExchange::AwaitsReply);
  ASSERT_TRUE(Bench::got(first));
  ASSERT_TRUE(Bench::got(second));
  EXPECT_EQ(r.a.bench.uses(), 4u);
  ASSERT_TRUE(r.settled(8));
  const auto all = r.handed();
  const std::vector<Handed> later(all.begin() + 4, all.end());
  // B challenges both offers; A, waiting for nothing, refuses both challenges.
  EXPECT_EQ(std::ranges::count(later, answered("B", kOpen)), 2);
  EXPECT_EQ(std::ranges::count(later,
                               Handed{"A", kChallenge, "Peer session control has an unexpected phase or request", 0ms}),
            2);
  EXPECT_EQ(r.b.bench.uses(), 4u);
  EXPECT_FALSE(r.b.bench.evidence());
}

TEST(TwoManagers, AFirstOfferLostIsResentHalfASecondLaterAndASecondExchangeOnItIsRefused) {
  Road r;
  r.relay->fault_next(Fault::Drop);
  auto f = r.establish();
  ASSERT_TRUE(support::TestRelay::wait([&] { return r.relay->arrivals().size() == 1; }));
  ASSERT_TRUE(support::TestRelay::wait([&] { return r.clock->awaits(r.start + 500ms); }));

  // A second exchange on the same pending session, while the first waits for its challenge.
  auto manager = r.a.endpoint()->manager();
  auto pending = manager
                     ->with_registry([&](ps::PeerSessionManager::Registry& reg) {
                       auto found = reg.pending.find(r.b.text());
                       return found == reg.pending.end() ? nullptr : found->second;
                     })
                     .value();
  ASSERT_TRUE(pending);
  auto again = boost::asio::co_spawn(
      r.a.bench.runtime->executor(),
      [&]() -> boost::asio::awaitable<pa::Result> {
        ps::ControlRequests requests(r.a.bench.context(), r.a.text());
        co_return co_await pa::exchange_flights(manager, r.b.text(), requests, pending, *r.clock);
      },
      boost::asio::use_future);
  auto refused = Road::got(again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Peer session control has an unexpected phase or request");

  r.first_answer_time_passes();
  auto session = Road::got(f);
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_TRUE(r.settled(4));
  EXPECT_EQ(r.handed(),
            (std::vector<Handed>{answered("B", kOpen, 500ms), accepted("A", kChallenge, 500ms),
                                 answered("B", kEstablishment, 500ms), accepted("A", kConfirmation, 500ms)}));
  const auto arrivals = r.relay->arrivals();
  ASSERT_EQ(arrivals.size(), 5u) << "the lost offer, then the four of the exchange";
  EXPECT_EQ(arrivals[0].fault, Fault::Drop);
  EXPECT_EQ(arrivals[0].to, r.b.text());
  EXPECT_EQ(r.a.bench.uses(), 3u) << "the lost offer left A's circuit too";
}

// What the relay does wrong to the first offer, and what B's side makes of it.
TEST(TwoManagers, AnOfferHandedOnWrongIsRefusedOrAnsweredOnceAndTheSessionStillForms) {
  const std::string invalid = "peer session control routing or identity is invalid";
  struct Row {
    const char* name;
    Fault fault;
    std::vector<Handed> first;  // what became of the faulty offer
    bool resent;
  };
  const Row rows[] = {
      {"its routing fields kept", Fault::RouteFields, {{"B", kOpen, invalid, 0ms}}, true},
      {"addressed to another identity", Fault::WrongTarget, {{"B", kOpen, invalid, 0ms}}, true},
      // The same challenge twice: the second finds A's slot answered.
      {"handed on twice", Fault::Duplicate, {answered("B", kOpen), answered("B", kOpen)}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Road r;
    r.relay->fault_next(row.fault);
    auto f = r.establish();
    if (row.resent) {
      ASSERT_TRUE(support::TestRelay::wait([&] { return r.handed().size() == 1; }));
      r.first_answer_time_passes();
    }
    auto session = Road::got(f);
    ASSERT_TRUE(session) << session.error().text();
    const auto at = row.resent ? 500ms : 0ms;
    ASSERT_TRUE(r.settled(row.first.size() + (row.resent ? 4 : 3) + (row.fault == Fault::Duplicate ? 1 : 0)));
    auto log = r.handed();
    ASSERT_GE(log.size(), row.first.size());
    EXPECT_EQ(std::vector<Handed>(log.begin(), log.begin() + row.first.size()), row.first);
    EXPECT_EQ(std::ranges::count(log, accepted("A", kChallenge, at)), 1);
    EXPECT_EQ(std::ranges::count(log, answered("B", kEstablishment, at)), 1);
    EXPECT_EQ(std::ranges::count(log, accepted("A", kConfirmation, at)), 1);
    if (row.fault == Fault::Duplicate) {
      EXPECT_EQ(std::ranges::count(
                    log, Handed{"A", kChallenge, "Peer session control has an unexpected phase or request", 0ms}),
                1);
    }
  }
}

// The host's live send over the session it set up, as the owned send runs it: the packet is
// sealed for B, layered and tagged for the relay's hop session, mined, paced at A's upload budget
// and written on a stream of its own to the relay, which checks the hop proof with its own side of
// the hop session, opens its layer and hands the packet to B; B opens it with the same session.
TEST(TwoManagers, ALiveSendOverTheSessionReachesThePeerThroughTheRelayWhichTakesEachPacketOnce) {
  Road r;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Bytes> delivered;
  r.relay->attach_packets(r.b.text(), [&](const Bytes& bytes) {
    {
      std::lock_guard lock(mutex);
      delivered.push_back(bytes);
    }
    arrived.notify_all();
  });
  const auto wait_delivered = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, 30s, [&] { return delivered.size() >= n; });
    return delivered;
  };
  auto session = r.established_session();
  const auto hop_session = [&] { return circuit::session_lookup(*r.a.bench.manager->circuits, r.a.bench.id)->hops.at(0); };
  const std::uint64_t hop_uses = hop_session()->uses().load();

  const auto send = [&](Bytes payload) {
    return r.run(ps::send_managed(r.a.bench.manager, r.a.text(), r.b.text(), std::move(payload)));
  };
  Bytes first(20'000);
  common::random::fill(first);
  const Bytes second = {1, 2, 3};
  auto sent = send(first);
  ASSERT_TRUE(sent) << sent.error().full_text();
  EXPECT_EQ(*sent, r.a.bench.id) << "over A's circuit";
  sent = send(second);
  ASSERT_TRUE(sent) << sent.error().full_text();

  auto packets = wait_delivered(2);
  ASSERT_EQ(packets.size(), 2u);
  for (const auto& arrival : r.relay->packets()) {
    EXPECT_EQ(arrival.from, r.a.text());
    EXPECT_EQ(arrival.to, r.b.text());
    EXPECT_FALSE(arrival.refused) << *arrival.refused;
  }
  // Each send has a stream of its own, so the relay may take the short second one first: each
  // payload is matched by its content, and the sequences follow the order of the sends.
  std::vector<std::uint64_t> sequences(2, ~0ull);
  for (const auto& packet : packets) {
    auto opened = live_fixture::open(*r.b.bench.manager, r.b.text(), packet);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->payload == first || opened->payload == second);
    EXPECT_EQ(opened->sender, r.a.text());
    EXPECT_EQ(opened->session->session_id(), session->session_id()) << "the session A set up, as B holds it";
    sequences[opened->payload == first ? 0 : 1] = opened->sequence;
  }
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(hop_session()->uses().load(), hop_uses + 2)
      << "one layer of the hop session each";
  auto use = r.a.bench.manager->session_registry(r.a.text())->live().use(r.b.text());
  ASSERT_TRUE(use);
  EXPECT_EQ(use->count, 2u) << "each send that went out touched A's session with B once";

  // Attacker: A's first packet again, as it left A, on another connection: the relay has taken
  // its hop proof once and refuses it; nothing more reaches B.
  std::optional<Bytes> original;
  for (const auto& connection : r.relay->relay().connections())
    for (const auto& stream : connection.streams) {
      auto decoded = wire_envelope::decode(stream.bytes);
      if (!original && decoded && *decoded && !(*decoded)->target) original = stream.bytes;
    }
  ASSERT_TRUE(original) << "the relay recorded A's packet";
  auto quic = r.relay->connect();
  auto replaying = boost::asio::co_spawn(r.relay->runtime().executor(), r.relay->send(*quic, *original), boost::asio::use_future);
  ASSERT_EQ(replaying.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(replaying.get());
  ASSERT_TRUE(support::TestRelay::wait([&] { return r.relay->packets().size() == 3; }));
  EXPECT_EQ(r.relay->packets()[2].refused, "Session record is duplicate or stale");
  std::lock_guard lock(mutex);
  EXPECT_EQ(delivered.size(), 2u);
}

// The preparation of a live send pays for the onion's size bound on A's upload budget: granted at
// once it keeps its first route and says it did not wait; with the budget's credit spent at 1 MB/s
// the admission queues, the route is taken again, the reservation fitted to its bound and the
// payload marked as having waited. Either way the packet fits its reservation, and its proof's
// time is learned as a rate sample.
TEST(TwoManagers, APreparationWhoseAdmissionQueuedSaysSoAndStillFitsItsReservation) {
  Road r;
  auto session = r.established_session();
  auto manager = r.a.bench.manager;
  auto budget = r.upload_budget();
  const auto prepare = [&](Bytes payload) {
    ps::ManagerClientSide side(manager, r.a.text(), ps::manager_routes(manager, network::circuit_probes()),
                               r.a.bench.clock);
    EXPECT_TRUE(side.resolve_first_hop(r.a.bench.id));
    return r.run(side.prepare_and_pace(session, std::move(payload)));
  };
  const Bytes payload(20'000, 9);
  const auto learned = [&] {
    std::lock_guard lock(manager->circuits->work_rate.mutex);
    return manager->circuits->work_rate.express_secs_per_unit.has_value() ||
           manager->circuits->work_rate.argon2_secs_per_unit.has_value();
  };
  {
    std::lock_guard lock(manager->circuits->work_rate.mutex);
    manager->circuits->work_rate.express_secs_per_unit.reset();
    manager->circuits->work_rate.argon2_secs_per_unit.reset();
  }
  auto at_once = prepare(payload);
  ASSERT_TRUE(at_once) << at_once.error().full_text();
  EXPECT_TRUE(learned()) << "the packet's proof is a sample of what proofs cost";
  EXPECT_FALSE(at_once->reservation.waited);
  const std::uint64_t bound = at_once->reservation.reserved_bytes;
  EXPECT_GE(bound, at_once->packet.size()) << "the bound covers the packet";
  auto hop = ps::resolve_first_hop(*manager, r.a.bench.id, r.a.text());
  ASSERT_TRUE(hop);
  EXPECT_EQ(at_once->view, hop->view.client->view_id) << "reserved under the first hop's identity view";

  auto gate = budget->gate();  // a handle of the budget's gate
  gate.set_policy(true, 1'000'000, 1'200);  // a fresh policy starts without credit
  auto queued = prepare(payload);
  ASSERT_TRUE(queued) << queued.error().full_text();
  EXPECT_TRUE(queued->reservation.waited);
  EXPECT_EQ(queued->reservation.reserved_bytes, bound) << "the same route, the same bound";
  ASSERT_TRUE(queued->reservation.reservation);
  EXPECT_GE(queued->reservation.reserved_bytes, queued->packet.size());
  gate.set_policy(false, 0, 0);

  // Every managed-sender permit of the relay held (the two payloads above hold one each): the
  // next preparation fails at once, and reserves nothing.
  std::vector<common::rt::Semaphore::Permit> held;
  for (;;) {
    auto permit = hop->view.client->transport->managed_senders().prepare();
    if (!permit) break;
    ASSERT_TRUE(*permit) << "the relay's pool is limited";
    held.push_back(std::move(**permit));
  }
  EXPECT_EQ(held.size() + 2, relay_lib::transport::ManagedSenderPool::kDefaultPermits);
  const auto reserved_before = budget->gate().snapshot().reserved;
  auto refused = prepare(payload);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "managed sender preparation capacity exhausted");
  EXPECT_EQ(budget->gate().snapshot().reserved, reserved_before);
}


// The preparation without a wait beside the waiting one, on the same state: where it answers, it
// answers as the waiting form does (the same bound reserved under the same view, not queued, a
// packet whose signing checks); where it would wait (no credit at hand) it gives nothing, with
// the payload and the budget untouched, and the waiting form then answers; a refusal is the same
// text from both, with nothing reserved.
TEST(TwoManagers, ThePreparationWithoutAWaitAnswersAsTheWaitingOneOrLeavesItUntouched) {
  Road r;
  auto session = r.established_session();
  auto manager = r.a.bench.manager;
  auto budget = r.upload_budget();
  using Prepared = common::Result<vantor_client_lib::client::owned_send::ManagedPayload, common::Error>;
  const auto side = [&] {
    auto made = std::make_shared<ps::ManagerClientSide>(manager, r.a.text(), ps::manager_routes(manager, network::circuit_probes()),
                                                        r.a.bench.clock);
    EXPECT_TRUE(made->resolve_first_hop(r.a.bench.id));
    return made;
  };
  const auto at_once = [&](std::shared_ptr<vantor_client_lib::client::owned_send::LiveSession> live, Bytes& payload) {
    auto s = side();
    return r.run([s, live, &payload]() -> boost::asio::awaitable<std::optional<Prepared>> {
      co_return s->prepare_and_pace_now(live, payload);
    }());
  };
  const auto waiting = [&](std::shared_ptr<vantor_client_lib::client::owned_send::LiveSession> live, Bytes payload) {
    auto s = side();
    return r.run([s, live, payload = std::move(payload)]() mutable -> boost::asio::awaitable<Prepared> {
      co_return co_await s->prepare_and_pace(live, std::move(payload));
    }());
  };
  auto hop = ps::resolve_first_hop(*manager, r.a.bench.id, r.a.text());
  ASSERT_TRUE(hop);
  const auto reserved = [&] { return budget->gate().snapshot().reserved; };

  // Credit at hand: each size answered at once, as the waiting form answers it.
  for (const std::size_t size : {std::size_t{1}, std::size_t{64}, std::size_t{1'200}}) {
    SCOPED_TRACE(size);
    Bytes payload(size, 7);
    auto now = at_once(session, payload);
    ASSERT_TRUE(now) << "a light proof with its credit at hand needs no wait";
    auto later = waiting(session, Bytes(size, 7));
    ASSERT_TRUE(*now) << now->error().full_text();
    ASSERT_TRUE(later) << later.error().full_text();
    EXPECT_EQ((*now)->reservation.reserved_bytes, later->reservation.reserved_bytes);
    EXPECT_FALSE((*now)->reservation.waited);
    EXPECT_EQ((*now)->view, hop->view.client->view_id);
    EXPECT_EQ((*now)->view, later->view);
    EXPECT_GE((*now)->reservation.reserved_bytes, (*now)->packet.size());
    EXPECT_TRUE(relay_lib::schema::wire_envelope::check_signing((*now)->packet));
    EXPECT_TRUE((*now)->expiry.has_value());
  }

  // No credit at hand: nothing from the form without a wait, nothing taken; the waiting form
  // queues and answers.
  {
    auto gate = budget->gate();
    // A bound above the burst must wait for credit; slow enough a refill that no load on the
    // machine brings the credit before the look, and set afresh for the waiting form.
    gate.set_policy(true, 100'000, 1'200);
    Bytes payload(20'000, 8);
    const auto before = reserved();
    auto now = at_once(session, payload);
    EXPECT_FALSE(now);
    EXPECT_EQ(payload, Bytes(20'000, 8)) << "the payload stays with the caller";
    EXPECT_EQ(reserved(), before);
    gate.set_policy(true, 100'000, 1'200);
    auto later = waiting(session, std::move(payload));
    ASSERT_TRUE(later) << later.error().full_text();
    EXPECT_TRUE(later->reservation.waited);
    gate.set_policy(false, 0, 0);
  }

  // Refusals: the same text from both forms, nothing reserved.
  {
    Bytes payload(64, 9);
    auto now = at_once(nullptr, payload);
    ASSERT_TRUE(now);
    ASSERT_FALSE(*now);
    auto later = waiting(nullptr, Bytes(64, 9));
    ASSERT_FALSE(later);
    EXPECT_EQ((*now).error().full_text(), "live session is unavailable");
    EXPECT_EQ(later.error().full_text(), (*now).error().full_text());
  }
  {
    std::vector<common::rt::Semaphore::Permit> held;
    for (;;) {
      auto permit = hop->view.client->transport->managed_senders().prepare();
      if (!permit) break;
      ASSERT_TRUE(*permit) << "the relay's pool is limited";
      held.push_back(std::move(**permit));
    }
    const auto before = reserved();
    Bytes payload(64, 10);
    auto now = at_once(session, payload);
    ASSERT_TRUE(now);
    ASSERT_FALSE(*now);
    auto later = waiting(session, Bytes(64, 10));
    ASSERT_FALSE(later);
    EXPECT_EQ((*now).error().full_text(), "managed sender preparation capacity exhausted");
    EXPECT_EQ(later.error().full_text(), (*now).error().full_text());
    EXPECT_EQ(reserved(), before);
  }
}

// A payload prepared under A's identity view on the relay connection, then the view replaced on
// that same connection (as a re-authentication of A there leaves it): the payload is refused
// before any byte goes, and its reservation stays for the caller to drop; one prepared after the
// change carries the new view, passes the same check and reaches B.
TEST(TwoManagers, APayloadOfAReplacedIdentityViewIsRefusedBeforeItsWriteAndAFreshOneGoes) {
  Road r;
  std::atomic<int> delivered{0};
  r.relay->attach_packets(r.b.text(), [&](const Bytes&) { ++delivered; });
  auto session = r.established_session();
  auto manager = r.a.bench.manager;
  ps::ManagerClientSide side(manager, r.a.text(), ps::manager_routes(manager, network::circuit_probes()), r.a.bench.clock);
  ASSERT_TRUE(side.resolve_first_hop(r.a.bench.id));
  const auto run = [&](auto task) { return r.run(std::move(task)); };
  auto old = run(side.prepare_and_pace(session, Bytes(2'000, 4)));
  ASSERT_TRUE(old) << old.error().full_text();
  ASSERT_TRUE(run(side.prepare_managed_payload(*old))) << "the view it was reserved under is still current";

  auto record = manager->relays->get(r.a.bench.relay.text());
  ASSERT_TRUE(record && record->views);
  auto view = record->views->get(r.a.text());
  ASSERT_TRUE(view && view->client);
  auto renewed = std::make_shared<vantor_client_lib::client::RelayClient>(*view->client);
  renewed->view_id = view->client->view_id + 1;
  // Stored as the route confirmation after a re-authentication stores it.
  ASSERT_TRUE(network::announce::confirm_identity_route(*manager, *record, r.a.text(), *renewed, view->registry).value());

  const auto streams_before = r.relay->relay().connections().at(0).streams.size();
  auto refused = run(side.prepare_managed_payload(*old));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "managed payload permit belongs to a different relay identity view");
  EXPECT_FALSE(old->taken);
  EXPECT_TRUE(old->reservation.reservation) << "the refusal leaves the reservation with the payload";
  EXPECT_EQ(r.relay->relay().connections().at(0).streams.size(), streams_before) << "nothing was written";

  ps::ManagerClientSide again(manager, r.a.text(), ps::manager_routes(manager, network::circuit_probes()), r.a.bench.clock);
  ASSERT_TRUE(again.resolve_first_hop(r.a.bench.id));
  auto fresh = run(again.prepare_and_pace(session, Bytes(2'000, 5)));
  ASSERT_TRUE(fresh) << fresh.error().full_text();
  EXPECT_EQ(fresh->view, renewed->view_id);
  EXPECT_TRUE(run(again.prepare_managed_payload(*fresh)));
  auto sent = run(ps::send_managed(manager, r.a.text(), r.b.text(), Bytes{1, 2, 3}));
  ASSERT_TRUE(sent) << sent.error().full_text();
  EXPECT_TRUE(support::TestRelay::wait([&] { return delivered.load() == 1; }));
}

// A managed send given up after n turns of its strand, for n rising from 1 until one gets through
// whole, so that every point where it can be given up is met, however many there are (a send whose
// credit, permit, stream and write are all at hand may have none): each leaves nothing reserved
// on A's upload budget, every managed-sender permit back in the relay's pool, and every stream it
// opened either finished or reset with code 0 (never a packet cut short that the relay could take
// for whole). Once with the credit at hand, once with credit the send must wait for, where it is
// given up in that wait at least once.
TEST(TwoManagers, ASendGivenUpAtAnySuspensionLeavesNothingHeldAndNoStreamHalfSent) {
  Road r;
  r.established_session();
  auto manager = r.a.bench.manager;
  auto budget = r.upload_budget();
  auto hop = ps::resolve_first_hop(*manager, r.a.bench.id, r.a.text());
  ASSERT_TRUE(hop);
  const auto free_permits = [&] {
    std::vector<common::rt::Semaphore::Permit> held;
    for (;;) {
      auto permit = hop->view.client->transport->managed_senders().prepare();
      if (!permit || !*permit) break;
      held.push_back(std::move(**permit));
    }
    return held.size();
  };
  const auto streams_ended = [&] {
    return support::TestRelay::wait([&] {
      for (const auto& connection : r.relay->relay().connections())
        for (const auto& stream : connection.streams)
          if (!stream.fin && !stream.reset_code) return false;
      return true;
    });
  };
  Bytes payload(20'000);
  common::random::fill(payload);
  auto gate = budget->gate();  // a handle of the budget's gate
  const struct {
    const char* name;
    std::uint64_t rate;
    std::uint32_t work_quantum;
    bool must_wait;
  } cases[] = {
      // Accounted, so that what a given-up send keeps would show; fast enough never to hold one back.
      {"credit at hand", 100'000'000, 1'200, false},
      // From empty credit at 200 kB/s: the first admission waits about 0.1 s for its 20 kB.
      {"credit to wait for", 200'000, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gate.set_policy(false, 0, 0);  // a fresh policy starts from its work quantum's credit
    gate.set_policy(true, c.rate, c.work_quantum);
    bool through = false;
    std::uint64_t n = 1;
    for (; n <= 20'000 && !through; ++n) {
      auto sending = boost::asio::co_spawn(
          boost::asio::make_strand(r.a.bench.runtime->executor()),
          send_unless_given_up(manager, r.a.text(), r.b.text(), payload, n),
          boost::asio::use_future);
      ASSERT_EQ(sending.wait_for(60s), std::future_status::ready) << "given up at turn " << n;
      through = sending.get();
      ASSERT_TRUE(support::TestRelay::wait([&] { return budget->gate().snapshot().reserved == 0; }))
          << "bytes still reserved after turn " << n;
      ASSERT_EQ(budget->gate().snapshot().waiters, 0u) << "an admission still queued after turn " << n;
      ASSERT_EQ(free_permits(), relay_lib::transport::ManagedSenderPool::kDefaultPermits) << "after turn " << n;
      ASSERT_TRUE(streams_ended()) << "a stream left open after turn " << n;
    }
    ASSERT_TRUE(through) << "no send got through in " << n - 1 << " turns";
    if (c.must_wait) {
      EXPECT_GE(n - 2, 1u) << "the send was never given up in its wait for credit";
    }
  }
  gate.set_policy(false, 0, 0);
  for (const auto& connection : r.relay->relay().connections())
    for (const auto& stream : connection.streams)
      if (stream.reset_code) {
        EXPECT_EQ(*stream.reset_code, 0u);
      }
}

// B's side of the packets the relay handed on: each opened with B's copy of the session it came
// under.
struct Deliveries {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Bytes> packets;
  void attach(Road& r) {
    r.relay->attach_packets(r.b.text(), [this](const Bytes& bytes) {
      {
        std::lock_guard lock(mutex);
        packets.push_back(bytes);
      }
      arrived.notify_all();
    });
  }
  std::vector<Bytes> wait(std::size_t n) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, 30s, [&] { return packets.size() >= n; });
    return packets;
  }
};

// Runs a task whose result has no empty state on A's runtime.
template <class T>
T run_to_end(Road& r, boost::asio::awaitable<T> task) {
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
  return std::move(*r.run(wrapped(std::move(task))));
}

bool every_stream_ended_whole_or_reset(Road& r) {
  return support::TestRelay::wait([&] {
    for (const auto& connection : r.relay->relay().connections())
      for (const auto& stream : connection.streams)
        if (!stream.fin && !stream.reset_code) return false;
    return true;
  });
}

// The session a managed send readied is replaced over the relay while its packet waits for room
// at A's upload budget: the packet sealed under the old session is not written ("peer session
// changed before emission" ends that attempt), and the retry goes once over the new session,
// which B opens. The old session's use was the dropped packet's; only the new one was touched.
TEST(TwoManagers, AManagedSendWhoseSessionIsReplacedBeforeItsWriteGoesOnceOverTheNewOne) {
  Road r;
  Deliveries b;
  b.attach(r);
  auto old = r.established_session();
  auto manager = r.a.bench.manager;
  auto gate = r.upload_budget()->gate();
  gate.set_policy(true, 0, 1'200);  // a rate of 0: every admission waits for the next policy
  Bytes payload(5'000);
  common::random::fill(payload);
  auto sending = boost::asio::co_spawn(r.a.bench.runtime->executor(),
                                       ps::send_managed(manager, r.a.text(), r.b.text(), payload), boost::asio::use_future);
  ASSERT_TRUE(support::TestRelay::wait([&] { return gate.snapshot().waiters == 1; })) << "the send waits for room";

  auto fresh = r.replace_session();
  ASSERT_NE(fresh, old);
  gate.set_policy(false, 0, 0);
  ASSERT_EQ(sending.wait_for(60s), std::future_status::ready);
  auto sent = sending.get();
  ASSERT_TRUE(sent) << sent.error().full_text();

  auto packets = b.wait(1);
  ASSERT_EQ(packets.size(), 1u);
  auto opened = live_fixture::open(*r.b.bench.manager, r.b.text(), packets[0]);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->payload, payload);
  EXPECT_EQ(opened->session->session_id(), fresh->session_id()) << "the retry went over the new session";
  EXPECT_EQ(old->uses().load(), 1u) << "the first attempt's packet was sealed under the old session";
  EXPECT_EQ(fresh->uses().load(), 1u);
  auto use = manager->session_registry(r.a.text())->live().use(r.b.text());
  ASSERT_TRUE(use);
  EXPECT_EQ(use->count, 1u) << "only the write that went out touched the session";
  ASSERT_TRUE(every_stream_ended_whole_or_reset(r));
  for (const auto& connection : r.relay->relay().connections())
    for (const auto& stream : connection.streams) EXPECT_EQ(stream.reset_code.value_or(0), 0u);
  EXPECT_EQ(r.relay->packets().size(), 1u) << "the packet of the replaced session never reached the relay";
  EXPECT_EQ(r.upload_budget()->gate().snapshot().reserved, 0u);
}

// An owned send of a payload prepared on a session that was replaced over the relay afterwards
// is refused before anything is written and touches neither session; the payload's reservation
// goes back with it. (Its send over a current session: the Home host's tests over the relay.)
TEST(TwoManagers, AnOwnedSendOverAReplacedSessionIsRefusedBeforeAnythingIsWritten) {
  Road r;
  auto old = r.established_session();
  auto manager = r.a.bench.manager;
  auto gate = r.upload_budget()->gate();
  gate.set_policy(true, 100'000'000, 1'200);  // accounted, so that a reservation kept would show
  const Bytes payload(3'000, 7);
  {
    auto prepared = run_to_end(r, ps::prepare_live_send(manager, r.a.text(), r.b.text(), payload));
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(prepared->session.session, old);
    EXPECT_GT(gate.snapshot().reserved, 0u);
    ASSERT_NE(r.replace_session(), old);
    const auto streams_before = r.relay->relay().connections().at(0).streams.size();
    auto sent = run_to_end(r, ps::send_owned_live(manager, prepared->session, prepared->payload));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), "prepared live session is no longer current");
    EXPECT_FALSE(prepared->payload.taken) << "refused before its reservation was taken";
    EXPECT_EQ(r.relay->relay().connections().at(0).streams.size(), streams_before) << "nothing was opened";
    EXPECT_FALSE(manager->session_registry(r.a.text())->live().use(r.b.text())) << "the new session is untouched";
  }
  EXPECT_EQ(gate.snapshot().reserved, 0u) << "the refused payload's reservation went back with it";
  EXPECT_EQ(r.relay->packets().size(), 0u);
  gate.set_policy(false, 0, 0);
}

// A preparation given up while its packet is mined (at a difficulty it cannot meet in the test's
// time): the mining job stops at its next try and lets its inputs go, the PackageElapsed phase
// counts one cancellation, and nothing stays reserved on A's upload budget.
TEST(TwoManagers, APreparationGivenUpWhileItsPacketIsMinedStopsTheJobAndKeepsNothing) {
  namespace metrics = relay_lib::metrics;
  Road r;
  auto session = r.established_session();
  auto manager = r.a.bench.manager;
  auto gate = r.upload_budget()->gate();
  gate.set_policy(true, 100'000'000, 1'200);  // accounted, so that a reservation kept would show
  manager->circuits->relay_difficulty_policies->insert(r.a.bench.relay.text(),
                                                       {.work_quantum = 1u << 20, .difficulty = fixtures::express(60)});
  manager->circuits->note_route_change();  // as the policy's own writer raises it
  auto& cell = metrics::SendPhaseMetrics::global().cell(metrics::Scope::ReservedLiveSession, metrics::Phase::PackageElapsed);
  const auto cancelled = cell.cancelled.load();
  const auto uses = session->uses().load();
  const auto holders = session.use_count();
  ps::ManagerClientSide side(manager, r.a.text(), ps::manager_routes(manager, network::circuit_probes()), r.a.bench.clock);
  ASSERT_TRUE(side.resolve_first_hop(r.a.bench.id));

  auto give_up = std::make_shared<common::rt::Notify>();
  auto preparing = [](ps::ManagerClientSide& s, std::shared_ptr<ps::LiveSession> live,
                      std::shared_ptr<common::rt::Notify> stop) -> boost::asio::awaitable<bool> {
    Bytes payload(2'000, 1);
    auto prepare = s.prepare_and_pace(live, std::move(payload));
    auto stopped = stop->notified();
    auto first = co_await common::rt::select_biased(std::move(prepare), std::move(stopped));
    co_return first.index() == 1;
  };
  auto given_up = boost::asio::co_spawn(r.a.bench.runtime->executor(), preparing(side, session, give_up),
                                        boost::asio::use_future);
  // The job took its number of the session and mines.
  ASSERT_TRUE(support::TestRelay::wait([&] { return session->uses().load() == uses + 1; }));
  EXPECT_GT(gate.snapshot().reserved, 0u);
  give_up->notify_one();
  ASSERT_EQ(given_up.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(given_up.get()) << "the preparation was given up, not finished";
  EXPECT_EQ(cell.cancelled.load(), cancelled + 1);
  EXPECT_EQ(gate.snapshot().reserved, 0u);
  EXPECT_TRUE(support::TestRelay::wait([&] { return session.use_count() == holders; }))
      << "the mining job stopped and let the session go";
  gate.set_policy(false, 0, 0);
}

}  // namespace peer_sessions_two_managers_test
