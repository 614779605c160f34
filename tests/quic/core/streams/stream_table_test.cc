#include <gtest/gtest.h>

#include "quic/core/streams/harness.h"

namespace streams_stream_table_test {

using namespace stream_harness;

frame::Stream stream_frame(StreamId id, std::uint64_t offset, std::string_view data, bool fin) {
  return {id, offset, fin, Bytes::copy_of(data)};
}

StreamId server(Dir d, std::uint64_t i) { return StreamId::make(Side::Server, d, i); }
StreamId client(Dir d, std::uint64_t i) { return StreamId::make(Side::Client, d, i); }

TEST(StreamTable, ConstructionCreatesThePeersSlots) {
  StreamTable t(Side::Client, 100, 100, 1000, 1000, 100);
  EXPECT_EQ(t.recv_halves.size(), 200u);
  EXPECT_EQ(t.send_halves.size(), 100u);
  EXPECT_EQ(server(Dir::Bi, 0).value, 1u);
  EXPECT_EQ(server(Dir::Uni, 0).value, 3u);
  for (std::uint64_t i : {0u, 1u, 99u}) {
    EXPECT_TRUE(t.recv_halves.contains(server(Dir::Bi, i)));
    EXPECT_TRUE(t.recv_halves.contains(server(Dir::Uni, i)));
    EXPECT_TRUE(t.send_halves.contains(server(Dir::Bi, i)));
    EXPECT_FALSE(t.send_halves.contains(server(Dir::Uni, i)));
    EXPECT_FALSE(*t.send_halves.find(server(Dir::Bi, i)));  // not created until used
  }
  EXPECT_FALSE(t.recv_halves.contains(server(Dir::Bi, 100)));
  EXPECT_EQ(t.local_limit, (std::array<std::uint64_t, 2>{100, 100}));
  EXPECT_EQ(t.local_max_data, 1000u);
  EXPECT_EQ(t.announced_max_data.value(), 1000u);
}

// A peer stream read to its end is released: one new slot per release, MAX_STREAMS only once
// more than an eighth of the concurrency is unannounced (with 100: at the 13th release).
TEST(StreamTable, MaxStreamsBecomesDueAtTheThirteenthRelease) {
  StreamTable t(Side::Server, 100, 100, 1000, 1'000'000, 1000);
  ControlFrameQueue q;
  for (std::uint64_t i = 0; i < 13; ++i) {
    const StreamId id = client(Dir::Uni, i);
    ASSERT_TRUE(t.on_stream_frame(stream_frame(id, 0, "x", true), 1));
    auto pass = ReadSession::begin(t, q, id, true);
    ASSERT_TRUE(pass);
    ASSERT_TRUE(pass->next(10).value());
    ASSERT_EQ(pass->next(10).value(), std::nullopt);  // end: the half is released
    const bool queued = pass->finalize();
    EXPECT_EQ(t.local_limit[1], 101 + i);
    EXPECT_TRUE(t.recv_halves.contains(client(Dir::Uni, 100 + i)));
    EXPECT_FALSE(t.recv_halves.contains(client(Dir::Uni, 101 + i)));
    EXPECT_EQ(q.max_streams[1], i == 12) << "release " << i + 1;
    EXPECT_EQ(queued, i == 12) << "release " << i + 1;
  }
  EXPECT_FALSE(q.max_streams[0]);
  EXPECT_EQ(t.remote_in_use[1], 100u);
  // Writing the frame announces the new limit; the recycled record serves the new slot.
  std::vector<std::uint8_t> buf;
  std::optional<ControlFrameQueue> rec;
  FrameStats stats;
  t.fill_control_frames(buf, q, rec, stats, 1200);
  EXPECT_EQ(t.announced_limit[1], 113u);
  EXPECT_EQ(stats.max_streams_uni, 1u);
  frame::Iter it(Bytes::adopt(buf));
  auto f = it.next();
  ASSERT_TRUE(f && *f);
  const auto& ms = std::get<frame::MaxStreams>(**f);
  EXPECT_EQ(ms.dir, Dir::Uni);
  EXPECT_EQ(ms.count, 113u);
}

TEST(StreamTable, ReleasingOnlyTheSendHalfOfAPeerStream) {
  StreamTable t(Side::Server, 4, 4, 1000, 1000, 100);
  const StreamId id = client(Dir::Bi, 0);
  t.send_stream_count = 1;
  t.blocked_writers.insert(id, false);
  t.send_halves.erase(id);
  t.release_half(id, Half::Send);
  EXPECT_EQ(t.remote_in_use[0], 4u);
  EXPECT_EQ(t.local_limit[0], 4u);
  EXPECT_EQ(t.send_stream_count, 0u);
  EXPECT_EQ(t.blocked_writers.entry_count(), 0u);
  // The receive half goes later and frees the stream: one new slot.
  t.recv_half(id);
  t.release_recv(id);
  EXPECT_EQ(t.local_limit[0], 5u);
  EXPECT_EQ(t.spare_recv.size(), 0u);  // the recycled record went straight into the new slot
  EXPECT_TRUE(t.recv_halves.find(client(Dir::Bi, 4))->half);
}

TEST(StreamTable, ReceiveFrameIds) {
  StreamTable t(Side::Client, 100, 100, 1000, 1000, 100);
  t.peer_limit = {10, 10};
  ASSERT_TRUE(t.open(Dir::Bi, false));
  struct Case {
    StreamId id;
    std::optional<Code> code;
    const char* reason;
  } cases[] = {
      {server(Dir::Bi, 99), std::nullopt, ""},
      {server(Dir::Uni, 100), Code::STREAM_LIMIT_ERROR, ""},
      {server(Dir::Bi, 100), Code::STREAM_LIMIT_ERROR, ""},
      {client(Dir::Uni, 0), Code::STREAM_STATE_ERROR, "illegal operation on send-only stream"},
      {client(Dir::Bi, 0), std::nullopt, ""},
      {client(Dir::Bi, 1), Code::STREAM_STATE_ERROR, "operation on unopened stream"},
  };
  for (const auto& c : cases) {
    auto r = t.recv_half_for_frame(c.id);
    ASSERT_EQ(r.has_value(), !c.code) << to_string(c.id);
    if (c.code) {
      EXPECT_EQ(r.error().code, *c.code) << to_string(c.id);
      EXPECT_EQ(r.error().reason, c.reason);
    }
    // The STREAM handler refuses with the same error.
    auto s = t.on_stream_frame(stream_frame(c.id, 0, "ab", false), 2);
    EXPECT_EQ(s.has_value(), !c.code) << to_string(c.id);
  }
}

TEST(StreamTable, NoticesComeOpenedBiThenOpenedUniThenTheQueue) {
  StreamTable t(Side::Client, 10, 10, 1000, 1000, 100);
  t.notices.push_back(StreamNotice::finished(client(Dir::Bi, 0)));
  ASSERT_TRUE(t.on_stream_frame(stream_frame(server(Dir::Uni, 2), 0, "a", false), 1));
  ASSERT_TRUE(t.on_stream_frame(stream_frame(server(Dir::Bi, 0), 0, "a", false), 1));
  // A frame of an already seen peer stream makes it readable instead.
  ASSERT_TRUE(t.on_stream_frame(stream_frame(server(Dir::Bi, 0), 1, "b", false), 2));
  EXPECT_EQ(t.poll_notice(true), StreamNotice::opened(Dir::Bi));
  EXPECT_EQ(t.poll_notice(true), StreamNotice::opened(Dir::Uni));
  EXPECT_EQ(t.poll_notice(true), StreamNotice::finished(client(Dir::Bi, 0)));
  EXPECT_EQ(t.poll_notice(true), StreamNotice::readable(server(Dir::Bi, 0)));
  EXPECT_EQ(t.poll_notice(true), std::nullopt);
  EXPECT_EQ(t.next_remote, (std::array<std::uint64_t, 2>{1, 3}));
}

TEST(StreamTable, OpenAcceptAndAvailable) {
  StreamTable t(Side::Server, 10, 10, 1000, 1000, 100);
  EXPECT_EQ(t.open(Dir::Uni, false), std::nullopt);  // no limit from the peer yet
  t.on_max_streams(Dir::Uni, 2);
  t.on_max_streams(Dir::Uni, 1);  // not a raise: no notice
  EXPECT_EQ(t.poll_notice(true), StreamNotice::available(Dir::Uni));
  EXPECT_EQ(t.poll_notice(true), std::nullopt);
  EXPECT_EQ(t.open(Dir::Uni, true), std::nullopt);  // connection closing
  auto a = t.open(Dir::Uni, false), b = t.open(Dir::Uni, false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->value, 0 * 4 + 2 + 1u);
  EXPECT_EQ(b->value, 1 * 4 + 2 + 1u);
  EXPECT_EQ(t.open(Dir::Uni, false), std::nullopt);
  EXPECT_EQ(t.send_stream_count, 2u);
  EXPECT_TRUE(t.send_halves.contains(*a));
  EXPECT_FALSE(t.recv_halves.contains(*a));

  // Peer streams come out in opening order, each once; a bidirectional one also sends.
  EXPECT_EQ(t.accept(Dir::Bi), std::nullopt);
  ASSERT_TRUE(t.on_stream_frame(stream_frame(client(Dir::Bi, 2), 0, "a", false), 1));
  EXPECT_EQ(t.accept(Dir::Bi), client(Dir::Bi, 0));
  EXPECT_EQ(t.accept(Dir::Bi), client(Dir::Bi, 1));
  EXPECT_EQ(t.accept(Dir::Bi), client(Dir::Bi, 2));
  EXPECT_EQ(t.accept(Dir::Bi), std::nullopt);
  EXPECT_EQ(t.accept(Dir::Uni), std::nullopt);
  EXPECT_EQ(t.send_stream_count, 5u);
}

TEST(StreamTable, PeerParametersSetTheCreditOfEachKind) {
  StreamTable t(Side::Client, 10, 10, 1000, 1000, 100);
  // A peer stream whose send half was created before the parameters arrived.
  ASSERT_TRUE(t.send_half(server(Dir::Bi, 3)));
  TransportParameters p;
  p.initial_max_data = VarInt::from_u32(5000);
  p.initial_max_stream_data_bidi_local = VarInt::from_u32(11);
  p.initial_max_stream_data_bidi_remote = VarInt::from_u32(22);
  p.initial_max_stream_data_uni = VarInt::from_u32(33);
  p.initial_max_streams_bidi = VarInt::from_u32(4);
  p.initial_max_streams_uni = VarInt::from_u32(5);
  t.apply_peer_params(p);
  EXPECT_EQ(t.peer_limit, (std::array<std::uint64_t, 2>{4, 5}));
  EXPECT_EQ(t.peer_max_data, 5000u);
  EXPECT_EQ(t.find_send_half(server(Dir::Bi, 3))->max_data, 11u);
  auto bi = t.open(Dir::Bi, false), uni = t.open(Dir::Uni, false);
  EXPECT_EQ(t.send_half(*bi)->max_data, 22u);                 // ours: the peer's bidi_remote
  EXPECT_EQ(t.send_half(*uni)->max_data, 33u);
  EXPECT_EQ(t.send_half(server(Dir::Bi, 0))->max_data, 11u);  // the peer's: its bidi_local
  // A lower initial_max_data never lowers credit already granted.
  t.on_max_data(9000);
  t.apply_peer_params(p);
  EXPECT_EQ(t.peer_max_data, 9000u);
}

TEST(StreamTable, ZeroRttRejectionDropsTheLocalStreams) {
  for (bool adjusted : {false, true}) {
    Peer c(Side::Client, {}), s(Side::Server, {});
    connect(c, s);
    c.table.flow_control_adjusted = adjusted;
    auto bi = c.table.open(Dir::Bi, false), uni = c.table.open(Dir::Uni, false);
    ASSERT_TRUE(c.send(*bi).write(as_bytes("hello")));
    ASSERT_TRUE(c.send(*uni).write(as_bytes("world")));
    ASSERT_TRUE(c.build());  // in flight, never to be acknowledged
    c.table.discard_zero_rtt_streams();
    EXPECT_EQ(c.table.opened, (std::array<std::uint64_t, 2>{0, 0}));
    EXPECT_EQ(c.table.data_sent, 0u);
    EXPECT_EQ(c.table.unacked_data, 0u);  // nothing of it can ever be acknowledged
    EXPECT_EQ(c.table.send_stream_count, 0u);
    EXPECT_FALSE(c.table.send_halves.contains(*bi));
    EXPECT_FALSE(c.table.recv_halves.contains(*bi));
    EXPECT_TRUE(c.table.pending.empty());
    EXPECT_EQ(c.table.announced_limit[0], adjusted ? 0u : 100u);
    // The stream ids are handed out again.
    EXPECT_EQ(c.table.open(Dir::Bi, false), bi);
  }
}

}  // namespace streams_stream_table_test
