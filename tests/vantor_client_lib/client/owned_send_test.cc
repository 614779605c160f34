#include "vantor_client_lib/client/owned_send.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "common/random.h"
#include "common/result.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/errors.h"

namespace client_owned_send_test {

namespace os = vantor_client_lib::client::owned_send;
namespace sa = relay_lib::crypto::asymmetric::session_authentication;
namespace asym = relay_lib::crypto::asymmetric;
namespace errors = relay_lib::errors;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<sa::LiveSession> fake_session() {
  auto peer = asym::generate_signing_key().second;
  auto owner = asym::generate_signing_key().second;
  return std::make_shared<sa::LiveSession>(asym::prepare_sender_with_fresh_key(peer).value(),
                                           common::Instant::now().saturating_add(common::Duration::from_secs(600)),
                                           common::random::bytes<32>(), owner, peer, sa::Bytes32{}, sa::Bytes32{},
                                           sa::peer_session_binding());
}

// The relay client as a recording double: every call is noted; each part answers as the test says.
struct Recorder final : os::RelayClientSide, os::RouteSource {
  std::vector<std::string> calls;
  bool registered = true;
  std::optional<errors::PeerSessionError> establish_fails;
  std::optional<common::Error> pace_fails;
  int stale_writes = 0;                        // attempts whose session is no longer current
  std::optional<common::Error> write_error;    // what send_direct gives when the session is current
  bool take_twice = false;
  std::optional<common::Error> prewrite_error;  // what every prewrite step gives
  std::vector<std::shared_ptr<sa::LiveSession>> sessions;
  std::vector<std::size_t> paced_sizes;
  relay_lib::transport::emission_gate::EmissionGate gate;
  // The route source.
  common::rt::Clock::Duration margin = 30s;
  int route_failures = 0;
  std::function<void()> on_request;
  common::rt::Notify changes;

  Recorder() { gate.set_policy(false, 0, 0); }

  bool identity_registered(std::span<const std::uint8_t>) override {
    calls.push_back("identity");
    return registered;
  }
  asio::awaitable<relay_lib::transport::peer_authentication::Result> establish(const std::string&) override {
    calls.push_back("establish");
    if (establish_fails) co_return std::unexpected(*establish_fails);
    sessions.push_back(fake_session());
    co_return sessions.back();
  }
  // Answers establish's question at once only when the test says the session is at hand.
  bool at_once = false;
  std::optional<relay_lib::transport::peer_authentication::Result> establish_now(const std::string&) override {
    if (!at_once) return std::nullopt;
    calls.push_back("establish");
    if (establish_fails) return std::unexpected(*establish_fails);
    sessions.push_back(fake_session());
    return sessions.back();
  }
  os::RouteSource& routes(const std::string&, std::uint64_t sealed_size) override {
    calls.push_back("routes " + std::to_string(sealed_size));
    return *this;
  }
  std::optional<common::Error> first_hop_error, connected_error;
  common::Result<void, common::Error> resolve_first_hop(const std::string&) override {
    calls.push_back("first hop");
    if (first_hop_error) return std::unexpected(*first_hop_error);
    return {};
  }
  common::Result<void, common::Error> require_connected_first_hop(const std::string&) override {
    calls.push_back("connected first hop");
    if (connected_error) return std::unexpected(*connected_error);
    return {};
  }
  asio::awaitable<common::Result<os::ManagedPayload, common::Error>> prepare_and_pace(const std::shared_ptr<sa::LiveSession>& s,
                                                                                     Bytes payload) override {
    calls.push_back("pace");
    EXPECT_EQ(s, sessions.back()) << "the attempt's own session";
    paced_sizes.push_back(payload.size());
    if (pace_fails) co_return std::unexpected(*pace_fails);
    auto reservation = co_await gate.admit(payload.size() + 200, std::nullopt, std::nullopt);
    co_return os::ManagedPayload{.packet = Bytes(payload.size() + 200, 7),
                                 .expiry = std::nullopt,
                                 .reservation = {.reservation = std::move(*reservation),
                                                 .gate = gate,
                                                 .reserved_bytes = payload.size() + 200}};
  }
  asio::awaitable<common::Result<void, common::Error>> prepare_managed_payload(os::ManagedPayload& payload) override {
    calls.push_back("prewrite");
    if (prewrite_error) co_return std::unexpected(*prewrite_error);
    if (take_twice) (void)payload.take_reservation();
    co_return common::Result<void, common::Error>();
  }
  bool is_current(const std::string&, const std::shared_ptr<const sa::LiveSession>&) override {
    calls.push_back("is current");
    return stale_writes-- <= 0;
  }
  asio::awaitable<common::Result<void, common::Error>> send_direct(std::span<const std::uint8_t>, std::optional<os::Instant>,
                                                                  os::EmissionReservation reservation,
                                                                  const std::function<bool()>& current) override {
    calls.push_back("write");
    EXPECT_GT(reservation.amount(), 0u);
    if (!current()) co_return std::unexpected(errors::into_error(errors::SessionChanged{}));
    if (write_error) co_return std::unexpected(*write_error);
    co_return common::Result<void, common::Error>();
  }
  // The forms without a wait answer at once only when the test says so: the pacing and the
  // prewrite step, and the write (whole, or begun with a rest that waits for `rest_go`).
  bool paced_at_once = false;
  enum class WriteNow { Waits, Whole, InPart } write_now = WriteNow::Waits;
  common::rt::Notify rest_go;
  std::optional<common::Result<os::ManagedPayload, common::Error>> prepare_and_pace_now(
      const std::shared_ptr<sa::LiveSession>& s, std::span<const std::uint8_t> payload) override {
    if (!paced_at_once) return std::nullopt;
    calls.push_back("pace");
    EXPECT_EQ(s, sessions.back()) << "the attempt's own session";
    paced_sizes.push_back(payload.size());
    if (pace_fails) return std::unexpected(*pace_fails);
    auto reservation = gate.try_admit(payload.size() + 200, std::nullopt);
    EXPECT_TRUE(reservation && *reservation);
    return os::ManagedPayload{.packet = Bytes(payload.size() + 200, 7),
                              .expiry = std::nullopt,
                              .reservation = {.reservation = std::move(**reservation),
                                              .gate = gate,
                                              .reserved_bytes = payload.size() + 200}};
  }
  std::optional<common::Result<void, common::Error>> prepare_managed_payload_now(os::ManagedPayload&) override {
    if (!paced_at_once) return std::nullopt;
    calls.push_back("prewrite");
    if (prewrite_error) return std::unexpected(*prewrite_error);
    return common::Result<void, common::Error>();
  }
  common::rt::NowOrRest<common::Result<void, common::Error>> send_direct_now(
      std::span<const std::uint8_t> packet, std::optional<os::Instant>, os::EmissionReservation& reservation,
      const std::function<bool()>& current) override {
    using Out = common::rt::NowOrRest<common::Result<void, common::Error>>;
    if (write_now == WriteNow::Waits) return Out(std::in_place_index<0>);
    calls.push_back("write now");
    EXPECT_GT(reservation.amount(), 0u);
    auto held = std::move(reservation);
    if (!current()) return Out(std::in_place_index<1>, std::unexpected(errors::into_error(errors::SessionChanged{})));
    if (write_now == WriteNow::Whole) return Out(std::in_place_index<1>);
    auto rest = [](Recorder& self, os::EmissionReservation held, std::span<const std::uint8_t> packet)
        -> asio::awaitable<common::Result<void, common::Error>> {
      auto go = self.rest_go.waiter();
      co_await go.wait();
      held.release();  // the begun write's reservation goes with its end
      self.calls.push_back("rest of " + std::to_string(packet.size()));
      co_return common::Result<void, common::Error>();
    };
    return Out(std::in_place_index<2>, rest(*this, std::move(held), packet));
  }
  void touch(const std::string& target) override { calls.push_back("touch " + target); }
  common::rt::Clock::Duration setup_margin() const override { return margin; }
  common::rt::Notify::Waiter subscribe_state_change() override { return changes.waiter(); }
  common::Result<std::string, std::string> build_identity_route() override {
    calls.push_back("build route");
    if (route_failures-- > 0) return std::unexpected("no route (" + std::to_string(route_failures) + " more)");
    return "first-hop-relay";
  }
  void request_route() override {
    calls.push_back("request route");
    if (on_request) on_request();
  }
  std::size_t count(std::string_view call) const { return std::count(calls.begin(), calls.end(), call); }
};

struct Sending {
  asio::io_context io;
  std::shared_ptr<common::rt::ManualClock> clock = std::make_shared<common::rt::ManualClock>();
  std::optional<common::Result<std::string, common::Error>> result;
  void start(Recorder& client, Bytes payload) {
    asio::co_spawn(io, [&, payload = std::move(payload)]() mutable -> asio::awaitable<void> {
      result = co_await os::send(client, Bytes(32, 1), "peer", std::move(payload), clock);
    }, asio::detached);
    io.restart();
    io.poll();
  }
  std::string error() const { return result && !*result ? result->error().full_text() : "(no error)"; }
};

TEST(OwnedSend, SizeAndIdentityAreCheckedBeforeAnyNetworkWork) {
  {
    Recorder client;
    Sending run;
    run.start(client, Bytes(524'289, 0));
    EXPECT_EQ(run.error(), "Encrypted payload exceeds the supported size");
    EXPECT_TRUE(client.calls.empty());
    ASSERT_NE(run.result->error().find<errors::EncryptionError>(), nullptr);
  }
  {
    Recorder client;
    Sending run;
    run.start(client, Bytes(524'288, 0));
    ASSERT_TRUE(run.result && *run.result) << run.error();
    EXPECT_EQ(**run.result, "first-hop-relay");
    EXPECT_EQ(client.calls, (std::vector<std::string>{"identity", "establish", "routes 524348", "build route", "first hop",
                                                      "connected first hop", "pace", "prewrite", "write", "is current",
                                                      "touch peer"}));
  }
  {
    Recorder client;
    client.registered = false;
    Sending run;
    run.start(client, Bytes{1});
    EXPECT_EQ(run.error(), "live session identity is not registered");
    EXPECT_EQ(client.calls, std::vector<std::string>{"identity"});
  }
  {
    Recorder client;
    client.establish_fails = errors::PeerSessionError{errors::PeerSessionError::Kind::Timeout};
    Sending run;
    run.start(client, Bytes{1});
    EXPECT_EQ(run.error(), "Peer session setup timed out");
    EXPECT_EQ(run.result->error().find<errors::PeerSessionError>()->kind, errors::PeerSessionError::Kind::Timeout);
  }
}

TEST(OwnedSend, AChangedSessionIsRetriedWithAFreshOneThreeAttemptsInAll) {
  {
    Recorder client;
    client.stale_writes = 2;
    Sending run;
    run.start(client, Bytes(100, 3));
    ASSERT_TRUE(run.result && *run.result) << run.error();
    EXPECT_EQ(client.count("establish"), 3u);
    EXPECT_EQ(client.count("write"), 3u);
    EXPECT_EQ(client.paced_sizes, (std::vector<std::size_t>{100, 100, 100})) << "each attempt has the whole payload";
    EXPECT_EQ(client.count("build route"), 1u) << "the route is waited for once";
    EXPECT_EQ(client.count("touch peer"), 1u) << "only the write that went out touches the session";
  }
  {
    Recorder client;
    client.stale_writes = 3;
    Sending run;
    run.start(client, Bytes(100, 3));
    EXPECT_EQ(run.error(), "peer session prewrite retry limit reached");
    EXPECT_EQ(client.count("write"), 3u);
    EXPECT_EQ(client.count("touch peer"), 0u) << "a failed send touches nothing";
  }
  {
    // An expired signed packet deep in the chain is retried too; other failures are not.
    Recorder client;
    client.write_error = common::Error("packet was not emitted")
                             .caused_by(errors::into_error(errors::SignedSessionPacketExpired{}));
    Sending run;
    run.start(client, Bytes{1});
    EXPECT_EQ(run.error(), "peer session prewrite retry limit reached");
    EXPECT_EQ(client.count("write"), 3u);
    client.calls.clear();
    client.write_error = common::Error("batch sender direct send timed out");
    Sending other;
    other.start(client, Bytes{1});
    EXPECT_EQ(other.error(), "batch sender direct send timed out");
    EXPECT_EQ(client.count("write"), 1u);
    EXPECT_EQ(client.count("touch peer"), 0u);
  }
}

TEST(OwnedSend, PreparationFailuresEndTheSendWithoutRetry) {
  Recorder client;
  client.pace_fails = common::Error("started emission reservation cannot be resized");
  client.stale_writes = 5;
  Sending run;
  run.start(client, Bytes{1});
  EXPECT_EQ(run.error(), "started emission reservation cannot be resized");
  EXPECT_EQ(client.count("pace"), 1u);
  EXPECT_EQ(client.count("write"), 0u);

  Recorder twice;
  twice.take_twice = true;
  Sending second;
  second.start(twice, Bytes{1});
  EXPECT_EQ(second.error(), "managed payload reservation is unavailable");
  EXPECT_EQ(twice.gate.snapshot().reserved, 0u) << "the dropped attempt gave its bytes back";

  // A payload reserved under an older relay identity view is refused once and not tried again;
  // a packet that expired before its write is made afresh, three attempts in all.
  Recorder elsewhere;
  elsewhere.prewrite_error = common::Error("managed payload permit belongs to a different relay identity view");
  Sending third;
  third.start(elsewhere, Bytes{1});
  EXPECT_EQ(third.error(), "managed payload permit belongs to a different relay identity view");
  EXPECT_EQ(elsewhere.count("prewrite"), 1u);
  EXPECT_EQ(elsewhere.count("write"), 0u);
  EXPECT_EQ(elsewhere.gate.snapshot().reserved, 0u);

  Recorder stale;
  stale.prewrite_error = errors::into_error(errors::SignedSessionPacketExpired{});
  Sending fourth;
  fourth.start(stale, Bytes{1});
  EXPECT_EQ(fourth.error(), "peer session prewrite retry limit reached");
  EXPECT_EQ(stale.count("pace"), 3u);
  EXPECT_EQ(stale.count("establish"), 3u) << "each retry re-establishes the session first";
  EXPECT_EQ(stale.count("write"), 0u);
  EXPECT_EQ(stale.gate.snapshot().reserved, 0u);
}

TEST(OwnedSend, TheRouteWaitIsBoundedByTheSmallerOfTheMarginAndTenSeconds) {
  for (auto [margin, waited] : {std::pair{30s, 10s}, std::pair{3s, 3s}}) {
    Recorder client;
    client.margin = margin;
    client.route_failures = 1'000;
    Sending run;
    const auto start = run.clock->now();
    run.start(client, Bytes{1});
    for (int i = 0; i < 200 && !run.result; ++i) {
      run.clock->advance(100ms);
      run.io.restart();
      run.io.poll();
    }
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.error(), "no route (999 more)") << "the remembered failure, not the last build's";
    EXPECT_GE(run.clock->now() - start, waited);
    EXPECT_LE(run.clock->now() - start, waited + 100ms);
    EXPECT_EQ(client.count("build route"), 2u);
  }
  // A change that comes between a failed build and the wait starts the next build at once.
  Recorder client;
  client.route_failures = 1;
  client.on_request = [&] { client.changes.notify_waiters(); };
  Sending run;
  run.start(client, Bytes{1});
  ASSERT_TRUE(run.result && *run.result) << run.error();
  EXPECT_EQ(client.count("build route"), 2u);
}

// A send whose session and route are at hand is made ready without a wait, answering as the
// waiting form does (outcome, calls, timing); one whose route is not built at once is left to
// the waiting form.
TEST(OwnedSend, TheReadinessWithoutAWaitAnswersAsTheWaitingFormWould) {
  namespace metrics = relay_lib::metrics;
  struct Case {
    std::string name;
    std::size_t payload = 10;
    bool registered = true;
    std::optional<errors::PeerSessionError> establish_fails{};
    int route_failures = 0;
    std::optional<common::Error> first_hop_error{}, connected_error{};
    bool answered_at_once = true;
  };
  const Case cases[] = {
      {.name = "ready"},
      {.name = "too large", .payload = 524'289},
      {.name = "not registered", .registered = false},
      {.name = "session refused", .establish_fails = errors::PeerSessionError{errors::PeerSessionError::Kind::StateUnavailable}},
      {.name = "first hop gone", .first_hop_error = common::Error("session circuit first hop is disconnected")},
      {.name = "another relay", .connected_error = common::Error("connected relay is not the session circuit first hop")},
      {.name = "no route yet", .route_failures = 1, .answered_at_once = false},
  };
  auto counts = [] {
    for (const auto& cell : metrics::send_phases::snapshot(metrics::SendPhaseMetrics::global()))
      if (cell.scope == metrics::Scope::ReservedLiveSession && cell.phase == metrics::Phase::SessionRouteReady)
        return std::tuple(cell.succeeded, cell.failed, cell.cancelled);
    return std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>();
  };
  auto setup = [](Recorder& r, const Case& c) {
    r.registered = c.registered;
    r.establish_fails = c.establish_fails;
    r.route_failures = c.route_failures;
    r.first_hop_error = c.first_hop_error;
    r.connected_error = c.connected_error;
  };
  auto text = [](const common::Result<os::ReadySession, common::Error>& r) {
    return r ? "route " + r->route : r.error().full_text();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder quick;
    setup(quick, c);
    quick.at_once = true;
    const auto before = counts();
    auto now = os::ready_session_now(quick, Bytes(32, 1), "peer", c.payload, metrics::Scope::ReservedLiveSession);
    const auto after_now = counts();
    ASSERT_EQ(now.has_value(), c.answered_at_once);
    if (!now) {
      EXPECT_EQ(after_now, before) << "nothing timed";
      continue;
    }
    Recorder waiting;
    setup(waiting, c);
    asio::io_context io;
    auto clock = std::make_shared<common::rt::ManualClock>();
    std::optional<common::Result<os::ReadySession, common::Error>> waited;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      waited = co_await os::ready_session(waiting, Bytes(32, 1), "peer", c.payload, metrics::Scope::ReservedLiveSession, clock);
    }, asio::detached);
    io.poll();
    ASSERT_TRUE(waited) << "the waiting form answers at once too";
    EXPECT_EQ(text(*now), text(*waited));
    EXPECT_EQ(quick.calls, waiting.calls);
    if (*now) {
      EXPECT_EQ((*now)->session, quick.sessions.back());
    }
    const auto [s0, f0, c0] = before;
    const auto [s1, f1, c1] = after_now;
    const auto [s2, f2, c2] = counts();
    EXPECT_EQ(std::tuple(s1 - s0, f1 - f0, c1 - c0), std::tuple(s2 - s1, f2 - f1, c2 - c1)) << "timed alike";
  }
  // A send that finds everything at hand goes the same way, with a session made once.
  Recorder client;
  client.at_once = true;
  Sending run;
  run.start(client, Bytes(100, 3));
  ASSERT_TRUE(run.result && *run.result) << run.error();
  EXPECT_EQ(client.calls, (std::vector<std::string>{"identity", "establish", "routes 160", "build route", "first hop",
                                                    "connected first hop", "pace", "prewrite", "write", "is current",
                                                    "touch peer"}));
  // One whose route is not there at once waits for it, as before.
  Recorder later;
  later.at_once = true;
  later.route_failures = 2;
  later.on_request = [&] { later.changes.notify_waiters(); };
  Sending second;
  second.start(later, Bytes{1});
  ASSERT_TRUE(second.result && *second.result) << second.error();
  EXPECT_EQ(later.count("build route"), 3u) << "the quick try's, then the waiting form's until one is built";
  EXPECT_EQ(later.count("request route"), 1u);
}

// The send without a wait takes the steps the waiting form takes, in its order: a send whose
// every step is at hand ends inside send_now; one whose write was begun and must wait leaves its
// rest to finish_send, which touches the session only once the rest went; a rest dropped unawaited
// gives its reservation back and touches nothing; one that would wait before anything is taken
// leaves the payload to the waiting form; a session replaced under the write is retried from a
// fresh one, three attempts in all.
TEST(OwnedSend, TheSendWithoutAWaitTakesTheWaitingFormsStepsAndLeavesItsRestToFinish) {
  using WriteNow = Recorder::WriteNow;
  const std::vector<std::string> ready_steps{"identity", "establish", "routes 160", "build route", "first hop",
                                             "connected first hop", "pace", "prewrite"};
  const auto with = [&](std::vector<std::string> tail) {
    auto all = ready_steps;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const auto ready = [](Recorder& r) {
    r.at_once = true;
    r.paced_at_once = true;
    r.gate.set_policy(true, 1'000'000'000, 0);  // counted, so that what a send keeps shows
  };
  {
    SCOPED_TRACE("every step at hand");
    Recorder r;
    ready(r);
    r.write_now = WriteNow::Whole;
    Bytes payload(100, 3);
    auto now = os::send_now(r, Bytes(32, 1), "peer", payload, *common::rt::Clock::steady());
    ASSERT_EQ(now.index(), 1u);
    ASSERT_TRUE(std::get<1>(now)) << std::get<1>(now).error().full_text();
    EXPECT_EQ(*std::get<1>(now), "first-hop-relay");
    EXPECT_EQ(r.calls, with({"write now", "is current", "touch peer"}));
    EXPECT_TRUE(r.gate.snapshot().reserved == 0) << "the write's reservation is released";
  }
  {
    SCOPED_TRACE("a write begun in part");
    Recorder r;
    ready(r);
    r.write_now = WriteNow::InPart;
    Bytes payload(100, 3);
    auto now = os::send_now(r, Bytes(32, 1), "peer", payload, *common::rt::Clock::steady());
    ASSERT_EQ(now.index(), 2u);
    EXPECT_EQ(r.calls, with({"write now", "is current"})) << "no touch before the rest went";
    asio::io_context io;
    std::optional<common::Result<std::string, common::Error>> result;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      result = co_await os::finish_send(r, std::move(std::get<2>(now)), std::make_shared<common::rt::ManualClock>());
    }, asio::detached);
    io.poll();
    EXPECT_FALSE(result) << "the rest waits";
    EXPECT_FALSE(r.gate.snapshot().reserved == 0) << "the begun write keeps its reservation";
    r.rest_go.notify_waiters();
    io.restart();
    io.poll();
    ASSERT_TRUE(result && *result) << (result ? result->error().full_text() : "(still waiting)");
    EXPECT_EQ(r.calls, with({"write now", "is current", "rest of 300", "touch peer"}));
    EXPECT_TRUE(r.gate.snapshot().reserved == 0);
  }
  {
    SCOPED_TRACE("a begun rest dropped");
    Recorder r;
    ready(r);
    r.write_now = WriteNow::InPart;
    Bytes payload(100, 3);
    {
      auto now = os::send_now(r, Bytes(32, 1), "peer", payload, *common::rt::Clock::steady());
      ASSERT_EQ(now.index(), 2u);
      EXPECT_FALSE(r.gate.snapshot().reserved == 0);
    }
    EXPECT_TRUE(r.gate.snapshot().reserved == 0) << "dropping the rest gives its reservation back";
    EXPECT_EQ(r.count("touch peer"), 0u);
  }
  {
    SCOPED_TRACE("nothing at hand");
    Recorder r;  // establish_now does not answer
    Bytes payload(100, 3);
    auto now = os::send_now(r, Bytes(32, 1), "peer", payload, *common::rt::Clock::steady());
    EXPECT_EQ(now.index(), 0u);
    EXPECT_EQ(payload, Bytes(100, 3)) << "the payload is left for the waiting form";
    EXPECT_EQ(r.calls, (std::vector<std::string>{"identity"}));
  }
  {
    SCOPED_TRACE("a stream to wait for");
    Recorder r;
    ready(r);
    Sending run;  // send: the quick try, then the waiting write with the packet prepared once
    run.start(r, Bytes(100, 3));
    ASSERT_TRUE(run.result && *run.result) << run.error();
    EXPECT_EQ(r.calls, with({"write", "is current", "touch peer"}));
  }
  {
    SCOPED_TRACE("a replaced session");
    Recorder r;
    ready(r);
    r.write_now = WriteNow::Whole;
    r.stale_writes = 1;
    Sending run;
    run.start(r, Bytes(100, 3));
    ASSERT_TRUE(run.result && *run.result) << run.error();
    EXPECT_EQ(r.count("establish"), 2u) << "the next attempt has a fresh session";
    // The attempts after the first run in finish_send, whose write is the waiting form's.
    EXPECT_EQ(r.count("write now"), 1u);
    EXPECT_EQ(r.count("write"), 1u);
    EXPECT_EQ(r.count("touch peer"), 1u);
    Recorder worn;
    ready(worn);
    worn.write_now = WriteNow::Whole;
    worn.stale_writes = 5;
    Sending last;
    last.start(worn, Bytes(100, 3));
    EXPECT_EQ(last.error(), "peer session prewrite retry limit reached");
    EXPECT_EQ(worn.count("write now") + worn.count("write"), 3u);
  }
}

}  // namespace client_owned_send_test

namespace client_owned_send_test {

TEST(OwnedSend, ATakenReservationKeepsItsBytesUntilTheTakerReleasesIt) {
  namespace eg = relay_lib::transport::emission_gate;
  Recorder r;
  r.gate.set_policy(true, 1'000'000'000, 0);  // counted, and served within microseconds
  const eg::NanoBytes held = eg::NanoBytes{1'000} * eg::kNanoPerByte;
  asio::io_context io;
  std::optional<os::EmissionReservation> admitted;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto got = co_await r.gate.admit(1'000, std::nullopt, std::nullopt);
    if (got) admitted.emplace(std::move(*got));
  }, asio::detached);
  io.run();
  ASSERT_TRUE(admitted);
  os::ManagedPayload payload{
      .packet = Bytes(10, 1), .expiry = std::nullopt, .reservation = {.reservation = std::move(*admitted), .gate = r.gate}};
  {
    auto taken = payload.take_reservation();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(r.gate.snapshot().reserved == held);
    auto again = payload.take_reservation();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().full_text(), "managed payload reservation is unavailable");
    EXPECT_TRUE(r.gate.snapshot().reserved == held) << "a refused take gives nothing back to the gate";
  }
  EXPECT_TRUE(r.gate.snapshot().reserved == 0) << "the taker's drop releases the bytes";
}

}  // namespace client_owned_send_test
