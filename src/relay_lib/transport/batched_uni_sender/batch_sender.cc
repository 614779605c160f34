/*
 * Sends payloads over unidirectional streams of one QUIC connection, either on a stream of their
 * own or batched with others. A queued send hands its member to the queue and waits on a oneshot
 * channel, while a flush task cuts batches, spawns writers and delivers what they return. The
 * members_ mutex guards the queue, the writer counts, the returned results and the flag that keeps
 * a second flush from working the queue; it is never held across an await.
 */
#include "relay_lib/transport/batched_uni_sender/batch_sender.h"

#include <algorithm>
#include <vector>

#include "common/rt/deadline.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/transport/batched_uni_sender/direct.h"
#include "relay_lib/transport/batched_uni_sender/path_trace.h"
#include "relay_lib/transport/batched_uni_sender/stream_guard.h"

namespace relay_lib::transport::batched_uni_sender {

namespace asio = boost::asio;
using metrics::Outcome;
using metrics::Phase;
using metrics::Scope;

namespace {

// Each route sets one deadline at its start and spends it across its phases: if opening a stream
// takes 3 s, 2 s remain for writing.
constexpr auto kSendBound = std::chrono::seconds(5);
constexpr std::string_view kDirectTimedOut = "batch sender direct send timed out";
constexpr std::string_view kBatchTimedOut = "batch send timed out";

SendError error(SendError::Kind kind, std::string_view text) { return SendError::of(kind, text); }

}  // namespace

// The sender must live in a shared_ptr, because enqueue calls shared_from_this to keep it alive
// for the flush task.
std::shared_ptr<BatchSender> BatchSender::create(quic::runtime::Connection connection,
                                                 std::shared_ptr<completion_observer::CompletionObserver> observer,
                                                 std::shared_ptr<common::rt::Clock> clock) {
  return std::make_shared<BatchSender>(std::move(connection), std::move(observer), std::move(clock));
}

BatchSender::BatchSender(quic::runtime::Connection connection,
                         std::shared_ptr<completion_observer::CompletionObserver> observer,
                         std::shared_ptr<common::rt::Clock> clock)
    : connection_(std::move(connection)), observer_(std::move(observer)), clock_(std::move(clock)) {
  std::lock_guard lock(connection_.state().mutex);
  runtime_ = connection_.state().inner.runtime;
}

common::rt::Semaphore& BatchSender::member_permits() {
  // Built at the first queued send; call_once makes concurrent first callers share one semaphore.
  std::call_once(permits_once_, [this] { member_permits_ = std::make_unique<common::rt::Semaphore>(kMemberPermits); });
  return *member_permits_;
}

BatchSender::Counts BatchSender::counts() const {
  std::lock_guard lock(members_.mutex);
  return {in_flight_.load(), members_.writers, members_.peak_writers, members_.flush_scheduled, members_.flush_tasks};
}

// The payload is borrowed: the caller must keep the bytes alive until the send ends, since the
// direct route writes from them and the queued route copies them only after obtaining a permit.
asio::awaitable<BatchSender::Result> BatchSender::send(std::span<const std::uint8_t> payload) {
  if (auto size = check_payload_size(payload.size()); !size) co_return std::unexpected(std::move(size.error()));
  auto member = reserve_member(in_flight_);  // counts this send until it returns or is dropped
  if (!member) co_return std::unexpected(std::move(member.error()));
  if (member->before() >= 2 && payload.size() <= kAloneAbove) co_return co_await enqueue_and_wait(payload);
  co_return co_await send_on_own_stream(payload);
}

asio::awaitable<BatchSender::Result> BatchSender::send_on_own_stream(std::span<const std::uint8_t> payload) {
  auto& registry = metrics::SendPhaseMetrics::global();
  const std::uint64_t connection_id = connection_.stable_connection_id();
  (void)trace_encrypted_envelope(connection_id, payload, Stage::OpenStarted);
  const auto deadline = clock_->now() + kSendBound;

  auto open_timer = metrics::send_phases::phase_cell(registry, Scope::UnmanagedDirectTransport, Phase::QuicOpen);
  // The outer result is empty when the deadline came first; the inner one carries the error of the
  // open itself.
  auto opened = co_await common::rt::with_timer(connection_.open_uni(), clock_->sleep_until(deadline));
  open_timer.finish(opened && *opened ? Outcome::Succeeded : Outcome::Failed);
  if (!opened) co_return std::unexpected(error(SendError::Kind::TimedOut, kDirectTimedOut));
  if (!*opened) co_return std::unexpected(error(SendError::Kind::Connection, opened->error().text()));
  GuardedStream stream(std::move(**opened));  // reset with code 0 unless finished and handed on

  const bool traced = trace_encrypted_envelope(connection_id, payload, Stage::StreamMember,
                                               StreamPosition{stream.stream().id().value, 0});
  auto finished = co_await direct::write_stream_before_deadline(
      stream.stream(), payload, std::nullopt, deadline, kDirectTimedOut,
      traced ? StreamTraceContext(connection_id) : std::nullopt, Scope::UnmanagedDirectTransport, Phase::QuicWrite,
      *clock_);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  // Reached only after a successful write, so the earlier error return leaves the stream to the
  // guard's reset.
  auto done = stream.release_finished();
  if (observer_) {
    quic_client::admit_recovery_sample(*observer_, connection_, std::move(done), payload.size(), *finished, traced);
  }
  registry.add_bytes(payload.size());
  co_return Result{};
}

asio::awaitable<BatchSender::Result> BatchSender::enqueue_and_wait(std::span<const std::uint8_t> payload,
                                                                   DestinationKey destination) {
  auto& permits = member_permits();
  auto& registry = metrics::SendPhaseMetrics::global();
  const auto deadline = clock_->now() + kSendBound;

  auto capacity = metrics::send_phases::phase_cell(registry, Scope::UnmanagedQueuedTransport, Phase::SenderCapacity);
  auto permit = co_await common::rt::with_timer(permits.acquire(), clock_->sleep_until(deadline));
  capacity.finish(permit && *permit ? Outcome::Succeeded : Outcome::Failed);
  if (!permit) co_return std::unexpected(error(SendError::Kind::TimedOut, kBatchTimedOut));
  if (!*permit) co_return std::unexpected(error(SendError::Kind::Stopped, permit->error().text()));

  auto [completion, outcome] = common::rt::oneshot::channel<MemberResult>();
  // Copied because the caller may time out and free its bytes while the member is still queued.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
  (void)trace_encrypted_envelope(connection_.stable_connection_id(), payload, Stage::QueueInsertionStarted);
  // The permit travels with the member, so a send that timed out keeps occupying capacity until
  // its member is dropped. This bounds the queued copies even when callers give up.
  enqueue(QueuedMember{
      .payload = {std::move(bytes), 0},
      .written = 0,
      .residence = ResidenceTiming{&registry.cell(Scope::UnmanagedQueuedTransport, Phase::SenderResidence),
                                   std::chrono::steady_clock::now()},
      .completion = std::move(completion),
      .destination = destination,
      .permit = std::move(**permit),
  });

  auto delivered = co_await common::rt::with_timer(outcome.receive(), clock_->sleep_until(deadline));
  // Timed out: the member stays queued, and the flush task discards it when it meets it.
  if (!delivered) co_return std::unexpected(error(SendError::Kind::TimedOut, kBatchTimedOut));
  // An empty result here means the completion was dropped unsent; a failed write arrives instead
  // as the member's own result below.
  if (!*delivered) co_return std::unexpected(error(SendError::Kind::Stopped, "batch sender stopped before delivery"));
  co_return std::move(**delivered);
}

void BatchSender::enqueue(QueuedMember member) {
  bool running = false;
  {
    std::lock_guard lock(members_.mutex);
    // Restarted under the lock, so waiting for the mutex does not count as residence in the queue.
    if (member.residence) member.residence->queued = std::chrono::steady_clock::now();
    members_.queue.enqueue(std::move(member));
    // Set under the same lock in which the flush clears it: a member is either queued before the
    // running flush decides to end, or finds the flag false and starts a new flush.
    running = std::exchange(members_.flush_scheduled, true);
    if (!running) ++members_.flush_tasks;
  }
  if (running) {
    flush_notify_.notify_one();
  } else {
    runtime_->spawn(flush(shared_from_this()));
  }
}

// One pass: what returned writers gave back is finished in the queue, new batches are cut and
// their writers started (64 at most), and the outcomes are delivered; then the task waits for
// a writer to return or a member to arrive, or ends when nothing is running and nothing ready.
// Writers hand their results back through `returned` and wake the task by the same
// notification as new members, so that neither kind of wake-up can starve the other.
asio::awaitable<void> BatchSender::flush(std::shared_ptr<BatchSender> self) {
  for (;;) {
    auto woken = self->flush_notify_.waiter();  // before the queue is read: nothing queued later is missed
    // Taken afresh in each pass; the separate flag keeps a missing snapshot distinct from a budget
    // of zero.
    const auto admission = self->connection_.admission_snapshot();
    const bool budgeted = admission.has_value();
    const std::uint64_t budget = admission ? admission->pacing_quantum_bytes : 0;
    std::deque<BatchStreamResult> returned;
    std::vector<Batch> started;
    bool done = false;
    {
      std::lock_guard lock(self->members_.mutex);
      Members& m = self->members_;
      returned.swap(m.returned);
      // Finished before new batches are cut, so freed slots are reused in the same pass: with 64
      // writers counted and 3 returned, the count drops to 61 and up to 3 batches can start.
      for (const auto& r : returned) {
        m.queue.finish(r.destination);
        --m.writers;
      }
      while (m.writers < kMaxWriters) {
        auto batch = m.queue.next_batch(budgeted, budget);
        if (!batch) break;
        started.push_back(std::move(*batch));
        // Counted here, not in run_writer, so the limit holds before the spawned task has run.
        ++m.writers;
      }
      m.peak_writers = std::max(m.peak_writers, m.writers);
      // The task must outlast its writers, because a returning writer only notifies and never
      // starts a flush; ending sooner would leave its members' outcomes undelivered.
      if (m.writers == 0 && m.queue.ready_count() == 0) {
        m.flush_scheduled = false;
        done = true;
      }
    }
    for (auto& batch : started) self->runtime_->spawn(run_writer(self, std::move(batch)));
    for (auto& r : returned) {
      const std::optional<SendError> failure = r.outcome ? std::nullopt : std::optional(r.outcome.error());
      for (auto& member : r.members) {
        // A requester that left is skipped; dropping the member gives its permit back.
        (void)member.completion.send(failure ? MemberResult(std::unexpected(*failure)) : MemberResult());
      }
    }
    // The deque lives until the end of the pass, so without this its members would hold their
    // permits through the wait below and block senders waiting for capacity.
    returned.clear();
    if (done) co_return;
    co_await woken.wait();
  }
}

asio::awaitable<void> BatchSender::run_writer(std::shared_ptr<BatchSender> self, Batch batch) {
  auto result = co_await send_batch_stream(self->connection_, self->observer_, batch.destination,
                                           std::move(batch.members), self->clock_);
  {
    std::lock_guard lock(self->members_.mutex);
    // Stored before the notification, or the flush could wake, find nothing and sleep again. The
    // writer count stays unchanged until the flush collects the result.
    self->members_.returned.push_back(std::move(result));
  }
  self->flush_notify_.notify_one();
}

}  // namespace relay_lib::transport::batched_uni_sender
