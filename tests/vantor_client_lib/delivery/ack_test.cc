// The acknowledgement sender over a network manager without relays: the payload it seals, its
// refusals (per-sender limit, capacity, a sender that is no key), and the route wait of its
// worker, bounded by the hand-moved clock.
#include "vantor_client_lib/delivery/ack.h"

#include <gtest/gtest.h>

#include "common/uuid.h"
#include "relay_lib/schema/application_payload.h"
#include "vantor_client_lib/network/manager_fixture.h"

namespace delivery_ack_test {

using namespace manager_fixture;
namespace ack = vantor_client_lib::delivery::ack;

class AckSender : public ::testing::Test {
 protected:
  void SetUp() override { local_ = bench_.manager->register_identity(new_identity(), handler_); }
  network::NetworkManager& m() { return *bench_.manager; }
  static std::string peer() { return relay_lib::crypto::asymmetric::encode_identity(new_identity()->identity()); }
  common::Result<void, ack::AckError> queue(const std::string& sender, std::uint8_t n = 0) {
    return ack::queue_ack(bench_.manager, {.sender = sender, .message_label = "msg-" + std::to_string(n),
                                           .local_identity = local_, .message_id = {n}});
  }
  // Moves the clock past every route wait and waits until the workers have told their failure.
  void end_route_waits(std::size_t failures) {
    bench_.clock->advance(std::chrono::seconds(10));
    for (int i = 0; i < 1000 && handler_->count("diag:ACK FAILED") < failures; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(handler_->count("diag:ACK FAILED"), failures);
  }

  ManagerBench bench_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  std::string local_;
};

TEST(AckPayload, CarriesTheTokenTextAloneWithoutARequest) {
  const std::array<std::uint8_t, 16> id{0x1b, 0x4e, 0x28, 0xba, 0x2f, 0xa1, 0x4d, 0x2e,
                                        0x88, 0x3f, 0x00, 0x16, 0xd3, 0xcc, 0xa4, 0x27};
  const auto bytes = ack::ack_payload(id);
  auto table = relay_lib::schema::application_payload::verify_ack_table(bytes);
  ASSERT_TRUE(table);
  EXPECT_FALSE(table->msg);
  EXPECT_FALSE(table->rack);
  ASSERT_TRUE(table->ack);
  EXPECT_EQ(*table->ack, "1b4e28ba-2fa1-4d2e-883f-0016d3cca427");
  EXPECT_EQ(ack::ack_payload(id), bytes);
}

TEST_F(AckSender, The33rdUnfinishedAckOfOneSenderIsRefusedAndAnotherSenderPasses) {
  const std::string a = peer(), b = peer();
  for (std::uint8_t i = 0; i < 32; ++i) ASSERT_TRUE(queue(a, i)) << int(i);
  auto refused = queue(a, 32);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "sender already has its maximum of in-flight acknowledgements");
  EXPECT_EQ(m().ack.in_flight->count(a), 32u);
  ASSERT_TRUE(queue(b, 0));
  // No route came within the bound: each worker fails once, told, and its count goes.
  ASSERT_TRUE(bench_.clock->wait_for_sleepers(33));
  end_route_waits(33);
  const auto failed = handler_->with("diag:ACK FAILED for msg-0 to ");
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed.front().find(": no verified route to "), std::string::npos) << failed.front();
  for (int i = 0; i < 1000 && m().ack.in_flight->senders() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(m().ack.in_flight->senders(), 0u);
  EXPECT_EQ(m().ack.route_wait_permits->available(), 256u);
  EXPECT_TRUE(queue(a, 33));
}

TEST_F(AckSender, RefusalsLeaveNothingBehind) {
  auto no_key = queue("not a key");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().kind, ack::AckError::Kind::Encryption);
  EXPECT_TRUE(no_key.error().text().starts_with("acknowledgement encryption failed: ")) << no_key.error().text();
  EXPECT_EQ(m().ack.in_flight->senders(), 0u);

  // Without a route, the route-wait pool decides, whatever the send pool holds.
  auto held = m().ack.route_wait_permits->try_acquire_many(256);
  ASSERT_TRUE(held);
  const std::string a = peer();
  auto exhausted = queue(a);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().text(), "acknowledgement route-wait capacity is exhausted");
  EXPECT_EQ(m().ack.send_permits->available(), 64u);
  EXPECT_EQ(m().ack.in_flight->count(a), 0u);
  EXPECT_EQ(m().ack.tasks.size(), 0u);
}

// A worker holds the manager weakly: dropping the manager while the worker waits for a route
// ends it (its permit goes back) and nothing is told.
TEST_F(AckSender, AWorkerWaitingWhenTheManagerGoesEndsSilently) {
  const auto pool = m().ack.route_wait_permits;
  const auto senders = m().ack.in_flight;
  ASSERT_TRUE(queue(peer()));
  EXPECT_EQ(pool->available(), 255u);
  ASSERT_TRUE(bench_.clock->wait_for_sleepers(1));
  bench_.manager.reset();
  for (int i = 0; i < 1000 && pool->available() < 256u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pool->available(), 256u);
  EXPECT_EQ(senders->senders(), 0u);
  EXPECT_EQ(handler_->count("diag:ACK"), 0u);
}

}  // namespace delivery_ack_test
