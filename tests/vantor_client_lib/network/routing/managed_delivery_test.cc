// Managed delivery over a circuit whose first hop is the test relay over loopback QUIC: the
// preparation's reservation and proof, the envelope arriving whole and verified on a stream of
// its own, and a relay that closes under the write.
#include "vantor_client_lib/network/routing/managed_delivery.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/storage.h"
#include "relay_lib/dht/routing.h"
#include "relay_lib/schema/fixtures.h"
#include "relay_lib/schema/wire_envelope.h"
#include "support/test_clock.h"
#include "vantor_client_lib/client/upload_pacing.h"
#include "vantor_client_lib/network/relay_connection_fixture.h"

namespace routing_managed_delivery_test {

using namespace manager_fixture;
namespace routing = vantor_client_lib::network::routing;
namespace circuit = relay_lib::circuit;
using support::TestRelay;

class ManagedDeliveryTest : public ::testing::Test {
 protected:
  explicit ManagedDeliveryTest(support::TestRelayOptions options = {}) : relay_(std::move(options)) {}
  void SetUp() override {
    key_ = new_identity();
    local_ = bench_.manager->register_identity(key_, handler_);
    circuit::Path path{relay_lib::dht::routing::new_entry(local_, "0.0.0.0", 0, 0),
                       relay_lib::dht::routing::new_entry("relay-1", "203.0.113.9", 443, 1)};
    circuit_ = circuit::CircuitStorage::insert_circuit(*m().circuits, std::move(path), circuit::InsertMode::Add).value();
    auto client = relay_connection_fixture::connect(bench_, relay_, "relay-1");
    client->identity = local_;
    auto views = std::make_shared<common::ShardedMap<std::string, network::IdentityView>>();
    views->insert(local_, {.client = client, .registry = m().identities.get(local_)->peer_sessions});
    m().relays->insert("relay-1", {.client = client, .views = views, .connect_millis = 1});
  }
  network::NetworkManager& m() { return *bench_.manager; }

  // A block of the local identity along the circuit, signed now, carrying `data_size` bytes.
  routing::RoutedBlock block(std::size_t data_size, std::size_t hop_size = 24) const {
    auto record = fixtures::record(local_, {fixtures::filled(hop_size, 0x40)});
    record.difficulty = fixtures::express(1);
    record.data = fixtures::filled(data_size, 0x33);
    record.timestamp = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    return {.prepared = {.block = std::move(record), .circuit_id = circuit_, .first_hop = "relay-1"},
            .target = relay_lib::crypto::asymmetric::encode_identity(new_identity()->identity())};
  }
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    auto done = bench_.start(std::move(task));
    return ManagerBench::got(done);
  }

  ManagerBench bench_;
  TestRelay relay_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> key_;
  std::string local_;
  std::string circuit_;
};

TEST_F(ManagedDeliveryTest, TheEnvelopeArrivesWholeAndVerifiedOnAStreamOfItsOwn) {
  auto routed = block(2'000);
  auto prepared = run(routing::prepare_managed_delivery(bench_.manager, local_, key_, routed));
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_FALSE(prepared->waited);
  EXPECT_GE(prepared->reserved_bytes, prepared->payload.packet.size());
  EXPECT_TRUE(prepared->payload.reservation.reservation);
  const auto packet = prepared->payload.packet;

  ASSERT_TRUE(run(routing::send_managed_delivery(bench_.manager, circuit_, routed, std::move(*prepared), local_)));
  ASSERT_TRUE(relay_.wait([&] {
    auto c = relay_.connections();
    return !c.empty() && !c.back().streams.empty() && c.back().streams.back().fin;
  }));
  const auto stream = relay_.connections().back().streams.back();
  EXPECT_EQ(stream.bytes, packet);
  EXPECT_FALSE(stream.reset_code);
  ASSERT_EQ(stream.verdicts.size(), 1u);
  EXPECT_FALSE(stream.verdicts[0].error) << *stream.verdicts[0].error;
  EXPECT_EQ(handler_->count("diag:SEND"), 0u);
}

// A block under the block limit whose routed packet is bounded above the receive limit (a long
// outer hop counts twice in the bound): the reservation is the limit, not the bound.
TEST_F(ManagedDeliveryTest, ABoundAboveTheReceiveLimitReservesTheLimit) {
  auto routed = block(1'047'668, 600);
  auto bound = relay_lib::schema::wire_envelope::routed_size_bound(routed.prepared.block);
  ASSERT_TRUE(bound) << bound.error();
  ASSERT_GT(*bound, routing::kMaxReservation);
  auto prepared = run(routing::prepare_managed_delivery(bench_.manager, local_, key_, routed));
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->reserved_bytes, routing::kMaxReservation);
  // The preparation does not refuse it; an envelope above the receive limit never leaves.
  ASSERT_GT(prepared->payload.packet.size(), routing::kMaxReservation);
  EXPECT_FALSE(run(routing::send_managed_delivery(bench_.manager, circuit_, routed, std::move(*prepared), local_)));
  EXPECT_TRUE(handler_->wait_for("diag:SEND FAIL: delayed managed envelope exceeds the receive limit"));
  EXPECT_TRUE(relay_.connections().back().streams.empty());
}

// A relay that assigns rate 0 and falls silent holds the preparation's admission no longer than
// the set-up margin, 10 s at most: then the preparation fails, nothing stays reserved.
TEST_F(ManagedDeliveryTest, ARateOfZeroHoldsTheAdmissionNoLongerThanItsBound) {
  auto clock = std::make_shared<support::TestClock>();
  auto budget = std::make_shared<vantor_client_lib::client::upload_pacing::UploadBudget>(clock);
  budget->apply_assignment(1, vantor_client_lib::PacingPolicy{.bytes_per_second = 0, .work_quantum_bytes = 65'536});
  auto entry = *m().identities.get(local_);
  entry.upload_pacing = budget;
  m().identities.insert(local_, entry);
  const std::chrono::seconds bound(std::min<std::uint64_t>(std::max<std::uint64_t>(m().circuits->setup_margin(), 1), 10));

  const auto start = clock->now();
  auto preparing = bench_.start(routing::prepare_managed_delivery(bench_.manager, local_, key_, block(100)));
  ASSERT_TRUE(clock->wait_for_sleeper(start + bound));
  clock->advance(bound - std::chrono::milliseconds(1));
  EXPECT_EQ(preparing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  auto prepared = ManagerBench::got(preparing);
  ASSERT_FALSE(prepared);
  EXPECT_FALSE(prepared.error().empty());
  EXPECT_EQ(budget->gate().snapshot().reserved, 0u);
}

// Each stream may take 4 KiB before the relay reads it.
class ManagedDeliverySmallWindow : public ManagedDeliveryTest {
 protected:
  ManagedDeliverySmallWindow() : ManagedDeliveryTest({.stream_window = 4'096}) {}
};
// The relay grants no unidirectional stream.
class ManagedDeliveryNoStreams : public ManagedDeliveryTest {
 protected:
  ManagedDeliveryNoStreams() : ManagedDeliveryTest({.uni_stream_limit = 0}) {}
};

TEST_F(ManagedDeliverySmallWindow, ARelayClosingUnderTheWriteRetiresItsCircuitsBeforeTheFailureIsTold) {
  auto routed = block(60'000);
  auto prepared = run(routing::prepare_managed_delivery(bench_.manager, local_, key_, routed));
  ASSERT_TRUE(prepared) << prepared.error();
  relay_.hold_reads(true);
  auto sending = bench_.start(routing::send_managed_delivery(bench_.manager, circuit_, routed, std::move(*prepared), local_));
  ASSERT_TRUE(relay_.wait([&] {
    auto c = relay_.connections();
    return !c.empty() && !c.back().streams.empty();
  }));
  relay_.close_all(7, "going away");
  EXPECT_FALSE(ManagerBench::got(sending));
  EXPECT_FALSE(m().circuits->circuit_path(circuit_)) << "the circuit through the closed relay is retired";
  EXPECT_TRUE(handler_->wait_for("diag:SEND FAIL: "));
  const auto streams = relay_.connections().back().streams;
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_FALSE(streams[0].fin);
  EXPECT_LT(streams[0].received, 60'000u);
}

// A real 5 s open bound (the packet's signed deadline is 9 s away): the open times out, the
// reservation goes back, nothing is written.
TEST_F(ManagedDeliveryNoStreams, AnOpenStalledFiveSecondsTimesOut) {
  auto routed = block(100);
  auto prepared = run(routing::prepare_managed_delivery(bench_.manager, local_, key_, routed));
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_FALSE(run(routing::send_managed_delivery(bench_.manager, circuit_, routed, std::move(*prepared), local_)));
  EXPECT_TRUE(handler_->wait_for("diag:SEND FAIL: managed transport open timed out"));
  EXPECT_TRUE(m().circuits->circuit_path(circuit_)) << "an open connection keeps its circuits";
  EXPECT_TRUE(relay_.connections().back().streams.empty());
}

}  // namespace routing_managed_delivery_test
