/*
 * Checks the queue of connection IDs a peer has issued, which starts with one active ID at
 * sequence 0 that has no reset token. Insert stores later IDs and may force the active one out,
 * while next moves on voluntarily. Both report a Retirement holding a half-open range of sequences
 * and the token of the new active ID.
 */
#include "quic/core/remote_cid_queue.h"

#include <gtest/gtest.h>

namespace core_remote_cid_queue_test {

using namespace quic::core;
using Retirement = RemoteCidQueue::Retirement;

ConnectionId cid(std::uint8_t n) {
  std::uint8_t b[4] = {n, n, n, n};
  return ConnectionId(b);
}
ResetToken token(std::uint8_t n) {
  ResetToken t;
  t.bytes.fill(n);
  return t;
}
frame::NewConnectionId ncid(std::uint64_t seq, std::uint64_t rpt) { return {seq, rpt, cid(static_cast<std::uint8_t>(seq)), token(static_cast<std::uint8_t>(seq))}; }

TEST(RemoteCidQueue, InsertNextAndLimits) {
  RemoteCidQueue q(cid(0xee));
  EXPECT_EQ(q.active(), cid(0xee));
  EXPECT_FALSE(q.next());
  EXPECT_FALSE(q.active_reset_token());
  // With sequence 0 active, 4 is the highest accepted.
  EXPECT_EQ(q.insert(ncid(5, 0)).error(), RemoteCidQueue::InsertError::ExceedsLimit);
  EXPECT_EQ(q.insert(ncid(4, 0)).value(), std::nullopt);
  EXPECT_EQ(q.insert(ncid(1, 0)).value(), std::nullopt);
  EXPECT_EQ(q.next(), (Retirement{0, 1, token(1)}));
  EXPECT_EQ(q.active(), cid(1));
  // Sequences 2 and 3 never arrived; next skips the gap, and the retired range 1..4 covers them
  // too.
  EXPECT_EQ(q.next(), (Retirement{1, 4, token(4)}));
  EXPECT_EQ(q.active_sequence(), 4u);

  // Re-inserting a stored sequence replaces it.
  RemoteCidQueue r(cid(0xee));
  ASSERT_TRUE(r.insert(ncid(2, 0)));
  ASSERT_TRUE(r.insert({2, 0, cid(0x22), token(0x22)}));
  EXPECT_EQ(r.next(), (Retirement{0, 2, token(0x22)}));
  EXPECT_EQ(r.active(), cid(0x22));
}

TEST(RemoteCidQueue, RetirePriorTo) {
  RemoteCidQueue q(cid(0xee));
  // Sequence 7 fits here although 5 was refused above, because retiring everything below 5 moves
  // the limit along. The reported range ends at 5 even though 7 becomes active.
  EXPECT_EQ(q.insert(ncid(7, 5)).value(), (Retirement{0, 5, token(7)}));
  EXPECT_EQ(q.active(), cid(7));
  EXPECT_EQ(q.active_sequence(), 7u);
  EXPECT_EQ(q.insert(ncid(6, 5)).error(), RemoteCidQueue::InsertError::Retired);
  EXPECT_EQ(q.active(), cid(7));

  RemoteCidQueue p(cid(0xee));
  ASSERT_TRUE(p.insert(ncid(1, 0)));
  ASSERT_TRUE(p.insert(ncid(3, 0)));
  // Sequence 2 is absent, so the first stored ID from 2 upwards, 3, becomes active.
  EXPECT_EQ(p.insert(ncid(4, 2)).value(), (Retirement{0, 3, token(3)}));
  EXPECT_EQ(p.active(), cid(3));
  EXPECT_EQ(p.active_sequence(), 3u);
  EXPECT_EQ(p.next(), (Retirement{3, 4, token(4)}));

  RemoteCidQueue i(cid(0xee));
  i.replace_initial(cid(0xab));
  EXPECT_EQ(i.active(), cid(0xab));
  EXPECT_EQ(i.active_sequence(), 0u);
}

}  // namespace core_remote_cid_queue_test
