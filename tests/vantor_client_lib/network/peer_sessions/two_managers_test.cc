// Two network managers set up a peer session through the test relay, and A sends B live session
// packets over it: A's establishment sends its
// controls over A's circuit to the relay, the relay hands each to the identity its onion names,
// and a stand-in for the receive path opens it for that identity's manager and sends the
// endpoint's answer back over the manager's own circuit as a reply. Each control is a real
// routed block, mined and written on a QUIC stream of its own, over the circuit the manager's own
// routes pick toward the peer, whose session was authenticated with the relay; the first hop is
// the identity's view in the manager's relay table. A's resend timers run on a hand-moved clock.
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include "common/result.h"
#include "common/rt/select.h"
#include "relay_lib/access_control.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/circuit/verification.h"
#include "relay_lib/schema/circuit_verification.h"
#include "relay_lib/transport/peer_authentication/peer_authentication.h"
#include "relay_lib/transport/setup_relay.h"
#include "support/test_relay_controls.h"
#include "vantor_client_lib/client/pacing/budgets.h"
#include "vantor_client_lib/client/session/session.h"
#include "vantor_client_lib/client/upload_pacing.h"
#include "vantor_client_lib/network/maintenance.h"
#include "vantor_client_lib/network/peer_sessions/control_fixture.h"
#include "vantor_client_lib/network/peer_sessions/live_send.h"
#include "vantor_client_lib/network/peer_sessions/manager_routes.h"
#include "vantor_client_lib/network/peer_sessions/open_control.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"
#include "vantor_client_lib/network/receiver/live_fixture.h"

namespace peer_sessions_two_managers_test {

using namespace control_fixture;
namespace pa = relay_lib::transport::peer_authentication;
namespace quic_client = relay_lib::transport::quic_client;
namespace wire_envelope = relay_lib::schema::wire_envelope;
namespace pacing = vantor_client_lib::client::pacing;
using Fault = support::ControlRelay::Fault;
using Instant = common::rt::Clock::Instant;

// The resend timers' clock: the manager's hand-moved one, telling which instants are awaited.
class WatchedClock final : public common::rt::Clock {
 public:
  explicit WatchedClock(std::shared_ptr<common::rt::ManualClock> inner) : inner_(std::move(inner)) {}
  Instant now() const override { return inner_->now(); }
  boost::asio::awaitable<void> sleep_until(Instant until) override {
    {
      std::lock_guard lock(mutex_);
      awaited_.push_back(until);
    }
    co_await inner_->sleep_until(until);
  }
  bool awaits(Instant at) const {
    std::lock_guard lock(mutex_);
    return std::ranges::find(awaited_, at) != awaited_.end();
  }

 private:
  std::shared_ptr<common::rt::ManualClock> inner_;
  mutable std::mutex mutex_;
  std::vector<Instant> awaited_;
};

// One manager's identity on the relay: the manager's own routes pick its circuit toward the peer
// and find the circuit's first hop in its relay table, as the identity's view on its connection to
// the relay; the circuit's session is authenticated with the relay before the first control.
struct Side {
  Bench bench;
  std::shared_ptr<quic_client::QuicClient> quic;
  Side(Identity local, Identity relay_id, Identity peer, support::ControlRelay& relay)
      : bench(3, std::move(local), std::move(relay_id), std::move(peer), std::make_shared<pacing::PacingBudgets>()),
        quic(relay.connect()) {
    // The circuit starts unauthenticated: its owner's key comes with its first verification.
    bench.manager->circuits->circuits->with_mut(bench.id, [&](circuit::CircuitRecord& r) {
      r.verified_identities->remove(text());
    });
    // The connection as a join leaves it: the relay's identity fixed, the identity's view on it.
    auto client = std::make_shared<vantor_client_lib::client::RelayClient>();
    client->transport = quic;
    client->identity = text();
    client->signing = bench.local.key;
    client->relay_identity = std::make_shared<vantor_client_lib::client::RelayIdentitySlot>();
    client->relay_identity->write(bench.relay.text());
    auto views = std::make_shared<common::ShardedMap<std::string, network::IdentityView>>();
    views->insert(text(), {.client = client, .registry = endpoint()});
    bench.manager->relays->insert(bench.relay.text(), {.client = client, .views = views, .connect_millis = 1});
    bench.control_routes = ps::manager_routes(bench.manager, network::circuit_probes());
  }
  std::string text() const { return bench.local.text(); }
  std::shared_ptr<ps::PeerSessionEndpoint> endpoint() const {
    return bench.manager->identities.get(text()).value().peer_sessions;
  }
};

// What the stand-in did with one control: for whom, its phase (opened with the receiver's key for
// this log), what the endpoint made of it, and when on A's clock.
struct Handed {
  std::string to;
  std::optional<frames::Phase> phase;
  std::string outcome;  // "answered", "accepted" or the refusal
  std::chrono::milliseconds at{};
  bool operator==(const Handed&) const = default;
};

struct Road {
  Identity a_id, b_id, relay_id;
  std::unique_ptr<support::ControlRelay> relay = std::make_unique<support::ControlRelay>(relay_id.key);
  Side a{a_id, relay_id, b_id, *relay};
  Side b{b_id, relay_id, a_id, *relay};
  std::shared_ptr<WatchedClock> clock = std::make_shared<WatchedClock>(a.bench.clock);
  const Instant start = a.bench.clock->now();
  std::mutex mutex;
  std::vector<Handed> log;
  std::vector<std::future<common::Result<void, ps::PeerSessionError>>> replies;

  Road() {
    // The client's receive side of a set-up answer: the real acceptance of the manager waiting.
    relay->on_setup_answer([this](const support::SetupAnswer& answer) {
      for (Side* side : {&a, &b})
        if (relay_lib::circuit::verification::complete(*side->bench.manager->circuits->pending_exchanges,
                                                              answer.block, answer.response))
          return;
    });
    relay->attach(a.text(), [this](const wire_envelope::OwnedEnvelope& c) { receive(a, c); });
    relay->attach(b.text(), [this](const wire_envelope::OwnedEnvelope& c) { receive(b, c); });
  }
  ~Road() {
    for (auto& r : replies) r.wait_for(10s);
    // The connections go with the relay's runtime, and no delivery comes after it.
    for (Side* side : {&a, &b}) {
      side->bench.manager->relays->remove(side->bench.relay.text());
      side->quic.reset();
    }
    relay.reset();
  }

  // The receive path's part for a control of command 37: the identity's endpoint, access policy
  // and rules, open_control, and an answer sent back as a reply.
  void receive(Side& side, const wire_envelope::OwnedEnvelope& control) {
    Bench& bench = side.bench;
    Handed handed{.to = side.text() == a.text() ? "A" : "B",
                  .phase = std::nullopt,
                  .outcome = {},
                  .at = std::chrono::duration_cast<std::chrono::milliseconds>(a.bench.clock->now() - start)};
    if (auto block = relay_lib::schema::block::verify(control.data); block && block->data()) {
      if (auto plain = asym::decrypt_from_sender(*bench.local.key, *block->data()))
        if (auto message = frames::decode(*plain)) handed.phase = message->phase();
    }
    auto entry = bench.manager->identities.get(side.text()).value();
    ps::ReceivingEndpoint to{.identity = side.text(),
                             .signing = bench.local.key,
                             .difficulty = bench.manager->circuits->command_difficulty,
                             .peer_sessions = entry.peer_sessions};
    auto opened = ps::open_control(
        to, support::view_of(control),
        entry.access_policy ? *entry.access_policy : relay_lib::access_control::AccessControl::default_policy());
    handed.outcome = !opened ? opened.error().full_text() : *opened ? "answered" : "accepted";
    std::lock_guard lock(mutex);
    log.push_back(handed);
    // The answer goes as the response tasks send theirs: a reply over the manager's routes.
    if (opened && *opened)
      replies.push_back(boost::asio::co_spawn(
          bench.runtime->executor(),
          ps::reply_sender(bench.control_routes, bench.clock).send(bench.manager, side.text(), control.pub_key,
                                                                   std::move(**opened)),
          boost::asio::use_future));
  }

  std::future<pa::Result> establish() {
    return boost::asio::co_spawn(
        a.bench.runtime->executor(),
        [this]() -> boost::asio::awaitable<pa::Result> {
          ps::ControlRequests requests(a.bench.context(), a.text());
          const std::string peer = b.text();
          co_return co_await pa::establish(a.endpoint()->manager(), peer, requests, clock);
        },
        boost::asio::use_future);
  }
  // Once the first offer was sent and its answer is awaited, half a second passes.
  void first_answer_time_passes() {
    ASSERT_TRUE(support::TestRelay::wait([&] { return clock->awaits(start + 500ms); }));
    a.bench.clock->advance(500ms);
  }
  static pa::Result got(std::future<pa::Result>& f) {
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("the establishment did not end in time");
    return f.get();
  }
  std::vector<Handed> handed() {
    std::lock_guard lock(mutex);
    return log;
  }
  bool settled(std::size_t handed_count) {
    return support::TestRelay::wait([&] {
      std::lock_guard lock(mutex);
      return log.size() >= handed_count &&
             std::ranges::all_of(replies, [](auto& r) { return r.wait_for(0s) == std::future_status::ready; });
    });
  }
  // A's session with B, established and with all four controls of it handed and answered.
  auto established_session() {
    auto f = establish();
    auto session = got(f);
    if (!session) throw std::runtime_error("the establishment failed: " + session.error().text());
    if (!settled(4)) throw std::runtime_error("the establishment's controls did not settle");
    return std::move(*session);
  }
  // A's upload budget on the relay.
  std::shared_ptr<vantor_client_lib::client::upload_pacing::UploadBudget> upload_budget() {
    auto entry = a.bench.manager->identities.get(a.text());
    if (!entry) throw std::runtime_error("A's identity is not registered");
    auto budget = std::dynamic_pointer_cast<vantor_client_lib::client::upload_pacing::UploadBudget>(entry->upload_pacing);
    if (!budget) throw std::runtime_error("A's upload pacing is not a budget");
    return budget;
  }
  // Runs a task on A's runtime and gives its result.
  template <class Task>
  auto run(Task task) {
    auto done = boost::asio::co_spawn(a.bench.runtime->executor(), std::move(task), boost::asio::use_future);
    if (done.wait_for(60s) != std::future_status::ready) throw std::runtime_error("the task did not end in time");
    return done.get();
  }
};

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
  record->views->insert(r.a.text(), {.client = renewed, .registry = view->registry});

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

// A managed send given up at its n-th suspension, for n rising until one gets through whole: each
// leaves nothing reserved on A's upload budget, every managed-sender permit back in the relay's
// pool, and every stream it opened either finished or reset with code 0 (never a packet cut
// short that the relay could take for whole).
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
  // Accounted, so that what a given-up send keeps would show; fast enough never to hold one back.
  auto gate = budget->gate();  // a handle of the budget's gate
  gate.set_policy(true, 100'000'000, 1'200);
  Bytes payload(20'000);
  common::random::fill(payload);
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
    ASSERT_EQ(free_permits(), relay_lib::transport::ManagedSenderPool::kDefaultPermits) << "after turn " << n;
    ASSERT_TRUE(streams_ended()) << "a stream left open after turn " << n;
  }
  gate.set_policy(false, 0, 0);
  ASSERT_TRUE(through) << "no send got through in " << n - 1 << " turns";
  EXPECT_GT(n, 3u) << "the send was given up at several points before";
  for (const auto& connection : r.relay->relay().connections())
    for (const auto& stream : connection.streams)
      if (stream.reset_code) {
        EXPECT_EQ(*stream.reset_code, 0u);
      }
}

}  // namespace peer_sessions_two_managers_test
