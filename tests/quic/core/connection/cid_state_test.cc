// The local connection-ID state: issuance and lifetimes, Retire Prior To, RETIRE_CONNECTION_ID.
#include "quic/core/connection/cid_state.h"

#include <vector>

#include <gtest/gtest.h>

namespace connection_cid_state_test {

using namespace quic::core;
using std::chrono::minutes;
using std::chrono::seconds;

const Instant t0{};

std::vector<IssuedConnectionId> issued(std::uint64_t from, std::uint64_t to) {
  std::vector<IssuedConnectionId> out;
  for (std::uint64_t seq = from; seq < to; ++seq) out.push_back(IssuedConnectionId{seq, ConnectionId{}, ResetToken{}});
  return out;
}

TEST(LocalCidState, WithoutLifetimeNothingExpires) {
  LocalCidState cids(8, std::nullopt, t0, 2);
  cids.add_issued(issued(2, 4), t0 + seconds(1));
  EXPECT_FALSE(cids.next_expiry());
  EXPECT_EQ(cids.issued(), 4u);
  EXPECT_EQ(cids.active_count(), 4u);
  EXPECT_FALSE(cids.on_expiry_timer());
  EXPECT_EQ(cids.retire_prior_to(), 0u);
}

TEST(LocalCidState, BatchesOfOneInstantShareAnEntry) {
  LocalCidState cids(8, minutes(10), t0, 1);  // sequence 0 expires at t0 + 10 min
  cids.add_issued(issued(1, 3), t0);          // the same instant: one entry, now for sequence 2
  cids.add_issued(issued(3, 5), t0 + seconds(1));
  EXPECT_EQ(cids.next_expiry(), t0 + minutes(10));

  // The first expiry: nothing below Retire Prior To was outstanding, so it moves past the batch;
  // 0 to 2 are still active and must be pushed out.
  EXPECT_TRUE(cids.on_expiry_timer());
  EXPECT_EQ(cids.retire_prior_to(), 3u);
  EXPECT_EQ(cids.next_expiry(), t0 + minutes(10) + seconds(1));

  // The next expiry while 0 to 2 are not retired yet: the entry is consumed, nothing moves.
  EXPECT_FALSE(cids.on_expiry_timer());
  EXPECT_EQ(cids.retire_prior_to(), 3u);
  EXPECT_EQ(cids.confirmed_retire_prior_to(), 0u);
  EXPECT_FALSE(cids.next_expiry());

  // Once the peer retired them, the next expiry confirms the value.
  for (std::uint64_t seq = 0; seq < 3; ++seq) ASSERT_TRUE(cids.on_retire_frame(seq, 8));
  EXPECT_FALSE(cids.on_expiry_timer());
  EXPECT_EQ(cids.confirmed_retire_prior_to(), 3u);
}

TEST(LocalCidState, RetireFrames) {
  LocalCidState cids(8, std::nullopt, t0, 1);
  cids.add_issued(issued(1, 4), t0);  // 0 to 3 issued
  auto unissued = cids.on_retire_frame(4, 4);
  ASSERT_FALSE(unissued);
  EXPECT_EQ(unissued.error().code, Code::PROTOCOL_VIOLATION);
  EXPECT_EQ(unissued.error().reason, "RETIRE_CONNECTION_ID for unissued sequence number");
  EXPECT_EQ(cids.on_retire_frame(0, 4), true);   // 3 active < 4
  EXPECT_EQ(cids.on_retire_frame(0, 4), true);   // retiring again changes nothing
  EXPECT_EQ(cids.on_retire_frame(3, 2), false);  // 2 active, limit 2
  EXPECT_EQ(cids.active_count(), 2u);

  // Without connection IDs every retirement fails, before its number is looked at.
  LocalCidState none(0, std::nullopt, t0, 1);
  for (std::uint64_t seq : {std::uint64_t{0}, std::uint64_t{1000}}) {
    auto r = none.on_retire_frame(seq, 8);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, "RETIRE_CONNECTION_ID when CIDs aren't in use");
  }
}

TEST(LocalCidState, ALifetimePastTheClockIsNotTracked) {
  LocalCidState cids(8, Duration::max(), t0 + seconds(1), 1);
  EXPECT_FALSE(cids.next_expiry());
  EXPECT_TRUE(cids.is_active(0));
}

}  // namespace connection_cid_state_test
