// The retry cycle over the pending deliveries of a network manager without relays: what it
// expires, what it skips, and the outcome of an attempt that cannot be made; and the send
// step's refusals of a circuit that cannot carry the delivery.
#include "vantor_client_lib/delivery/retry.h"

#include <thread>

#include <gtest/gtest.h>

#include "common/random.h"
#include "common/uuid.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/storage.h"
#include "relay_lib/dht/routing.h"
#include "vantor_client_lib/network/application_messages.h"
#include "vantor_client_lib/network/manager_fixture.h"
#include "vantor_client_lib/network/routing/managed_delivery.h"

namespace delivery_retry_test {

using namespace manager_fixture;
namespace pending = vantor_client_lib::delivery::pending;
namespace retry = vantor_client_lib::delivery::retry;
namespace routing = vantor_client_lib::network::routing;
namespace circuit = relay_lib::circuit;
using common::Duration;
using common::Instant;

class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override { local_ = bench_.manager->register_identity(new_identity(), handler_); }
  network::NetworkManager& m() { return *bench_.manager; }

  // A message of the local identity to a real peer key, queued `age_ms` before now.
  pending::PendingDelivery queued(std::uint64_t age_ms) {
    const Instant now = m().now();
    return {.payload = std::string("hi"),
            .target = peer_,
            .local_identity = local_,
            .first_queued = Instant(now.time_point() - std::chrono::milliseconds(age_ms))};
  }
  void run_cycle() {
    auto done = bench_.start(retry::run(bench_.manager));
    ManagerBench::got(done);
  }
  std::optional<pending::PendingDelivery> entry(const std::string& key) {
    for (auto& [k, e] : m().pending_deliveries.snapshot())
      if (k == key) return e;
    return std::nullopt;
  }

  ManagerBench bench_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  std::string local_;
  std::string peer_ = relay_lib::crypto::asymmetric::encode_identity(new_identity()->identity());
};

TEST_F(RetryTest, ExpiresAtExactly120SecondsAndRetriesWhatIsYounger) {
  m().pending_deliveries.insert("old", queued(120'000));
  m().pending_deliveries.insert("young", queued(119'900));
  auto token_less = queued(1'000);
  token_less.acknowledged = true;
  m().pending_deliveries.insert("tokenless", token_less);
  auto busy = queued(1'000);
  busy.in_progress = true;
  m().pending_deliveries.insert("busy", busy);
  auto later = queued(1'000);
  later.next_attempt = Instant(m().now().time_point() + std::chrono::milliseconds(1));
  m().pending_deliveries.insert("later", later);

  run_cycle();

  // The old one is gone and told as failed to its sender.
  EXPECT_FALSE(entry("old"));
  ASSERT_TRUE(handler_->wait_for("status:old:1"));
  // The young one was tried: no relay client, so outcome 1 and a back-off of 1 s.
  auto young = entry("young");
  ASSERT_TRUE(young);
  EXPECT_EQ(young->attempts, 1u);
  EXPECT_FALSE(young->in_progress);
  EXPECT_EQ(young->last_outcome, pending::kNotAttempted);
  EXPECT_EQ(young->next_attempt, Instant(m().now().time_point() + std::chrono::seconds(1)));
  // An acknowledged message without its token is never sent.
  auto tokenless = entry("tokenless");
  ASSERT_TRUE(tokenless);
  EXPECT_EQ(tokenless->attempts, 1u);
  EXPECT_EQ(tokenless->last_outcome, pending::kNotAttempted);
  EXPECT_TRUE(handler_->wait_for("diag:[SEND] acknowledged message lacks a receipt token"));
  // The one in progress and the one not due yet were left alone.
  EXPECT_EQ(entry("busy")->attempts, 0u);
  EXPECT_TRUE(entry("busy")->in_progress);
  EXPECT_EQ(entry("later")->attempts, 0u);

  // Within its back-off the next cycle leaves a message alone; after it, tries it again (and
  // the young one, now past its lifetime, is expired).
  run_cycle();
  EXPECT_EQ(entry("tokenless")->attempts, 1u);
  bench_.clock->advance(std::chrono::seconds(1));
  run_cycle();
  EXPECT_EQ(entry("tokenless")->attempts, 2u);
  EXPECT_FALSE(entry("young"));
}

// Two cycles at the same instant, on two threads, over the same messages: each message is
// attempted once (the claim under the table's lock decides), whichever cycle gets it.
TEST_F(RetryTest, TwoCyclesAtOnceStartEachAttemptOnce) {
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i) m().pending_deliveries.insert("m" + std::to_string(i), queued(1'000));
  auto first = bench_.start(retry::run(bench_.manager));
  auto second = bench_.start(retry::run(bench_.manager));
  ManagerBench::got(first);
  ManagerBench::got(second);
  for (auto& [key, e] : m().pending_deliveries.snapshot()) {
    EXPECT_EQ(e.attempts, 1u) << key;
    EXPECT_FALSE(e.in_progress) << key;
  }
  EXPECT_EQ(m().pending_deliveries.size(), static_cast<std::size_t>(kMessages));
}

// A cycle racing the acknowledgements of its own messages, on two threads: every acknowledged
// message is settled once (status 2, one line) whether its attempt had started or not, and every
// other one was attempted exactly once.
TEST_F(RetryTest, ACycleRacingAcknowledgementsStartsEachAttemptOnceAndSettlesEachOnce) {
  constexpr int kMessages = 200;
  std::vector<pending::ReceiptToken> tokens;
  for (int i = 0; i < kMessages; ++i) {
    auto message = queued(1'000);
    message.acknowledged = true;
    message.receipt_token = common::random::bytes<16>();
    tokens.push_back(*message.receipt_token);
    m().pending_deliveries.insert("m" + std::to_string(i), message);
  }
  auto cycle = bench_.start(retry::run(bench_.manager));
  std::thread acks([&] {
    for (int i = 0; i < kMessages; i += 2)
      network::handle_received_ack(m(), common::uuid::to_string(tokens[static_cast<std::size_t>(i)]), peer_, local_);
  });
  ManagerBench::got(cycle);
  acks.join();
  for (int i = 0; i < kMessages; ++i) {
    const std::string key = "m" + std::to_string(i);
    auto e = entry(key);
    if (i % 2 == 0) {
      EXPECT_FALSE(e) << key;
      EXPECT_TRUE(handler_->wait_for("status:" + key + ":2")) << key;
    } else {
      ASSERT_TRUE(e) << key;
      EXPECT_EQ(e->attempts, 1u) << key;
      EXPECT_FALSE(e->in_progress) << key;
    }
  }
  EXPECT_EQ(m().pending_deliveries.size(), static_cast<std::size_t>(kMessages / 2));
  ASSERT_TRUE(handler_->wait_for("diag:ACK received for msg m" + std::to_string(kMessages - 2) + " "));
  EXPECT_EQ(handler_->count("diag:ACK received for msg "), static_cast<std::size_t>(kMessages / 2));
  EXPECT_EQ(handler_->count("status:"), static_cast<std::size_t>(kMessages / 2));
}

TEST_F(RetryTest, AMessageToNoIdentityKeyIsDeferredWithItsReason) {
  auto bad = queued(0);
  bad.target = "not a key";
  m().pending_deliveries.insert("bad", bad);
  // A relay client must exist for the preparation to be reached: without one the attempt stops
  // silently first.
  run_cycle();
  EXPECT_EQ(entry("bad")->last_outcome, pending::kNotAttempted);
  EXPECT_EQ(handler_->count("diag:[SEND] [bad] route build deferred"), 0u);
  auto block = retry::prepare_message_block(m(), "bad", bad, m().identity_signing_key(local_));
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error(), "Failed to parse target public key for encryption");
}

TEST_F(RetryTest, TheSendRefusesACircuitThatIsGoneOrTooShort) {
  auto owner_only = [&] {
    circuit::CircuitRecord r;
    r.id = "owner-only";
    r.created_at = m().now();
    r.path = {relay_lib::dht::routing::new_entry(local_, "0.0.0.0", 0, 0)};
    r.verified_identities = std::make_shared<common::ShardedSet<std::string>>();
    m().circuits->circuits->insert(r.id, r);
    return r.id;
  }();
  auto through = [&] {
    circuit::Path path{relay_lib::dht::routing::new_entry(local_, "0.0.0.0", 0, 0),
                       relay_lib::dht::routing::new_entry(peer_, "203.0.113.9", 443, 1)};
    return circuit::CircuitStorage::insert_circuit(*m().circuits, std::move(path), circuit::InsertMode::Add).value();
  }();
  auto send = [&](std::string id, bool with_route) {
    routing::RoutedBlock block{.prepared = {.block = {}, .circuit_id = id, .first_hop = {}}, .target = peer_};
    if (with_route) block.prepared.block.route.push_back({1, 2, 3});
    auto sent = bench_.start(routing::send_managed_delivery(bench_.manager, id, std::move(block), {}, local_));
    return ManagerBench::got(sent);
  };

  EXPECT_FALSE(send("missing", true));
  EXPECT_TRUE(handler_->wait_for("diag:SEND FAIL: circuit no longer exists"));
  EXPECT_FALSE(send(owner_only, true));
  EXPECT_TRUE(handler_->wait_for("diag:SEND FAIL: circuit path too short (1)"));
  EXPECT_FALSE(send(through, false));
  EXPECT_TRUE(handler_->wait_for("diag:SEND FAIL: circuit block has no route"));
  // Its first relay has no connection: the circuit that depends on it is retired and told.
  EXPECT_FALSE(send(through, true));
  EXPECT_TRUE(handler_->wait_for("diag:SEND blocked: relay"));
  EXPECT_FALSE(m().circuits->circuit_path(through));
  EXPECT_EQ(handler_->with("diag:SEND blocked:").size(), 1u);
  EXPECT_NE(handler_->with("diag:SEND blocked:").front().find("removed 1 dependent circuit(s)"), std::string::npos);
}

}  // namespace delivery_retry_test
