// A mesh engine against the test relay over real loopback QUIC: it joins (the channel handshake
// at the cheapest difficulty the rules allow), waits for readiness on its own hand-moved clock,
// leaves the relay network in order, and answers for the peer sessions that devices establish
// with it.
#include "mesh_vpn/mesh/engine_start.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/ip_network.h"
#include "common/log.h"
#include "common/rt/notify.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/mesh/relay_readiness.h"
#include "mesh_vpn/mesh/send.h"
#include "mesh_vpn/mesh/timing.h"
#include "mesh_vpn/mesh/transport_stop.h"
#include "mesh_vpn/status.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/storage.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/schema/peer_session.h"
#include "support/test_clock.h"
#include "support/test_relay.h"
#include "support/test_relay_handshake.h"
#include "vantor_client_lib/network/network_manager.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"

namespace mesh_vpn::mesh {
namespace engine_start_test {

namespace asio = boost::asio;
namespace asym = relay_lib::crypto::asymmetric;
namespace sa = relay_lib::crypto::asymmetric::session_authentication;
namespace auth = admission::home_authorization;
using namespace std::chrono_literals;
using Record = common::log::CaptureSink::Record;

// One text covers each refusal tested below: another sender, an unknown session key, a malformed
// identity, an ended session and a stopped engine. A caller cannot tell from it which one applied.
constexpr std::string_view kNoEndpoint = "security validation failed: Home payload has no matching live authenticated endpoint";

// Records log lines for as long as it lives. The destructor installs an empty sink list, so
// captures must not overlap: the end of an older one would also cut off a newer one.
struct Captured {
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
  Captured() { common::log::install(*common::log::Filter::parse("info"), {sink}); }
  ~Captured() { common::log::install(*common::log::Filter::parse("off"), {}); }
  std::vector<Record> lines(std::string_view message) const {
    std::vector<Record> out;
    for (auto& r : sink->records())
      if (r.message == message) out.push_back(r);
    return out;
  }
  // Where the first line with the message stands among all lines; -1 when none.
  long position(std::string_view message) const {
    auto records = sink->records();
    for (std::size_t i = 0; i < records.size(); ++i)
      if (records[i].message == message) return static_cast<long>(i);
    return -1;
  }
  // Reads the first line with this message. A missing line and a missing field both give
  // "<absent>", so a comparison fails with a readable value instead of following a null pointer.
  std::string field(std::string_view message, std::string_view name) const {
    auto found = lines(message);
    if (found.empty() || found[0].field(name) == nullptr) return "<absent>";
    return *found[0].field(name);
  }
};

// The timer seam of a platform that answers codes.
class CodedResolution final : public timing::TimerResolution {
 public:
  // A code of 0 grants the request; the refusal case below uses 5 and expects that number in the
  // error text.
  CodedResolution(std::uint32_t begin, std::uint32_t end) : begin_(begin), end_(end) {}
  std::uint32_t begin_period(std::uint32_t ms) override {
    EXPECT_EQ(ms, 1u);
    ++begins;
    return begin_;
  }
  std::uint32_t end_period(std::uint32_t ms) override {
    EXPECT_EQ(ms, 1u);
    ++ends;
    return end_;
  }
  // Atomic, because the engine may call from a runtime thread while the test thread reads.
  // Comparing ends with 0 or 1 shows whether a granted resolution was given back exactly once.
  std::atomic<int> begins{0}, ends{0};

 private:
  std::uint32_t begin_, end_;
};

// A relay that completes QUIC and answers the channel handshake; it asks the cheapest proof of
// work the rules allow (the engine runs with the matching configuration), so a hello is mined in
// time on a loaded machine. `silent`: it reads the client's handshake and never answers anything.
struct Relay {
  // Must stay declared before relay: members are initialised in declaration order, and the
  // constructor hands this object to the relay's options.
  std::shared_ptr<support::RelayHandshake> side =
      std::make_shared<support::RelayHandshake>(nullptr, support::cheapest_client_handshake());
  std::unique_ptr<support::TestRelay> relay;
  explicit Relay(bool silent = false)
      : relay(std::make_unique<support::TestRelay>(
            support::TestRelayOptions{.protocol = "vantorlink-session-v2", .silent = silent, .handshake = side})) {}
  // The port is read from the running relay, so tests do not depend on a fixed one being free.
  std::string seed() const { return "127.0.0.1:" + std::to_string(relay->address().port); }
};

// The log capture comes first and is therefore destroyed last, so lines written while the runtime
// shuts down still reach its sink. The test thread blocks on futures, while the tasks run on the
// runtime's own threads.
struct Bench {
  Captured log;
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "engine-test", .worker_threads = 2, .blocking_threads = 6}).value();
  std::shared_ptr<status::VpnRuntimeState> status = status::VpnRuntimeState::create();
  std::shared_ptr<const asym::LocalSigningKey> key = asym::generate_signing_key().first;
  common::rt::CancellationToken token;
  // The engine's own clock: readiness deadline and the stop's grace for its tasks.
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  std::atomic<int> observed{0};
  // The relay client's circuit-only send installed on the engine; none: "Not connected".
  std::shared_ptr<DirectSend> direct;

  Bench() {
    // The observer keeps a plain pointer to this bench. The destructor shuts the runtime down
    // before any member goes, so tasks still running at that point find the counter alive.
    status->set_observer([this] { ++observed; });
  }
  ~Bench() { runtime->shutdown(5s); }

  EngineInputs inputs(std::vector<std::string> seeds) {
    // The engine gets the bench's token as its run token, so cancelling the token on the bench
    // ends a start that is still waiting.
    return {.seed_relays = std::move(seeds),
            .client_routes = {},
            .identity = key,
            .access_policy = std::make_shared<const relay_lib::access_control::AccessControl>(
                relay_lib::access_control::AccessControl::default_policy()),
            .run_token = token,
            .runtime = status};
  }
  EngineServices services(std::shared_ptr<timing::TimerResolution> timer = nullptr) {
    // Two clocks on purpose: deadlines under test follow the hand-moved one, while the relay
    // client talks over real sockets and needs real time. The direct send is read here, so a test
    // has to set it before the engine starts.
    return {.runtime = runtime.get(),
            .clock = clock,
            .relay_clock = common::rt::Clock::steady(),
            .timer_resolution = std::move(timer),
            .resolver = nullptr,
            .relay_configuration = support::cheapest_relay_configuration(),
            .direct_send = direct};
  }
  // The task's value travels as an optional: co_spawn needs a default-constructible result.
  template <typename T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> task) {
    // The lambda captures nothing and takes the task as a parameter. Parameters live in the
    // coroutine's frame, while captures would live in the lambda object, which is gone once this
    // function returns.
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
    return asio::co_spawn(runtime->executor(), wrapped(std::move(task)), asio::use_future);
  }
  std::future<void> spawn(asio::awaitable<void> task) {
    return asio::co_spawn(runtime->executor(), std::move(task), asio::use_future);
  }
  std::future<std::optional<common::Result<StartedEngine, VpnError>>> start(std::vector<std::string> seeds,
                                                             std::shared_ptr<timing::TimerResolution> timer = nullptr) {
    return spawn(start_engine(inputs(std::move(seeds)), services(std::move(timer))));
  }
  template <typename T>
  static T got(std::future<std::optional<T>>& f, std::chrono::seconds limit = 60s) {
    // The limit is real time. A task that sleeps on the hand-moved clock does not end by waiting
    // here; the test must advance the clock first. It throws because ASSERT cannot be used in a
    // function that returns a value.
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the task did not end in time");
    // The optional is filled whenever the task returned, so it can be read directly; an exception
    // from the task is thrown again by get().
    return std::move(*f.get());
  }
  static void got(std::future<void>& f, std::chrono::seconds limit = 60s) {
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the task did not end in time");
    f.get();
  }
  // For engines whose own tasks end with the token. A task that ignored it would hold the stop on
  // the hand-moved clock, which nobody advances here, and got() would throw after 60 s.
  void stop(engine::MeshEngine& engine) {
    auto stopped = spawn(stop_transport(engine));
    got(stopped);
  }
};

TEST(EngineStart, RefusalsBeforeTheRelayClientExists) {
  struct Case {
    const char* name;
    std::vector<std::string> seeds;
    std::string_view configuration;
    std::uint32_t begin_code;
    std::string error;
    std::uint64_t seed_count;  // as the status record holds it afterwards
  };
  // Each row fails at a different step. The expected text is a prefix, since the parser's own
  // words follow in the second row. The seed count is recorded even though the start is refused:
  // 0, 1 and 2 for the three lists.
  const Case cases[] = {
      {"no seed relay", {}, relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION, 0,
       "configuration error: VPN requires at least one configured seed relay", 0},
      {"configuration unreadable", {"127.0.0.1:9"}, "not toml at all", 0, "configuration error: embedded circuit configuration is invalid: ", 1},
      {"timer resolution refused", {"127.0.0.1:9", "127.0.0.1:10"}, relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION, 5,
       "Windows network timer resolution request failed with code 5", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    auto timer = std::make_shared<CodedResolution>(c.begin_code, 0);
    // Starts from the working services and spoils only the configuration. This is why the case
    // spawns start_engine itself: Bench::start offers no way to change it.
    auto services = bench.services(timer);
    services.relay_configuration = c.configuration;
    auto started = bench.spawn(start_engine(bench.inputs(c.seeds), services));
    auto result = Bench::got(started);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with(c.error)) << result.error().text();
    EXPECT_EQ(bench.status->seed_relay_count(), c.seed_count);
    // Nothing was held, so nothing is released; no relay client was made, so nothing stops.
    EXPECT_EQ(timer->ends, 0);
    EXPECT_EQ(bench.log.lines("VPN transport stopping").size(), 0u);
  }
}

// Both ways out of the readiness wait, the deadline and a cancelled run, must stop the transport
// and release the timer resolution, but they differ in the error returned and in whether the
// deadline line is logged.
TEST(EngineStart, WithoutAReadyRelayTheStartEndsAfterItsTransportStopped) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "run cancelled" : "20 s passed");
    Relay mute(/*silent=*/true);
    Bench bench;
    auto timer = std::make_shared<CodedResolution>(0, 0);
    const auto t0 = bench.clock->now();
    auto started = bench.start({mute.seed()}, timer);
    // The clock may move only after the engine sleeps until t0 + 20 s. Advanced earlier, the
    // deadline would be counted from a later instant and the steps below would not reach it.
    ASSERT_TRUE(bench.clock->wait_for_sleeper(t0 + 20s));
    ASSERT_TRUE(support::TestRelay::wait([&] { return !mute.relay->initials().empty(); })) << "the client dials the relay";
    if (cancel) {
      bench.token.cancel();
    } else {
      // 19 s leave the start waiting and one more ends it, which pins the deadline from both
      // sides. The 100 ms below are real time, given to a start that would wrongly end early.
      bench.clock->advance(19s);
      EXPECT_EQ(started.wait_for(100ms), std::future_status::timeout);
      bench.clock->advance(1s);
    }
    auto result = Bench::got(started);
    ASSERT_FALSE(result);
    const long stopping = bench.log.position("VPN transport stopping");
    EXPECT_GE(stopping, 0);
    if (cancel) {
      EXPECT_EQ(result.error().text(), "service state error: startup cancelled");
      EXPECT_EQ(bench.log.lines("VPN relay readiness deadline elapsed").size(), 0u);
    } else {
      EXPECT_EQ(result.error().kind(), VpnError::Kind::RelayReadinessTimeout);
      EXPECT_EQ(result.error().text(),
                "mesh relay readiness timed out: no relay became ready within 20 seconds: relay attempts produced no "
                "diagnostic; startup timer: deadline has elapsed");
      // The order matters: the deadline is reported only after the transport began to stop, and
      // the logged error is the same text the caller receives.
      EXPECT_GT(bench.log.position("VPN relay readiness deadline elapsed"), stopping);
      EXPECT_EQ(bench.log.field("VPN relay readiness deadline elapsed", "error"), result.error().text());
    }
    EXPECT_EQ(bench.status->snapshot().relays, 0u);
    EXPECT_EQ(timer->ends, 1) << "the resolution is released with the engine, once";
  }
}

// An engine joined to one answering relay.
struct Joined : ::testing::Test {
  // The relay is declared first and so outlives the bench and its runtime. The fixture's hold on
  // the engine is dropped before either of them.
  Relay relay;
  Bench bench;
  std::shared_ptr<engine::MeshEngine> engine;
  std::optional<engine::LaneReceivers> lanes;
  // This is SetUp and not a constructor because ASSERT needs a function returning void. If it
  // fails, the test body is skipped and engine stays null.
  void SetUp() override {
    auto started = bench.start({relay.seed()});
    auto result = Bench::got(started);
    ASSERT_TRUE(result) << result.error().text();
    engine = result->engine;
    // The receiving ends are moved out because result ends with this method; the fixture keeps
    // them for the whole test. The optional is there since they do not exist before the start.
    lanes.emplace(std::move(result->lanes));
  }
  vantor_client_lib::network::NetworkManager& manager() { return *engine->network_manager(); }
};

TEST_F(Joined, TheFirstReadyRelayIsLoggedWithTheClientRate) {
  EXPECT_EQ(bench.log.lines("first relay ready").size(), 1u);
  EXPECT_EQ(bench.log.field("first relay ready", "connected_relays"), "1");
  // 125,000,000 bytes per second are 1,000,000,000 bits per second.
  EXPECT_EQ(bench.log.field("first relay ready", "client_max_bytes_per_second"), "125000000");
  // The time taken depends on the machine, so only the field's presence is checked.
  EXPECT_NE(bench.log.field("first relay ready", "elapsed_ms"), "<absent>");
  EXPECT_EQ(bench.status->snapshot().relays, 1u);
  EXPECT_EQ(bench.status->seed_relay_count(), 1u);
  // The relay saw the engine's identity, at the configured client rate.
  auto records = relay.side->records();
  ASSERT_FALSE(records.empty());
  // No error on the relay's side means that it accepted the handshake; the next line then compares
  // the identity it saw with the one the engine registered.
  EXPECT_EQ(records.back().error, std::nullopt);
  EXPECT_EQ(records.back().identity, engine->registered_identity());
  // With a relay connected the readiness wait ends at once, even on a cancelled run: the count
  // is read before the token.
  common::rt::CancellationToken cancelled;
  cancelled.cancel();
  auto again = bench.spawn(wait_for_relay(engine->network_manager(), engine->relay(), cancelled));
  auto ready = Bench::got(again);
  EXPECT_TRUE(ready) << ready.error().text();
}

TEST_F(Joined, StopLeavesInOrderAndASecondStopRepeatsItsPicture) {
  // One circuit through the relay, as a session to a peer would have it.
  auto path = [&](std::vector<std::string> names) {
    // Builds a path from identities in order, starting with the engine itself. The last argument
    // is 0 for that first entry and 1 for those after it.
    relay_lib::circuit::Path out;
    for (std::size_t i = 0; i < names.size(); ++i)
      out.push_back(relay_lib::dht::routing::new_entry(names[i], "127.0.0.1", 0, i > 0 ? 1 : 0));
    return out;
  };
  // A lambda because the same circuit is inserted twice: once before the first stop and again
  // after closing the connection has removed it.
  auto add_circuit = [&] {
    return relay_lib::circuit::CircuitStorage::insert_circuit(
        *manager().circuits, path({engine->registered_identity(), relay.side->identity()}), relay_lib::circuit::InsertMode::Add);
  };
  ASSERT_TRUE(add_circuit());
  // Two tasks of the engine's own: one ends with the token, one ignores it.
  std::atomic<bool> listener_ended{false}, deaf_ended{false};
  // The destructor sets the flag, so it is also set when a suspended task is aborted and its frame
  // destroyed. A plain assignment after the co_await would miss that case.
  struct Mark {
    std::atomic<bool>& flag;
    ~Mark() { flag = true; }
  };
  common::rt::CancellationToken token = engine->token();
  // The token and the flag are passed as parameters, since captures would end with this temporary
  // lambda while the task is still suspended. The flags are locals, so the stop below has to
  // finish before the test returns.
  engine->spawn([](common::rt::CancellationToken t, std::atomic<bool>& flag) -> asio::awaitable<void> {
    Mark mark{flag};
    co_await t.cancelled();
  }(token, listener_ended));
  // Nobody notifies it, so the waiting task can end only by being aborted. The task holds its own
  // shared pointer, which keeps the object valid for the whole wait.
  auto never = std::make_shared<common::rt::Notify>();
  engine->spawn([](std::shared_ptr<common::rt::Notify> n, std::atomic<bool>& flag) -> asio::awaitable<void> {
    Mark mark{flag};
    co_await n->notified();
  }(never, deaf_ended));

  // Joining already changed the status, so the observer's calls are counted from here.
  const int observed = bench.observed;
  const auto t0 = bench.clock->now();
  auto stopping = bench.spawn(stop_transport(*engine));
  // The stop is now waiting out its grace of 3 s. The listener must end without the clock moving,
  // while the deaf task keeps the stop open until the clock is advanced.
  ASSERT_TRUE(bench.clock->wait_for_sleeper(t0 + 3s));
  EXPECT_TRUE(support::TestRelay::wait([&] { return listener_ended.load(); }));
  EXPECT_FALSE(deaf_ended);
  EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout) << "the deaf task holds the stop until 3 s";
  bench.clock->advance(3s);
  Bench::got(stopping);
  EXPECT_TRUE(deaf_ended) << "aborted at the deadline";

  EXPECT_EQ(bench.log.lines("VPN transport stopping").size(), 1u);
  auto circuits = bench.log.lines("VPN circuit stopping");
  ASSERT_EQ(circuits.size(), 1u);
  // The path has two entries, the engine and the relay, which count as one hop. Nothing was sent
  // through the circuit, hence 0 blocks and no round trip.
  EXPECT_EQ(*circuits[0].field("hops"), "1");
  EXPECT_EQ(*circuits[0].field("emitted_blocks"), "0");
  EXPECT_EQ(*circuits[0].field("round_trip_micros"), "none");
  EXPECT_TRUE(engine->token().is_cancelled());
  EXPECT_FALSE(manager().is_registered(engine->registered_identity()));
  EXPECT_EQ(manager().connected_relay_count(), 0u);
  EXPECT_EQ(bench.status->snapshot().relays, 0u);
  EXPECT_EQ(bench.observed, observed + 1) << "told once of the count going to 0";
  EXPECT_TRUE(support::TestRelay::wait([&] {
    auto connections = relay.relay->connections();
    return !connections.empty() && connections.back().closed.has_value();
  })) << "the relay connection was closed";
  // How many summaries a stop writes is not fixed here, so the number is kept and the second stop
  // is expected to double it.
  const auto summaries = bench.log.lines("VPN process send phase approximate interval summary").size() +
                         bench.log.lines("VPN process receive phase approximate interval summary").size();

  // Again: every line once more, the summaries against the same start-up baseline; nobody told.
  // The circuit goes with the relay connection (once the client's side has seen it close, which
  // can come after the relay's); one there again is shown again.
  EXPECT_TRUE(support::TestRelay::wait([&] { return manager().circuit_summaries().empty(); }));
  // Inserted only after the wait above. Put back earlier, the circuit could be removed together
  // with the old one, and the second stop would have none to show.
  ASSERT_TRUE(add_circuit());
  // Needs no advance of the clock: both tasks of the engine ended during the first stop.
  bench.stop(*engine);
  EXPECT_EQ(bench.log.lines("VPN transport stopping").size(), 2u);
  EXPECT_EQ(bench.log.lines("VPN circuit stopping").size(), 2u);
  EXPECT_EQ(bench.log.lines("VPN process send phase approximate interval summary").size() +
                bench.log.lines("VPN process receive phase approximate interval summary").size(),
            2 * summaries);
  // The relay count was already 0, so the second stop changes nothing that the observer would hear
  // of.
  EXPECT_EQ(bench.observed, observed + 1);
}

// A session that `device` established with the engine's identity, through the identity's own
// peer-session endpoint, over real control frames; `request` tells the device's requests apart.
std::shared_ptr<sa::LiveSession> established_by(vantor_client_lib::network::NetworkManager& manager,
                                                const std::string& identity, const asym::IdentityKey& recipient,
                                                const std::pair<std::shared_ptr<const asym::LocalSigningKey>, asym::IdentityKey>& device,
                                                std::uint8_t request) {
  namespace frames = relay_lib::schema::peer_session;
  // Plays the device's side by hand against the engine's endpoint: Open brings a Challenge, the
  // signed Establishment brings a Confirmation, and the device checks that before the session
  // counts as established.
  auto local = manager.identities.get(identity).value().peer_sessions;
  // Both frames of one establishment carry the same id. Only the first byte differs between calls,
  // so a test must give each new session of a device its own number.
  sa::Bytes32 request_id{};
  request_id[0] = request;
  // The result can fail, and it can also succeed without a reply frame; both have to be ruled out
  // before the frame is decoded.
  auto challenge_frame = local->handle_control(device.second, frames::encode(request_id, frames::Open{}));
  EXPECT_TRUE(challenge_frame && *challenge_frame);
  auto challenge = std::get<frames::Challenge>(frames::decode(**challenge_frame).value().payload).challenge;
  auto pending = sa::build_signed_challenge(device.first, recipient, sa::peer_session_binding(), challenge,
                                            common::Duration::from_secs(600), common::Instant::now)
                     .value();
  auto confirmation_frame =
      local->handle_control(device.second, frames::encode(request_id, frames::Establishment{pending.establishment}));
  EXPECT_TRUE(confirmation_frame && *confirmation_frame);
  auto confirmation = std::get<frames::Confirmation>(frames::decode(**confirmation_frame).value().payload).confirmation;
  auto initiator = sa::check_state(std::move(pending), confirmation, common::Instant::now).value();
  // The device's checked state supplies only the id. What is returned is the session held by the
  // engine's endpoint, so finding it shows that both sides agree on the id. Callers check the
  // result before use.
  return local->sessions().session(initiator->session_id());
}

admission::home_admission::HomeGrant grant() {
  // Fixed fill bytes are enough. The session id made from 0x5a belongs to the Home grant and is
  // unrelated to the peer-session key that binds a sender.
  std::array<std::uint8_t, 16> attempt{}, session{}, v6{};
  attempt.fill(1);
  session.fill(0x5a);
  v6.fill(0xfd);
  AdmittedHomePolicy routes;
  routes.routes = {*common::ip_network::parse_network("192.168.1.0/24")};
  routes.generation = 4;
  return {.route_set = routes,
          .attempt_id = *HomeAttemptId::create(attempt),
          .session_id = *HomeSessionId::create(session),
          .tunnel_ipv6 = v6,
          .tunnel_ipv4 = {10, 77, 0, 9}};
}

// True for this one kind of failure only. Success and a missing endpoint both give false, so the
// test can tell a renewed authorization from a vanished session.
bool readmission(const common::Result<void, VpnError>& r) { return !r && r.error().kind() == VpnError::Kind::HomeReadmissionRequired; }

// Follows one authorization through the life of its device's sessions: bound to the first, renewed
// through a second, torn down by the relay and refused by a stopped engine. An unbound handle runs
// alongside to show which checks depend on an endpoint.
TEST_F(Joined, AuthorizationsHoldOnlyThroughTheDevicesLiveSession) {
  const auto device = asym::generate_signing_key();
  const auto intruder = asym::generate_signing_key();
  const std::string device_text = asym::encode_identity(device.second);
  const std::string intruder_text = asym::encode_identity(intruder.second);
  const std::string& id = engine->registered_identity();
  // The recipient is the bench's key, the one the engine was started with, so the device's
  // signature is made out to this engine.
  auto first = established_by(manager(), id, bench.key->identity(), device, 1);
  ASSERT_TRUE(first);
  const auth::SessionKey first_key = first->session_id();

  auto endpoint = engine->home_sender_endpoint(device_text, first_key);
  ASSERT_TRUE(endpoint) << endpoint.error().text();
  EXPECT_EQ(endpoint->deadline, first->deadline().time_point());
  EXPECT_TRUE(engine->check_home_endpoint(*endpoint));
  // Attacker: another sender naming the device's session, and a session key nobody holds.
  auth::SessionKey unknown = first_key;
  // Flips the lowest bit of the first byte, which gives a key of the right form that no session
  // has.
  unknown[0] ^= 1;
  for (auto looked_up : {engine->home_sender_endpoint(intruder_text, first_key), engine->home_sender_endpoint(device_text, unknown),
                         engine->home_sender_endpoint("not an identity", first_key)}) {
    ASSERT_FALSE(looked_up);
    EXPECT_EQ(looked_up.error().text(), kNoEndpoint);
  }

  auto inner = auth::HomeAuthorizationInner::create(grant(), *endpoint, false);
  ASSERT_TRUE(inner->activate());
  // Built straight from the inner state, this handle is bound to no endpoint. The handles that
  // authorize_sender returns are tied to the device's session as well.
  const auth::HomeAuthorization kept(inner);
  // Knowing the session key is not enough: the sender's identity must be the one that established
  // the session.
  auto intruding = auth::HomeAuthorization::authorize_sender(inner, engine, intruder_text, first_key);
  ASSERT_FALSE(intruding);
  EXPECT_EQ(intruding.error().text(), kNoEndpoint);
  auto bound = auth::HomeAuthorization::authorize_sender(inner, engine, device_text, first_key);
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_TRUE(bound->revalidate());

  // The device renews through a new session (which replaces its first one): the handle bound to
  // the old endpoint needs readmission, the unbound one stays valid.
  auto second = established_by(manager(), id, bench.key->identity(), device, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(engine->check_home_endpoint(*endpoint).error().text(), kNoEndpoint) << "the first session is gone";
  auto renewed = engine->home_sender_endpoint(device_text, second->session_id());
  ASSERT_TRUE(renewed);
  // Renewal goes through the shared inner state, so it also affects the handle bound earlier: its
  // endpoint is no longer the current one, and it reports readmission instead of a missing
  // endpoint.
  ASSERT_TRUE(kept.renew(*renewed));
  EXPECT_TRUE(readmission(bound->revalidate()));
  EXPECT_TRUE(kept.revalidate());
  // The same inner state serves again after the renewal; only the handle has to be made anew from
  // the second session's key.
  auto rebound = auth::HomeAuthorization::authorize_sender(inner, engine, device_text, second->session_id());
  ASSERT_TRUE(rebound);
  EXPECT_TRUE(rebound->revalidate());

  // The relay tears the device's session down (it came back on a new connection): the bound
  // handle's check says so, unchanged, and the session's key finds no endpoint any more; the
  // unbound handle does not look at endpoints.
  relay.side->tear_down_sessions(device_text);
  // The teardown travels over the relay connection and takes a moment, so the test polls until the
  // handle notices.
  ASSERT_TRUE(support::TestRelay::wait([&] { return !rebound->revalidate(); }));
  EXPECT_EQ(rebound->revalidate().error().text(), kNoEndpoint);
  EXPECT_EQ(engine->home_sender_endpoint(device_text, second->session_id()).error().text(), kNoEndpoint);
  // The endpoint fetched before the teardown sees it through its link, without a new lookup.
  EXPECT_TRUE(renewed->link->ended());
  EXPECT_TRUE(kept.revalidate());

  // A stopping engine vouches for no endpoint, not even a live session's.
  auto fourth = established_by(manager(), id, bench.key->identity(), device, 4);
  auto live = engine->home_sender_endpoint(device_text, fourth->session_id());
  ASSERT_TRUE(live);
  bench.stop(*engine);
  EXPECT_EQ(engine->home_sender_endpoint(device_text, fourth->session_id()).error().text(), kNoEndpoint);
  EXPECT_EQ(engine->check_home_endpoint(*live).error().text(), kNoEndpoint);
  EXPECT_TRUE(live->link->ended()) << "the registration ended with the stop";
}

// The relay client's send as a test sets it: it answers at once, or holds until released.
class ScriptedSend final : public DirectSend {
 public:
  boost::asio::awaitable<common::Result<std::string, std::string>> send_direct(
      std::string sender, std::string target, std::vector<std::uint8_t> payload) override {
    {
      // The block ends the lock before any co_await. Held across a suspension, the mutex could be
      // unlocked on another thread. The call is recorded before the hold, so a test can see a send
      // that is still in progress.
      std::lock_guard lock(mutex);
      calls.push_back({std::move(sender), std::move(target), std::move(payload)});
    }
    if (hold) {
      co_await released.notified();
      // This text would show up if the send ended through the release; the cancellation test
      // expects a different one.
      co_return std::unexpected(std::string("released"));
    }
    if (failure) co_return std::unexpected(*failure);
    co_return std::string("first-hop");
  }
  struct Call {
    std::string sender, target;
    std::vector<std::uint8_t> payload;
  };
  // Returns a copy made under the lock, as a send may add a call from a runtime thread at the same
  // time.
  std::vector<Call> taken() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // hold and failure have no lock of their own: tests set them before they spawn the send.
  bool hold = false;
  std::optional<std::string> failure;
  common::rt::Notify released;
  std::mutex mutex;
  std::vector<Call> calls;
};

struct Sending : Joined {
  std::shared_ptr<ScriptedSend> through = std::make_shared<ScriptedSend>();
  void SetUp() override {
    // Must come before Joined::SetUp, which starts the engine and reads bench.direct while doing
    // so.
    bench.direct = through;
    Joined::SetUp();
  }
  void TearDown() override {
    // Wakes held sends first, then stops the engine. The null check matters because TearDown also
    // runs when SetUp failed before there was an engine.
    through->released.notify_waiters();
    if (engine) bench.stop(*engine);
  }
  common::Result<std::string, VpnError> send(std::string target, std::vector<std::uint8_t> payload) {
    auto sent = bench.spawn(send_vpn_payload(*engine, std::move(target), std::move(payload)));
    return Bench::got(sent);
  }
};

TEST_F(Sending, APayloadGoesFromTheRegisteredIdentityToThePeerAndTheRelayClientsValueComesBack) {
  auto sent = send("peer-identity", {1, 2, 3});
  ASSERT_TRUE(sent) << sent.error().text();
  // The value that the scripted send returned comes back unchanged.
  EXPECT_EQ(*sent, "first-hop");
  auto calls = through->taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].sender, engine->registered_identity());
  EXPECT_EQ(calls[0].target, "peer-identity");
  EXPECT_EQ(calls[0].payload, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(Sending, TheRelayClientsRefusalFailsClosedWithItsText) {
  // The refusal is scripted, so the 64 bytes need not really be too large. The test is about the
  // text being passed on behind the fail-closed prefix, with no second attempt.
  through->failure = "Encrypted payload exceeds the supported size";
  auto sent = send("peer-identity", std::vector<std::uint8_t>(64, 0));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "mesh transport error: circuit-only delivery failed closed: Encrypted payload exceeds the supported size");
  EXPECT_EQ(through->taken().size(), 1u) << "never retried";
}

TEST_F(Sending, AStoppedEngineCancelsTheSendInProgress) {
  through->hold = true;
  auto sent = bench.spawn(send_vpn_payload(*engine, "peer-identity", {9}));
  // Waits up to 500 times 2 ms, about one second, until the send has reached the scripted client.
  // Cancelling before that would not test a send in progress.
  for (int i = 0; i < 500 && through->taken().empty(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(through->taken().size(), 1u);
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout) << "the send holds until the engine stops";
  // Only the engine's token is cancelled and the scripted send stays held, so the end has to come
  // from the token.
  engine->token().cancel();
  auto result = Bench::got(sent);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "service state error: VPN send cancelled");
}

// This uses Joined and not Sending: bench.direct stays null, so the engine runs without a
// circuit-only send and the payload is refused instead of taking another way.
TEST_F(Joined, WithoutTheRelayClientsSendEveryPayloadFailsClosed) {
  auto sent = bench.spawn(send_vpn_payload(*engine, "peer-identity", {1}));
  auto result = Bench::got(sent);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "mesh transport error: circuit-only delivery failed closed: Not connected");
}

}  // namespace engine_start_test
}  // namespace mesh_vpn::mesh
