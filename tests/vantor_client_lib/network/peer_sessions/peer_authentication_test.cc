// Peer-session establishment between two endpoints of ours: the owner establishes, the peer's
// endpoint answers the control frames as its responder does, and each reply reaches the owner's
// endpoint as the receive path hands it on. Time is a hand-moved clock.
#include "relay_lib/transport/peer_authentication/peer_authentication.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/deadline.h"
#include "common/random.h"
#include "relay_lib/schema/peer_session.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"

namespace peer_sessions_peer_authentication_test {

namespace pa = relay_lib::transport::peer_authentication;
namespace ps = vantor_client_lib::network::peer_sessions;
namespace sa = relay_lib::crypto::asymmetric::session_authentication;
namespace asym = relay_lib::crypto::asymmetric;
namespace frames = relay_lib::schema::peer_session;
namespace asio = boost::asio;
namespace log = common::log;
using namespace std::chrono_literals;
using Kind = pa::PeerSessionError::Kind;
using Bytes = std::vector<std::uint8_t>;

struct Side {
  std::pair<std::shared_ptr<const asym::LocalSigningKey>, asym::IdentityKey> keys = asym::generate_signing_key();
  std::shared_ptr<ps::PeerSessionEndpoint> endpoint;
  explicit Side(const std::shared_ptr<common::rt::ManualClock>& clock)
      : endpoint(ps::PeerSessionEndpoint::create(keys.first, [clock] { return common::Instant(clock->now()); }).value()) {}
  std::string text() const { return asym::encode_identity(keys.second); }
};

// The control transport of the owner: every frame goes to the peer's endpoint, its reply back to
// the owner's, unless the test says otherwise.
struct Loopback final : pa::ControlTransport {
  Side& owner;
  Side& peer;
  common::rt::ManualClock& clock;
  std::vector<std::pair<common::rt::Clock::Instant, frames::Phase>> sent;
  bool answer_offers = true;
  std::optional<pa::PeerSessionError> fail_with;
  std::function<void(const Bytes& reply)> before_reply;  // may deliver other frames first
  std::vector<common::Result<std::optional<Bytes>, pa::PeerSessionError>> deliveries;
  // What a send of this phase does once its reply was handed over: never ends, or fails.
  std::optional<frames::Phase> stall_after_reply;
  std::optional<pa::PeerSessionError> fail_after_reply;
  std::optional<frames::Phase> fail_after_reply_of;

  Loopback(Side& o, Side& p, common::rt::ManualClock& c) : owner(o), peer(p), clock(c) {}

  asio::awaitable<common::Result<void, pa::PeerSessionError>> send(const std::string&, Bytes frame) override {
    auto message = frames::decode(frame).value();
    sent.emplace_back(clock.now(), message.phase());
    if (fail_with) co_return std::unexpected(*fail_with);
    if (message.phase() == frames::Phase::Open && !answer_offers) co_return common::Result<void, pa::PeerSessionError>();
    auto reply = peer.endpoint->handle_control(owner.keys.second, frame);
    if (!reply || !*reply) co_return common::Result<void, pa::PeerSessionError>();
    if (before_reply) before_reply(**reply);
    deliveries.push_back(owner.endpoint->handle_control(peer.keys.second, **reply));
    if (stall_after_reply == message.phase()) {
      // The reply is in while the request's stream is still being written, and stays unfinished.
      common::rt::ManualClock::Instant never = clock.now() + std::chrono::hours(24);
      co_await clock.sleep_until(never);
    }
    if (fail_after_reply_of == message.phase()) co_return std::unexpected(*fail_after_reply);
    co_return common::Result<void, pa::PeerSessionError>();
  }
  std::size_t count(frames::Phase phase) const {
    return std::count_if(sent.begin(), sent.end(), [&](const auto& s) { return s.second == phase; });
  }
};

struct Fixture {
  std::shared_ptr<common::rt::ManualClock> clock = std::make_shared<common::rt::ManualClock>();
  Side owner{clock}, peer{clock};
  Loopback transport{owner, peer, *clock};
  asio::io_context io;
  std::shared_ptr<log::CaptureSink> capture = std::make_shared<log::CaptureSink>();

  Fixture() { log::install(*log::Filter::parse("info"), {capture}); }
  ~Fixture() { log::install(*log::Filter::parse("off"), {}); }

  // Starts an establishment; its result lands in the returned slot.
  std::shared_ptr<std::optional<pa::Result>> start(std::string peer_text) {
    auto out = std::make_shared<std::optional<pa::Result>>();
    asio::co_spawn(io, [this, out, peer_text]() -> asio::awaitable<void> {
      *out = co_await pa::establish(owner.endpoint->manager(), peer_text, transport, clock);
    }, asio::detached);
    return out;
  }
  std::shared_ptr<std::optional<pa::Result>> start() { return start(peer.text()); }
  void run() {
    io.restart();
    io.poll();
  }
  // Moves time on in steps of `step` up to `total`, running what became ready after each.
  void advance(common::rt::Clock::Duration total, common::rt::Clock::Duration step = 100ms) {
    for (common::rt::Clock::Duration moved{}; moved < total; moved += step) {
      clock->advance(step);
      run();
    }
  }
  std::size_t events(const char* message) const {
    auto records = capture->records();
    return std::count_if(records.begin(), records.end(), [&](const auto& r) {
      return r.message == message && r.target == "relay_lib::transport::peer_authentication";
    });
  }
  std::size_t pending() { return owner.endpoint->manager()->with_registry([](auto& r) { return r.pending.size(); }).value(); }
};

TEST(PeerAuthentication, FiftyConcurrentCallersShareOneExchangeAndOneSession) {
  Fixture f;
  std::vector<std::shared_ptr<std::optional<pa::Result>>> results;
  for (int i = 0; i < 50; ++i) results.push_back(f.start());
  f.run();
  ASSERT_TRUE(*results[0] && **results[0]) << (*results[0] ? (**results[0]).error().text() : "still running");
  const auto session = ***results[0];
  for (const auto& r : results) {
    ASSERT_TRUE(*r && **r);
    EXPECT_EQ(***r, session);
  }
  EXPECT_EQ(f.transport.count(frames::Phase::Open), 1u);
  EXPECT_EQ(f.transport.count(frames::Phase::Establishment), 1u);
  EXPECT_EQ(f.events("peer session established"), 1u);
  EXPECT_EQ(f.events("peer session establishment failed"), 0u);
  auto records = f.capture->records();
  auto info = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.message == "peer session established"; });
  EXPECT_EQ(*info->field("peer"), f.peer.text());
  EXPECT_EQ(*info->field("elapsed_ms"), "0");
  EXPECT_EQ(info->level, log::Level::Info);
  EXPECT_TRUE(f.owner.endpoint->live().is_current(f.peer.text(), session));
  EXPECT_EQ(f.owner.endpoint->live().expiry_entries(), 1u);
  EXPECT_EQ(f.pending(), 0u);

  // The peer's copy accepts what the owner's session authenticates.
  auto held = f.peer.endpoint->sessions().session(session->session_id());
  ASSERT_TRUE(held);
  auto proof = sa::authenticate_packet(*session, 0, nullptr).value();
  EXPECT_EQ(sa::verify_packet(*held, proof, nullptr, [&] { return common::Instant(f.clock->now()); }), 0u);

  // A later caller takes the fresh session without an exchange; a used-up one is replaced.
  auto again = f.start();
  f.run();
  EXPECT_EQ(***again, session);
  EXPECT_EQ(f.transport.sent.size(), 2u);
  session->uses().store(4'194'304);
  auto replaced = f.start();
  f.run();
  ASSERT_TRUE(*replaced && **replaced);
  EXPECT_NE(***replaced, session);
  EXPECT_EQ(f.transport.count(frames::Phase::Open), 2u);
  EXPECT_FALSE(f.owner.endpoint->live().is_current(f.peer.text(), session));
  EXPECT_EQ(f.owner.endpoint->live().expiry_entries(), 1u);
}

TEST(PeerAuthentication, UnansweredOffersAreSentFourTimesThenTheSetupTimesOut) {
  Fixture f;
  f.transport.answer_offers = false;
  const auto start = f.clock->now();
  auto result = f.start();
  auto joiner = f.start();
  f.run();
  f.advance(9'900ms);
  EXPECT_FALSE(*result) << "still waiting at 9.9 s";
  f.advance(100ms);
  ASSERT_TRUE(*result);
  ASSERT_FALSE(**result);
  EXPECT_EQ((**result).error().text(), "Peer session setup timed out");
  std::vector<common::rt::Clock::Duration> offers;
  for (const auto& [at, phase] : f.transport.sent) {
    EXPECT_EQ(phase, frames::Phase::Open);
    offers.push_back(at - start);
  }
  EXPECT_EQ(offers, (std::vector<common::rt::Clock::Duration>{0ms, 500ms, 1'500ms, 3'500ms}));
  ASSERT_TRUE(*joiner);
  EXPECT_EQ((**joiner).error().kind, Kind::Timeout) << "the joiner gets the same error";
  EXPECT_EQ(f.events("peer session establishment failed"), 1u);
  auto records = f.capture->records();
  auto warn = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.level == log::Level::Warn; });
  ASSERT_NE(warn, records.end());
  EXPECT_EQ(*warn->field("error"), "Peer session setup timed out");
  EXPECT_EQ(*warn->field("elapsed_ms"), "10000");
  EXPECT_EQ(f.pending(), 0u) << "no pending entry is left behind";
}

TEST(PeerAuthentication, AReplyWithAnotherRequestIdLeavesTheExchangeAlone) {
  Fixture f;
  f.transport.before_reply = [&](const Bytes& reply) {
    auto message = frames::decode(reply).value();
    if (message.phase() != frames::Phase::Challenge) return;
    auto other = frames::encode(common::random::bytes<32>(), frames::Challenge{common::random::bytes<32>()});
    f.transport.deliveries.push_back(f.owner.endpoint->handle_control(f.peer.keys.second, other));
  };
  auto result = f.start();
  f.run();
  ASSERT_GE(f.transport.deliveries.size(), 2u);
  ASSERT_FALSE(f.transport.deliveries[0]);
  EXPECT_EQ(f.transport.deliveries[0].error().text(), "Peer session control has an unexpected phase or request");
  EXPECT_TRUE(f.transport.deliveries[1]) << "the real challenge still lands";
  ASSERT_TRUE(*result && **result) << (*result ? (**result).error().text() : "still running");
}

TEST(PeerAuthentication, DroppingTheEstablishingTaskCancelsItsJoiners) {
  Fixture f;
  f.transport.answer_offers = false;
  common::rt::CancellationToken stop;
  std::optional<bool> dropped;
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    auto r = co_await common::rt::until_cancelled(
        pa::establish(f.owner.endpoint->manager(), f.peer.text(), f.transport, f.clock), stop);
    dropped = !r.has_value();
  }, asio::detached);
  f.run();
  auto joiner = f.start();
  f.advance(600ms);
  EXPECT_FALSE(*joiner);
  stop.cancel();
  f.run();
  EXPECT_EQ(dropped, true);
  ASSERT_TRUE(*joiner);
  ASSERT_FALSE(**joiner);
  EXPECT_EQ((**joiner).error().text(), "Peer session setup was cancelled");
  EXPECT_EQ(f.pending(), 0u);
  EXPECT_EQ(f.events("peer session establishment failed"), 0u) << "a dropped task logs nothing";

  f.transport.answer_offers = true;
  auto again = f.start();
  f.run();
  ASSERT_TRUE(*again && **again) << "the peer can be established again at once";
}

// The peer is removed after the owner took its challenge: the setup ends Cancelled at once, not
// at its deadline.
TEST(PeerAuthentication, ThePeerRemovedBetweenChallengeAndConfirmationCancelsTheSetup) {
  Fixture f;
  f.transport.before_reply = [&](const Bytes& reply) {
    if (frames::decode(reply).value().phase() != frames::Phase::Challenge) return;
    f.transport.deliveries.push_back(f.owner.endpoint->handle_control(f.peer.keys.second, reply));
    EXPECT_EQ(f.owner.endpoint->live().remove_peer(f.peer.text()), true);
  };
  auto result = f.start();
  f.run();
  ASSERT_TRUE(*result) << "ended without time moving";
  ASSERT_FALSE(**result);
  EXPECT_EQ((**result).error().text(), "Peer session setup was cancelled");
  EXPECT_EQ(f.transport.count(frames::Phase::Establishment), 0u);
  EXPECT_EQ(f.pending(), 0u);
}

TEST(PeerAuthentication, EarlyFailuresTouchNothingAndLogNothing) {
  Fixture f;
  auto key = asym::generate_signing_key().second;
  auto text = asym::encode_identity(key);
  // A key whose text uses a character the two alphabets write differently.
  while (text.find_first_of("-_") == std::string::npos) text = asym::encode_identity(key = asym::generate_signing_key().second);
  std::string standard = text;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  struct Case {
    std::string peer;
    const char* text;
  } cases[] = {
      {text.substr(0, 42), "Invalid peer session identity"},
      {text + "=", "Invalid peer session identity"},
      {standard, "Invalid peer session identity"},
      {" " + text, "Invalid peer session identity"},
      {"", "Invalid peer session identity"},
      {f.owner.text(), "Peer session cannot target the local identity"},
  };
  for (const auto& c : cases) {
    auto r = f.start(c.peer);
    f.run();
    ASSERT_TRUE(*r) << c.peer;
    ASSERT_FALSE(**r) << c.peer;
    EXPECT_EQ((**r).error().text(), c.text) << c.peer;
  }
  EXPECT_TRUE(f.transport.sent.empty());
  EXPECT_TRUE(f.capture->records().empty());
  EXPECT_EQ(f.pending(), 0u);
}

TEST(PeerAuthentication, PendingAndTotalCapacity) {
  Fixture f;
  f.transport.answer_offers = false;
  std::vector<std::unique_ptr<Side>> peers;
  std::vector<std::shared_ptr<std::optional<pa::Result>>> waiting;
  for (int i = 0; i < 32; ++i) {
    peers.push_back(std::make_unique<Side>(f.clock));
    waiting.push_back(f.start(peers.back()->text()));
  }
  f.run();
  EXPECT_EQ(f.pending(), 32u);
  Side newcomer(f.clock);
  auto busy = f.start(newcomer.text());
  f.run();
  ASSERT_TRUE(*busy);
  EXPECT_EQ((**busy).error().text(), "Peer session setup capacity is exhausted");

  // 1,000 live sessions and 24 pending establishments leave no room for one more.
  auto manager = f.owner.endpoint->manager();
  auto session = std::make_shared<sa::LiveSession>(
      asym::prepare_sender_with_fresh_key(f.peer.keys.second).value(), common::Instant(f.clock->now()).saturating_add(common::Duration::from_secs(60)),
      sa::Bytes32{}, f.owner.keys.second, f.peer.keys.second, sa::Bytes32{}, sa::Bytes32{}, sa::peer_session_binding());
  ASSERT_TRUE(manager->with_registry([&](pa::PeerSessionManager::Registry& r) {
    for (int i = 0; i < 1'000; ++i) manager->store_locked(r, "live-" + std::to_string(i), session);
    for (int i = 0; i < 8; ++i) r.pending.erase(peers[i]->text());
  }));
  auto full = f.start(newcomer.text());
  f.run();
  ASSERT_TRUE(*full);
  EXPECT_EQ((**full).error().text(), "Peer session capacity is exhausted");
}

// A request's reply that comes while the request is still being sent wins the race against the
// send: the unfinished send is dropped, and its later failure would not count.
TEST(PeerAuthentication, AReplyArrivingDuringItsRequestsSendWins) {
  for (frames::Phase phase : {frames::Phase::Open, frames::Phase::Establishment}) {
    SCOPED_TRACE(static_cast<int>(phase));
    Fixture stalled;
    stalled.transport.stall_after_reply = phase;
    auto result = stalled.start();
    stalled.run();
    ASSERT_TRUE(*result) << "the exchange waited for the send instead of its reply";
    ASSERT_TRUE(**result) << (**result).error().text();
    EXPECT_EQ(stalled.transport.count(frames::Phase::Open), 1u);
    EXPECT_EQ(stalled.pending(), 0u);

    Fixture failing;
    failing.transport.fail_after_reply_of = phase;
    failing.transport.fail_after_reply = pa::PeerSessionError{.kind = Kind::Transport, .detail = "stream reset"};
    auto failed = failing.start();
    failing.run();
    ASSERT_TRUE(*failed);
    EXPECT_TRUE(**failed) << (**failed).error().text();
  }
}

TEST(PeerAuthentication, TransportAndVerificationFailuresArePassedOn) {
  Fixture f;
  f.transport.fail_with = pa::PeerSessionError{.kind = Kind::Transport, .detail = "no route"};
  auto result = f.start();
  f.run();
  ASSERT_TRUE(*result);
  EXPECT_EQ((**result).error().text(), "Peer session transport failed: no route");
  EXPECT_EQ(f.transport.sent.size(), 1u) << "a failed send is not repeated";

  // A confirmation that does not verify.
  Fixture g;
  g.transport.before_reply = [&](const Bytes& reply) {
    auto message = frames::decode(reply).value();
    if (message.phase() != frames::Phase::Confirmation) return;
    auto wrong = frames::encode(message.request_id, frames::Confirmation{common::random::bytes<32>()});
    g.transport.deliveries.push_back(g.owner.endpoint->handle_control(g.peer.keys.second, wrong));
  };
  auto refused = g.start();
  g.run();
  ASSERT_TRUE(*refused);
  ASSERT_FALSE(**refused);
  EXPECT_EQ((**refused).error().kind, Kind::Authentication);
  EXPECT_EQ((**refused).error().text(), "Session authentication failed");
  EXPECT_EQ(g.events("peer session establishment failed"), 1u);
}

}  // namespace peer_sessions_peer_authentication_test
