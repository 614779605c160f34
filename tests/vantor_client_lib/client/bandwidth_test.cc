// A relay's bandwidth assignment on an authenticated connection to the test relay: adopted into
// the identity's difficulty table and pacing, refused out of order, ignored from a superseded
// connection, withdrawn, updated by the relay's own command-20 frames (their origin checked
// before anything is decoded, their claim before anything is hashed), and never left in pacing by
// a connection that closes meanwhile.
#include <stdexcept>
#include <thread>
#include <utility>

#include "quic/runtime/recv_stream.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/pow/hashing.h"
#include "vantor_client_lib/client/relay_fixture.h"
#include "vantor_client_lib/client/upload_pacing.h"
#include "vantor_client_lib/download_pacing.h"

namespace client_bandwidth_test {

using namespace relay_fixture;
namespace ba = relay_lib::schema::bandwidth_assignment;
namespace identity_difficulty = relay_lib::circuit::identity_difficulty;
using vantor_client_lib::PacingPolicy;
using Policy = std::optional<PacingPolicy>;

ba::Assignment assignment(std::uint64_t generation, bool cooperative = true) {
  ba::Assignment a{.difficulty = express(6),
                   .total_bytes_per_second = 3'000,
                   .upload_bytes_per_second = 1'000,
                   .download_bytes_per_second = 2'000,
                   .generation = generation,
                   .valid_for_milliseconds = 30'000,
                   .work_quantum_bytes = 4'096,
                   .cooperative_pacing = cooperative};
  // Without cooperative pacing only the total travels; both directions read back as it.
  if (!cooperative) a.upload_bytes_per_second = a.download_bytes_per_second = a.total_bytes_per_second;
  return a;
}

// The relay's own block for an assignment applied directly.
client::BlockRecord block_of(const std::string& author, std::vector<std::vector<std::uint8_t>> route = {}) {
  client::BlockRecord b;
  b.pub_key = author;
  b.route = std::move(route);
  return b;
}

// What one identity's two pacing budgets of a connection hold now.
struct Budgets {
  std::optional<Policy> upload, download;
  friend bool operator==(const Budgets&, const Budgets&) = default;
};
Budgets budgets(const Identity& id, const client::RelayClient& c) {
  const auto budget = c.identity_state->budget_id;
  return {id.upload->current(budget), id.download->current(budget)};
}
const Budgets kUnpaced{Policy(), Policy()};

// The frame the relay pushes on a stream of its own, as the client reads it.
std::vector<std::uint8_t> pushed_frame(RelayBench& bench, const client::RelayClient& c, std::vector<std::uint8_t> frame) {
  auto reading = bench.start([](quic::runtime::Connection connection) -> asio::awaitable<std::vector<std::uint8_t>> {
    auto stream = co_await connection.accept_uni();
    if (!stream) throw std::runtime_error(stream.error().text());
    auto bytes = co_await stream->read_to_end(1 << 20);
    if (!bytes) throw std::runtime_error(bytes.error().text());
    co_return std::move(*bytes);
  }(*c.transport->connection()));
  bench.side->push(std::move(frame));
  return RelayBench::got(reading, 10s);
}

TEST(RelayBandwidth, FirstAssignmentIsAdoptedIntoPacingAndTheDifficultyTable) {
  RelayBench bench;
  bench.side->set_assignment(assignment(5));
  auto id = new_identity();
  auto c = bench.authenticate(id);
  ASSERT_TRUE(c) << c.error();
  const auto relay = bench.side->identity();
  EXPECT_EQ(c->bandwidth_snapshot(), assignment(5));
  EXPECT_EQ(client::relay_client::identity_slot_read(*c), express(6));
  EXPECT_EQ(identity_difficulty::relay_difficulty(*bench.circuits, relay), express(6));
  EXPECT_EQ(budgets(id, *c), (Budgets{Policy(PacingPolicy{1'000, 4'096}), Policy(PacingPolicy{2'000, 4'096})}));
  auto snapshot = client::relay_client::identity_snapshot(*c);
  EXPECT_EQ(snapshot.relay_identity, relay);
  EXPECT_EQ(snapshot.difficulties->relay_policy(relay), express(6));

  // The identity's handler hears of it when registered; an identity without one raises nothing.
  manager_fixture::ManagerBench manager;
  auto handler = std::make_shared<manager_fixture::RecordingHandler>();
  ASSERT_EQ(manager.manager->register_identity(id.key, handler), id.text);
  EXPECT_TRUE(manager.manager->raise_bandwidth_event(id.text, *c));
  ASSERT_TRUE(handler->wait_for(1));
  EXPECT_EQ(handler->lines(), std::vector<std::string>{"event:1"});
  EXPECT_TRUE(manager.manager->raise_bandwidth_event(new_identity().text, *c));
  client::RelayClient none = *c;
  none.identity_state = client::RelayIdentityState::create({.identity = id.text, .circuits = bench.circuits,
                                                            .relay_identity = c->relay_identity, .registry = nullptr,
                                                            .download_pacing = nullptr, .upload_pacing = nullptr});
  EXPECT_TRUE(manager.manager->raise_bandwidth_event(id.text, none));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handler->lines().size(), 1u);
}

// The running client's budgets: the relay's assignment paces the identity's upload gate and its
// download bucket; the connection given up takes both policies back.
TEST(RelayBandwidth, TheRelaysAssignmentPacesTheIdentitysRealBudgets) {
  RelayBench bench;
  bench.side->set_assignment(assignment(5));
  auto id = new_identity();
  auto upload = std::make_shared<vantor_client_lib::client::upload_pacing::UploadBudget>();
  auto download = std::make_shared<vantor_client_lib::download_pacing::DownloadBudget>();
  auto inputs = bench.authentication(id);
  inputs.identity.upload_pacing = upload;
  inputs.identity.download_pacing = download;
  auto c = bench.run(client::RelayClient::authenticate(std::move(inputs)));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(upload->effective(), (PacingPolicy{1'000, 4'096}));
  EXPECT_EQ(upload->gate().snapshot().policy, 1'000u);
  EXPECT_EQ(download->policy().first, (vantor_client_lib::download_pacing::PolicyValue{true, 2'000, 4'096}));
  c->release_pacing();
  EXPECT_EQ(upload->effective(), std::nullopt);
  EXPECT_EQ(upload->gate().snapshot().policy, std::nullopt);
  EXPECT_FALSE(download->policy().first.has_policy);
}

TEST(RelayBandwidth, WithoutCooperativePacingNoPolicyIsSet) {
  RelayBench bench;
  bench.side->set_assignment(assignment(5, false));
  auto id = new_identity();
  auto c = bench.authenticate(id);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->bandwidth_snapshot(), assignment(5, false));
  EXPECT_EQ(client::relay_client::identity_slot_read(*c), express(6));
  EXPECT_EQ(budgets(id, *c), kUnpaced);
}

TEST(RelayBandwidth, OrderSupersessionAndWithdrawal) {
  RelayBench bench;
  bench.side->set_assignment(assignment(5));
  auto id = new_identity();
  auto c = bench.authenticate(id);
  ASSERT_TRUE(c) << c.error();
  const auto relay = bench.side->identity();
  const auto paced = budgets(id, *c);

  auto older = c->apply_bandwidth_assignment(assignment(2), block_of(relay));
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error(), "assignment generation 2 precedes adopted generation 5");
  EXPECT_EQ(c->apply_bandwidth_assignment(assignment(9), block_of(new_identity().text)).error(),
            "relay bandwidth assignment block identity or route is invalid");
  EXPECT_EQ(c->apply_bandwidth_assignment(assignment(9), block_of(relay, {{1, 2, 3}})).error(),
            "relay bandwidth assignment block identity or route is invalid");
  // A withdrawal on the connection that adopted generation 5 is ignored.
  EXPECT_TRUE(c->withdraw_bandwidth_assignment(relay));
  EXPECT_EQ(c->bandwidth_snapshot(), assignment(5));
  EXPECT_EQ(budgets(id, *c), paced);

  // A newer connection of the same identity: the older one's assignments change nothing.
  bench.side->set_assignment(assignment(1));
  auto newer = bench.authenticate(id);
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_GT(newer->identity_state->connection_epoch, c->identity_state->connection_epoch);
  auto upload_calls = id.upload->calls().size();
  auto stale = assignment(9);
  stale.difficulty = express(9);
  EXPECT_TRUE(c->apply_bandwidth_assignment(stale, block_of(relay)));
  EXPECT_EQ(c->bandwidth_snapshot(), assignment(5));
  EXPECT_EQ(id.upload->calls().size(), upload_calls);
  EXPECT_EQ(identity_difficulty::relay_difficulty(*bench.circuits, relay), express(6));

  // Nothing adopted on a connection: the withdrawal its handshake made leaves no policy.
  bench.side->set_assignment(std::nullopt);
  auto other = new_identity();
  auto bare = bench.authenticate(other);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->bandwidth_snapshot(), std::nullopt);
  EXPECT_EQ(budgets(other, *bare), kUnpaced);
  EXPECT_EQ(client::relay_client::identity_slot_read(*bare), client::relay_client::floor_difficulty());
}

// An adoption left by an exception poisons the assignment's lock: every later reader and writer
// fails with the lock's text, writes nothing and leaves the lock free for the next caller.
TEST(RelayBandwidth, APoisonedAssignmentLockFailsReadersAndWritersAndHoldsNothing) {
  RelayBench bench;
  bench.side->set_assignment(assignment(5));
  auto id = new_identity();
  auto c = bench.authenticate(id);
  ASSERT_TRUE(c) << c.error();
  const auto relay = bench.side->identity();
  const auto paced = budgets(id, *c);
  auto& lock = c->identity_state->assignment.mutex;
  EXPECT_THROW(
      {
        common::PoisonWriteGuard hold(lock);
        throw std::runtime_error("adoption failed half-way");
      },
      std::runtime_error);
  ASSERT_TRUE(lock.poisoned());
  const std::string poisoned = "relay bandwidth assignment lock poisoned";

  auto read = c->bandwidth_snapshot();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), poisoned);
  EXPECT_EQ(lock.readers(), 0u);
  // The failed reader holds nothing: a writer takes the lock at once, and fails the same way.
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
  const auto upload_calls = id.upload->calls().size();
  EXPECT_EQ(c->apply_bandwidth_assignment(assignment(9), block_of(relay)).error(), poisoned);
  EXPECT_EQ(c->withdraw_bandwidth_assignment(relay).error(), poisoned);
  EXPECT_EQ(c->identity_state->assignment.value, assignment(5));
  EXPECT_EQ(id.upload->calls().size(), upload_calls);
  EXPECT_EQ(budgets(id, *c), paced);
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
  EXPECT_EQ(lock.readers(), 0u);

  // The identity's bandwidth event cannot be raised from it.
  manager_fixture::ManagerBench manager;
  ASSERT_EQ(manager.manager->register_identity(id.key, std::make_shared<manager_fixture::RecordingHandler>()), id.text);
  EXPECT_EQ(manager.manager->raise_bandwidth_event(id.text, *c).error(), poisoned);
}

TEST(RelayBandwidth, ApplyingWhileTheConnectionClosesLeavesNoPolicy) {
  RelayBench bench;
  auto id = new_identity();
  auto c = bench.authenticate(id);
  ASSERT_TRUE(c) << c.error();
  // The connection closes right after the upload budget took the policy.
  id.upload->on_next_apply([&] { quic_client::log_transport_closing(*c->transport); });
  EXPECT_TRUE(c->apply_bandwidth_assignment(assignment(3), block_of(bench.side->identity())));
  EXPECT_EQ(budgets(id, *c), kUnpaced);
  const auto calls = id.upload->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].second, Policy(PacingPolicy{1'000, 4'096}));
  // Closed before it starts: no policy at all.
  EXPECT_TRUE(c->apply_bandwidth_assignment(assignment(4), block_of(bench.side->identity())));
  EXPECT_EQ(budgets(id, *c), kUnpaced);
}

TEST(RelayBandwidth, ReleasingTheConnectionsPacingClearsEveryIdentity) {
  RelayBench bench;
  bench.side->set_assignment(assignment(5));
  auto first = new_identity(), second = new_identity();
  auto c = bench.authenticate(first);
  ASSERT_TRUE(c) << c.error();
  auto view = bench.run(client::RelayClient::authenticate_identity(*c, second.inputs()));
  ASSERT_TRUE(view) << view.error();
  EXPECT_NE(budgets(second, *view), kUnpaced);
  c->release_pacing();
  EXPECT_EQ(budgets(first, *c), kUnpaced);
  EXPECT_EQ(budgets(second, *view), kUnpaced);
}

// Eight threads offer generations 1 to 64 at once: whatever the order, the assignment kept in the
// identity's state, its difficulty and its pacing are those of the newest the registry adopted.
TEST(RelayBandwidth, ConcurrentAssignmentsNeverInterleave) {
  RelayBench bench;
  auto id = new_identity();
  auto c = bench.authenticate(id);
  ASSERT_TRUE(c) << c.error();
  const auto relay = bench.side->identity();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t g = 1 + t; g <= 64; g += 8) {
        auto a = assignment(g);
        a.upload_bytes_per_second = 1'000 + g;
        a.download_bytes_per_second = 2'000 - g;
        a.difficulty = express(static_cast<std::uint8_t>(1 + g % 20));
        (void)c->apply_bandwidth_assignment(a, block_of(relay));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto snapshot = c->bandwidth_snapshot();
  ASSERT_TRUE(snapshot && *snapshot);
  const auto& kept = *snapshot;
  EXPECT_EQ(kept->generation, 64u);
  EXPECT_EQ(client::relay_client::identity_slot_read(*c), kept->difficulty);
  EXPECT_EQ(identity_difficulty::relay_difficulty(*bench.circuits, relay), kept->difficulty);
  EXPECT_EQ(budgets(id, *c), (Budgets{Policy(PacingPolicy{1'064, 4'096}), Policy(PacingPolicy{1'936, 4'096})}));
}

// A probe's answer without an assignment leaves the one this connection adopted in force.
TEST(RelayBandwidth, ProbeWithoutAnAssignmentKeepsTheAdoptedOne) {
  RelayBench bench;
  bench.side->set_assignment(assignment(5));
  auto id = new_identity();
  auto c = bench.authenticate(id);
  ASSERT_TRUE(c) << c.error();
  const auto paced = budgets(id, *c);
  bench.side->set_assignment(std::nullopt);
  auto [same, probed] = bench.run(client::RelayClient::probe_path_liveness(*c));
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_EQ(c->bandwidth_snapshot(), assignment(5));
  EXPECT_EQ(budgets(id, *c), paced);
  // A newer generation in the answer is applied.
  bench.side->set_assignment(assignment(6, false));
  auto [again, applied] = bench.run(client::RelayClient::probe_path_liveness(*c));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(c->bandwidth_snapshot(), assignment(6, false));
  EXPECT_EQ(budgets(id, *c), kUnpaced);
}

TEST(RelayBandwidth, UpdatesFromTheRelayAndWhatIsRefusedBeforeDecodingOrHashing) {
  RelayBench bench;
  auto id = new_identity();
  auto c = bench.authenticate(id);
  ASSERT_TRUE(c) << c.error();

  auto frame = pushed_frame(bench, *c, bench.side->update_frame(id.text, assignment(7)));
  ASSERT_TRUE(c->apply_bandwidth_update(frame));
  EXPECT_EQ(c->bandwidth_snapshot(), assignment(7));
  EXPECT_EQ(budgets(id, *c), (Budgets{Policy(PacingPolicy{1'000, 4'096}), Policy(PacingPolicy{2'000, 4'096})}));

  // Each block declares 10,000 passes over 32 MiB: minutes per hash, were any computed.
  const Difficulty huge{.t_cost = 10'000, .m_cost = 32'768, .p_cost = 1, .n_bits = 16, .hash_len_chars = 32};
  const auto another_relay = relay_lib::crypto::asymmetric::generate_signing_key().first;
  struct Case {
    const char* what;
    support::UpdateOptions options;
    std::string text;
  };
  const std::string origin = "relay bandwidth update origin or target is invalid";
  // A block whose difficulty cannot be read: its full decoding fails.
  const Difficulty unreadable{.t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 0, .hash_len_chars = 32};
  const Case cases[] = {
      {"another signer", {.declared = huge, .signer = another_relay}, origin},
      {"another signer, a block that does not decode", {.declared = unreadable, .signer = another_relay}, origin},
      {"the relay, a block that does not decode", {.declared = unreadable},
       "difficulty n_bits is outside the supported range"},
      {"another target", {.target = new_identity().text, .declared = huge}, origin},
      {"another command", {.command = 21, .declared = huge}, origin},
      {"no command", {.command = std::nullopt, .declared = huge}, origin},
      {"stale", {.age = 10s}, "relay bandwidth update proof, identity or timestamp is invalid"},
      // Command 20 has no rule here: the least express difficulty, so the Argon2 claim is refused.
      {"Argon2 claim", {.declared = huge}, "proof-of-work mode differs from the required policy"},
  };
  const auto before = relay_lib::pow::hashing::argon2_evaluations();
  for (const auto& c2 : cases) {
    auto r = c->apply_bandwidth_update(bench.side->update_frame(id.text, assignment(8), c2.options));
    ASSERT_FALSE(r) << c2.what;
    EXPECT_EQ(r.error(), c2.text) << c2.what;
  }
  EXPECT_EQ(relay_lib::pow::hashing::argon2_evaluations(), before);
  EXPECT_EQ(c->bandwidth_snapshot(), assignment(7));
  EXPECT_TRUE(c->apply_bandwidth_update(std::vector<std::uint8_t>{1, 2, 3}).error().starts_with(
      "Serializer error: FlatBuffer envelope error: "));
  // A signature that does not verify is refused before anything else is looked at.
  EXPECT_EQ(c->apply_bandwidth_update(bench.side->update_frame(id.text, assignment(8), {.flip_signature = true})).error(),
            "Invalid envelope signature");
}

// With a rule for command 20, the claim is held against it before the proof is hashed; a declared
// cost above the ceiling is a proof that cannot be checked.
TEST(RelayBandwidth, UpdateClaimsAgainstTheCommandRule) {
  using relay_lib::pow::policy::DifficultyRule;
  struct Case {
    const char* what;
    Difficulty rule;
    std::optional<Difficulty> declared;  // none: mined at express 1
    std::string text;
  };
  const Case cases[] = {
      {"above the ceiling", {.t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 1, .hash_len_chars = 32},
       Difficulty{.t_cost = 10'000, .m_cost = 32'768, .p_cost = 1, .n_bits = 16, .hash_len_chars = 32},
       "relay bandwidth update proof, identity or timestamp is invalid"},
      {"below the rule", express(8), std::nullopt, "claimed proof-of-work 2 is below required 256"},
      // Declared, never mined: the proof would fail too, but the claim is looked at first.
      {"below the rule, unmined", express(20), express(16), "claimed proof-of-work 65536 is below required 1048576"},
  };
  for (const auto& k : cases) {
    auto config = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION).value();
    config.difficulty.client_handshake = express(4);
    (*config.difficulty.cmd_difficulty)["20"] = DifficultyRule{DifficultyRule::Kind::Fixed, k.rule};
    RelayBench bench({.config = std::make_shared<const relay_lib::config::NetworkConfig>(std::move(config))});
    auto id = new_identity();
    auto c = bench.authenticate(id);
    ASSERT_TRUE(c) << c.error();
    const auto before = relay_lib::pow::hashing::argon2_evaluations();
    auto r = c->apply_bandwidth_update(bench.side->update_frame(id.text, assignment(8), {.declared = k.declared}));
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error(), k.text) << k.what;
    EXPECT_EQ(relay_lib::pow::hashing::argon2_evaluations(), before) << k.what;
  }
}

}  // namespace client_bandwidth_test
