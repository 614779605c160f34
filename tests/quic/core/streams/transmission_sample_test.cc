/*
 * Follows one stream's transmission sample from registration, through writes, loss and refusals,
 * until it is taken by generation. Most cases connect a client and server, open a client stream,
 * write and finish it, and only then register the sample. Time comes in explicitly: each transmit
 * step sets the sample clock and then builds one packet, so completion times carry the last clock
 * value given. One case bypasses the connection and feeds written ranges straight to the sample.
 */
#include <gtest/gtest.h>

#include "quic/core/congestion/cubic.h"
#include "quic/core/streams/harness.h"

namespace streams_transmission_sample_test {

using namespace stream_harness;
using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes_of(std::size_t n) { return std::vector<std::uint8_t>(n, 0x55); }

// The constructor must connect before it opens the stream: open yields nothing until the peer has
// granted a stream limit, and the result is dereferenced unchecked.
struct Followed {
  Followed() : c(Side::Client, {}), s(Side::Server, {}) {
    connect(c, s);
    id = *c.table.open(Dir::Uni, false);
  }
  // finish has to come before registration, since an unfinished stream is refused. Returns the
  // sample's generation, or 0 after a failed expectation.
  std::uint64_t finish_and_register(std::size_t n) {
    EXPECT_TRUE(c.send(id).write(bytes_of(n)));
    EXPECT_TRUE(c.send(id).finish());
    auto g = c.table.register_sample(id, t0, 3000, 12000, 50ms);
    EXPECT_TRUE(g);
    return g.value_or(0);
  }
  // One transmit step at `at`: the clock update, then one packet of `size` bytes.
  void transmit(Instant at, std::size_t size = 400) {
    c.table.update_sample_clock(at);
    ASSERT_TRUE(c.build(size));
  }
  Peer c, s;
  StreamId id;
  Instant t0 = Instant(1s);
};

TEST(TransmissionSample, Registration) {
  Followed f;
  ASSERT_TRUE(f.c.send(f.id).write(bytes_of(10)));
  // Data is written but the stream has no end yet, so there is no final size to follow.
  EXPECT_EQ(f.c.table.register_sample(f.id, f.t0, 0, 0, 1ms).error(), SampleRefusal::StreamUnavailable);
  // 400 is 100 * 4 + 0, the client's bidirectional stream 100, which was never opened.
  EXPECT_EQ(f.c.table.register_sample(StreamId{400}, f.t0, 0, 0, 1ms).error(), SampleRefusal::StreamUnavailable);
  ASSERT_TRUE(f.c.send(f.id).finish());
  auto g = f.c.table.register_sample(f.id, f.t0, 3000, 12000, 50ms);
  ASSERT_EQ(g, 1u);
  // The stream itself still qualifies; the refusal comes from the sample already held.
  EXPECT_EQ(f.c.table.register_sample(f.id, f.t0, 0, 0, 1ms).error(), SampleRefusal::Busy);
  const auto& o = f.c.table.sample->observation;
  EXPECT_EQ(o.registered_at, f.t0);
  EXPECT_EQ(o.unsent_bytes_at_registration, 10u);
  EXPECT_EQ(o.accepted_unacknowledged_stream_bytes_at_registration, 10u);
  EXPECT_EQ(o.bytes_in_flight_at_registration, 3000u);
  EXPECT_EQ(o.congestion_window_at_registration, 12000u);
  EXPECT_EQ(o.rtt_at_registration, 50ms);
  EXPECT_FALSE(o.data_already_transmitted);
  EXPECT_FALSE(o.recovery_pending_at_registration);
  // An older generation takes nothing and keeps the sample; the right one moves it out.
  EXPECT_EQ(f.c.table.take_sample(0), std::nullopt);
  EXPECT_TRUE(f.c.table.sample);
  EXPECT_TRUE(f.c.table.take_sample(1));
  EXPECT_FALSE(f.c.table.sample);
  // The slot is empty again here, so only the spent counter can cause the refusal.
  f.c.table.sample_generation = ~std::uint64_t{0};
  EXPECT_EQ(f.c.table.register_sample(f.id, f.t0, 0, 0, 1ms).error(), SampleRefusal::GenerationExhausted);
}

TEST(TransmissionSample, CompletionTimesAndRetransmissions) {
  Followed f;
  const auto g = f.finish_and_register(1000);
  // Of the 400 bytes, the frame type and stream id take one each, leaving 398. The next frame also
  // carries offset 398 as a two-byte varint, leaving 396.
  f.transmit(f.t0 + 1ms);  // [0, 398)
  f.transmit(f.t0 + 2ms);  // [398, 794)
  EXPECT_FALSE(f.c.table.sample->observation.initial_data_completed_at);
  f.transmit(f.t0 + 3ms);  // reaches 1,000, with the FIN
  // Refers into the table's sample, so it must not be used once take_sample has moved that out.
  const auto& o = f.c.table.sample->observation;
  EXPECT_EQ(o.initial_data_completed_at, f.t0 + 3ms);
  EXPECT_EQ(o.initial_fin_completed_at, f.t0 + 3ms);
  EXPECT_EQ(o.retransmission_frames, 0u);
  // The first packet is lost: its bytes go again and count, the FIN is not repeated.
  f.c.lose(f.c.in_flight.begin()->first);
  f.transmit(f.t0 + 4ms);
  const auto obs = f.c.table.take_sample(g);
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->retransmission_frames, 1u);
  EXPECT_EQ(obs->retransmission_bytes, 398u);  // [0, 398) again
  EXPECT_EQ(obs->retransmission_fins, 0u);
  EXPECT_EQ(obs->initial_data_completed_at, f.t0 + 3ms);
}

TEST(TransmissionSample, WriterUpdateCountsRepeatedBytesAndFins) {
  StreamTransmissionSample s;
  s.end_at_registration = 1000;
  s.last_now = Instant(5s);
  s.on_frame_written(0, 800, false, 0);
  // The last argument is how far the stream had been sent before this frame; bytes below it count
  // as repeated.
  s.on_frame_written(0, 500, false, 800);  // resends [0, 500) after [0, 800) went out
  EXPECT_EQ(s.observation.retransmission_frames, 1u);
  EXPECT_EQ(s.observation.retransmission_bytes, 500u);
  // Starts exactly at the old high mark, so nothing is repeated, and reaching 1000 completes the
  // data.
  s.on_frame_written(800, 1000, true, 800);
  s.on_frame_written(1000, 1000, true, 1000);  // the FIN alone, again
  EXPECT_EQ(s.observation.retransmission_frames, 2u);
  EXPECT_EQ(s.observation.retransmission_fins, 1u);
  EXPECT_EQ(s.observation.initial_data_completed_at, Instant(5s));
  // Two below the wrap point, so ten more repeated bytes cannot fit.
  s.observation.retransmission_bytes = ~std::uint64_t{0} - 1;
  s.on_frame_written(0, 10, false, 1000);
  EXPECT_TRUE(s.observation.overflowed);
}

TEST(TransmissionSample, RefusalsWhileDataIsUnsent) {
  auto factory = std::make_shared<congestion::CubicConfig>();
  auto cc = congestion::ControllerFactory::build(factory, Instant(1s), 1200);
  Followed f;
  const auto g = f.finish_and_register(1000);
  f.c.table.record_congestion_refusal(f.t0 + 1ms, *cc, 11000, 1200);
  f.c.table.record_pacing_refusal(f.t0 + 2ms, *cc, 11000, 1200, f.t0 + 5ms);
  f.c.table.record_congestion_refusal(f.t0 + 3ms, *cc, 12000, 1200);
  {
    const auto& o = f.c.table.sample->observation;
    EXPECT_EQ(o.congestion_refusals, 2u);
    EXPECT_EQ(o.pacing_refusals, 1u);
    EXPECT_EQ(o.first_refusal_at, f.t0 + 1ms);
    // The first and last times span both kinds of refusal.
    EXPECT_EQ(o.last_refusal_at, f.t0 + 3ms);
    ASSERT_TRUE(o.first_congestion_refusal && o.last_congestion_refusal && o.last_pacing_refusal);
    EXPECT_EQ(o.first_congestion_refusal->bytes_in_flight, 11000u);
    EXPECT_EQ(o.last_congestion_refusal->bytes_in_flight, 12000u);
    EXPECT_EQ(o.last_congestion_refusal->congestion_window, cc->window());
    EXPECT_EQ(o.last_congestion_refusal->accepted_unacknowledged_stream_bytes, 1000u);
    EXPECT_EQ(o.last_congestion_refusal->pacing_deadline, std::nullopt);
    EXPECT_EQ(o.last_pacing_refusal->pacing_deadline, f.t0 + 5ms);
    EXPECT_EQ(o.last_pacing_refusal->model_rate_bytes_per_second, std::nullopt);  // Cubic gives no rate
  }
  // Once all the data went out, refusals no longer concern the stream.
  f.transmit(f.t0 + 4ms, 1200);
  f.c.table.record_congestion_refusal(f.t0 + 5ms, *cc, 11000, 1200);
  EXPECT_EQ(f.c.table.take_sample(g)->congestion_refusals, 2u);
}

TEST(TransmissionSample, ClockAndZeroRttMarks) {
  Followed f;
  f.finish_and_register(100);
  // Earlier than the registration time. The mark stays although the next step moves forward again.
  f.c.table.update_sample_clock(f.t0 - 1ms);
  f.transmit(f.t0);
  const auto& o = f.c.table.sample->observation;
  EXPECT_TRUE(o.clock_reversed);
  EXPECT_FALSE(o.initial_data_completed_at);  // no times after the clock went back
  f.c.table.resend_zero_rtt_data();
  EXPECT_TRUE(o.zero_rtt_replayed);
  f.c.table.discard_zero_rtt_streams();
  EXPECT_TRUE(o.zero_rtt_rejected);
  // The sample outlives its stream until taken.
  EXPECT_TRUE(f.c.table.sample);
}

}  // namespace streams_transmission_sample_test
