#include "vantor_client_lib/file_transfer/window.h"

#include <functional>

#include <flatbuffers/flatbuffers.h>

#include <gtest/gtest.h>

#include "common/rt/runtime.h"
#include "support/frame_sender_double.h"
#include "vantor_client_lib/file_transfer/lanes/lanes.h"

namespace file_transfer_window_test {

namespace ft = vantor_client_lib::file_transfer;
namespace window = ft::window;
namespace schema = relay_lib::schema::file_transfer;
namespace lanes = ft::lanes;
using common::Duration;
using common::Instant;
using Outcome = ft::TransferOutcome;

constexpr std::uint32_t kChunk = schema::kChunkBytes;
const ft::io::TransferId kId{7};
const ft::io::TransferId kMarkerId{0xEE};

Instant at(Instant t, Duration d) { return t.saturating_add(d); }

std::vector<std::uint8_t> chunk_bytes(std::uint32_t n, std::size_t length = kChunk) {
  return std::vector<std::uint8_t>(length, static_cast<std::uint8_t>(n));
}

// A receiving window over real lanes and the send double: what it queues is read back from the
// frames the double delivered. `frames()` first sends a marker behind them and waits for it, so
// an Ack that is not there was never queued.
struct ReceiveFixture : ::testing::Test {
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "window-test", .worker_threads = 1, .blocking_threads = 1}).value();
  std::shared_ptr<support::FrameSenderDouble> sender = std::make_shared<support::FrameSenderDouble>();
  std::pair<common::rt::BoundedSender<lanes::ChunkReport>, common::rt::Receiver<lanes::ChunkReport>> reports =
      common::rt::bounded_channel<lanes::ChunkReport>(128);
  std::optional<lanes::TransferLanes> lanes_{std::in_place, runtime->executor(), sender, reports.first};
  flatbuffers::FlatBufferBuilder builder{schema::kMaxFrame};
  ft::context::FrameContext out{builder, *lanes_};
  ft::DeadlineQueue timers;
  ft::TransferTimings timings = ft::TransferTimings::sharing_link();
  Instant t0 = Instant::now();
  window::Env env{out, timers, timings, t0};
  std::pair<common::rt::BoundedSender<ft::io::SinkItem>, common::rt::Receiver<ft::io::SinkItem>> sink =
      common::rt::bounded_channel<ft::io::SinkItem>(ft::io::kSinkChannelCapacity);
  std::size_t seen = 0;

  void TearDown() override { lanes_.reset(); }

  window::ReceiveWindow receiving(std::uint64_t size) {
    const auto chunks = static_cast<std::uint32_t>((size + kChunk - 1) / kChunk);
    auto w = window::new_incoming(env, "peer", kId, {.name = "a.bin", .media_type = {}, .size = size, .chunk_count = chunks});
    EXPECT_FALSE(window::start_receiving(w, env, sink.first));
    (void)frames();  // OfferReceived and Accept
    return w;
  }
  ft::MaybeOutcome chunk(window::ReceiveWindow& w, std::uint32_t n, std::size_t length = kChunk) {
    return window::on_frame(w, env, {.transfer_id = kId, .payload = schema::Chunk{.index = n, .data = chunk_bytes(n, length)}});
  }
  // The frames queued since the last look.
  std::vector<schema::Payload> frames() {
    lanes_->enqueue_control("peer", kMarkerId, lanes::ControlKind::Offer, lanes::FrameOrigin::Transfer, {0xFF});
    std::vector<schema::Payload> got;
    for (;;) {
      EXPECT_TRUE(sender->wait_for_delivered(seen + 1));
      auto all = sender->delivered();
      if (all.size() <= seen) return got;
      auto frame = all[seen++].frame;
      if (frame == std::vector<std::uint8_t>{0xFF}) return got;
      got.push_back(schema::read(frame).value().payload);
    }
  }
  std::vector<schema::Ack> acks() {
    std::vector<schema::Ack> out_acks;
    for (auto& p : frames())
      if (auto* ack = std::get_if<schema::Ack>(&p)) out_acks.push_back(*ack);
    return out_acks;
  }
};

schema::Ack ack(std::uint32_t cumulative, std::vector<std::uint8_t> bitmap, std::uint16_t credit) {
  return {.next_index = cumulative, .received_after = std::move(bitmap), .window = credit};
}

TEST_F(ReceiveFixture, ReorderedChunksAreAcknowledgedWithTheirGapsThenCumulativelyAtOnce) {
  auto w = receiving(10 * kChunk);
  // Each arrival, and the Acks it sends at once (the in-order first chunk waits for the timer).
  struct Step {
    std::uint32_t chunk;
    std::vector<schema::Ack> acks;
  };
  const Step steps[] = {
      {0, {}},
      {2, {ack(1, {0x01}, 64)}},
      {3, {ack(1, {0x03}, 64)}},
      {1, {ack(4, {}, 64)}},  // three moved: a gap was filled
  };
  for (const Step& s : steps) {
    EXPECT_FALSE(chunk(w, s.chunk));
    EXPECT_EQ(acks(), s.acks) << "after chunk " << s.chunk;
  }
  EXPECT_EQ(w.next, 4u);
  EXPECT_TRUE(w.ring.empty() || !w.ring.front());
}

TEST_F(ReceiveFixture, InOrderChunksShareOneDelayedAckUntilTheEighthOrTheLast) {
  auto w = receiving(9 * kChunk);
  for (std::uint32_t n = 0; n < 7; ++n) {
    env.now = at(t0, Duration::from_millis(n));
    EXPECT_FALSE(chunk(w, n));
  }
  EXPECT_TRUE(acks().empty());
  // One delayed Ack, due ack_delay after the first chunk it covers.
  ASSERT_EQ(timers.next_deadline(), at(t0, window::ack_delay(timings)));
  EXPECT_FALSE(timers.pop_due(at(t0, Duration::from_millis(39))).has_value());
  auto due = timers.pop_due(at(t0, Duration::from_millis(40)));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->kind, window::kDelayedAckTimer);
  window::send_ack(w, env);
  EXPECT_EQ(acks(), (std::vector<schema::Ack>{ack(7, {}, 64)}));  // the sink's channel took them all

  // The count restarts with that Ack; the eighth unacknowledged one goes at once.
  auto w2 = receiving(9 * kChunk);
  for (std::uint32_t n = 0; n < 7; ++n) EXPECT_FALSE(chunk(w2, n));
  EXPECT_TRUE(acks().empty());
  EXPECT_FALSE(chunk(w2, 7));
  EXPECT_EQ(acks().size(), 1u);
  EXPECT_FALSE(timers.contains({.kind = window::kDelayedAckTimer, .transfer = kId}));
  // The last chunk is acknowledged at once even alone (it is 1 byte long).
  EXPECT_FALSE(chunk(w2, 8, 0));      // wrong length: ignored, no Ack
  EXPECT_TRUE(acks().empty());
  EXPECT_EQ(w2.next, 8u);
  EXPECT_FALSE(chunk(w2, 8, kChunk));  // the last chunk is 49,152 bytes here
  EXPECT_EQ(acks().size(), 1u);
}

TEST_F(ReceiveFixture, ChunksThatDoNotFitAreIgnoredOrDroppedWithAnAck) {
  auto w = receiving(2 * kChunk + 1'696);
  EXPECT_FALSE(chunk(w, 2, kChunk));  // the last chunk must be 1,696 bytes
  EXPECT_FALSE(chunk(w, 3, 1'696));   // beyond the chunk count
  EXPECT_TRUE(acks().empty());
  EXPECT_FALSE(w.first_chunk_seen);
  // The retransmit timer still resends the Accept, with a doubled interval.
  EXPECT_TRUE(timers.contains({.kind = window::kRetransmitTimer, .transfer = kId}));
  window::resend_accept(w, env);
  EXPECT_EQ(w.resend_interval, Duration::from_secs(4));

  auto big = receiving(100 * kChunk);
  EXPECT_FALSE(chunk(big, 64));  // beyond the ring: dropped, the sender told where we stand
  EXPECT_EQ(acks(), (std::vector<schema::Ack>{ack(0, {}, 64)}));
  EXPECT_TRUE(big.ring.empty());
}

TEST_F(ReceiveFixture, SixtyFourChunksWaitingForTheSinkDropTheNextWithCreditOne) {
  auto w = receiving(100 * kChunk);
  // The sink's channel takes 16 and is never read; the window keeps the next 64.
  for (std::uint32_t n = 0; n < 16 + 64; ++n) EXPECT_FALSE(chunk(w, n));
  EXPECT_EQ(w.delivery.size(), 64u);
  (void)acks();
  EXPECT_FALSE(chunk(w, 80));
  EXPECT_EQ(acks(), (std::vector<schema::Ack>{ack(80, {}, 1)}));
  EXPECT_EQ(w.next, 80u);
  EXPECT_EQ(w.delivery.size(), 64u);
  // The writer takes 16: as many move up from the window, and the grown credit is told at once.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(sink.second.try_receive());
  auto progress = window::on_sink_event(w, env, {.transfer = kId, .kind = ft::io::SinkEvent::Kind::Written,
                                                 .written = 16 * kChunk, .digest = {}});
  EXPECT_EQ(progress, Outcome::of(Outcome::Kind::Progress));
  EXPECT_EQ(w.delivery.size(), 48u);
  EXPECT_EQ(acks(), (std::vector<schema::Ack>{ack(80, {}, 16)}));
  // A smaller growth (under 8 over the advertised 16) is not worth an Ack.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sink.second.try_receive());
  EXPECT_EQ(window::on_sink_event(w, env, {.transfer = kId, .kind = ft::io::SinkEvent::Kind::Written,
                                           .written = 20 * kChunk, .digest = {}}),
            Outcome::of(Outcome::Kind::Progress));
  EXPECT_TRUE(acks().empty());
}

TEST_F(ReceiveFixture, TheFileEndsVerifiedOnlyWhenTheSinksDigestIsTheFinishDigest) {
  struct Case {
    const char* name;
    std::optional<ft::io::SinkEvent::Kind> event;
    bool same_digest;
    bool close_sink;
    Outcome outcome;
  };
  const auto stopped = [&](std::uint8_t reason, std::uint8_t frame) {
    return Outcome::end(2, reason, frame, window::retransmit_initial(timings));
  };
  const Case cases[] = {
      {"verified", ft::io::SinkEvent::Kind::SinkDone, true, false, Outcome::of(Outcome::Kind::Verified)},
      {"digest mismatch", ft::io::SinkEvent::Kind::SinkDone, false, false, stopped(7, Outcome::kVerdict)},
      {"sink failed", ft::io::SinkEvent::Kind::SinkFailed, true, false, stopped(6, Outcome::kStop)},
      {"sink gone", std::nullopt, true, true, stopped(6, Outcome::kStop)},
  };
  for (const Case& c : cases) {
    sink = common::rt::bounded_channel<ft::io::SinkItem>(ft::io::kSinkChannelCapacity);
    auto w = receiving(kChunk + 10);
    EXPECT_FALSE(chunk(w, 0));
    EXPECT_FALSE(chunk(w, 1, 10));
    if (c.close_sink) sink.second.close();
    common::Blake3::Digest digest{1, 2, 3};
    auto finished = window::on_frame(w, env, {.transfer_id = kId, .payload = schema::Finish{.content_blake3 = digest}});
    if (!c.event) {
      EXPECT_EQ(finished, c.outcome) << c.name;
      continue;
    }
    EXPECT_EQ(finished, Outcome::of(Outcome::Kind::StateChanged)) << c.name;
    EXPECT_EQ(w.state, window::ReceiveWindow::Verifying);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(sink.second.try_receive()->chunk);
    EXPECT_FALSE(sink.second.try_receive()->chunk);  // the end marker
    if (!c.same_digest) digest[0] ^= 1;
    EXPECT_EQ(window::on_sink_event(w, env, {.transfer = kId, .kind = *c.event, .written = 0, .digest = digest}), c.outcome)
        << c.name;
  }
}

TEST_F(ReceiveFixture, TheSnapshotFollowsTheWindowFromOfferToVerified) {
  const std::uint64_t size = kChunk + 10;
  auto w = window::new_incoming(env, "peer", kId, {.name = "a.bin", .media_type = "text/plain", .size = size, .chunk_count = 2});
  const common::Blake3::Digest digest{4, 5, 6};
  // Each step moves the window on; the record it then gives.
  struct Step {
    const char* name;
    std::function<void()> step;
    ft::TransferStatus status;
    std::uint64_t bytes_done, rate;
  };
  const Step steps[] = {
      {"offered", [] {}, ft::TransferStatus::OfferReceived, 0, 0},
      {"receiving", [&] { EXPECT_FALSE(window::start_receiving(w, env, sink.first)); }, ft::TransferStatus::Sending, 0, 0},
      {"first chunk written",
       [&] {
         EXPECT_FALSE(chunk(w, 0));
         (void)window::on_sink_event(w, env, {.transfer = kId, .kind = ft::io::SinkEvent::Kind::Written, .written = kChunk, .digest = {}});
         w.rate = 123'456;  // as the engine's progress report leaves it
       },
       ft::TransferStatus::Sending, kChunk, 123'456},
      {"verifying",
       [&] {
         EXPECT_FALSE(chunk(w, 1, 10));
         EXPECT_TRUE(window::on_frame(w, env, {.transfer_id = kId, .payload = schema::Finish{.content_blake3 = digest}}));
         (void)window::on_sink_event(w, env, {.transfer = kId, .kind = ft::io::SinkEvent::Kind::Written, .written = size, .digest = {}});
       },
       ft::TransferStatus::Finishing, size, 123'456},
      {"verified",
       [&] {
         EXPECT_TRUE(window::on_sink_event(w, env, {.transfer = kId, .kind = ft::io::SinkEvent::Kind::SinkDone, .written = 0, .digest = digest}));
       },
       ft::TransferStatus::Verified, size, 123'456},
  };
  for (const Step& s : steps) {
    s.step();
    EXPECT_EQ(window::snapshot(w), (ft::TransferSnapshot{.peer = "peer",
                                                        .name = "a.bin",
                                                        .media_type = "text/plain",
                                                        .id = kId,
                                                        .size = size,
                                                        .bytes_done = s.bytes_done,
                                                        .rate = s.rate,
                                                        .status = s.status,
                                                        .reason = 0,
                                                        .direction = 1}))
        << s.name;
  }
}

TEST_F(ReceiveFixture, ThePeersRefuseOrStopEndsTheTransferWithItsReason) {
  auto w = receiving(kChunk);
  EXPECT_EQ(window::on_frame(w, env, {.transfer_id = kId, .payload = schema::Stop{.reason = 3}}),
            Outcome::end(2, 3, Outcome::kNoFrame, std::nullopt));
  EXPECT_EQ(window::on_frame(w, env, {.transfer_id = kId, .payload = schema::Refuse{.reason = 5}}),
            Outcome::end(1, 5, Outcome::kNoFrame, std::nullopt));
}

TEST_F(ReceiveFixture, TenThousandDuplicatesLeaveTheStateAsItWas) {
  auto w = receiving(10 * kChunk);
  EXPECT_FALSE(chunk(w, 0));
  EXPECT_FALSE(chunk(w, 2));
  sender->hold();  // the Acks coalesce in the lane meanwhile
  const auto schema_frame = ft::context::TransferFrame{.transfer_id = kId, .payload = schema::Chunk{.index = 0, .data = chunk_bytes(0)}};
  for (int i = 0; i < 10'000; ++i) EXPECT_FALSE(window::on_frame(w, env, schema_frame));
  EXPECT_EQ(w.next, 1u);
  EXPECT_EQ(w.ring.size(), 2u);
  EXPECT_TRUE(w.delivery.empty());  // chunk 0 went to the sink's channel
  sender->release();
  auto last = acks();
  ASSERT_FALSE(last.empty());
  EXPECT_LE(last.size(), 3u);
  EXPECT_EQ(last.back(), ack(1, {0x01}, 64));
}

// ---- the sending side ----

struct SendCase : ::testing::Test {
  ft::TransferTimings timings = ft::TransferTimings::sharing_link();
  Instant t0 = Instant::now();
  // Chunks 0 .. n - 1 sent at t0 + k ms.
  window::SendWindow in_flight(std::uint32_t n, std::uint32_t chunk_count = 100) {
    window::SendWindow w(timings, chunk_count, 64);
    for (std::uint32_t k = 0; k < n; ++k) {
      window::push_new(w, {static_cast<std::uint8_t>(k)});
      window::record_send_time(w, k, at(t0, Duration::from_millis(k)));
    }
    return w;
  }
};

TEST_F(SendCase, ThreeLaterAcknowledgementsDeclareALossAndHalveTheWindowOncePerEpisode) {
  auto w = in_flight(10);
  auto result = window::on_ack(w, 0, std::vector<std::uint8_t>{0x0E}, at(t0, Duration::from_millis(50)));
  EXPECT_TRUE(result.valid);
  EXPECT_TRUE(result.newly_acknowledged);
  EXPECT_EQ(w.retransmit, (std::set<std::uint32_t>{0, 1}));
  for (std::uint32_t k = 5; k < 10; ++k) EXPECT_FALSE(w.slots[k].lost) << k;
  // The acknowledged chunks gave their bytes back; the lost ones keep theirs for the resend.
  for (std::uint32_t k = 0; k < 5; ++k) EXPECT_EQ(w.slots[k].bytes.empty(), k >= 2) << k;
  EXPECT_EQ(w.congestion_window, 4);
  EXPECT_EQ(w.recovery_point, 10u);
  EXPECT_EQ(window::in_flight(w), 10u - 2 - 3);
  // Another loss inside the episode (6, 7 and 8 acknowledged above 5) does not halve again.
  result = window::on_ack(w, 0, std::vector<std::uint8_t>{0xEE}, at(t0, Duration::from_millis(60)));
  ASSERT_TRUE(result.valid);
  EXPECT_EQ(w.retransmit, (std::set<std::uint32_t>{0, 1, 5}));
  EXPECT_EQ(w.congestion_window, 4);
  // Declared once: its retransmission, still below three acknowledged chunks, is not marked again.
  ASSERT_EQ(window::take_retransmission(w).chunk, 0u);
  window::record_send_time(w, 0, at(t0, Duration::from_millis(70)));
  window::on_ack(w, 0, std::vector<std::uint8_t>{0xEE}, at(t0, Duration::from_millis(80)));
  EXPECT_FALSE(w.slots[0].lost);
}

TEST_F(SendCase, TheCongestionWindowGrowsByOnePerWindowUpToSixtyFourAndFallsToTwoOnTimeout) {
  auto w = in_flight(8);
  auto result = window::on_ack(w, 8, {}, at(t0, Duration::from_millis(30)));
  EXPECT_EQ(w.congestion_window, 9);
  EXPECT_EQ(result.sample, Duration::from_millis(30 - 7));  // the latest send among the newly acknowledged
  for (std::uint32_t round = 0; round < 200; ++round) {
    const std::uint32_t from = w.next;
    for (std::uint32_t k = 0; k < 64; ++k) {
      window::push_new(w, {});
      window::record_send_time(w, from + k, t0);
    }
    window::on_ack(w, w.next, {}, t0);
  }
  EXPECT_EQ(w.congestion_window, 64);
  window::push_new(w, {});
  window::record_send_time(w, w.next - 1, t0);
  EXPECT_EQ(window::earliest_outstanding(w), t0);
  EXPECT_FALSE(window::on_retransmit_timeout(w, at(t0, Duration::from_millis(999)), Duration::from_secs(1)));
  EXPECT_TRUE(window::on_retransmit_timeout(w, at(t0, Duration::from_secs(1)), Duration::from_secs(1)));
  EXPECT_EQ(w.congestion_window, 2);
  EXPECT_EQ(w.growth, 0);
  EXPECT_FALSE(window::earliest_outstanding(w));
}

TEST(WindowCap, IsTheBandwidthDelayProductInChunksWithinTwoAndSixtyFour) {
  struct Case {
    std::optional<std::uint64_t> rate;
    std::optional<Duration> smoothed;
    std::uint16_t cap;
  };
  const Case cases[] = {
      {1'000'000, Duration::from_millis(100), 7},
      {100'000, Duration::from_millis(100), 2},
      {std::nullopt, Duration::from_millis(100), 64},
      {1'000'000, std::nullopt, 5},  // 200 ms alone: 200,000 bytes
      {UINT64_MAX, Duration::max(), 64},
      {0, Duration::from_millis(100), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(window::window_cap(c.rate, c.smoothed), c.cap) << c.rate.value_or(0);
}

TEST(RttEstimator, SamplesSetTheTimeoutWithinItsBoundsAndBackOffsDoubleIt) {
  const auto timings = ft::TransferTimings::sharing_link();  // initial 2 s, min 1 s, max 20 s
  struct Case {
    std::vector<Duration> samples;
    Duration timeout;
  };
  const Case cases[] = {
      {{}, Duration::from_secs(2)},
      {{Duration::from_millis(400)}, Duration::from_millis(1'200)},
      {{Duration::from_millis(100)}, Duration::from_secs(1)},
      {{Duration::from_millis(400), Duration::from_millis(400)}, Duration::from_millis(1'000)},  // 400 + 4 × 150
      {{Duration::from_secs(60)}, Duration::from_secs(20)},
      {{Duration::max()}, Duration::from_secs(20)},
  };
  for (const Case& c : cases) {
    auto rtt = window::RttEstimator::create(timings);
    for (Duration s : c.samples) rtt.update(s);
    EXPECT_EQ(rtt.timeout, c.timeout) << c.samples.size();
  }
  auto rtt = window::RttEstimator::create(timings);
  rtt.update(Duration::from_millis(400));
  std::vector<Duration> steps;
  for (int i = 0; i < 6; ++i) {
    rtt.back_off();
    steps.push_back(rtt.timeout);
  }
  EXPECT_EQ(steps, (std::vector<Duration>{Duration::from_millis(2'400), Duration::from_millis(4'800),
                                          Duration::from_millis(9'600), Duration::from_millis(19'200),
                                          Duration::from_secs(20), Duration::from_secs(20)}));
}

TEST_F(SendCase, RetransmittedChunksGiveNoSampleAndATwelfthTransmissionEndsTheTransfer) {
  auto w = in_flight(2);
  ASSERT_TRUE(window::on_retransmit_timeout(w, at(t0, Duration::from_secs(5)), Duration::from_secs(2)));
  for (std::uint32_t k = 0; k < 2; ++k) {
    ASSERT_EQ(window::take_retransmission(w).chunk, k);
    window::record_send_time(w, k, at(t0, Duration::from_secs(6)));
  }
  auto result = window::on_ack(w, 2, {}, at(t0, Duration::from_secs(7)));
  EXPECT_TRUE(result.newly_acknowledged);
  EXPECT_FALSE(result.sample);

  auto lossy = in_flight(1);
  Instant now = t0;
  for (int transmission = 2; transmission <= 11; ++transmission) {
    now = at(now, Duration::from_secs(30));
    ASSERT_TRUE(window::on_retransmit_timeout(lossy, now, lossy.estimator.timeout));
    ASSERT_EQ(window::take_retransmission(lossy).chunk, 0u) << transmission;
    window::record_send_time(lossy, 0, now);
  }
  EXPECT_EQ(lossy.slots[0].transmissions, 11u);
  ASSERT_TRUE(window::on_retransmit_timeout(lossy, at(now, Duration::from_secs(30)), lossy.estimator.timeout));
  auto last = window::take_retransmission(lossy);
  EXPECT_FALSE(last.chunk);
  EXPECT_EQ(last.ending, Outcome::end(2, 4, Outcome::kStop, lossy.estimator.timeout));
}

TEST_F(SendCase, AcksOutsideTheWindowOrPastTheLastChunkNumberChangeNothingWrongly) {
  auto w = in_flight(4);
  EXPECT_FALSE(window::on_ack(w, 5, std::vector<std::uint8_t>{0xFF}, t0).valid);  // above next
  window::on_ack(w, 2, {}, t0);
  EXPECT_FALSE(window::on_ack(w, 1, {}, t0).valid);  // below base
  EXPECT_EQ(w.base, 2u);
  EXPECT_EQ(w.slots.size(), 2u);

  // A window at the top of the chunk numbers: bits past 2^32 - 1 name nothing.
  window::SendWindow top(timings, UINT32_MAX, 64);
  top.base = top.next = top.recovery_point = UINT32_MAX - 4;
  for (std::uint32_t k = 0; k < 4; ++k) {
    window::push_new(top, {});
    window::record_send_time(top, UINT32_MAX - 4 + k, t0);
  }
  auto result = window::on_ack(top, UINT32_MAX - 4, std::vector<std::uint8_t>(8, 0xFF), t0);
  EXPECT_TRUE(result.valid);
  EXPECT_EQ(top.selectively_acknowledged, 3u);
  EXPECT_FALSE(top.slots[0].acknowledged);
  EXPECT_EQ(top.retransmit, (std::set<std::uint32_t>{UINT32_MAX - 4}));
}

}  // namespace file_transfer_window_test
