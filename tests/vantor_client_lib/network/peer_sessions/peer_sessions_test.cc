/*
 * Runs the peer session handshake between endpoints in one process by handing the encoded control
 * frames from one endpoint's handle_control to the other's, then checks what each end has stored.
 * OwnerSetup plays the establishing side by hand: it files a pending waiter, arms it for one kind
 * of reply, feeds the peer's frame back in and completes the live session. The order is fixed:
 * challenge() comes first, and finish() takes the value it returned. The sides of a test read one
 * shared Clock, so a single assignment moves time for both ends and expiry is tested without
 * sleeping.
 */
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "common/random.h"
#include "common/result.h"
#include "relay_lib/crypto/asymmetric/session_authentication/live_session_wait.h"
#include "relay_lib/schema/peer_session.h"
#include "relay_lib/transport/peer_authentication/flights.h"
#include "relay_lib/transport/peer_authentication/peer_authentication.h"

namespace peer_sessions_peer_sessions_test {

namespace ps = vantor_client_lib::network::peer_sessions;
namespace sa = relay_lib::crypto::asymmetric::session_authentication;
namespace asym = relay_lib::crypto::asymmetric;
namespace frames = relay_lib::schema::peer_session;
namespace pa = relay_lib::transport::peer_authentication;
namespace flights = pa::flights;
namespace asio = boost::asio;
using common::Duration;
using common::Instant;
using Kind = ps::PeerSessionError::Kind;
using Bytes = std::vector<std::uint8_t>;
using Keys = std::pair<std::shared_ptr<const asym::LocalSigningKey>, asym::IdentityKey>;

// A hand-moved time source. The closure from clock() captures this object's address, so a Clock
// has to stay in place and outlive the endpoints built on it; the tests declare it first for that
// reason.
struct Clock {
  Instant now = Instant::now();
  common::MonotonicClock clock() {
    return [this] { return now; };
  }
};

// One party: a signing key pair and the endpoint that acts under it. The keys must stay declared
// before the endpoint, because members are initialised in declaration order and the endpoint's
// creation reads keys.first.
struct Side {
  Keys keys = asym::generate_signing_key();
  std::shared_ptr<ps::PeerSessionEndpoint> endpoint;
  explicit Side(Clock& time) : endpoint(ps::PeerSessionEndpoint::create(keys.first, time.clock()).value()) {}
  // The encoded identity is the string under which the owner's registry files waiters and live
  // sessions, so lookups in the tests go through it.
  std::string text() const { return asym::encode_identity(keys.second); }
};

frames::Message decoded(const Bytes& frame) { return frames::decode(frame).value(); }

// The owner's side of one setup with `peer`, driven by hand over real frames: its pending record
// sits in the owner's registry as an establishment's would.
struct OwnerSetup {
  Side& owner;
  Side& peer;
  Clock& time;
  std::shared_ptr<ps::SetupWaiter> waiter = flights::new_pending();
  // Read from the waiter, so it has to be declared after it. Frames sent to the peer carry this
  // id, and the peer's reply has to bring it back to be matched to the waiter.
  sa::Bytes32 request_id = waiter->request_id();

  OwnerSetup(Side& o, Side& p, Clock& t) : owner(o), peer(p), time(t) {
    // insert_or_assign replaces a record left by an earlier setup with the same peer, which lets
    // one test run two setups in a row between the same sides.
    EXPECT_TRUE(owner.endpoint->manager()->with_registry(
        [&](ps::PeerSessionManager::Registry& r) { r.pending.insert_or_assign(peer.text(), waiter); }));
  }

  // Phase 0 to the peer, its phase-1 reply back to the owner; the challenge the waiter got.
  sa::Bytes32 challenge() {
    // Arming comes before the frame goes out: a reply that reaches an unarmed waiter is refused as
    // unexpected control, so the challenge would be lost.
    auto rx = waiter->expect_reply(pa::ReplyKind::Challenge);
    EXPECT_TRUE(rx);
    auto reply = peer.endpoint->handle_control(owner.keys.second, frames::encode(request_id, frames::Open{}));
    // The result has two layers: the outer one says whether the frame was accepted, the inner one
    // whether there is a frame to send back. Both must hold before the double dereference below.
    EXPECT_TRUE(reply && *reply) << (reply ? "" : reply.error().text());
    EXPECT_EQ(decoded(**reply).request_id, request_id);
    // Accepted with nothing to send back: the owner's endpoint hands the challenge to the waiter
    // and produces no frame of its own.
    EXPECT_EQ(owner.endpoint->handle_control(peer.keys.second, **reply), std::nullopt);
    // No waiting is needed, because the delivery took place inside the handle_control call above.
    auto answer = rx->try_receive();
    EXPECT_TRUE(answer && *answer);
    return **answer;
  }
  // Phases 2 and 3: the owner's live session, stored as a completed setup stores it.
  std::shared_ptr<sa::LiveSession> finish(const sa::Bytes32& challenge) {
    auto pending = sa::build_signed_challenge(owner.keys.first, peer.keys.second, sa::peer_session_binding(), challenge,
                                              owner.endpoint->outgoing_lifetime(), time.clock())
                       .value();
    // The waiter took one answer in challenge() and has to be armed again, now for the
    // confirmation, before the establishment is sent.
    auto rx = waiter->expect_reply(pa::ReplyKind::Confirmation);
    EXPECT_TRUE(rx);
    auto reply = peer.endpoint->handle_control(
        owner.keys.second, frames::encode(request_id, frames::Establishment{pending.establishment}));
    EXPECT_TRUE(reply && *reply) << (reply ? "" : reply.error().text());
    // An EXPECT failure does not stop the function, and ASSERT cannot be used in one that returns
    // a value, so this null return keeps the dereference below from running on an empty reply.
    if (!reply || !*reply) return nullptr;
    auto message = decoded(**reply);
    EXPECT_EQ(message.request_id, request_id);
    EXPECT_EQ(message.phase(), frames::Phase::Confirmation);
    EXPECT_EQ(owner.endpoint->handle_control(peer.keys.second, **reply), std::nullopt);
    auto confirmation = rx->try_receive().value().value();
    // This moves pending away, so the establishment frame has to be encoded before this point.
    auto live = sa::check_state(std::move(pending), confirmation, time.clock()).value();
    // Files the live session under the peer's identity text, which is what makes is_current and
    // current find it afterwards.
    auto done = pa::complete(*owner.endpoint->manager(), peer.text(), *waiter, live);
    EXPECT_TRUE(done);
    return live;
  }
};

TEST(PeerSessionEndpoint, TwoEndpointsEstablishOneSessionOverControlFrames) {
  Clock time;
  Side owner(time), peer(time);
  OwnerSetup setup(owner, peer, time);
  auto challenge = setup.challenge();
  // A repeated request while the challenge is pending gets the same challenge.
  auto repeat = peer.endpoint->handle_control(owner.keys.second, frames::encode(setup.request_id, frames::Open{}));
  EXPECT_EQ(std::get<frames::Challenge>(decoded(**repeat).payload).challenge, challenge);

  auto live = setup.finish(challenge);
  ASSERT_TRUE(live);
  auto held = peer.endpoint->sessions().session(live->session_id());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->mac_key(), live->mac_key());
  EXPECT_EQ(held->transcript_digest(), live->transcript_digest());
  EXPECT_EQ(held->binding(), sa::peer_session_binding());
  // Time has not moved since the setup, so the two deadlines show the lifetimes directly: 590 s at
  // the owner and 600 s at the peer. The owner's copy thus expires ten seconds before the peer's.
  EXPECT_EQ(live->deadline(), time.now.saturating_add(Duration::from_secs(590)));
  EXPECT_EQ(held->deadline(), time.now.saturating_add(Duration::from_secs(600)));
  EXPECT_TRUE(owner.endpoint->live().is_current(peer.text(), live));

  // A packet sealed by the owner is accepted by the peer's copy.
  auto proof = sa::authenticate_packet(*live, 0, nullptr).value();
  EXPECT_EQ(sa::verify_packet(*held, proof, nullptr, time.clock()), 0u);
}

TEST(PeerSessionEndpoint, RefusesFramesBeforeTheRegistry) {
  Clock time;
  Side owner(time), peer(time);
  // Each case pins the exact error text, which shows which check fired first. The three
  // undecodable bytes under the peer's own identity report the identity error, and 4,097 zero
  // bytes report the size error, so both checks run before decoding.
  struct Case {
    const char* name;
    // A reference, so the sides whose keys it names must outlive the table.
    const asym::IdentityKey& sender;
    Bytes frame;
    const char* text;
  } cases[] = {
      {"the local identity, before decoding", peer.keys.second, Bytes{1, 2, 3}, "Peer session cannot target the local identity"},
      {"a frame over 4,096 bytes", owner.keys.second, Bytes(4'097, 0), "Peer session control exceeds its size limit"},
      {"garbage", owner.keys.second, Bytes(64, 0x5A), "Malformed peer session control"},
      {"cut short", owner.keys.second,
       [] {
         auto f = frames::encode(sa::Bytes32{}, frames::Open{});
         f.resize(f.size() / 2);
         return f;
       }(),
       "Malformed peer session control"},
      {"a challenge nobody waits for", owner.keys.second, frames::encode(sa::Bytes32{}, frames::Challenge{}),
       "Peer session control has an unexpected phase or request"},
  };
  for (const auto& c : cases) {
    auto r = peer.endpoint->handle_control(c.sender, c.frame);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  // No refused frame left an entry behind.
  EXPECT_EQ(peer.endpoint->sessions().counts().entries, 0u);
}

TEST(PeerSessionEndpoint, RegistryLimitsShowThroughTheReplies) {
  Clock time;
  Side peer(time);
  auto open = [&](const asym::IdentityKey& sender) {
    // A fresh random id makes each call a new request; repeating an id would return the pending
    // challenge instead of taking another slot.
    return peer.endpoint->handle_control(sender, frames::encode(common::random::bytes<32>(), frames::Open{}));
  };
  std::vector<Keys> owners;
  for (int i = 0; i < 256; ++i) owners.push_back(asym::generate_signing_key());
  for (const auto& o : owners) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(open(o.second));
    // Checked while the registry holds just four entries, so the refusal can come only from the
    // limit per owner and not from the total.
    if (&o == &owners[0]) {
      EXPECT_EQ(open(o.second).error().text(), "Session owner is at capacity");
    }
  }
  // 256 owners with 4 pending challenges each make 1,024 entries. This sender has none of its own,
  // so its refusal shows the limit on the whole registry.
  auto newcomer = asym::generate_signing_key();
  auto full = open(newcomer.second);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, Kind::Registry);
  EXPECT_EQ(full.error().text(), "Session registry is at capacity");

  // An establishment 10 s after its challenge.
  time.now = time.now.saturating_add(Duration::from_secs(10));
  Side owner(time);
  auto request = common::random::bytes<32>();
  // This request gets a slot because the 1,024 earlier challenges have lapsed after ten seconds.
  auto reply = peer.endpoint->handle_control(owner.keys.second, frames::encode(request, frames::Open{}));
  auto challenge = std::get<frames::Challenge>(decoded(**reply).payload).challenge;
  // Signed while the challenge is still fresh; it is the delivery that comes late. At exactly 10 s
  // the challenge already counts as gone.
  auto pending = sa::build_signed_challenge(owner.keys.first, peer.keys.second, sa::peer_session_binding(), challenge,
                                            Duration::from_secs(590), time.clock())
                     .value();
  time.now = time.now.saturating_add(Duration::from_secs(10));
  auto late = peer.endpoint->handle_control(owner.keys.second,
                                            frames::encode(request, frames::Establishment{pending.establishment}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "No matching pending session challenge exists");
}

TEST(PeerSessionEndpoint, ASecondSessionRetiresTheFirstAndWakesItsWaiters) {
  Clock time;
  Side owner(time), peer(time);
  OwnerSetup first(owner, peer, time);
  auto first_live = first.finish(first.challenge());
  // Keeps the peer's copy of the first session reachable after its retirement, so that the refusal
  // can be checked on it below.
  auto first_held = peer.endpoint->sessions().session(first_live->session_id());
  ASSERT_TRUE(first_held);

  asio::io_context io;
  bool woke = false;
  sa::LiveHandle handle{first_held, std::make_shared<common::rt::Watch<bool>>(true), 0};
  // Records the watch's present version as already seen. Nothing in the test changes this watch,
  // so the later wake has to come from the session's retirement.
  handle.seen = handle.active->snapshot().second;
  asio::co_spawn(io, [handle, &woke]() -> asio::awaitable<void> {
    co_await sa::wait_changed(handle);
    woke = true;
  }, asio::detached);
  // Runs the coroutine up to its wait. Without this step it would not yet be waiting when the
  // second session arrives.
  io.poll();
  EXPECT_FALSE(woke);

  OwnerSetup second(owner, peer, time);
  auto second_live = second.finish(second.challenge());
  // An io_context that has run out of work stays stopped, and poll would then run nothing until
  // restart is called.
  io.restart();
  io.poll();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(owner.endpoint->live().is_current(peer.text(), first_live));  // the older handle
  EXPECT_TRUE(owner.endpoint->live().is_current(peer.text(), second_live));
  // The owner's old handle can still seal a packet; it is the peer's retired copy that turns it
  // down.
  auto proof = sa::authenticate_packet(*first_live, 1, nullptr).value();
  auto refused = sa::verify_packet(*first_held, proof, nullptr, time.clock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Session has been retired");
  // The replaced session's expiry entry went with it; a leftover would make this two.
  EXPECT_EQ(owner.endpoint->live().expiry_entries(), 1u);
}

TEST(SetupWaiter, TakesOneAnswerOfTheKindItIsArmedFor) {
  const auto body = common::random::bytes<32>();
  auto waiter = flights::new_pending();
  const auto id = waiter->request_id();
  // Matches a refusal by its kind, so that a cancellation, which is a different outcome, does not
  // pass for it.
  auto unexpected = [](const common::Result<void, ps::PeerSessionError>& r) {
    return !r && r.error().kind == Kind::UnexpectedControl;
  };
  EXPECT_TRUE(unexpected(ps::deliver_control_response(waiter, id, false, body))) << "not armed yet";
  auto rx = waiter->expect_reply(pa::ReplyKind::Challenge).value();
  EXPECT_EQ(waiter->expect_reply(pa::ReplyKind::Challenge).error().kind, Kind::UnexpectedControl) << "armed twice";
  EXPECT_TRUE(unexpected(ps::deliver_control_response(waiter, common::random::bytes<32>(), false, body)));
  EXPECT_TRUE(unexpected(ps::deliver_control_response(waiter, id, true, body)));  // a confirmation first
  // The two refusals above, for a wrong id and a wrong kind, left the slot armed, so the right
  // answer still gets in.
  EXPECT_TRUE(ps::deliver_control_response(waiter, id, false, body));
  EXPECT_TRUE(unexpected(ps::deliver_control_response(waiter, id, false, body)));  // answered already
  EXPECT_EQ(rx.try_receive().value().value(), body);

  auto confirmation = waiter->expect_reply(pa::ReplyKind::Confirmation).value();
  { auto gone = std::move(confirmation); }
  // The receiver was moved into a scope that has ended. Id and kind both match here, so the error
  // is the cancellation and not unexpected control.
  auto nobody = ps::deliver_control_response(waiter, id, true, body);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(), "Peer session setup was cancelled");
}

TEST(LiveSessionRegistry, CurrentOnlyWithinTheUseLimitAndBeforeExpiry) {
  Clock time;
  Side owner(time), peer(time);
  OwnerSetup setup(owner, peer, time);
  auto live = setup.finish(setup.challenge());
  auto& registry = owner.endpoint->live();
  // The last count that still passes: the limit is exclusive, so 4,194,303 uses are current and
  // 4,194,304 are not.
  live->uses().store(4'194'303);
  EXPECT_TRUE(registry.is_current(peer.text(), live));
  EXPECT_EQ(registry.current(peer.text()), live);
  live->uses().store(4'194'304);
  EXPECT_FALSE(registry.is_current(peer.text(), live));
  EXPECT_EQ(registry.current(peer.text()), nullptr);
  // Puts the count back under the limit, so that the refusals below come from the wrong peer or
  // the null session alone.
  live->uses().store(0);
  EXPECT_EQ(registry.current(owner.text()), nullptr);
  EXPECT_FALSE(registry.is_current(owner.text(), live));  // stored for another peer
  EXPECT_FALSE(registry.is_current(peer.text(), nullptr));
  // The deadline is exclusive too: one nanosecond before it the session is current, at the
  // deadline itself it is not.
  time.now = live->deadline().saturating_sub(Duration::from_nanos(1));
  EXPECT_TRUE(registry.is_current(peer.text(), live));
  time.now = live->deadline();
  EXPECT_FALSE(registry.is_current(peer.text(), live));
  EXPECT_EQ(registry.current(peer.text()), nullptr);

  // The expired session was still filed: lookups stop returning it but do not remove it. The
  // result tells whether there was anything to remove, hence false the second time.
  EXPECT_EQ(registry.remove_peer(peer.text()), true);
  EXPECT_EQ(registry.expiry_entries(), 0u);
  EXPECT_EQ(registry.remove_peer(peer.text()), false);
}

TEST(LiveSessionRegistry, ATouchCountsAUseOfTheRegisteredSessionAndStampsItsTime) {
  Clock time;
  Side owner(time), peer(time), stranger(time);
  auto& registry = owner.endpoint->live();
  owner.endpoint->touch(peer.text());
  EXPECT_FALSE(registry.use(peer.text())) << "no session: nothing is created";

  OwnerSetup setup(owner, peer, time);
  auto live = setup.finish(setup.challenge());
  const auto packets = live->uses().load();
  time.now = time.now.saturating_add(Duration::from_secs(7));
  owner.endpoint->touch(peer.text());
  time.now = time.now.saturating_add(Duration::from_secs(5));
  owner.endpoint->touch(peer.text());
  auto use = registry.use(peer.text());
  ASSERT_TRUE(use);
  EXPECT_EQ(use->count, 2u);
  // The touches came 7 s and 12 s after the setup; the stamp is that of the second.
  EXPECT_EQ(use->last_use, time.now);
  EXPECT_EQ(live->uses().load(), packets) << "the session's packet numbers are not the use counter";
  EXPECT_TRUE(registry.is_current(peer.text(), live));

  owner.endpoint->touch(stranger.text());
  owner.endpoint->touch(owner.text());
  EXPECT_FALSE(registry.use(stranger.text())) << "another key touches nothing";
  EXPECT_EQ(registry.use(peer.text())->count, 2u);

  // One below the maximum: the first touch reaches it and the second must leave it there instead
  // of wrapping to zero.
  ASSERT_TRUE(registry.set_use_count_for_testing(peer.text(), std::numeric_limits<std::uint64_t>::max() - 1));
  owner.endpoint->touch(peer.text());
  owner.endpoint->touch(peer.text());
  EXPECT_EQ(registry.use(peer.text())->count, std::numeric_limits<std::uint64_t>::max()) << "saturates";

  // A session that replaces the peer's entry starts from zero; a removed one leaves nothing.
  OwnerSetup again(owner, peer, time);
  auto replacement = again.finish(again.challenge());
  ASSERT_NE(replacement, live);
  // A count of zero shows as no use at all, until the first touch of the new session creates one.
  EXPECT_FALSE(registry.use(peer.text()));
  owner.endpoint->touch(peer.text());
  EXPECT_EQ(registry.use(peer.text())->count, 1u);
  EXPECT_EQ(registry.remove_peer(peer.text()), true);
  owner.endpoint->touch(peer.text());
  EXPECT_FALSE(registry.use(peer.text()));
}

TEST(LiveSessionRegistry, TouchesFromManyThreadsAtOnceAllCount) {
  Clock time;
  Side owner(time), peer(time);
  OwnerSetup setup(owner, peer, time);
  auto live = setup.finish(setup.challenge());
  constexpr int kThreads = 4, kTouches = 2'000;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // Each thread spins until all four have started, so that the touches overlap. They all read
      // the shared Clock without a lock, which works because nobody moves it while they run.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kTouches; ++i) owner.endpoint->touch(peer.text());
    });
  for (auto& t : threads) t.join();
  // 4 × 2,000 gives 8,000; a lost increment would leave the total lower.
  EXPECT_EQ(owner.endpoint->live().use(peer.text())->count, std::uint64_t{kThreads} * kTouches);
}

TEST(LiveSessionRegistry, RemovingAPeerCancelsItsWaitingSetup) {
  Clock time;
  Side owner(time), peer(time);
  OwnerSetup setup(owner, peer, time);
  auto rx = setup.waiter->expect_reply(pa::ReplyKind::Challenge).value();
  // True although no session was ever completed: a waiting setup alone counts as something to
  // remove.
  EXPECT_EQ(owner.endpoint->live().remove_peer(peer.text()), true);
  // The outer value says the slot has been settled, the inner one that it was closed without an
  // answer.
  auto closed = rx.try_receive();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed) << "the armed slot was closed";
  // The cancellation is also published as the waiter's outcome, so code that watches the outcome
  // and not the reply slot learns of it as well.
  auto outcome = pa::result_of(setup.waiter->outcome().snapshot().first);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->error().text(), "Peer session setup was cancelled");
  EXPECT_EQ(owner.endpoint->live().waiter(peer.text()), nullptr);
  // The peer's later answer finds nobody waiting.
  auto late = owner.endpoint->handle_control(peer.keys.second, frames::encode(setup.request_id, frames::Challenge{}));
  EXPECT_EQ(late.error().kind, Kind::UnexpectedControl);
  EXPECT_EQ(owner.endpoint->live().remove_peer(peer.text()), false);
}

// A peer removed after its challenge was taken but before the setup armed for the confirmation:
// the setup's next arming is refused, so it ends at once instead of waiting out its deadline.
TEST(LiveSessionRegistry, RemovingAPeerBetweenTwoAnswersEndsTheSetup) {
  Clock time;
  Side owner(time), peer(time);
  OwnerSetup setup(owner, peer, time);
  auto challenge = setup.challenge();
  EXPECT_EQ(owner.endpoint->live().remove_peer(peer.text()), true);
  // The setup's own shared pointer keeps the waiter alive after the registry has dropped it, and
  // the waiter remembers its cancellation.
  auto armed = setup.waiter->expect_reply(pa::ReplyKind::Confirmation);
  ASSERT_FALSE(armed);
  EXPECT_EQ(armed.error().text(), "Peer session setup was cancelled");
  (void)challenge;
}

}  // namespace peer_sessions_peer_sessions_test
