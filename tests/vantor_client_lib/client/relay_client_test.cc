// The relay client's authenticated connection against the test relay over real QUIC on loopback:
// the channel handshake as the relay checks it (the binding it recomputes, the block it re-checks
// with libargon2), every reply fault with its text, the response wait, identity views, the
// proof-of-work permits and the liveness probe.
#include <openssl/curve25519.h>

#include <cmath>
#include <limits>
#include <thread>
#include <variant>

#include "common/result.h"
#include "common/rt/deadline.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/pow/hashing.h"
#include "relay_lib/pow/policy.h"
#include "relay_lib/pow/producer.h"
#include "relay_lib/transport/quic_client/request_response.h"
#include "support/test_clock.h"
#include "vantor_client_lib/client/channel_handshake.h"
#include "vantor_client_lib/client/relay_fixture.h"
#include "vantor_client_lib/client/request.h"
#include "vantor_client_lib/network/peer_sessions/channel.h"

namespace client_relay_client_test {

using namespace relay_fixture;
using support::ReplyFault;
using support::TestRelay;
namespace channel_handshake = vantor_client_lib::client::channel_handshake;

TEST(RelayClientHandshake, EachSessionProtocolAuthenticatesWithItsBinding) {
  // The compiled-in difficulty (Argon2d, t_cost 1, m_cost 8, n_bits 16) is what the client's
  // policy demands of its hello, checked without mining: 2^16 Argon2d hashes within the hello's
  // 9 s window fail on a machine that is busy enough.
  const Difficulty compiled_in{.t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 16, .hash_len_chars = 32,
                               .compression_level = 9};
  {
    RelayBench bench({.client_handshake = std::nullopt});
    EXPECT_EQ(bench.config->difficulty.client_handshake, compiled_in);
    const auto& rules = std::get<std::shared_ptr<const relay_lib::pow::policy::PowPolicy>>(bench.circuits->command_difficulty);
    auto demanded = rules->sending_difficulty(relay_lib::pow::policy::kHandshakeCommand, relay_lib::pow::policy::Role::Client,
                                              std::nullopt, client::relay_client::floor_difficulty());
    ASSERT_TRUE(demanded) << demanded.error().text();
    EXPECT_EQ(*demanded, compiled_in);
  }
  struct Case {
    std::string protocol;
    std::uint8_t version;
  };
  const Case cases[] = {{"vantorlink-session-v2-0.1.168", 0xA8},
                        {"vantorlink-session-v2", 0xA9},
                        {"vantorlink-session-batch-v1", 0xA9},
                        {"vantorlink-session-v2-0.1.169", 0xA9}};
  bool first = true;
  for (const auto& c : cases) {
    // The first mines in the compiled-in mode, with four bits, and the relay re-checks it with
    // libargon2.
    Difficulty argon2 = compiled_in;
    argon2.n_bits = 4;
    RelayBench bench({.protocol = c.protocol, .client_handshake = first ? argon2 : express(4)});
    auto id = new_identity();
    auto authenticated = bench.authenticate(id);
    ASSERT_TRUE(authenticated) << c.protocol << ": " << authenticated.error();
    auto records = bench.side->records();
    ASSERT_EQ(records.size(), 1u) << c.protocol;
    EXPECT_FALSE(records[0].error) << c.protocol << ": " << *records[0].error;
    EXPECT_EQ(records[0].context, (std::array<std::uint8_t, 3>{0x00, 0x01, c.version})) << c.protocol;
    EXPECT_TRUE(records[0].binding_matched);
    EXPECT_TRUE(records[0].proof_rechecked);
    EXPECT_EQ(records[0].identity, id.text);
    EXPECT_EQ(records[0].client_max_bytes_per_second, 100'000u);  // the compiled-in target_bps
    EXPECT_EQ(authenticated->relay_identity->read(), bench.side->identity());
    EXPECT_EQ(authenticated->client_max_bytes_per_second, 100'000u);
    if (first) {
      EXPECT_EQ(records[0].difficulty, argon2);
    }
    first = false;
  }
}

TEST(RelayClientHandshake, AnotherProtocolIsRefusedBeforeAnythingIsSent) {
  RelayBench bench({.protocol = "hq-29"});
  auto refused = bench.authenticate(new_identity());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "relay did not negotiate the required session protocol");
  EXPECT_EQ(bench.side->streams(), 0u);
}

TEST(RelayClientHandshake, ReplyFaultsAndTheirTexts) {
  RelayBench bench;
  struct Case {
    const char* what;
    std::function<void(support::RelayHandshake&)> arrange;
    std::optional<std::string> text;  // none: authenticated
  };
  const auto fault = [](ReplyFault f) { return [f](support::RelayHandshake& s) { s.set_fault(f); }; };
  const auto aged = [](std::chrono::nanoseconds age) { return [age](support::RelayHandshake& s) { s.set_block_age(age); }; };
  const Case cases[] = {
      {"another TLS session's binding", fault(ReplyFault::ForeignBinding), "channel handshake exporter binding mismatch"},
      {"block 10 s old", aged(10s), "relay handshake block proof or timestamp is invalid"},
      {"block 8 s old", aged(8s), std::nullopt},
      {"block 10 s ahead", aged(-10s), "relay handshake block proof or timestamp is invalid"},
      {"command 1", fault(ReplyFault::ReplyCommand1), "unexpected channel handshake command"},
      {"another relay's name under this key", fault(ReplyFault::ForeignIdentity), "channel handshake author mismatch"},
      {"signature", fault(ReplyFault::BadSignature), "relay handshake envelope signature is invalid"},
      {"no handshake", fault(ReplyFault::NotHandshake), "relay did not complete the authenticated channel handshake"},
      {"another expected peer", fault(ReplyFault::OtherExpectedPeer), "channel handshake expected peer mismatch"},
      {"another challenge", fault(ReplyFault::WrongPeerChallenge), "channel handshake peer challenge mismatch"},
      {"a target", fault(ReplyFault::Targeted), "channel handshake contains unexpected envelope fields"},
      {"nothing", fault(ReplyFault::Empty), "relay handshake response is empty"},
  };
  // A session the relay holds with another peer, whose binding the foreign-binding reply carries.
  auto elsewhere = bench.connect();
  ASSERT_TRUE(TestRelay::wait([&] { return bench.side->sessions() == 1; }));
  for (const auto& c : cases) {
    bench.side->set_fault(ReplyFault::None);
    bench.side->set_block_age(0s);
    c.arrange(*bench.side);
    auto id = new_identity();
    auto r = bench.authenticate(id);
    if (!c.text) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), *c.text) << c.what;
    // Nothing of a failed authentication stays: its pacing budget was withdrawn.
    ASSERT_FALSE(id.upload->calls().empty()) << c.what;
    EXPECT_EQ(id.upload->calls().back().second, std::nullopt) << c.what;
  }
  // A reply cut short: the envelope decoder's text, with the range that ran past the end.
  bench.side->set_fault(ReplyFault::Truncated);
  auto cut = bench.authenticate(new_identity());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("FlatBuffer envelope error: Range [")) << cut.error();
}

// A relay block declaring one Argon2 evaluation of 10,000 passes over 32 MiB (minutes each) is
// refused on its declaration: the client computes no Argon2 hash at all.
TEST(RelayClientHandshake, DeclaredCostAboveTheCeilingIsNotHashed) {
  RelayBench bench;
  bench.side->set_declared(Difficulty{.t_cost = 10'000, .m_cost = 32'768, .p_cost = 1, .n_bits = 16, .hash_len_chars = 32});
  const auto before = relay_lib::pow::hashing::argon2_evaluations();
  const auto started = std::chrono::steady_clock::now();
  auto r = bench.authenticate(new_identity());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "relay handshake block proof or timestamp is invalid");
  EXPECT_EQ(relay_lib::pow::hashing::argon2_evaluations(), before);  // the express hello is not Argon2 either
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The wait is measured from the request: time spent before it (here 4 s waiting for a mining
// permit) does not count.
TEST(RelayClientHandshake, SilentRelayTimesOutFiveSecondsAfterTheRequest) {
  RelayBench bench;
  bench.side->set_fault(ReplyFault::Silent);
  auto clock = std::make_shared<support::TestClock>();
  const auto from = clock->now();
  auto& permits = relay_lib::pow::producer::mining_permits();
  std::vector<common::rt::Semaphore::Permit> held;
  while (auto p = permits.try_acquire()) held.push_back(std::move(*p));
  ASSERT_EQ(held.size(), 4u);
  auto id = new_identity();
  auto waiting = bench.start(client::RelayClient::authenticate(bench.authentication(id, nullptr, clock)));
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // the wait for a permit, bounded by the hello's signed time
  clock->advance(4s);
  EXPECT_EQ(bench.side->streams(), 0u);
  held.clear();
  ASSERT_TRUE(TestRelay::wait([&] { return bench.side->streams() == 1; }));
  ASSERT_TRUE(clock->wait_for_sleeper(from + 4s + 5s));
  clock->advance(4'999ms);
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  clock->advance(1ms);
  auto r = RelayBench::got(waiting, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "relay handshake response timed out");
}

TEST(RelayClientHandshake, TransportNotOpenOrOfAnotherIdentity) {
  RelayBench bench;
  auto id = new_identity();
  auto transport = bench.connect();
  ASSERT_TRUE(TestRelay::wait([&] { return bench.relay->connections().size() == 1; }));
  bench.relay->close_all(0, "bye");
  ASSERT_TRUE(TestRelay::wait([&] { return !quic_client::connection_is_open(*transport); }));
  auto closed = bench.authenticate(id, transport);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "relay transport is not connected before the channel handshake");

  auto other = new_identity();
  auto inputs = bench.authentication(id);
  inputs.identity.peer_sessions = other.sessions;  // made for another identity
  auto mismatch = bench.run(vantor_client_lib::network::peer_sessions::authenticate(std::move(inputs)));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "peer session manager identity does not match the channel identity");
  EXPECT_EQ(bench.side->streams(), 0u);
}

// Rules that could not be built: the circuit manager holds their failure, which ends the handshake
// before anything is mined or sent.
TEST(RelayClientHandshake, UnusableDifficultyRulesEndTheHandshake) {
  auto config = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION).value();
  config.difficulty.client_handshake = express(4);
  (*config.difficulty.cmd_difficulty)["x"] = relay_lib::pow::policy::DifficultyRule{};
  RelayBench bench({.config = std::make_shared<const relay_lib::config::NetworkConfig>(std::move(config))});
  auto r = bench.authenticate(new_identity());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid configured proof-of-work policy: command key 'x' is not a valid u16");
  EXPECT_EQ(bench.side->streams(), 0u);
}

TEST(RelayClientViews, AViewMustNameTheConnectionsRelay) {
  RelayBench bench;
  auto first = new_identity();
  auto client = bench.authenticate(first);
  ASSERT_TRUE(client) << client.error();
  const auto relay = bench.side->identity();

  auto second = new_identity();
  auto view = bench.run(client::RelayClient::authenticate_identity(*client, second.inputs()));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->identity, second.text);
  EXPECT_EQ(view->transport, client->transport);
  EXPECT_EQ(view->relay_identity, client->relay_identity);
  EXPECT_EQ(view->identity_states, client->identity_states);
  EXPECT_NE(view->keys, client->keys);
  // The view's own X25519 material: its static secret from its signing key, its public key from
  // its secret; every copy of a client shares the one object.
  std::array<std::uint8_t, 32> derived{};
  X25519_public_from_private(derived.data(), view->keys->session_secret().data());
  EXPECT_EQ(derived, view->keys->session_public());
  EXPECT_EQ(view->keys->static_secret(), relay_lib::crypto::asymmetric::x25519_secret_from_signing_key(*second.key));
  EXPECT_NE(view->keys->session_secret(), client->keys->session_secret());
  auto copy = *view;
  EXPECT_EQ(copy.keys, view->keys);
  EXPECT_NE(view->identity_state, client->identity_state);
  EXPECT_EQ(client->identity_states->size(), 2u);

  // Authenticated anew with the same pacing: the identity's registration is reused.
  auto again = bench.run(client::RelayClient::authenticate_identity(*client, second.inputs()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->identity_state, view->identity_state);

  // The address now reaches another relay: the view is refused, the slot keeps the first relay.
  bench.side->set_signer(relay_lib::crypto::asymmetric::generate_signing_key().first);
  auto third = new_identity();
  auto other = bench.run(client::RelayClient::authenticate_identity(*client, third.inputs()));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "identity view authenticated a different relay");
  EXPECT_EQ(client->relay_identity->read(), relay);

  // No relay identity on the connection yet: refused before any handshake.
  auto unauthenticated = *client;
  unauthenticated.relay_identity = std::make_shared<client::RelayIdentitySlot>();
  const auto streams = bench.side->streams();
  auto none = bench.run(client::RelayClient::authenticate_identity(unauthenticated, new_identity().inputs()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "relay identity is unavailable");
  EXPECT_EQ(bench.side->streams(), streams);
}

// Four handshakes mine endlessly and hold the process's four permits; a fifth, however cheap,
// mines only once one of them gives its permit back.
// Four handshakes that mine for ever hold the four permits; a fifth waits for one, and mines
// and completes once the four have been stopped at their deadline. The four's deadline is on a
// clock the test moves, once the fifth is connected and can go no further without a permit: on
// real time it could pass while the fifth was still connecting on a busy machine, and the fifth
// then took a permit before anything was checked.
TEST(RelayClientHandshake, FiveHandshakesShareFourMiningPermits) {
  RelayBench bench;  // the fifth's: express 4
  auto endless_config = relay_config(express(32));
  auto endless = std::make_shared<relay_lib::circuit::CircuitManager>(relay_lib::circuit::manager_settings(*endless_config));
  auto& permits = relay_lib::pow::producer::mining_permits();
  ASSERT_EQ(permits.available(), 4u);
  auto deadlines = std::make_shared<support::TestClock>();
  const auto deadline = deadlines->now() + 1500ms;
  std::vector<std::future<common::Result<client::RelayClient, std::string>>> miners;
  for (int i = 0; i < 4; ++i) {
    auto inputs = bench.authentication(new_identity());
    inputs.circuits = endless;
    miners.push_back(bench.start([](client::Authentication a, std::shared_ptr<support::TestClock> clock,
                                    support::TestClock::Instant until) -> asio::awaitable<common::Result<client::RelayClient, std::string>> {
      auto bounded = co_await common::rt::with_timer(client::RelayClient::authenticate(std::move(a)), clock->sleep_until(until));
      if (!bounded) co_return std::unexpected(std::string(bounded.error().text()));
      co_return std::move(*bounded);
    }(std::move(inputs), deadlines, deadline)));
  }
  ASSERT_TRUE(TestRelay::wait([&] { return permits.available() == 0; }));
  ASSERT_TRUE(TestRelay::wait([&] { return bench.side->sessions() == 4; }));
  auto fifth = bench.start(client::RelayClient::authenticate(bench.authentication(new_identity())));
  // Connected, the fifth's next step is its hello's proof, which takes a permit.
  ASSERT_TRUE(TestRelay::wait([&] { return bench.side->sessions() == 5; }));
  EXPECT_EQ(fifth.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(bench.side->streams(), 0u) << "the fifth mined without a permit";
  ASSERT_TRUE(deadlines->wait_for_sleepers(4));
  deadlines->advance(1500ms);
  for (auto& m : miners) {
    auto r = RelayBench::got(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "deadline elapsed");
  }
  auto r = RelayBench::got(fifth);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(TestRelay::wait([&] { return permits.available() == 4; }));
}

TEST(RelayClientRequests, EmptyAndLargestAnswers) {
  RelayBench bench;
  auto transport = bench.connect();
  const auto connection = *transport->connection();
  std::vector<std::uint8_t> request(300, 0x11);
  auto& metrics = relay_lib::metrics::SendPhaseMetrics::global();

  bench.side->set_fault(ReplyFault::Padding);
  bench.side->set_padding(0);
  auto empty = bench.run(quic_client::request_response(*transport, request));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "application response stream closed without a response");
  auto raw_empty = bench.run(client::request_on_connection(connection, request));
  ASSERT_TRUE(raw_empty) << raw_empty.error();
  EXPECT_TRUE(raw_empty->empty());

  bench.side->set_padding(1'049'088);
  const auto sent = metrics.sent_bytes_a(), received = metrics.received_bytes_a();
  auto largest = bench.run(quic_client::request_response(*transport, request));
  ASSERT_TRUE(largest) << largest.error().text();
  EXPECT_EQ(largest->size(), 1'049'088u);
  EXPECT_EQ(metrics.sent_bytes_a() - sent, 300u);
  EXPECT_EQ(metrics.received_bytes_a() - received, 1'049'088u);
  // The connection's own form counts nothing.
  auto raw = bench.run(client::request_on_connection(connection, {}));
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->size(), 1'049'088u);
  EXPECT_EQ(metrics.received_bytes_a() - received, 1'049'088u);

  bench.side->set_padding(1'049'089);
  auto over = bench.run(quic_client::request_response(*transport, request));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "stream too long");
  auto raw_over = bench.run(client::request_on_connection(connection, request));
  ASSERT_FALSE(raw_over);
  EXPECT_EQ(raw_over.error(), "stream too long");

  auto unconnected = bench.run([](relay_lib::config::QuicConfig s) -> asio::awaitable<std::shared_ptr<quic_client::QuicClient>> {
    co_return std::make_shared<quic_client::QuicClient>(quic_client::build_client_config(s).value());
  }(bench.config->quic));
  auto not_connected = bench.run(quic_client::request_response(*unconnected, request));
  ASSERT_FALSE(not_connected);
  EXPECT_EQ(not_connected.error().text(), "Not connected");
}

TEST(RelayClientProbe, AMuteRelayFailsAtThreeSeconds) {
  RelayBench bench;
  auto clock = std::make_shared<common::rt::ManualClock>();
  auto client = bench.run(client::RelayClient::authenticate(bench.authentication(new_identity(), nullptr, clock)));
  ASSERT_TRUE(client) << client.error();
  bench.side->set_fault(ReplyFault::Silent);
  auto probe = bench.start(client::RelayClient::probe_path_liveness(*client));
  ASSERT_TRUE(TestRelay::wait([&] { return bench.side->streams() == 2; }));
  clock->advance(2'999ms);
  EXPECT_EQ(probe.wait_for(300ms), std::future_status::timeout);
  clock->advance(1ms);
  auto [handed_back, outcome] = RelayBench::got(probe, 10s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "relay path liveness probe timed out");
  EXPECT_EQ(handed_back.identity_state, client->identity_state);
}

TEST(RelayClientProbe, AnAnswerMustNameTheSameRelay) {
  RelayBench bench;
  auto client = bench.authenticate(new_identity());
  ASSERT_TRUE(client) << client.error();
  auto [same, ok] = bench.run(client::RelayClient::probe_path_liveness(*client));
  EXPECT_TRUE(ok) << ok.error();
  bench.side->set_signer(relay_lib::crypto::asymmetric::generate_signing_key().first);
  auto [other, changed] = bench.run(client::RelayClient::probe_path_liveness(*client));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "relay path liveness identity changed");
  bench.side->set_fault(ReplyFault::ReplyCommand1);
  auto [failed, refused] = bench.run(client::RelayClient::probe_path_liveness(*client));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unexpected channel handshake command");
}

// The rate the hello announces comes from the configuration's `[scaling]` target.
TEST(RelayClientRecord, AnnouncedRateFromTheScalingTarget) {
  for (const auto& [target, announced] : {std::pair{0.3, std::uint64_t{1}},
                                          std::pair{1e30, std::numeric_limits<std::uint64_t>::max()}}) {
    auto config = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION).value();
    config.difficulty.client_handshake = express(4);
    config.scaling.target_bps = target;
    RelayBench bench({.config = std::make_shared<const relay_lib::config::NetworkConfig>(std::move(config))});
    auto c = bench.authenticate(new_identity());
    ASSERT_TRUE(c) << target << ": " << c.error();
    EXPECT_EQ(c->client_max_bytes_per_second, announced) << target;
    ASSERT_EQ(bench.side->records().size(), 1u);
    EXPECT_EQ(bench.side->records()[0].client_max_bytes_per_second, announced) << target;
  }
}

TEST(RelayClientRecord, AnnouncedRateAndTheFloor) {
  EXPECT_EQ(client::relay_client::announced_rate(0.3), 1u);
  EXPECT_EQ(client::relay_client::announced_rate(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(client::relay_client::announced_rate(100000.9), 100'000u);
  EXPECT_EQ(client::relay_client::announced_rate(18'446'744'073'709'551'616.0), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(client::relay_client::announced_rate(-5), 1u);
  EXPECT_EQ(client::relay_client::announced_rate(std::nan("")), 1u);

  client::RelayClient empty;
  EXPECT_EQ(client::relay_client::identity_slot_read(empty), client::relay_client::floor_difficulty());
  EXPECT_EQ(client::relay_client::floor_difficulty(), express(1));
}

}  // namespace client_relay_client_test
