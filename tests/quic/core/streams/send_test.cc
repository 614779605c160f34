/*
 * Checks the sending side of a stream from the write to the release of its record. Writes are
 * limited by stream and connection credit, and a refused writer must get one wake-up when credit
 * arrives. Written bytes go to a send buffer, which picks the range for each frame, puts lost data
 * before new data and frees storage from the front on acknowledgement. The later tests build
 * packets between two peers, then acknowledge, lose or replay them. The last one checks that a
 * reused record carries nothing over to the next stream.
 */
#include <memory>

#include <gtest/gtest.h>

#include "common/log.h"
#include "quic/core/streams/harness.h"

namespace streams_send_test {

using namespace stream_harness;
namespace log = common::log;

// Byte i is 7 * i modulo 256, so byte 37 is 259 - 256 = 3. As 7 is odd, 256 bytes in a row all
// differ, and data copied from a wrong offset does not compare equal.
std::vector<std::uint8_t> bytes_of(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7);
  return v;
}

// A client table with one open bidirectional stream and ample credit.
struct Sender {
  explicit Sender(Limits limits = {}) : peer(Side::Client, limits) {
    // The peer's parameters carry the stream limits and the initial credit in QUIC, so they are
    // applied before the stream is opened.
    peer.table.apply_peer_params(params_for(limits));
    id = *peer.table.open(Dir::Bi, false);
  }
  SendStream stream() { return peer.send(id); }
  // The reference holds only while the stream has a send half; it must not be used after the
  // release.
  SendHalf& half() { return *peer.table.send_half(id); }
  Peer peer;
  StreamId id;
};

// Captures log records for the lifetime of the object. It has to be created before the code whose
// messages are wanted. The destructor removes the sink and turns logging off, rather than back to
// an earlier filter, so later tests run without trace output.
class CaptureLog {
 public:
  CaptureLog() {
    log::install(*log::Filter::parse("trace"), {});
    log::add_sink(sink_);
  }
  ~CaptureLog() {
    log::remove_sink(sink_);
    log::install(*log::Filter::parse("off"), {});
  }
  bool contains(std::string_view m) const { return sink_->contains(m); }
  std::vector<log::CaptureSink::Record> records() const { return sink_->records(); }

 private:
  std::shared_ptr<log::CaptureSink> sink_ = std::make_shared<log::CaptureSink>();
};

TEST(SendStream, WriteRefusedForConnectionCreditEntersTheIndex) {
  CaptureLog capture;
  Sender s;
  s.peer.table.peer_max_data = 0;  // = data_sent
  auto w = s.stream().write(as_bytes("abc"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), StreamWriteError::blocked());
  EXPECT_TRUE(s.half().connection_blocked);
  const auto* node = s.peer.table.blocked_writers.node(s.id);
  ASSERT_TRUE(node);
  // The entry stands for a wait on credit, not on pacing alone.
  EXPECT_TRUE(node->linked);
  EXPECT_FALSE(node->pacing_only);
  bool logged = false;
  for (const auto& r : capture.records()) {
    if (r.message == "write blocked by connection-level flow control or send window") {
      logged = r.target == "quic::core::connection::streams" && r.field("max_data") && *r.field("max_data") == "0" &&
               r.field("data_sent") && r.field("stream");
    }
  }
  EXPECT_TRUE(logged);
  // Credit arrives: the index offers the writer a wake-up, once.
  s.peer.table.on_max_data(10);
  // Polling hands out the notice and clears the blocked mark, so the next poll finds nothing. A
  // writer that is refused again has to enter the index anew.
  EXPECT_EQ(s.peer.table.poll_notice(true), StreamNotice::writable(s.id));
  EXPECT_FALSE(s.half().connection_blocked);
  EXPECT_EQ(s.peer.table.poll_notice(true), std::nullopt);
  EXPECT_EQ(s.stream().write(as_bytes("abc")), 3u);
  EXPECT_TRUE(capture.contains("wrote 3 bytes"));
}

TEST(SendStream, StopReasonWithAndWithoutAdmission) {
  for (bool admission : {false, true}) {
    Sender s;
    if (admission) {
      ASSERT_TRUE(s.peer.table.activate_admission(false, 100));
    }
    s.peer.table.on_stop_sending(s.id, VarInt::from_u32(42));
    EXPECT_EQ(s.peer.table.poll_notice(true), StreamNotice::stopped(s.id, VarInt::from_u32(42)));
    // Without credit, two reasons to refuse the write hold at once, so the error returned shows
    // which check runs first. With credit back, both modes report the stop.
    s.peer.table.peer_max_data = 0;
    // Admission looks at the stream first; without it the missing credit answers first.
    EXPECT_EQ(s.stream().write(as_bytes("abc")).error(),
              admission ? StreamWriteError::stopped(VarInt::from_u32(42)) : StreamWriteError::blocked());
    s.peer.table.peer_max_data = 100;
    EXPECT_EQ(s.stream().write(as_bytes("abc")).error(), StreamWriteError::stopped(VarInt::from_u32(42)));
    EXPECT_EQ(s.stream().stop_reason().value(), VarInt::from_u32(42));
    // A second STOP_SENDING changes nothing.
    s.peer.table.on_stop_sending(s.id, VarInt::from_u32(1));
    EXPECT_EQ(s.stream().stop_reason().value(), VarInt::from_u32(42));
    // Only the write refused for credit left an index entry, which now offers a wake-up.
    EXPECT_EQ(s.peer.table.poll_notice(true),
              admission ? std::nullopt : std::optional(StreamNotice::writable(s.id)));
  }
}

TEST(SendStream, StreamCreditCutsAWriteShort) {
  Limits l;
  l.stream_window = 4;
  Sender s(l);
  EXPECT_EQ(s.stream().write(bytes_of(10)), 4u);
  // All 4 bytes of stream credit are used while the connection has plenty. The index tracks waits
  // on the connection, so this refusal adds no entry.
  EXPECT_EQ(s.stream().write(bytes_of(10)).error(), StreamWriteError::blocked());
  EXPECT_EQ(s.peer.table.blocked_writers.entry_count(), 0u);  // MAX_STREAM_DATA will wake it
  EXPECT_EQ(s.peer.table.data_sent, 4u);
  // A raise of the stream credit of a blocked writer wakes it; one that is no raise does not.
  ASSERT_TRUE(s.peer.table.on_max_stream_data(s.id, 4));
  EXPECT_EQ(s.peer.table.poll_notice(true), std::nullopt);
  ASSERT_TRUE(s.peer.table.on_max_stream_data(s.id, 9));
  EXPECT_EQ(s.peer.table.poll_notice(true), StreamNotice::writable(s.id));
  // The raised limit of 9 less the 4 bytes already written leaves room for 5.
  EXPECT_EQ(s.stream().write(bytes_of(10)), 5u);
}

TEST(SendStream, MaxStreamDataChecks) {
  Peer c(Side::Client, {});
  c.table.apply_peer_params(params_for({}));
  struct Case {
    StreamId id;
    const char* reason;  // empty: accepted
    Code code;
  } cases[] = {
      {StreamId::make(Side::Server, Dir::Uni, 0), "MAX_STREAM_DATA on recv-only stream", Code::STREAM_STATE_ERROR},
      {StreamId::make(Side::Client, Dir::Uni, 0), "MAX_STREAM_DATA on unopened stream", Code::STREAM_STATE_ERROR},
      {StreamId::make(Side::Client, Dir::Bi, 5), "MAX_STREAM_DATA on unopened stream", Code::STREAM_STATE_ERROR},
      // Beyond the limit granted to the peer: it must not count as opened.
      {StreamId::make(Side::Server, Dir::Bi, 100), "", Code::STREAM_LIMIT_ERROR},
      {StreamId::make(Side::Server, Dir::Bi, 99), nullptr, Code::NO_ERROR},
  };
  for (const auto& cs : cases) {
    auto r = c.table.on_max_stream_data(cs.id, 1000);
    // A null reason marks the accepted case. The empty string is an expected reason itself, that
    // of the stream limit error.
    if (!cs.reason) {
      EXPECT_TRUE(r) << to_string(cs.id);
      continue;
    }
    ASSERT_FALSE(r) << to_string(cs.id);
    EXPECT_EQ(r.error().code, cs.code);
    EXPECT_EQ(r.error().reason, cs.reason);
  }
  // The frame for index 99 opens all the peer's streams up to it, so the next one is 100. The
  // refused frame for index 100 did not move the mark, and the many streams opened give a single
  // notice.
  EXPECT_EQ(c.table.next_remote[0], 100u);
  EXPECT_EQ(c.table.poll_notice(true), StreamNotice::opened(Dir::Bi));
}

TEST(SendBuffer, NextRange) {
  struct Case {
    std::size_t held;
    std::size_t room;
    Range range;
    bool with_length;
  } cases[] = {
      {50, 100, {0, 50}, true},
      {200, 100, {0, 100}, false},
      {95, 100, {0, 92}, true},  // the length field is reckoned at 8 bytes
  };
  for (const auto& c : cases) {
    SendBuffer b;
    b.write(Bytes::adopt(bytes_of(c.held)));
    // A frame that fills the room needs no length field, as with 200 bytes held for 100. A shorter
    // one needs it: 50 bytes fit with the field, but 95 bytes do not fill the room and exceed the
    // 100 - 8 = 92 left beside it, so 3 bytes wait.
    auto [range, with_length] = b.next_range(c.room);
    EXPECT_EQ(range, c.range) << c.held;
    EXPECT_EQ(with_length, c.with_length) << c.held;
  }
  // A non-zero offset costs its own size; lost data goes before new data.
  SendBuffer b;
  b.write(Bytes::adopt(bytes_of(1000)));
  EXPECT_EQ(b.next_range(100).first, (Range{0, 100}));
  EXPECT_EQ(b.next_range(100).first, (Range{100, 198}));  // offset 100 takes 2 bytes
  b.mark_lost({10, 30});
  // The 20 lost bytes fit with a length field, and the range stops at 30 instead of running on
  // into data that was not lost. Then new data resumes at 198, where the offset takes 2 of the 10
  // bytes and leaves 8.
  EXPECT_EQ(b.next_range(100), std::pair(Range{10, 30}, true));
  EXPECT_EQ(b.next_range(10), std::pair(Range{198, 206}, false));
}

TEST(SendBuffer, ReplayAfterZeroRttNeverCrossesTheOldHighWater) {
  SendBuffer b;
  b.write(Bytes::adopt(bytes_of(1500)));
  // The fields are set by hand to the state after a rewind: everything unsent again, with max_sent
  // still marking what went out before.
  b.max_sent = 1000;  // 1,000 bytes had gone out before the rewind
  b.unsent = 0;
  std::uint64_t at = 0;
  while (at < 1500) {
    // The ranges are [0, 300), [300, 598) and [598, 896), as each non-zero offset here costs 2
    // bytes. The next could reach 1194 but is cut at 1000, so no range mixes repeated bytes with
    // new ones. The last two cover [1000, 1298) and [1298, 1500).
    auto [r, with_length] = b.next_range(300);
    EXPECT_EQ(r.start, at);
    if (r.start < 1000) {
      EXPECT_LE(r.end, 1000u);
    }
    at = r.end;
  }
  EXPECT_EQ(b.unsent, 1500u);
}

TEST(SendBuffer, AcknowledgedDataIsFreedFromTheFront) {
  SendBuffer b;
  for (int i = 0; i < 4; ++i) b.write(Bytes::adopt(bytes_of(5)));
  // The second half is acknowledged first. Nothing can be freed while the front is missing, so the
  // buffer still spans 20 bytes although only 10 of them are unacknowledged. The acknowledgement
  // of [0, 10) then frees all four segments together.
  b.on_acked({10, 20});
  EXPECT_EQ(b.unacked_len, 20u);
  EXPECT_EQ(b.unacked_bytes(), 10u);
  b.on_acked({0, 10});
  EXPECT_EQ(b.unacked_len, 0u);
  EXPECT_EQ(b.segment_count(), 0u);
  // Duplicate and stale acknowledgements change nothing.
  b.on_acked({0, 20});
  EXPECT_EQ(b.lowest_unacked(), 20u);

  // Data spanning segments is copied piece by piece; freed storage is given back, down to the
  // floor that a steady stream keeps.
  SendBuffer big;
  for (int i = 0; i < 300; ++i) big.write(Bytes::adopt(bytes_of(10)));
  const std::size_t grown = big.segment_capacity();
  std::vector<std::uint8_t> out;
  // The range takes the end of the first segment, the whole second and the start of the third.
  // Each segment holds bytes_of(10) and restarts the pattern, hence o % 10 in the expected bytes.
  big.copy_range({5, 25}, out);
  std::vector<std::uint8_t> expect;
  for (std::uint64_t o = 5; o < 25; ++o) expect.push_back(static_cast<std::uint8_t>((o % 10) * 7));
  EXPECT_EQ(out, expect);
  // 2990 bytes are 299 whole segments, so the last one stays. Capacity shrinks with the freed
  // segments but not below 64 slots.
  big.on_acked({0, 2990});
  EXPECT_LT(big.segment_capacity(), grown);
  EXPECT_GE(big.segment_capacity(), 64u);
  EXPECT_EQ(big.segment_count(), 1u);
}

TEST(ByteSource, BuffersAreHandedOnWithoutACopy) {
  std::vector<Bytes> buffers{Bytes::adopt(bytes_of(10)), Bytes(), Bytes::adopt(bytes_of(4))};
  ByteSource src{std::span<const Bytes>(buffers)};
  // Taking 6 of 10 bytes returns a view into the caller's buffer. The buffer counts as consumed
  // only when its last byte is taken.
  Bytes a = src.take_chunk(6);
  EXPECT_EQ(a.data(), buffers[0].data());
  EXPECT_EQ(src.consumed_chunks(), 0u);
  // Gives the remaining 4 bytes although 100 were allowed: a chunk does not join bytes from two
  // buffers, since that would need a copy.
  Bytes b = src.take_chunk(100);
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(src.consumed_chunks(), 1u);
  // The empty buffer in between yields no chunk but counts as consumed, so the total goes from 1
  // to 3.
  Bytes c = src.take_chunk(100);
  EXPECT_EQ(c.data(), buffers[2].data());
  EXPECT_EQ(src.consumed_chunks(), 3u);
  EXPECT_TRUE(src.take_chunk(100).empty());

  Sender s;
  std::vector<Bytes> two{Bytes::adopt(bytes_of(3)), Bytes::adopt(bytes_of(5))};
  ByteSource chunks{std::span<const Bytes>(two)};
  EXPECT_EQ(s.stream().write_chunks(chunks), (Written{8, 2}));
}

TEST(SendStream, FinishReleasesOnlyOnceFinAndAllDataAreAcknowledged) {
  Peer c(Side::Client, {}), srv(Side::Server, {});
  connect(c, srv);
  const StreamId id = *c.table.open(Dir::Uni, false);
  ASSERT_TRUE(c.send(id).write(bytes_of(5)));
  auto first = c.build();  // [0, 5)
  ASSERT_TRUE(c.send(id).write(bytes_of(10)));
  ASSERT_TRUE(c.send(id).finish());
  auto second = c.build();  // [5, 15) with FIN
  ASSERT_TRUE(first && second);
  ASSERT_EQ(c.in_flight[second->pn].metas[0], (frame::StreamMeta{id, 5, 15, true}));
  // An acknowledged FIN alone does not end the stream. The bytes of the first packet may still be
  // lost and need sending again, so the half has to stay and no notice is given.
  c.ack(second->pn);  // the FIN, while [0, 5) is still unacknowledged
  EXPECT_TRUE(c.table.send_halves.contains(id));
  EXPECT_EQ(c.table.poll_notice(true), std::nullopt);
  c.ack(first->pn);
  EXPECT_FALSE(c.table.send_halves.contains(id));
  EXPECT_EQ(c.table.poll_notice(true), StreamNotice::finished(id));
  EXPECT_EQ(c.table.send_stream_count, 0u);
  EXPECT_EQ(c.table.unacked_data, 0u);
}

TEST(SendStream, ResetFinishAndStopOrder) {
  Sender s;
  ASSERT_TRUE(s.stream().write(bytes_of(300)));
  ASSERT_TRUE(s.stream().reset(VarInt::from_u32(3)));
  // A reset works once. Its repetition, and a finish after it, report a closed stream even though
  // the half exists until the reset is acknowledged.
  EXPECT_EQ(s.stream().reset(VarInt::from_u32(3)).error(), ClosedStream{});
  EXPECT_EQ(s.stream().finish().error().kind, StreamFinishError::Kind::ClosedStream);
  // The reset drops all 300 buffered bytes: none counts as unacknowledged, and the stream no
  // longer waits for a turn to send.
  EXPECT_EQ(s.peer.table.unacked_data, 0u);
  EXPECT_TRUE(s.peer.table.pending.empty());
  ASSERT_EQ(s.peer.queue.reset_stream.size(), 1u);

  // The RESET_STREAM carries the final size; its acknowledgement releases the half.
  auto p = s.peer.build();
  ASSERT_TRUE(p);
  frame::Iter it(p->bytes);
  const auto f = it.next();
  ASSERT_TRUE(f && *f);
  const auto& r = std::get<frame::ResetStream>(**f);
  EXPECT_EQ(r.final_offset, 300u);
  EXPECT_EQ(r.error_code, VarInt::from_u32(3));
  EXPECT_FALSE(it.next());  // the reset stream sends no more data
  s.peer.ack(p->pn);
  EXPECT_FALSE(s.peer.table.send_halves.contains(s.id));
  EXPECT_EQ(s.stream().set_priority(1).error(), ClosedStream{});
  EXPECT_EQ(s.stream().stop_reason().error(), ClosedStream{});

  Sender t;
  t.peer.table.on_stop_sending(t.id, VarInt::from_u32(8));
  // A finish after the peer's stop reports the stop and its code, so the caller learns that the
  // data was not wanted.
  const auto fin = t.stream().finish();
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().kind, StreamFinishError::Kind::Stopped);
  EXPECT_EQ(fin.error().error_code, VarInt::from_u32(8));
}

TEST(SendStream, LossQueuesTheRangeAsRecovery) {
  Peer c(Side::Client, {}), srv(Side::Server, {});
  connect(c, srv);
  const StreamId id = *c.table.open(Dir::Uni, false);
  ASSERT_TRUE(c.send(id).write(bytes_of(100)));
  ASSERT_TRUE(c.send(id).finish());
  auto p = c.build();
  ASSERT_TRUE(p);
  // One packet took all 100 bytes and the FIN, so the stream is queued again only through the
  // loss.
  EXPECT_TRUE(c.table.pending.empty());
  c.lose(p->pn);
  const SendHalf& h = *c.table.find_send_half(id);
  // The FIN was in the lost packet, so it has to be pending again along with the bytes, or the
  // receiver would not learn the end of the stream.
  EXPECT_TRUE(h.fin_pending);
  EXPECT_EQ(h.pending_class(), PendingClass::Recovery);
  EXPECT_TRUE(c.table.pending.contains(id));
  auto again = c.build();
  ASSERT_TRUE(again);
  EXPECT_EQ(c.in_flight[again->pn].metas[0], (frame::StreamMeta{id, 0, 100, true}));
  // The server gets only the second packet, so the bytes read below come from the retransmission.
  ASSERT_TRUE(srv.receive(*again));
  auto pass = srv.recv(id).read(true);
  auto chunk = pass->next(1000);
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ((*chunk)->bytes, std::span<const std::uint8_t>(bytes_of(100)));
}

TEST(SendStream, ZeroRttReplaySendsEverythingAgain) {
  Peer c(Side::Client, {}), srv(Side::Server, {});
  connect(c, srv);
  const StreamId id = *c.table.open(Dir::Uni, false);
  ASSERT_TRUE(c.send(id).write(bytes_of(1000)));
  ASSERT_TRUE(c.send(id).finish());
  // Builds until nothing is left to send. The packets are discarded and the server sees none of
  // them.
  while (c.build()) {
  }
  // The packets are forgotten without being reported lost, so no range is marked for recovery.
  // Sending again rests entirely on the rewind in the next call.
  c.in_flight.clear();  // the Retry dropped them
  c.table.resend_zero_rtt_data();
  const SendHalf& h = *c.table.find_send_half(id);
  // The send position returns to the start while max_sent keeps the old high-water mark, which the
  // buffer needs to tell repeated bytes from new ones.
  EXPECT_EQ(h.buffer.unsent, 0u);
  EXPECT_EQ(h.buffer.max_sent, 1000u);
  EXPECT_TRUE(h.fin_pending);
  std::uint64_t carried = 0;
  while (auto p = c.build()) {
    ASSERT_TRUE(srv.receive(*p));
    carried += p->bytes.size();
  }
  // carried counts whole packets, frame headers included, so it has to exceed the 1000 bytes of
  // data.
  EXPECT_GT(carried, 1000u);
  auto pass = srv.recv(id).read(true);
  std::uint64_t got = 0;
  for (;;) {
    auto ch = pass->next(10'000);
    ASSERT_TRUE(ch);
    if (!*ch) break;
    got += (*ch)->bytes.size();
  }
  EXPECT_EQ(got, 1000u);
}

namespace {

// Reads what the receiver has of `id`, in order, and whether its end came.
std::pair<std::string, bool> read_all(Peer& receiver, StreamId id) {
  std::string out;
  auto pass = receiver.recv(id).read(true);
  if (!pass) return {out, false};
  for (;;) {
    auto chunk = pass->next(1 << 20);
    if (!chunk) return {out, false};
    if (!*chunk) return {out, true};
    out.append(reinterpret_cast<const char*>((*chunk)->bytes.data()), (*chunk)->bytes.size());
  }
}

}  // namespace

// The send record of a stream that ended serves a stream opened after it, which starts as new
// whatever the last one left in it: acknowledged and lost ranges, a stop reason, a priority, a
// reset with unsent bytes. Only its ring's room is kept, and a large ring is not.
TEST(SendStream, TheRecordOfAnEndedStreamServesTheNextStreamAsNew) {
  // Each case leaves different remains in the record of the first stream. The bulk case makes 200
  // writes of 100 bytes, and their segments grow the ring beyond the size that is kept.
  struct Case {
    const char* name;
    bool lose_first;  // a packet of the first stream is lost and sent again
    bool stopped;     // the peer stops the first stream, which is then reset
    bool reset;       // the first stream is reset with bytes unsent
    std::size_t bulk;  // bytes written in small writes first (a ring grown past the kept size)
  } cases[] = {
      {"finished and acknowledged", false, false, false, 0},
      {"finished after a loss", true, false, false, 0},
      {"stopped by the peer, then reset", false, true, false, 0},
      {"reset with bytes unsent", false, false, true, 0},
      {"a bulk stream reset with its bytes unsent", false, false, true, 100 * 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer client(Side::Client, {}), server(Side::Server, {});
    connect(client, server);
    // Sends until the client has nothing left, acknowledging each packet as soon as it is
    // received. A failed ASSERT leaves only this lambda, not the test.
    const auto deliver = [&] {
      while (auto p = client.build()) {
        ASSERT_TRUE(server.receive(*p));
        client.ack(p->pn);
      }
    };
    const StreamId first = *client.table.open(Dir::Uni, false);
    ASSERT_TRUE(client.send(first).set_priority(5));
    for (std::size_t written = 0; written < c.bulk; written += 100) ASSERT_TRUE(client.send(first).write(bytes_of(100)));
    ASSERT_TRUE(client.send(first).write(as_bytes("the first stream's bytes")));
    if (c.lose_first) {
      // The loss comes before the finish, so the stream ends with recovered bytes and the FIN goes
      // out later.
      auto p = client.build();
      ASSERT_TRUE(p);
      client.lose(p->pn);
    }
    if (c.stopped) client.table.on_stop_sending(first, VarInt::from_u32(4));
    if (c.stopped || c.reset) {
      ASSERT_TRUE(client.send(first).reset(VarInt::from_u32(9)));
    } else {
      ASSERT_TRUE(client.send(first).finish());
    }
    // Ring size and address are read before delivery, because the acknowledgement releases the
    // half and the lookup would then find nothing.
    const bool kept_ring = client.table.find_send_half(first)->buffer.segment_capacity() <= kMaxSpareSegmentSlots;
    const SendHalf* record = client.table.find_send_half(first);
    deliver();
    ASSERT_FALSE(client.table.send_halves.contains(first));
    // A record with a small ring goes to the spare list for reuse. One with a large ring is not
    // kept, so a single bulk stream does not tie up its memory.
    ASSERT_EQ(client.table.spare_send.size(), kept_ring ? 1u : 0u);
    EXPECT_EQ(kept_ring, c.bulk == 0);

    const StreamId second = *client.table.open(Dir::Uni, false);
    const SendHalf& half = *client.table.send_half(second);
    // The same address shows that the record was really reused, without which the checks below
    // would pass on any new record.
    if (kept_ring) {
      EXPECT_EQ(&half, record);
    }
    EXPECT_EQ(half.phase, SendPhase::Ready);
    EXPECT_FALSE(half.stop_reason);
    EXPECT_EQ(half.priority, 0);
    EXPECT_FALSE(half.fin_pending || half.fin_sent || half.fin_acked || half.connection_blocked);
    EXPECT_EQ(half.buffer.offset, 0u);
    EXPECT_EQ(half.buffer.segment_count(), 0u);
    EXPECT_TRUE(half.buffer.lost.empty() && half.buffer.acked.empty());
    // The credit has to come from the peer's limits again, not from what the first stream had
    // left.
    EXPECT_EQ(half.max_data, server.limits.stream_window);
    ASSERT_TRUE(client.send(second).write(as_bytes("the second")));
    ASSERT_TRUE(client.send(second).finish());
    auto p = client.build();
    ASSERT_TRUE(p);
    ASSERT_EQ(client.in_flight[p->pn].metas.size(), 1u);
    // The text is 10 bytes long, so a single frame carries [0, 10) with the FIN. A leftover offset
    // or lost range would change the start or add a frame.
    EXPECT_EQ(client.in_flight[p->pn].metas[0], (frame::StreamMeta{second, 0, 10, true}));
    ASSERT_TRUE(server.receive(*p));
    EXPECT_EQ(read_all(server, second), (std::pair<std::string, bool>{"the second", true}));
    client.ack(p->pn);
    EXPECT_TRUE(client.all_released());
  }
}

}  // namespace streams_send_test
