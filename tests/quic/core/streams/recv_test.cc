/*
 * Checks how received stream data is admitted, read and credited back. Frames go into a server
 * table, which enforces stream credit, connection credit and the final size. Read passes then take
 * the data out, and reading, stopping or a reset returns connection credit by raising
 * local_max_data. The tests follow data_received and local_max_data together, so that a byte
 * counted twice or not returned shows up, and they check when a receive half is released.
 */
#include <gtest/gtest.h>

#include "common/result.h"
#include "quic/core/streams/harness.h"

namespace streams_recv_test {

using namespace stream_harness;

// A server table receiving on client streams, with its control queue.
struct Receiver {
  // By default the connection window is a thousand times the stream window, so the stream limit is
  // met first. Tests of the connection limit pass smaller values.
  explicit Receiver(std::uint64_t receive_window = 1'000'000, std::uint64_t stream_window = 1000)
      : table(Side::Server, 10, 10, 1'000'000, receive_window, stream_window) {}

  common::Result<bool, TransportError> data(std::uint64_t offset, std::size_t len, bool fin = false) {
    return table.on_stream_frame({id, offset, fin, Bytes::adopt(std::vector<std::uint8_t>(len, 0x61))}, len);
  }
  common::Result<bool, TransportError> reset(std::uint64_t final_size, std::uint32_t code = 5) {
    return table.on_reset_stream({id, VarInt::from_u32(code), final_size});
  }
  // Reads everything available in one pass; the bytes read.
  std::uint64_t read_all(bool* queued = nullptr) {
    auto pass = ReadSession::begin(table, queue, id, true);
    std::uint64_t n = 0;
    while (pass) {
      auto c = pass->next(100'000);
      if (!c || !*c) break;
      n += (*c)->bytes.size();
    }
    const bool q = pass && pass->finalize();
    if (queued) *queued = q;
    return n;
  }
  // Null if the slot is gone, and also if it exists but is not open yet, as with slots made ahead
  // for streams the peer may still use.
  RecvHalf* half() {
    RecvSlot* s = table.recv_halves.find(id);
    return s && s->open ? s->half.get() : nullptr;
  }

  StreamTable table;
  ControlFrameQueue queue;
  StreamId id = StreamId::make(Side::Client, Dir::Uni, 0);
};

void expect_error(const common::Result<bool, TransportError>& r, Code code, std::string_view reason) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code);
  EXPECT_EQ(r.error().reason, reason);
}

TEST(RecvHalf, StreamAndConnectionCredit) {
  Receiver r;
  EXPECT_TRUE(r.data(0, 1000));  // ends exactly at the stream credit
  expect_error(r.data(1000, 1), Code::FLOW_CONTROL_ERROR, "");
  // The frame would end at 2^62, one past the largest QUIC offset. It also exceeds the stream
  // credit, so the reason text shows that the offset check comes first.
  expect_error(r.data((std::uint64_t{1} << 62) - 10, 10), Code::FLOW_CONTROL_ERROR, "maximum stream offset too large");

  // The two streams use up 1000 + 500 of the connection's 1500 bytes. The second has 500 bytes of
  // stream credit left, so its next byte can fail on the connection limit alone. The refused byte
  // is not counted.
  Receiver c(1500, 1000);
  const StreamId other = StreamId::make(Side::Client, Dir::Uni, 1);
  EXPECT_TRUE(c.data(0, 1000));
  EXPECT_TRUE(c.table.on_stream_frame({other, 0, false, Bytes::adopt(std::vector<std::uint8_t>(500))}, 500));
  expect_error(c.table.on_stream_frame({other, 500, false, Bytes::adopt(std::vector<std::uint8_t>(1))}, 1),
               Code::FLOW_CONTROL_ERROR, "");
  EXPECT_EQ(c.table.data_received, 1500u);
  // Retransmitted bytes cost no new connection credit.
  EXPECT_TRUE(c.data(200, 300));
  EXPECT_EQ(c.table.data_received, 1500u);
}

TEST(RecvHalf, FinalSize) {
  // The final size is 100. Data ending at 90 + 11 = 101 passes it and a FIN at 80 + 10 = 90
  // contradicts it, while 50 + 50 and 95 + 5 both end exactly there.
  struct Case {
    const char* name;
    std::uint64_t offset, len;
    bool fin;
    bool ok;
  } cases[] = {
      {"data past the final size", 90, 11, false, false},
      {"a lower FIN", 80, 10, true, false},
      {"data up to the final size", 50, 50, false, true},
      {"the same FIN again", 95, 5, true, true},
  };
  for (const auto& c : cases) {
    Receiver r;
    ASSERT_TRUE(r.data(0, 100, true));
    auto got = r.data(c.offset, c.len, c.fin);
    if (c.ok) {
      EXPECT_TRUE(got) << c.name;
    } else {
      expect_error(got, Code::FINAL_SIZE_ERROR, "");
    }
  }
}

TEST(RecvHalf, FinBelowReceivedData) {
  Receiver r;
  ASSERT_TRUE(r.data(0, 100));
  // The refused FIN must leave no trace: had 60 been stored as the final size, the correct FIN at
  // 100 would fail.
  expect_error(r.data(0, 60, true), Code::FINAL_SIZE_ERROR, "");
  EXPECT_FALSE(r.half()->final_size);
  EXPECT_TRUE(r.data(0, 100, true));
}

TEST(RecvHalf, ResetFinalSize) {
  Receiver r;
  ASSERT_TRUE(r.data(0, 80));
  expect_error(r.reset(50), Code::FINAL_SIZE_ERROR, "lower than high water mark");
  ASSERT_TRUE(r.reset(90));
  const std::uint64_t credit = r.table.local_max_data;
  EXPECT_EQ(r.reset(90), false);  // the same reset again changes nothing
  EXPECT_EQ(r.table.local_max_data, credit);
  expect_error(r.reset(91), Code::FINAL_SIZE_ERROR, "inconsistent value");
  // Data after the reset is dropped; the pass reports the reset and releases the half.
  EXPECT_EQ(r.data(80, 5), false);
  auto pass = ReadSession::begin(r.table, r.queue, r.id, true);
  ASSERT_TRUE(pass);
  auto c = pass->next(100);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), (StreamReadError{StreamReadError::Kind::Reset, VarInt::from_u32(5)}));
  // The reset is reported again on each further call of the same pass.
  EXPECT_EQ(pass->next(100).error().kind, StreamReadError::Kind::Reset);
  pass->finalize();
  EXPECT_FALSE(r.table.recv_halves.contains(r.id));
  EXPECT_EQ(r.table.data_received, 90u);
  // Of the 90 bytes, 80 arrived and were not read, and 10 lie between the received data and the
  // final size.
  EXPECT_EQ(r.table.local_max_data, 1'000'000u + 90);  // unread and never-sent bytes come back
}

TEST(ReadCredit, MaxDataBecomesDueAtAnEighthOfTheWindow) {
  StreamTable t(Side::Server, 10, 10, 1000, 1000, 1000);
  // An eighth of the window of 1000 is 125: 124 bytes are not enough, and one more makes the
  // update due.
  EXPECT_FALSE(t.release_read_credit(124));
  EXPECT_TRUE(t.release_read_credit(1));
  // A shrunk window first pays its debt.
  t.window_shrink_debt = 100;
  const std::uint64_t before = t.local_max_data;
  // The first 60 bytes lower the debt from 100 to 40 and leave the limit alone. Of the next 60, 40
  // clear the debt and 20 raise the limit.
  t.release_read_credit(60);
  EXPECT_EQ(t.local_max_data, before);
  t.release_read_credit(60);
  EXPECT_EQ(t.local_max_data, before + 20);
  EXPECT_EQ(t.window_shrink_debt, 0u);
  // Past the VarInt range no MAX_DATA is ever due.
  t.local_max_data = std::uint64_t{1} << 62;
  EXPECT_FALSE(t.release_read_credit(1000));
}

TEST(RecvStream, StopBeforeTheFinKeepsTheHalfUntilTheFin) {
  Receiver r;
  ASSERT_TRUE(r.data(0, 300));
  ASSERT_TRUE(RecvStream(r.table, r.queue, r.id).stop(VarInt::from_u32(4)));
  ASSERT_EQ(r.queue.stop_sending.size(), 1u);
  EXPECT_EQ(r.queue.stop_sending[0].second, VarInt::from_u32(4));
  // The final size is not known yet, so the half must stay to count what still arrives, although
  // its buffered data is gone.
  ASSERT_TRUE(r.half());
  EXPECT_EQ(r.half()->assembler.buffered_bytes(), 0u);
  EXPECT_EQ(r.table.local_max_data, 1'000'000u + 300);  // the unread bytes came back at once
  EXPECT_EQ(RecvStream(r.table, r.queue, r.id).stop(VarInt::from_u32(4)).error(), ClosedStream{});
  EXPECT_EQ(ReadSession::begin(r.table, r.queue, r.id, true).error().kind, ReadStartError::Kind::ClosedStream);
  // Later data is counted and returned at once; the FIN releases the half.
  ASSERT_TRUE(r.data(300, 200));
  EXPECT_EQ(r.table.local_max_data, 1'000'000u + 500);
  ASSERT_TRUE(r.data(500, 100, true));
  EXPECT_FALSE(r.table.recv_halves.contains(r.id));
  EXPECT_EQ(r.table.local_max_data, 1'000'000u + 600);
  EXPECT_EQ(r.table.data_received, 600u);
}

// Stopping and a reset from the peer, in either order, return each byte of credit once.
TEST(RecvStream, StopAndResetReturnCreditOnce) {
  // 300 bytes arrived and the final size is 400. Whichever comes first, both totals must grow by
  // 400, not by 700 from counting the 300 bytes twice.
  for (bool stop_first : {true, false}) {
    Receiver r;
    ASSERT_TRUE(r.data(0, 300));
    if (stop_first) {
      ASSERT_TRUE(RecvStream(r.table, r.queue, r.id).stop(VarInt::from_u32(4)));
      ASSERT_TRUE(r.reset(400));
      EXPECT_FALSE(r.table.recv_halves.contains(r.id));  // a stopped half goes with the reset
    } else {
      ASSERT_TRUE(r.reset(400));
      // The reset already fixed the final size, so nothing more has to be counted and the stop
      // releases the half at once.
      ASSERT_TRUE(RecvStream(r.table, r.queue, r.id).stop(VarInt::from_u32(4)));
      EXPECT_TRUE(r.queue.stop_sending.empty());  // the peer already stopped sending
      EXPECT_FALSE(r.table.recv_halves.contains(r.id));
    }
    EXPECT_EQ(r.table.data_received, 400u) << stop_first;
    EXPECT_EQ(r.table.local_max_data, 1'000'000u + 400) << stop_first;
  }
}

TEST(ReadSession, ReadingToTheEndRecyclesTheHalf) {
  Receiver r;
  ASSERT_TRUE(r.data(0, 9));
  ASSERT_TRUE(r.data(9, 1, true));
  auto pass = ReadSession::begin(r.table, r.queue, r.id, true);
  ASSERT_TRUE(pass);
  auto a = pass->next(9);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->bytes.size(), 9u);
  // This chunk reaches the final size, but the half is released only when the following call
  // reports the end.
  auto b = pass->next(9);  // the last byte
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->offset, 9u);
  EXPECT_TRUE(r.table.recv_halves.contains(r.id));
  auto end = pass->next(9);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, std::nullopt);
  EXPECT_FALSE(r.table.recv_halves.contains(r.id));
  // The record went into the new peer slot that the release created.
  const RecvSlot* next_slot = r.table.recv_halves.find(StreamId::make(Side::Client, Dir::Uni, 10));
  ASSERT_TRUE(next_slot && next_slot->half);
  // A reused half has to start as new: had it kept the old end or read offset of 10, the next
  // stream's data would be taken for repeated bytes.
  EXPECT_EQ(next_slot->half->end, 0u);
  EXPECT_EQ(next_slot->half->assembler.read_offset(), 0u);
  EXPECT_EQ(next_slot->half->stream_credit_sent, 1000u);
  EXPECT_FALSE(next_slot->open);
  // Calling again after the release still reports the end, although the half is gone.
  EXPECT_EQ(pass->next(9).value(), std::nullopt);
  pass->finalize();
  EXPECT_EQ(r.table.local_max_data, 1'000'000u + 10);
}

TEST(ReadSession, BlockedThenMaxStreamDataAtAnEighth) {
  Receiver r;
  // The stream window is 1000, so an update is due from 125 bytes read; 124 stay just below.
  ASSERT_TRUE(r.data(0, 124));
  bool queued = true;
  EXPECT_EQ(r.read_all(&queued), 124u);
  EXPECT_FALSE(queued);
  EXPECT_TRUE(r.queue.max_stream_data.empty());
  ASSERT_TRUE(r.data(124, 1));
  EXPECT_EQ(r.read_all(&queued), 1u);
  EXPECT_TRUE(queued);
  EXPECT_TRUE(r.queue.max_stream_data.contains(r.id));
  // The frame raises the stream credit to what was read plus the window.
  std::vector<std::uint8_t> buf;
  std::optional<ControlFrameQueue> rec;
  FrameStats stats;
  r.table.fill_control_frames(buf, r.queue, rec, stats, 1200);
  // 125 bytes read plus the window of 1000. The frame that follows ends at 125 + 1000 and so uses
  // this credit to the last byte.
  EXPECT_EQ(r.half()->stream_credit_sent, 1125u);
  EXPECT_TRUE(r.data(125, 1000));
  // Once the FIN is known the stream needs no more credit.
  ASSERT_TRUE(r.data(1125, 0, true));
  EXPECT_FALSE(r.table.wants_stream_credit(r.id));
}

TEST(ReadSession, OrderedAfterUnorderedIsRefused) {
  Receiver r;
  // The later bytes arrive first, leaving a gap from 5 to 10. An unordered read may hand out data
  // from beyond such a gap, after which order can no longer be promised.
  ASSERT_TRUE(r.data(10, 5));
  ASSERT_TRUE(r.data(0, 5));
  {
    auto pass = ReadSession::begin(r.table, r.queue, r.id, false);
    ASSERT_TRUE(pass);
    auto c = pass->next(100);
    ASSERT_TRUE(c && *c);
    EXPECT_EQ((*c)->offset, 0u);
  }
  EXPECT_EQ(ReadSession::begin(r.table, r.queue, r.id, true).error().kind, ReadStartError::Kind::IllegalOrderedRead);
  // After the refused ordered read, an unordered one finds the stream closed as well.
  EXPECT_EQ(ReadSession::begin(r.table, r.queue, r.id, false).error().kind, ReadStartError::Kind::ClosedStream);
}

TEST(RecvHalf, TooManyGaps) {
  // Both windows are widened so that offsets up to 4097 meet no credit limit. Single bytes at 1,
  // 3, ..., 4095 never touch, which makes 2048 separate ranges; the next one is refused.
  Receiver r(1'000'000, 1'000'000);
  for (std::uint64_t i = 0; i < 2048; ++i) ASSERT_TRUE(r.data(2 * i + 1, 1));
  expect_error(r.data(2 * 2048 + 1, 1), Code::INTERNAL_ERROR, "too many gaps in stream buffer");
}

}  // namespace streams_recv_test
