// One Home directory frame to one member under its confirmed authorization: a revocation waits
// for the delivery, and a delivery dropped at its bound lets the revocation through.
#include "mesh_vpn/home_runtime/directory/delivery.h"

#include <gtest/gtest.h>

#include "common/rt/notify.h"
#include "common/rt/select.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"

namespace mesh_vpn::home_runtime::directory {
namespace delivery_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct DirectoryDelivery : ::testing::Test, admission::testing::AdmissionFixture {
  DirectoryDelivery() { make_state(); }
  common::rt::Notify release;
  std::vector<std::pair<std::string, Bytes>> sent;
  std::shared_ptr<const Bytes> frame = std::make_shared<const Bytes>(Bytes{'V', 'L', 'H', 'D'});
  // Stays in flight until the test signals `release` and records only after that, so an entry in
  // `sent` means a send that ran to its end.
  HomeDeviceSend send = [this](Bytes payload, std::string target,
                               admission::home_authorization::HomeAuthorization) -> boost::asio::awaitable<common::Result<void, VpnError>> {
    co_await release.notified();
    sent.emplace_back(std::move(target), std::move(payload));
    co_return common::Result<void, VpnError>{};
  };
};

TEST_F(DirectoryDelivery, ARevocationDuringADeliveryWaitsForItsEnd) {
  auto member = lease("member", 2);
  auto delivering = spawn(deliver_to_member("member", frame, member->home, send));
  // Started after the delivery, which by then already holds its confirmed use of the
  // authorization; the opposite order is the last case of this test.
  auto revoking = spawn(member->home->authorization()->revoke());
  for (int i = 0; i < 20; ++i) poll();
  EXPECT_NE(revoking.wait_for(0s), std::future_status::ready) << "the delivery holds its confirmed use";
  release.notify_one();
  for (int i = 0; i < 50 && revoking.wait_for(0s) != std::future_status::ready; ++i) poll();
  ASSERT_EQ(delivering.wait_for(0s), std::future_status::ready);
  auto ended = delivering.get();
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(revoking.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, *frame);

  // Revoked before it starts: nothing is sent.
  auto late = run(deliver_to_member("member", frame, member->home, send));
  ASSERT_FALSE(late);
  // Refused by the authorization ahead of the send; had `send` been called, it would have waited
  // for a `release` that nobody signals again.
  EXPECT_EQ(late.error().kind(), VpnError::Kind::HomeReadmissionRequired);
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(DirectoryDelivery, ADeliveryDroppedAtItsBoundLetsAWaitingRevocationThrough) {
  auto member = lease("member", 2);
  common::rt::Notify bound;
  // Races the delivery against `at` and tells whether the bound won. Index 0 is the signal, being
  // the first argument, and a losing delivery is dropped in the middle of its send. `at` is a
  // reference, so the Notify must outlive the coroutine.
  auto bounded = [](common::rt::Notify& at, boost::asio::awaitable<common::Result<void, VpnError>> delivery)
      -> boost::asio::awaitable<bool> {
    auto first = co_await common::rt::select_biased(at.notified(), std::move(delivery));
    co_return first.index() == 0;
  };
  auto delivering = spawn(bounded(bound, deliver_to_member("member", frame, member->home, send)));
  auto revoking = spawn(member->home->authorization()->revoke());
  for (int i = 0; i < 20; ++i) poll();
  EXPECT_NE(revoking.wait_for(0s), std::future_status::ready);
  // Ends the delivery without touching `release`: what frees the revocation is the confirmed use
  // given up when the delivery is dropped, not a finished send.
  bound.notify_one();
  for (int i = 0; i < 50 && revoking.wait_for(0s) != std::future_status::ready; ++i) poll();
  EXPECT_EQ(revoking.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(delivering.wait_for(0s), std::future_status::ready);
  // The optional shows that the coroutine finished, the true inside it that the bound came first.
  EXPECT_EQ(delivering.get(), std::optional<bool>(true));
  EXPECT_TRUE(sent.empty());
}

}  // namespace delivery_test
}  // namespace mesh_vpn::home_runtime::directory
