// Unreliable datagram queues: the receive budget with its per-datagram charge, the size limit of
// one packet, writing in order and dropping what no longer fits.
#include "quic/core/connection/datagrams.h"

#include <gtest/gtest.h>

#include <vector>

#include "quic/core/frame.h"

namespace connection_datagrams_test {

using namespace quic::core;

Bytes payload(std::size_t n, std::uint8_t fill = 0xab) { return Bytes::adopt(std::vector<std::uint8_t>(n, fill)); }

TEST(DatagramQueues, ReceiveBudget) {
  DatagramQueues q;
  EXPECT_EQ(q.received(payload(1), std::nullopt).error(), TransportError::PROTOCOL_VIOLATION("unexpected DATAGRAM frame"));
  EXPECT_EQ(q.received(payload(1249969), 1250000).error(), TransportError::PROTOCOL_VIOLATION("oversized datagram"));
  EXPECT_EQ(q.incoming_count(), 0u);
  EXPECT_EQ(q.received(payload(1249968), 1250000), true);
  EXPECT_EQ(q.received(payload(10), 1250000), false);  // the big one made way
  EXPECT_EQ(q.incoming_count(), 1u);
  EXPECT_EQ(q.recv_buffered(), 10u);

  DatagramQueues small;
  ASSERT_TRUE(small.received(payload(400, 1), 1000));
  EXPECT_EQ(small.received(payload(400, 2), 1000), false);
  // Charge 864; 100 more bytes need 132: 996 <= 1000, nothing dropped.
  ASSERT_TRUE(small.received(payload(100, 3), 1000));
  EXPECT_EQ(small.incoming_count(), 3u);
  ASSERT_EQ(small.pop_incoming()->span()[0], 1);
  // Charge 564; 200 more need 232 -> 796, kept. Another 200 (232): 1028 > 1000 drops the oldest.
  ASSERT_TRUE(small.received(payload(200, 4), 1000));
  ASSERT_TRUE(small.received(payload(200, 5), 1000));
  EXPECT_EQ(small.incoming_count(), 3u);
  EXPECT_EQ(small.recv_buffered(), 500u);
  EXPECT_EQ(small.pop_incoming()->span()[0], 3);
}

TEST(DatagramQueues, MaxSize) {
  EXPECT_EQ(DatagramQueues::max_size(65535, 1200, 8, 16), 1162u);
  EXPECT_EQ(DatagramQueues::max_size(500, 1200, 8, 16), 491u);  // the peer's frame limit
  EXPECT_EQ(DatagramQueues::max_size(5, 1200, 8, 16), 0u);
  EXPECT_EQ(DatagramQueues::max_size(std::nullopt, 1200, 8, 16), std::nullopt);
  EXPECT_EQ(DatagramQueues::max_size(65535, 30, 20, 16), 0u);
}

TEST(DatagramQueues, WriteInOrderWhileTheyFit) {
  DatagramQueues q;
  EXPECT_FALSE(q.front_fits(1000));
  q.push_outgoing(payload(63, 1));
  q.push_outgoing(payload(64, 2));
  q.push_outgoing(payload(10, 3));
  EXPECT_EQ(q.outgoing_total(), 137u);
  // 63 bytes need 65 of room, 64 bytes need 67.
  EXPECT_FALSE(q.front_fits(64));
  EXPECT_TRUE(q.front_fits(65));

  std::vector<std::uint8_t> buf(5);
  EXPECT_FALSE(q.write(buf, 5 + 64));
  EXPECT_EQ(buf.size(), 5u);
  ASSERT_TRUE(q.write(buf, 5 + 65));
  EXPECT_EQ(buf.size(), 70u);
  // The 64-byte one does not fit in what is left, and holds back the smaller one behind it.
  EXPECT_FALSE(q.write(buf, 70 + 66));
  EXPECT_EQ(q.outgoing_count(), 2u);
  EXPECT_EQ(q.outgoing_total(), 74u);

  frame::Iter it(Bytes::adopt(std::vector<std::uint8_t>(buf.begin() + 5, buf.end())));
  auto f = it.next();
  ASSERT_TRUE(f && *f);
  const auto& d = std::get<frame::Datagram>(**f);
  EXPECT_EQ(d.data.size(), 63u);
  EXPECT_EQ(d.data[0], 1);
  EXPECT_FALSE(it.next());
}

TEST(DatagramQueues, DropOversizedKeepsTheOrderOfTheRest) {
  DatagramQueues q;
  for (std::size_t n : {1162, 1163, 5, 2000, 1162}) q.push_outgoing(payload(n, static_cast<std::uint8_t>(n)));
  q.drop_oversized(1162);
  EXPECT_EQ(q.outgoing_count(), 3u);
  EXPECT_EQ(q.outgoing_total(), 2329u);
  std::vector<std::uint8_t> buf;
  std::vector<std::size_t> sizes;
  while (q.write(buf, 100000)) {
  }
  frame::Iter it(Bytes::adopt(buf));
  while (auto f = it.next()) sizes.push_back(std::get<frame::Datagram>(**f).data.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1162, 5, 1162}));
}

}  // namespace connection_datagrams_test
