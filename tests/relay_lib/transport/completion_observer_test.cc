// The completion observer on a real connection to the test relay: one stream followed at a time
// with the others skipped, a relay that stops a stream, a relay that closes the connection, a
// shutdown while a stream is followed, the five-second export rule on an injected clock; and the
// transmission record's fold on hand-made records (registration failures, clocks out of order,
// ties, saturation).

#include "relay_lib/transport/completion_observer/completion_observer.h"

#include <atomic>

#include "common/result.h"
#include "quic/runtime/send_stream.h"
#include "relay_lib/telemetry/packet_path.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "relay_lib/transport/support.h"
#include "support/test_relay.h"

namespace transport_completion_observer_test {

using namespace relay_transport_test;
namespace core = quic::core;
using quic::runtime::Connection;
using quic::runtime::SendStream;
using relay_lib::transport::completion_observer::CompletionObserver;
using relay_lib::transport::completion_observer::CompletionOutcome;
using relay_lib::transport::completion_observer::SampleRecord;
using relay_lib::transport::quic_client::admit_recovery_sample;
using relay_lib::transport::quic_client::QuicClient;
namespace transmission = relay_lib::transport::completion_observer::transmission;
using support::TestRelay;
using support::UdpForwarder;

constexpr std::string_view kAdmission = "QUIC bounded recovery sample admission";
constexpr std::string_view kObservation = "QUIC cumulative admission and transport observation";
constexpr std::string_view kTransmission =
    "QUIC sampled transmission summary; busy-biased subset, recovery counts since registration, refusal timestamps "
    "are observations";
constexpr std::string_view kAcknowledgement = "QUIC sampled transport acknowledgement summary";

// A clock a test moves by hand.
struct ManualClock {
  std::atomic<std::int64_t> nanos{1'000'000'000};
  core::Instant now() const { return core::Instant(core::Duration(nanos.load())); }
  void advance(core::Duration d) { nanos += d.count(); }
};

class Observer : public RuntimeTest {
 protected:
  // A connection of a client from the compiled-in settings to the relay (through `via` when given).
  Connection connect(std::optional<core::SocketAddress> via = std::nullopt) {
    const auto target = via.value_or(relay_.address());
    const std::size_t known = relay_.connections().size();
    client_.emplace(on_runtime([] { return relay_lib::transport::quic_client::build_client_config(compiled_in_quic()); }).value());
    auto endpoint = on_runtime([&] { return client_->endpoint_for(target); });
    auto connecting = endpoint->connect(target, "relay");
    auto connection = await(connecting->established());
    EXPECT_TRUE(connection) << connection.error().text();
    // The relay's side completes after ours: wait until it knows the connection.
    EXPECT_TRUE(eventually([&] { return relay_.connections().size() > known; }));
    return std::move(*connection);
  }
  // A new stream with `size` bytes written, finished unless told otherwise.
  SendStream stream(const Connection& connection, std::size_t size, bool finish = true) {
    auto opened = await([](const Connection& c) -> boost::asio::awaitable<quic::runtime::Opened<SendStream>> {
      co_return co_await c.open_uni();
    }(connection));
    EXPECT_TRUE(opened);
    std::vector<std::uint8_t> data(size, 0x5a);
    auto written = await([](SendStream& s, std::span<const std::uint8_t> d)
                             -> boost::asio::awaitable<common::Result<void, quic::runtime::WriteError>> {
      co_return co_await s.write_all(d);
    }(*opened, data));
    EXPECT_TRUE(written) << written.error().text();
    if (finish) {
      EXPECT_TRUE(opened->finish());
    }
    return std::move(*opened);
  }
  static bool eventually(const std::function<bool()>& condition) { return TestRelay::wait(condition); }

  TestRelay relay_;
  std::optional<QuicClient> client_;
};

TEST_F(Observer, OneStreamAtATimeAndTheNextOfferAfterTheAcknowledgement) {
  // The offers' records come out of the process's one trace budget, which earlier tests of this
  // process (or earlier repeats of this one) may have spent.
  relay_lib::telemetry::packet_path::testing::set_record_counter(0);
  LogCapture log("off,vantorlink::packet_path=trace");
  UdpForwarder forwarder(relay_.address());
  Connection connection = connect(forwarder.address());
  CompletionObserver observer;
  // No acknowledgement reaches the client until both offers are made: on loopback a stream can
  // otherwise be acknowledged whole before its offer, and then it is no longer there to sample.
  forwarder.drop_to_client(true);
  auto first = stream(connection, 100'000), second = stream(connection, 100'000);
  const auto now = core::Instant(std::chrono::steady_clock::now());
  admit_recovery_sample(observer, connection, std::move(first), 100'000, now, true);
  admit_recovery_sample(observer, connection, std::move(second), 100'000, now, true);
  forwarder.drop_to_client(false);
  auto offers = log.records(kAdmission);
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(*offers[0].field("outcome"), "sampled");
  EXPECT_EQ(*offers[1].field("outcome"), "skipped_busy");
  EXPECT_EQ(*offers[0].field("stage"), "transport_recovery_offer");
  EXPECT_EQ(field_names(offers[0]), (std::vector<std::string>{"trace_sequence", "trace_us", "stage",
                                                              "stable_connection_id", "stream_id", "outcome"}));

  ASSERT_TRUE(eventually([&] { return observer.counts().outcome(CompletionOutcome::Acknowledged) == 1; }));
  admit_recovery_sample(observer, connection, stream(connection, 10), 10, core::Instant(std::chrono::steady_clock::now()),
                        false);
  ASSERT_TRUE(eventually([&] { return observer.counts().outcome(CompletionOutcome::Acknowledged) == 2; }));
  const auto counts = observer.counts();
  EXPECT_EQ(counts.eligible_finished_streams, 3u);
  EXPECT_EQ(counts.sampled, 2u);
  EXPECT_EQ(counts.skipped_busy, 1u);
  EXPECT_EQ(counts.sampled_encoded_bytes, 100'010u);
  EXPECT_EQ(log.records(kAdmission).size(), 2u);  // the untraced offer wrote nothing
}

TEST_F(Observer, AStreamTheRelayStoppedIsPeerStoppedAndTheTaskRunsOn) {
  Connection connection = connect();
  CompletionObserver observer;
  relay_.stop_new_streams(7);
  auto stopped = stream(connection, 1'000, /*finish=*/false);
  ASSERT_TRUE(eventually([&] {
    auto c = relay_.connections();
    return !c.empty() && !c[0].streams.empty() && c[0].streams[0].stopped_with == 7u;
  }));
  // Once we know of the stop, the relay cannot acknowledge the stream any more.
  auto code = await([](const SendStream& s) { return s.stopped(); }(stopped));
  ASSERT_TRUE(code && *code == 7u);
  ASSERT_TRUE(stopped.finish());  // a stopped stream counts as finished
  admit_recovery_sample(observer, connection, std::move(stopped), 1'000, core::Instant(std::chrono::steady_clock::now()),
                        false);
  ASSERT_TRUE(eventually([&] { return observer.counts().outcome(CompletionOutcome::PeerStopped) == 1; }));

  relay_.stop_new_streams(std::nullopt);
  admit_recovery_sample(observer, connection, stream(connection, 10), 10, core::Instant(std::chrono::steady_clock::now()),
                        false);
  ASSERT_TRUE(eventually([&] { return observer.counts().outcome(CompletionOutcome::Acknowledged) == 1; }));
  EXPECT_EQ(observer.counts().sampled, 2u);
}

TEST_F(Observer, ARelayCloseLosesTheFollowedStreamEndsTheTaskAndWritesTheFinalsOnce) {
  LogCapture log("relay_lib::transport=info");
  UdpForwarder forwarder(relay_.address());
  Connection connection = connect(forwarder.address());
  CompletionObserver observer;
  auto late = stream(connection, 10, /*finish=*/false);
  forwarder.drop_to_relay(true);  // the stream is never acknowledged
  admit_recovery_sample(observer, connection, stream(connection, 1'000), 1'000,
                        core::Instant(std::chrono::steady_clock::now()), false);
  relay_.close_all(42, "relay going away");
  ASSERT_TRUE(eventually([&] { return log.records(kAcknowledgement).size() == 1; }))
      << "closed: " << connection.close_reason().has_value() << " relay connections " << relay_.connections().size()
      << " sampled " << observer.counts().sampled;
  EXPECT_EQ(observer.counts().outcome(CompletionOutcome::ConnectionLost), 1u);

  // The task has ended: a later offer is skipped as closed and nothing more is written.
  admit_recovery_sample(observer, connection, std::move(late), 10, core::Instant(std::chrono::steady_clock::now()), false);
  EXPECT_EQ(observer.counts().skipped_closed, 1u);
  std::this_thread::sleep_for(50ms);
  auto observation = log.records(kObservation);
  auto summary = log.records(kTransmission);
  auto acknowledgement = log.records(kAcknowledgement);
  ASSERT_EQ(observation.size(), 1u);
  ASSERT_EQ(summary.size(), 1u);
  ASSERT_EQ(acknowledgement.size(), 1u);
  EXPECT_EQ(*observation[0].field("final_partial"), "true");
  EXPECT_EQ(observation[0].target, "relay_lib::transport::completion_observer");
  EXPECT_EQ(summary[0].target, "relay_lib::transport::completion_observer::transmission");
  EXPECT_EQ(field_names(observation[0]),
            (std::vector<std::string>{"stable_connection_id", "remote_address", "cumulative", "final_partial",
                                      "observer_started_at", "capture_started_at", "capture_finished_at",
                                      "previous_export_elapsed_ms", "export_elapsed_ms", "admission_cumulative",
                                      "export_rtt_micros", "export_cwnd_bytes", "congestion_events_cumulative",
                                      "lost_packets_cumulative", "lost_bytes_cumulative", "sent_packets_cumulative",
                                      "udp_tx_bytes_cumulative", "udp_rx_bytes_cumulative"}));
  EXPECT_EQ(field_names(summary[0]),
            (std::vector<std::string>{
                "stable_connection_id", "cumulative", "registered", "unavailable_at_registration", "busy",
                "generation_exhausted", "zero_rtt_rejected_at_registration", "missing_snapshot", "censored",
                "data_already_transmitted", "fin_already_transmitted", "data_completion_unobserved",
                "fin_completion_unobserved", "recovery_pending_at_registration", "zero_rtt_replayed",
                "zero_rtt_rejected_censored", "invalid_clock", "retransmission_frames_since_registration",
                "retransmission_bytes_since_registration", "retransmission_fins_since_registration",
                "congestion_refusals_with_unsent_data", "pacing_refusals_with_unsent_data",
                "unsent_bytes_at_registration", "in_flight_bytes_at_registration",
                "congestion_window_bytes_at_registration", "rtt_micros_at_registration",
                "registration_to_initial_data_micros", "registration_to_initial_fin_micros",
                "registration_to_first_refusal_micros", "registration_to_last_refusal_micros", "overflowed",
                "worst_acknowledged_sample"}));
  EXPECT_EQ(field_names(acknowledgement[0]),
            (std::vector<std::string>{"stable_connection_id", "cumulative", "overflowed", "eligible_finished_streams",
                                      "sampled", "skipped_busy", "skipped_handoff", "skipped_closed",
                                      "sampled_encoded_bytes", "acknowledged", "peer_stopped", "connection_lost",
                                      "zero_rtt_rejected", "owner_cancelled_censored", "finish_to_first_poll",
                                      "finish_to_ack_observed"}));
  EXPECT_EQ(*acknowledgement[0].field("connection_lost"), "1");
}

TEST_F(Observer, AShutdownWhileAStreamIsFollowedCountsItOnceAsOwnerCancelled) {
  LogCapture log("relay_lib::transport=info");
  UdpForwarder forwarder(relay_.address());
  Connection connection = connect(forwarder.address());
  {
    CompletionObserver observer;
    forwarder.drop_to_relay(true);
    admit_recovery_sample(observer, connection, stream(connection, 1'000), 1'000,
                          core::Instant(std::chrono::steady_clock::now()), false);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(eventually([&] { return log.records(kAcknowledgement).size() == 1; }));
  const auto finals = log.records(kAcknowledgement)[0];
  EXPECT_EQ(*finals.field("owner_cancelled_censored"), "1");
  EXPECT_EQ(*finals.field("acknowledged"), "0");
  EXPECT_EQ(*log.records(kObservation)[0].field("final_partial"), "true");

  // A connection whose senders never offered anything starts no observer and logs nothing.
  { CompletionObserver idle; }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log.records(kAcknowledgement).size(), 1u);
}

TEST_F(Observer, ACompletionFiveSecondsAfterTheLastExportWritesASummaryOneEarlierDoesNot) {
  LogCapture log("relay_lib::transport=info");
  Connection connection = connect();
  // The observer's task outlives the handle by its finish step: the clock is shared with it.
  auto clock_state = std::make_shared<ManualClock>();
  ManualClock& clock = *clock_state;
  CompletionObserver observer([clock_state] { return clock_state->now(); });
  auto acknowledged = [&](std::uint64_t n) {
    return eventually([&] { return observer.counts().outcome(CompletionOutcome::Acknowledged) == n; });
  };
  // The observer starts at the first offer, at the clock's start.
  admit_recovery_sample(observer, connection, stream(connection, 10), 10, clock.now(), false);
  ASSERT_TRUE(acknowledged(1));
  clock.advance(4'900ms);
  admit_recovery_sample(observer, connection, stream(connection, 10), 10, clock.now(), false);
  ASSERT_TRUE(acknowledged(2));
  EXPECT_TRUE(log.records(kObservation).empty());
  clock.advance(100ms);
  admit_recovery_sample(observer, connection, stream(connection, 10), 10, clock.now(), false);
  ASSERT_TRUE(acknowledged(3));
  ASSERT_TRUE(eventually([&] { return log.records(kAcknowledgement).size() == 1; }));
  auto periodic = log.records(kObservation);
  ASSERT_EQ(periodic.size(), 1u);
  EXPECT_EQ(*periodic[0].field("final_partial"), "false");
  EXPECT_EQ(*periodic[0].field("export_elapsed_ms"), "5000");
  EXPECT_EQ(*periodic[0].field("previous_export_elapsed_ms"), "0");
  // Looked at and acknowledged at the instant of their finish on this clock: every sample lands in
  // bucket 0 of both cells.
  const auto finals = log.records(kAcknowledgement)[0];
  EXPECT_NE(finals.field("finish_to_ack_observed")->find("phase: FinishToAcknowledged, succeeded: 3,"), std::string::npos);
  EXPECT_NE(finals.field("finish_to_ack_observed")->find("log2_micros: [3, 0,"), std::string::npos);
  EXPECT_NE(finals.field("finish_to_first_poll")->find("phase: FinishToFirstPoll, succeeded: 3,"), std::string::npos);
}

// ---- the record step's fold ------------------------------------------------------------------

using quic::runtime::TransmissionSampleError;
using transmission::TransmissionAggregate;
using transmission::TransmissionObservation;

const core::Instant kT0 = core::Instant(std::chrono::seconds(100));

SampleRecord registered_sample(core::Instant finished_at = kT0) { return SampleRecord{finished_at, 1u, 9, false}; }

TransmissionObservation record_at(core::Instant registered_at) {
  TransmissionObservation r;
  r.registered_at = registered_at;
  r.initial_data_completed_at = registered_at + 1ms;
  r.initial_fin_completed_at = registered_at + 2ms;
  return r;
}

TEST(TransmissionFold, RegistrationFailuresAndMissingRecordsAreCountedByKind) {
  TransmissionAggregate a;
  for (auto kind : {TransmissionSampleError::Kind::ZeroRttRejected, TransmissionSampleError::Kind::RegistrationBusy,
                    TransmissionSampleError::Kind::StreamUnavailable, TransmissionSampleError::Kind::GenerationExhausted}) {
    SampleRecord s{kT0, std::unexpected(TransmissionSampleError{kind}), 9, false};
    transmission::fold(a, 1, s, CompletionOutcome::Acknowledged, kT0 + 5ms, std::nullopt);
  }
  transmission::fold(a, 1, registered_sample(), CompletionOutcome::Acknowledged, kT0 + 5ms, std::nullopt);
  EXPECT_EQ(a.zero_rtt_rejected_at_registration, 1u);
  EXPECT_EQ(a.busy, 1u);
  EXPECT_EQ(a.unavailable_at_registration, 1u);
  EXPECT_EQ(a.generation_exhausted, 1u);
  EXPECT_EQ(a.missing_snapshot, 1u);
  EXPECT_EQ(a.registered, 0u);
  EXPECT_EQ(a.censored, 0u);
}

TEST(TransmissionFold, ClocksOutOfOrderAreCensoredAndNeverTheWorstSample) {
  struct Case {
    const char* name;
    TransmissionObservation record;
    std::uint64_t invalid_clock;
  };
  TransmissionObservation reversed = record_at(kT0 + 1ms);
  reversed.clock_reversed = true;
  TransmissionObservation fin_after_now = record_at(kT0 + 1ms);
  fin_after_now.initial_fin_completed_at = kT0 + 20ms;
  TransmissionObservation registered_before_finish = record_at(kT0 - 1ms);
  const Case cases[] = {{"clock reversed", reversed, 1},
                        {"FIN completed after the observation", fin_after_now, 1},
                        {"registered before the finish", registered_before_finish, 1}};
  for (const auto& c : cases) {
    TransmissionAggregate a;
    transmission::fold(a, 1, registered_sample(), CompletionOutcome::Acknowledged, kT0 + 10ms, c.record);
    EXPECT_EQ(a.registered, 1u) << c.name;
    EXPECT_EQ(a.censored, 1u) << c.name;
    EXPECT_EQ(a.invalid_clock, c.invalid_clock) << c.name;
    EXPECT_FALSE(a.worst_acknowledged_sample) << c.name;
  }
}

TEST(TransmissionFold, TheWorstSampleKeepsTheOlderOfEqualOnesAndDistributionsFollowRegistration) {
  TransmissionAggregate a;
  TransmissionObservation first = record_at(kT0 + 1ms);
  first.retransmission_frames = 1;
  TransmissionObservation second = record_at(kT0 + 1ms);
  second.retransmission_frames = 2;
  second.first_refusal_at = kT0;  // before its registration: left out
  transmission::fold(a, 1, registered_sample(), CompletionOutcome::Acknowledged, kT0 + 10ms, first);
  transmission::fold(a, 1, registered_sample(), CompletionOutcome::Acknowledged, kT0 + 10ms, second);
  ASSERT_TRUE(a.worst_acknowledged_sample);
  EXPECT_EQ(a.worst_acknowledged_sample->transmission.retransmission_frames, 1u);
  EXPECT_EQ(a.worst_acknowledged_sample->finish_to_ack, 10ms);
  EXPECT_EQ(a.worst_acknowledged_sample->registration_to_initial_fin, 2ms);
  EXPECT_EQ(a.censored, 0u);
  EXPECT_EQ(a.invalid_clock, 1u);
  EXPECT_EQ(a.retransmission_frames_since_registration, 3u);
  EXPECT_EQ(a.registration_to_initial_fin_micros, (transmission::Distribution{2, 4'000, 2'000}));
  EXPECT_EQ(a.registration_to_first_refusal_micros.count, 0u);

  // A longer one replaces it; a stopped one is censored and not a candidate.
  TransmissionObservation later = record_at(kT0 + 1ms);
  transmission::fold(a, 1, registered_sample(), CompletionOutcome::Acknowledged, kT0 + 11ms, later);
  transmission::fold(a, 1, registered_sample(), CompletionOutcome::PeerStopped, kT0 + 50ms, later);
  EXPECT_EQ(a.worst_acknowledged_sample->finish_to_ack, 11ms);
  EXPECT_EQ(a.censored, 1u);
  EXPECT_EQ(a.registered, 4u);
}

TEST(TransmissionFold, SumsSaturateAndSetOverflowed) {
  TransmissionAggregate a;
  TransmissionObservation big = record_at(kT0 + 1ms);
  big.retransmission_bytes = std::numeric_limits<std::uint64_t>::max() - 1;
  transmission::fold(a, 1, registered_sample(), CompletionOutcome::Acknowledged, kT0 + 10ms, big);
  EXPECT_FALSE(a.overflowed);
  big.retransmission_bytes = 5;
  transmission::fold(a, 1, registered_sample(), CompletionOutcome::Acknowledged, kT0 + 10ms, big);
  EXPECT_EQ(a.retransmission_bytes_since_registration, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(a.overflowed);
  // A record the QUIC side marked carries its mark into the aggregate.
  TransmissionAggregate b;
  TransmissionObservation marked = record_at(kT0 + 1ms);
  marked.overflowed = true;
  transmission::fold(b, 1, registered_sample(), CompletionOutcome::Acknowledged, kT0 + 10ms, marked);
  EXPECT_TRUE(b.overflowed);
}

}  // namespace transport_completion_observer_test
