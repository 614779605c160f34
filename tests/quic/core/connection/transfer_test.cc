// An in-memory pair moves 10 MB each way through a lossy, reordering, duplicating link, with
// small flow-control windows and stream limits, and both sides change their keys on the way.
#include <gtest/gtest.h>

#include <map>

#include "quic/core/connection/pair.h"

namespace quic_test {
namespace connection_transfer_test {

using namespace quic::core;

// Mixing in the stream and the offset exposes bytes delivered to the wrong place. The first term
// alone repeats every 256 bytes; the shift adds one every 2048, so for stream 0 offset 0 gives 0
// and offset 2048 gives 1.
std::uint8_t pattern(std::uint64_t stream, std::uint64_t offset) {
  return static_cast<std::uint8_t>(offset * 131 + stream * 17 + (offset >> 11));
}

// One side's application: it sends `total` bytes in unidirectional streams of `per_stream`
// bytes, as many at once as the peer allows, and reads and checks what the peer sends.
class App {
 public:
  // Rounds up, 10,000,000 by 1,000,000 giving 10 streams. Each stream carries the full per_stream
  // bytes, so total must be a multiple of it for the peer's byte count to match, and per_stream
  // must not be zero.
  App(Connection& conn, std::uint64_t total, std::uint64_t per_stream)
      : conn_(conn), streams_to_send_((total + per_stream - 1) / per_stream), per_stream_(per_stream) {}

  void step() {
    send();
    receive();
    // Compares with the phase seen at the last step, so two flips between steps would go
    // unnoticed. Updates started by either side count.
    if (conn_.key_phase != last_phase_) {
      last_phase_ = conn_.key_phase;
      ++phase_changes;
    }
  }
  // Counts streams whose finish was accepted locally; it does not say that the peer has received
  // them.
  bool sent_all() const { return finished_ == streams_to_send_; }

  std::uint64_t received = 0;
  std::uint64_t streams_received = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t phase_changes = 0;

 private:
  void send() {
    while (opened_ < streams_to_send_) {
      auto id = conn_.streams.open(Dir::Uni, conn_.state.is_closed());
      // No id means that the peer's stream limit is reached; the next step tries again, after the
      // peer may have raised it.
      if (!id) break;
      ++opened_;
      sending_[*id] = 0;
    }
    std::vector<std::uint8_t> chunk;
    for (auto it = sending_.begin(); it != sending_.end();) {
      const StreamId id = it->first;
      std::uint64_t& offset = it->second;
      SendStream s = conn_.send_stream(id);
      bool blocked = false;
      while (offset < per_stream_ && !blocked) {
        chunk.resize(std::min<std::uint64_t>(16384, per_stream_ - offset));
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(id.index(), offset + i);
        // A write may take part of the chunk. The offset moves by what was taken, and the rest is
        // generated again from there, so nothing has to be kept between steps.
        auto n = s.write(chunk);
        if (!n || *n == 0) {
          blocked = true;
        } else {
          offset += *n;
        }
      }
      // A stream whose finish fails stays in the map at its full offset; the next step skips the
      // writing and tries only the finish.
      if (offset == per_stream_ && s.finish()) {
        ++finished_;
        it = sending_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void receive() {
    while (auto id = conn_.streams.accept(Dir::Uni)) reading_.push_back(*id);
    for (auto it = reading_.begin(); it != reading_.end();) {
      auto pass = conn_.recv_stream(*it).read(true);
      bool ended = false;
      if (pass) {
        for (;;) {
          // Three outcomes: an error ends the pass, an empty value is the end of the stream, and a
          // chunk carries its own offset, which the check uses instead of a running count.
          auto c = pass->next(1 << 20);
          if (!c) break;  // blocked (or reset, which the check below would miss as a shortfall)
          if (!*c) {
            ended = true;
            break;
          }
          const auto bytes = (*c)->bytes.span();
          for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] != pattern(it->index(), (*c)->offset + i)) ++mismatches;
          }
          received += bytes.size();
        }
        pass->finalize();
      }
      if (ended) {
        ++streams_received;
        it = reading_.erase(it);
      } else {
        ++it;
      }
    }
  }

  Connection& conn_;
  std::uint64_t streams_to_send_;
  std::uint64_t per_stream_;
  std::uint64_t opened_ = 0, finished_ = 0;
  std::map<StreamId, std::uint64_t> sending_;
  std::vector<StreamId> reading_;
  bool last_phase_ = false;
};

TEST(Transfer, TenMegabytesEachWayThroughALossyLinkWithKeyUpdates) {
  constexpr std::uint64_t kTotal = 10'000'000;
  constexpr std::uint64_t kPerStream = 1'000'000;
  TransportConfig small = TransportConfig::defaults();
  // A stream is about fifteen times its window and a side sends ten streams with two allowed at
  // once, so the transfer stalls unless credit and stream limits are renewed.
  small.stream_receive_window = VarInt::from_u32(64 * 1024);
  small.receive_window = VarInt::from_u32(256 * 1024);
  small.send_window = 256 * 1024;
  small.max_concurrent_uni_streams = VarInt::from_u32(2);
  PairOptions options;
  options.client_transport = small;
  options.server_transport = small;
  options.faults = {0.05, 0.05, 0.05};
  options.seed = 5;
  Pair pair(std::move(options));
  ASSERT_TRUE(pair.handshake());

  App client(*pair.client, kTotal, kPerStream);
  App server(*pair.server, kTotal, kPerStream);
  bool client_forced = false, server_forced = false;
  // The predicate does the applications' work as well as the test for the end, so both sides move
  // forward whenever it is evaluated.
  const bool done = pair.run_until(
      [&] {
        client.step();
        server.step();
        // Each side starts one update of its own once the other has sent a few megabytes.
        if (!client_forced && client.received > 3'000'000 && !pair.client->prev_crypto) {
          const bool before = pair.client->key_phase;
          pair.client->start_forced_key_update();
          client_forced = pair.client->key_phase != before;
        }
        if (!server_forced && server.received > 6'000'000 && !pair.server->prev_crypto) {
          const bool before = pair.server->key_phase;
          pair.server->start_forced_key_update();
          server_forced = pair.server->key_phase != before;
        }
        // Exact equality: bytes delivered twice would overshoot the total, and the run would end
        // at the time limit.
        return client.received == kTotal && server.received == kTotal && client.sent_all() && server.sent_all() &&
               client.streams_received == kTotal / kPerStream && server.streams_received == kTotal / kPerStream;
      },
      600s);
  EXPECT_TRUE(done) << "client got " << client.received << ", server got " << server.received;
  EXPECT_EQ(client.mismatches, 0u);
  EXPECT_EQ(server.mismatches, 0u);
  EXPECT_TRUE(client_forced);
  EXPECT_TRUE(server_forced);
  // At least one, because a side also changes phase when it follows the peer's update.
  EXPECT_GE(client.phase_changes, 1u);
  EXPECT_GE(server.phase_changes, 1u);
  EXPECT_TRUE(pair.established());
  EXPECT_EQ(lost_reason(pair.client_events), nullptr);
  EXPECT_EQ(lost_reason(pair.server_events), nullptr);
}

}  // namespace connection_transfer_test
}  // namespace quic_test
