// A peer that sends well-formed but hostile stream frames (any stream id, offset, length, final
// size, credit) while the application reads, stops, writes and resets at random. No input may
// reach an internal assertion, the connection window must hold, and the application is never
// handed a stream beyond the limit it granted.
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "quic/core/streams/harness.h"

namespace streams_hostile_peer_test {

using namespace stream_harness;

TEST(StreamTableHostilePeer, RandomFramesKeepTheTableSound) {
  std::mt19937_64 rng(2718);
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng); };
  std::uint64_t closes = 0, frames = 0;
  for (int connection = 0; connection < 40; ++connection) {
    Peer us(Side::Server, {4, 4, 50'000, 1'000'000, 5'000});
    us.table.apply_peer_params(params_for({4, 4, 50'000, 20'000, 5'000}));
    std::vector<StreamId> accepted;
    // What the peer has said of each stream's size, so that its ordinary frames stay consistent.
    std::map<std::uint64_t, std::pair<std::uint64_t, std::optional<std::uint64_t>>> sizes;  // high, final
    std::vector<std::uint8_t> payload(2000, 0x42);
    for (int i = 0; i < 500; ++i, ++frames) {
      // Mostly what a live peer may send, now and then something it may not.
      const bool hostile = pick(0, 99) == 0;
      const auto side = hostile && pick(0, 1) ? Side::Server : Side::Client;
      const auto kind = pick(0, 5);
      // STOP_SENDING and MAX_STREAM_DATA only concern streams we send on.
      const auto dir = (kind == 3 || kind == 4) && !hostile ? Dir::Bi : pick(0, 1) ? Dir::Uni : Dir::Bi;
      const std::uint64_t limit = us.table.local_limit[dir_index(dir)];
      const StreamId id = StreamId::make(side, dir, hostile ? pick(0, limit + 3) : pick(0, limit - 1));
      auto& [high, final_size] = sizes[id.value];
      std::uint64_t offset = hostile && pick(0, 1) ? pick(0, VarInt::kMax) : pick(0, 4000);
      std::size_t len = static_cast<std::size_t>(pick(0, 1000));
      bool fin = pick(0, 4) == 0;
      if (!hostile && final_size) {
        offset = std::min(offset, *final_size);
        len = static_cast<std::size_t>(std::min<std::uint64_t>(len, *final_size - offset));
        fin = fin && offset + len == *final_size;
      }
      if (!hostile && offset + len < high) fin = false;
      std::vector<std::uint8_t> packet;
      switch (kind) {
        case 0:
        case 1:
          if (offset + len > VarInt::kMax) continue;  // the decoder refuses those
          frame::encode_stream_header({id, offset, offset + len, fin}, true, packet);
          high = std::max(high, offset + len);
          if (fin) final_size = offset + len;
          packet.insert(packet.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(len));
          break;
        case 2:
          varint::encode(FrameType::RESET_STREAM.value, packet);
          varint::encode(id.value, packet);
          varint::encode(pick(0, 100), packet);
          if (!hostile) {
            offset = final_size ? *final_size : std::max(high, offset + len);
            final_size = offset;
          }
          varint::encode(offset, packet);
          break;
        case 3:
          varint::encode(FrameType::STOP_SENDING.value, packet);
          varint::encode(id.value, packet);
          varint::encode(pick(0, 100), packet);
          break;
        case 4:
          varint::encode(FrameType::MAX_STREAM_DATA.value, packet);
          varint::encode(id.value, packet);
          varint::encode(offset, packet);
          break;
        default:
          varint::encode(pick(0, 1) ? FrameType::MAX_DATA.value : FrameType::MAX_STREAMS_UNI.value, packet);
          varint::encode(pick(0, 20), packet);
      }
      auto r = us.receive({0, Bytes::adopt(std::move(packet))});
      if (!r) {
        ASSERT_TRUE(hostile) << r.error().text();  // only a hostile frame closes
        ++closes;
        break;
      }
      ASSERT_LE(us.table.data_received, us.table.local_max_data);
      for (Dir d : {Dir::Bi, Dir::Uni}) ASSERT_LE(us.table.next_remote[dir_index(d)], us.table.local_limit[dir_index(d)]);
      // Nothing is ever held beyond a stream's final size.
      us.table.recv_halves.for_each([&](StreamId, const RecvSlot& slot) {
        if (slot.open && slot.half->final_size) {
          ASSERT_LE(slot.half->end, *slot.half->final_size);
        }
      });

      // The application: accepts, reads, stops, writes, resets, opens.
      for (const StreamNotice& n : us.notices()) {
        if (n.kind != StreamNotice::Kind::Opened) continue;
        while (auto a = us.table.accept(n.dir)) {
          ASSERT_LT(a->index(), us.table.local_limit[dir_index(n.dir)]);
          accepted.push_back(*a);
        }
      }
      if (accepted.empty()) continue;
      const StreamId s = accepted[pick(0, accepted.size() - 1)];
      switch (pick(0, 4)) {
        case 0:
          (void)us.recv(s).stop(VarInt::from_u32(1));
          break;
        case 1:
          if (s.dir() == Dir::Bi) (void)us.send(s).write(std::span(payload).first(pick(0, 2000)));
          break;
        case 2:
          if (s.dir() == Dir::Bi) (void)us.send(s).reset(VarInt::from_u32(2));
          break;
        default:
          if (auto pass = us.recv(s).read(pick(0, 5) != 0)) {
            while (auto c = pass->next(pick(0, 3000))) {
              if (!*c || (*c)->bytes.empty()) break;
            }
          }
      }
      if (auto mine = us.table.open(Dir::Bi, false)) (void)us.send(*mine).write(std::span(payload).first(10));
      while (auto p = us.build()) {
        if (pick(0, 1)) us.ack(p->pn);
        else us.lose(p->pn);
      }
    }
  }
  EXPECT_GT(closes, 10u);  // the hostile frames did close connections
  EXPECT_GT(frames, 5000u);  // and the connections lived long enough to matter
}

}  // namespace streams_hostile_peer_test
