#include "relay_lib/transport/completion_observer/completion_observer.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/log.h"
#include "common/rt/deadline.h"
#include "common/rt/select.h"
#include "relay_lib/telemetry/packet_path.h"

namespace relay_lib::transport::completion_observer {

namespace core = ::quic::core;
namespace log = common::log;
namespace packet_path = telemetry::packet_path;
using ::quic::runtime::Connection;

namespace {

constexpr std::string_view kTarget = "relay_lib::transport::completion_observer";
constexpr auto kExportInterval = std::chrono::seconds(5);

constexpr std::uint8_t kIdle = static_cast<std::uint8_t>(ObserverState::Idle);
constexpr std::uint8_t kBusy = static_cast<std::uint8_t>(ObserverState::Busy);
constexpr std::uint8_t kClosed = static_cast<std::uint8_t>(ObserverState::Closed);

std::string debug_admission(const std::optional<core::streams::UnsentAdmissionStats>& s) {
  if (!s) return "None";
  auto optional = [](const auto& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
  return fmt::format(
      "Some(UnsentAdmissionStats {{ never_first_packetized_stream_bytes: {}, peak_never_first_packetized_stream_bytes: "
      "{}, pacing_quantum_bytes: {}, pacing_budget_limited_writes: {}, pacing_budget_blocked_writes: {}, "
      "peer_connection_credit_blocked_writes: {}, local_send_window_blocked_writes: {}, "
      "first_packetized_stream_bytes: {}, discarded_never_packetized_stream_bytes: {}, blocked_writer_index_pops: {}, "
      "indexed_writable_events: {}, counter_overflowed: {}, accounting_fault: {} }})",
      optional(s->never_first_packetized_stream_bytes), s->peak_never_first_packetized_stream_bytes,
      s->pacing_quantum_bytes, s->pacing_budget_limited_writes, s->pacing_budget_blocked_writes,
      s->peer_connection_credit_blocked_writes, s->local_send_window_blocked_writes, s->first_packetized_stream_bytes,
      s->discarded_never_packetized_stream_bytes, s->blocked_writer_index_pops, s->indexed_writable_events,
      s->counter_overflowed, s->accounting_fault ? fmt::format("Some({})", static_cast<int>(*s->accounting_fault)) : "None");
}

std::string debug_cell(const metrics::PhaseCell& cell, metrics::Phase phase) {
  std::string buckets;
  for (std::size_t i = 0; i < metrics::kBucketCount; ++i) {
    if (i) buckets += ", ";
    buckets += fmt::to_string(cell.log2_micros[i].load());
  }
  return fmt::format(
      "SendPhaseSnapshot {{ scope: {}, phase: {}, succeeded: {}, failed: {}, cancelled: {}, total_micros: {}, "
      "lifetime_maximum_micros: {}, log2_micros: [{}], overflowed: {} }}",
      metrics::Scope::SampledTransport, phase, cell.succeeded.load(), cell.failed.load(), cell.cancelled.load(),
      cell.total_micros.load(), cell.lifetime_maximum_micros.load(), buckets, cell.overflowed.load());
}

std::uint64_t whole_ms(core::Duration d) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// The observer task's own state. Its destructor is the finish step, so that a task dropped at
// runtime shutdown still finishes its samples (as owner_cancelled) and writes its finals.
class Observer {
 public:
  Observer(std::shared_ptr<SharedState> shared, Connection connection)
      : shared_(std::move(shared)), connection_(std::move(connection)), started_(shared_->clock()),
        last_export_(started_) {}
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  ~Observer() { finish(); }

  boost::asio::awaitable<void> run();

 private:
  struct Current {
    SampleRecord record;
    std::optional<::quic::runtime::SendStream> stream;
  };

  std::optional<OfferedSample> take_slot() {
    std::lock_guard lock(shared_->slot_mutex);
    return std::exchange(shared_->slot, std::nullopt);
  }
  // Shutdown first, then a closed connection: the fixed priority of every wait.
  std::optional<CompletionOutcome> ending() const {
    if (shared_->shutdown_requested.load()) return CompletionOutcome::OwnerCancelled;
    if (connection_.close_reason()) return CompletionOutcome::ConnectionLost;
    return std::nullopt;
  }
  void complete(CompletionOutcome outcome);
  void export_summary(bool final_partial);
  void finish();

  std::shared_ptr<SharedState> shared_;
  Connection connection_;
  core::Instant started_;
  core::Instant last_export_;
  std::optional<Current> current_;
  transmission::TransmissionAggregate aggregate_;
  CompletionOutcome final_ = CompletionOutcome::OwnerCancelled;
  bool finished_ = false;
};

}  // namespace

void SharedState::count(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  const std::uint64_t before = counter.fetch_add(n, std::memory_order_relaxed);
  if (before + n < before) overflowed.store(true, std::memory_order_relaxed);
}

namespace {

boost::asio::awaitable<void> Observer::run() {
  // The shutdown and the close lose nearly every race below: their waits stay registered from
  // one race to the next, and each looks at its condition again once registered anew.
  auto shutdown = common::rt::KeptWait::when([this] { return shared_->shutdown.waiter(); },
                                             [this] { return shared_->shutdown_requested.load(); });
  auto closed = common::rt::KeptWait::when([this] { return connection_.closed_waiter(); },
                                           [this] { return connection_.close_reason().has_value(); });
  for (;;) {
    // 1. Wait for an offer.
    std::optional<OfferedSample> taken;
    for (;;) {
      // Registered before the looks below: an offer in between is kept.
      auto offer = shared_->offer.waiter();
      if (auto end = ending()) {
        final_ = *end;
        co_return;
      }
      if ((taken = take_slot())) break;
      namespace arm = common::rt::arm;
      auto first = common::rt::first_of(common::rt::Race::Fixed, arm::kept(shutdown), arm::kept(closed),
                                        arm::notified(offer));
      (void)co_await std::move(first);
    }
    // 2. The sample is now the observer's.
    current_.emplace(Current{std::move(taken->record), std::move(taken->stream)});
    taken.reset();

    // 3. Wait for its fate.
    bool polled = false;
    std::optional<CompletionOutcome> outcome;
    while (!outcome) {
      if ((outcome = ending())) break;
      if (!polled) {
        polled = true;
        const core::Instant now = shared_->clock();
        const auto waited = now >= current_->record.finished_at ? now - current_->record.finished_at : core::Duration(0);
        shared_->finish_to_first_poll.record(metrics::Outcome::Succeeded, waited);
      }
      std::optional<common::rt::Notify::Waiter> stop;
      auto stopped = current_->stream->poll_stopped(stop);
      if (!stopped) {
        // One frame of callback arms: the arms that lose end without a throw. Whichever wins, the
        // priority checks above name the outcome.
        namespace arm = common::rt::arm;
        auto first = common::rt::first_of(common::rt::Race::Fixed, arm::kept(shutdown), arm::kept(closed),
                                          arm::notified(*stop));
        (void)co_await std::move(first);
        continue;
      }
      if (auto end = ending()) {
        outcome = end;
        break;
      }
      if (*stopped) {
        outcome = **stopped ? CompletionOutcome::PeerStopped : CompletionOutcome::Acknowledged;
      } else {
        outcome = stopped->error().kind == ::quic::runtime::StoppedError::Kind::ZeroRttRejected
                      ? CompletionOutcome::ZeroRttRejected
                      : CompletionOutcome::ConnectionLost;
      }
    }
    // 4. Release the stream; idle again (unless closed meanwhile) before the outcome is counted,
    // so that an offer made once the outcome shows is taken, not skipped as busy. An offer that
    // comes in between waits in the slot for the next round.
    current_->stream.reset();
    std::uint8_t busy = kBusy;
    (void)shared_->state.compare_exchange_strong(busy, kIdle);
    // 5. Record the outcome.
    complete(*outcome);
    // 6. A lost connection or a shutdown ends the task.
    if (*outcome == CompletionOutcome::ConnectionLost || *outcome == CompletionOutcome::OwnerCancelled) {
      final_ = *outcome;
      co_return;
    }
  }
}

void Observer::complete(CompletionOutcome outcome) {
  if (!current_) return;
  Current current = std::move(*current_);
  current_.reset();
  const core::Instant now = shared_->clock();
  transmission::record_observation(aggregate_, connection_, current.record, outcome, now);
  shared_->count(shared_->outcomes[static_cast<std::size_t>(outcome)]);
  if (outcome == CompletionOutcome::Acknowledged && now >= current.record.finished_at) {
    shared_->finish_to_acknowledged.record(metrics::Outcome::Succeeded, now - current.record.finished_at);
  }
  if (!shared_->closed() && outcome != CompletionOutcome::ConnectionLost &&
      outcome != CompletionOutcome::OwnerCancelled &&
      std::chrono::duration_cast<std::chrono::seconds>(now - last_export_) >= kExportInterval) {
    export_summary(false);
  }
}

void Observer::export_summary(bool final_partial) {
  const core::Instant capture_started = shared_->clock();
  const auto admission = connection_.admission_snapshot();
  const auto stats = connection_.stats();
  const auto remote = connection_.remote_address();
  const core::Instant capture_finished = shared_->clock();
  const std::uint64_t id = connection_.stable_connection_id();
  log::info(kTarget, "QUIC cumulative admission and transport observation",
            {{"stable_connection_id", id},
             {"remote_address", remote.to_string()},
             {"cumulative", true},
             {"final_partial", final_partial},
             {"observer_started_at", transmission::debug_instant(started_)},
             {"capture_started_at", transmission::debug_instant(capture_started)},
             {"capture_finished_at", transmission::debug_instant(capture_finished)},
             {"previous_export_elapsed_ms", whole_ms(last_export_ - started_)},
             {"export_elapsed_ms", whole_ms(capture_finished - started_)},
             {"admission_cumulative", debug_admission(admission)},
             {"export_rtt_micros", std::chrono::duration_cast<std::chrono::microseconds>(stats.path.rtt).count()},
             {"export_cwnd_bytes", stats.path.cwnd},
             {"congestion_events_cumulative", stats.path.congestion_events},
             {"lost_packets_cumulative", stats.path.lost_packets},
             {"lost_bytes_cumulative", stats.path.lost_bytes},
             {"sent_packets_cumulative", stats.path.sent_packets},
             {"udp_tx_bytes_cumulative", stats.udp_tx.bytes},
             {"udp_rx_bytes_cumulative", stats.udp_rx.bytes}});
  transmission::log_summary(aggregate_, id);
  const auto& s = *shared_;
  log::info(kTarget, "QUIC sampled transport acknowledgement summary",
            {{"stable_connection_id", id},
             {"cumulative", true},
             {"overflowed", s.overflowed.load()},
             {"eligible_finished_streams", s.eligible_finished_streams.load()},
             {"sampled", s.sampled.load()},
             {"skipped_busy", s.skipped_busy.load()},
             {"skipped_handoff", s.skipped_handoff.load()},
             {"skipped_closed", s.skipped_closed.load()},
             {"sampled_encoded_bytes", s.sampled_encoded_bytes.load()},
             {"acknowledged", s.outcomes[0].load()},
             {"peer_stopped", s.outcomes[1].load()},
             {"connection_lost", s.outcomes[2].load()},
             {"zero_rtt_rejected", s.outcomes[3].load()},
             {"owner_cancelled_censored", s.outcomes[4].load()},
             {"finish_to_first_poll", debug_cell(s.finish_to_first_poll, metrics::Phase::FinishToFirstPoll)},
             {"finish_to_ack_observed", debug_cell(s.finish_to_acknowledged, metrics::Phase::FinishToAcknowledged)}});
  last_export_ = capture_finished;
}

void Observer::finish() {
  if (finished_) return;
  finished_ = true;
  shared_->state.store(kClosed);
  complete(final_);
  if (auto waiting = take_slot()) {
    current_.emplace(Current{std::move(waiting->record), std::move(waiting->stream)});
    waiting.reset();
    current_->stream.reset();
    complete(final_);
  }
  export_summary(true);
}

boost::asio::awaitable<void> observe(std::shared_ptr<SharedState> shared, Connection connection) {
  Observer observer(std::move(shared), std::move(connection));
  co_await observer.run();
}

void report(const SharedState&, const Connection& connection, std::uint64_t stream_id, bool traced,
            std::string_view outcome) {
  if (!traced) return;
  auto stamp = packet_path::record_stage();
  if (!stamp) return;
  log::trace(packet_path::kTarget, "QUIC bounded recovery sample admission",
             {{"trace_sequence", stamp->trace_sequence},
              {"trace_us", stamp->trace_us},
              {"stage", "transport_recovery_offer"},
              {"stable_connection_id", connection.stable_connection_id()},
              {"stream_id", stream_id},
              {"outcome", outcome}});
}

}  // namespace

CompletionObserver::CompletionObserver(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return core::Instant(std::chrono::steady_clock::now()); };
}

CompletionObserver::~CompletionObserver() { shutdown(); }

const std::shared_ptr<SharedState>& CompletionObserver::start(const Connection& connection) {
  return shared_.get_or_init([&] {
    auto shared = std::make_shared<SharedState>(clock_);
    std::shared_ptr<::quic::runtime::runtime::RuntimeAdapter> runtime;
    {
      std::lock_guard lock(connection.state().mutex);
      runtime = connection.state().inner.runtime;
    }
    // On a strand of its own: the races of its waits run their arms' callbacks on one strand (the
    // runtime's executor has several threads).
    boost::asio::co_spawn(common::rt::deadline_detail::serialised(runtime->executor()), observe(shared, connection),
                          boost::asio::detached);
    return shared;
  });
}

void CompletionObserver::shutdown() {
  // The closed state stays readable through the handle, so that a late offer counts as skipped.
  const auto* shared = shared_.get();
  if (!shared || (*shared)->shutdown_requested.exchange(true)) return;
  (*shared)->state.store(kClosed);
  (*shared)->shutdown.notify_one();
}

ObserverCounts CompletionObserver::counts() const {
  ObserverCounts c;
  const auto* cell = shared_.get();
  if (!cell) return c;
  const auto& shared = *cell;
  c.eligible_finished_streams = shared->eligible_finished_streams.load();
  c.sampled = shared->sampled.load();
  c.skipped_busy = shared->skipped_busy.load();
  c.skipped_handoff = shared->skipped_handoff.load();
  c.skipped_closed = shared->skipped_closed.load();
  c.sampled_encoded_bytes = shared->sampled_encoded_bytes.load();
  for (std::size_t i = 0; i < kOutcomeCount; ++i) c.outcomes[i] = shared->outcomes[i].load();
  c.overflowed = shared->overflowed.load();
  return c;
}

}  // namespace relay_lib::transport::completion_observer

namespace relay_lib::transport::quic_client {

using namespace completion_observer;

void admit_recovery_sample(CompletionObserver& observer, const Connection& connection,
                           ::quic::runtime::SendStream stream, std::uint64_t encoded_bytes, core::Instant finished_at,
                           bool traced) {
  const std::shared_ptr<SharedState> held = observer.start(connection);
  SharedState& shared = *held;
  const std::uint64_t stream_id = stream.id().value;
  shared.count(shared.eligible_finished_streams);
  std::uint8_t expected = kIdle;
  if (!shared.state.compare_exchange_strong(expected, kBusy)) {
    const bool busy = expected == kBusy;
    shared.count(busy ? shared.skipped_busy : shared.skipped_closed);
    report(shared, connection, stream_id, traced, busy ? "skipped_busy" : "skipped_closed");
    return;
  }
  std::unique_lock lock(shared.slot_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    shared.count(shared.skipped_handoff);
    std::uint8_t busy = kBusy;
    (void)shared.state.compare_exchange_strong(busy, kIdle);
    report(shared, connection, stream_id, traced, "skipped_handoff");
    return;
  }
  if (shared.closed()) {
    shared.count(shared.skipped_closed);
    lock.unlock();
    report(shared, connection, stream_id, traced, "skipped_closed");
    return;
  }
  Registration registration = stream.register_transmission_sample();
  const bool registered = registration.has_value();
  const std::string_view outcome = registered ? std::string_view("sampled") : label(registration.error());
  std::optional<OfferedSample> replaced = std::exchange(
      shared.slot, OfferedSample{SampleRecord{finished_at, std::move(registration), stream_id, traced}, std::move(stream)});
  shared.count(shared.sampled);
  shared.count(shared.sampled_encoded_bytes, encoded_bytes);
  lock.unlock();
  replaced.reset();  // a sample still lying there is released outside the lock
  shared.offer.notify_one();
  report(shared, connection, stream_id, traced, outcome);
}

}  // namespace relay_lib::transport::quic_client
