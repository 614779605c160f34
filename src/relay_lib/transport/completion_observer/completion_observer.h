// CompletionObserver: follows, for one relay QUIC connection, what becomes of the streams its
// senders finish: how long a finished stream waits until the observer looks at it, whether and
// when the relay acknowledges all of it, and what the connection recorded about its
// transmission. One background task per connection, started by the first offer, follows one
// stream at a time; every other stream finished meanwhile is counted and skipped. At most every
// five seconds (when an observation completes) and once at the end it logs three cumulative INFO
// summaries.
//
//   CompletionObserver observer;                                   // owned by the relay connection
//   (void)stream.finish();
//   quic_client::admit_recovery_sample(observer, connection, std::move(stream), bytes, now, traced);
//   ...                                                            // the owner drops the observer:
//                                                                  // the task ends and logs its finals
//
// An offer never waits: it costs a few atomic operations, one lock attempt and one registration
// with the connection.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/once_cell.h"
#include "common/rt/notify.h"
#include "quic/core/time.h"
#include "quic/runtime/connection/connection.h"
#include "quic/runtime/send_stream.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/transport/completion_observer/transmission.h"

namespace relay_lib::transport::completion_observer {

// The monotonic clock of the observer; tests give their own.
using Clock = std::function<::quic::core::Instant()>;

enum class ObserverState : std::uint8_t { Idle = 0, Busy = 1, Closed = 2 };

// A finished stream handed to the observer.
struct OfferedSample {
  SampleRecord record;
  ::quic::runtime::SendStream stream;
};

// What the senders, the task and the handle share.
struct SharedState {
  explicit SharedState(Clock clock) : clock(std::move(clock)) {}

  Clock clock;
  common::rt::Notify offer;
  common::rt::Notify shutdown;
  std::atomic<bool> shutdown_requested{false};
  std::mutex slot_mutex;  // held only to swap the slot's content
  std::optional<OfferedSample> slot;

  std::atomic<std::uint64_t> eligible_finished_streams{0};
  std::atomic<std::uint64_t> sampled{0};
  std::atomic<std::uint64_t> skipped_busy{0};
  std::atomic<std::uint64_t> skipped_handoff{0};
  std::atomic<std::uint64_t> skipped_closed{0};
  std::atomic<std::uint64_t> sampled_encoded_bytes{0};
  std::array<std::atomic<std::uint64_t>, kOutcomeCount> outcomes{};
  metrics::PhaseCell finish_to_first_poll;
  metrics::PhaseCell finish_to_acknowledged;
  std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(ObserverState::Idle)};
  std::atomic<bool> overflowed{false};

  // Adds one (or `n`), wrapping; a wrap sets `overflowed`.
  void count(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1);
  bool closed() const { return state.load() == static_cast<std::uint8_t>(ObserverState::Closed); }
};

// A copy of the shared counters, for tests and diagnostics.
struct ObserverCounts {
  std::uint64_t eligible_finished_streams = 0, sampled = 0, skipped_busy = 0, skipped_handoff = 0, skipped_closed = 0,
                sampled_encoded_bytes = 0;
  std::array<std::uint64_t, kOutcomeCount> outcomes{};
  bool overflowed = false;
  std::uint64_t outcome(CompletionOutcome o) const { return outcomes[static_cast<std::size_t>(o)]; }
};

class CompletionObserver {
 public:
  // Without a clock: the steady clock.
  explicit CompletionObserver(Clock clock = {});
  // Shuts the observer down.
  ~CompletionObserver();
  CompletionObserver(const CompletionObserver&) = delete;
  CompletionObserver& operator=(const CompletionObserver&) = delete;

  // The shared state, starting the task on the connection's runtime at the first call; later
  // calls (also concurrent ones, which wait for the first) return the same state.
  const std::shared_ptr<SharedState>& start(const ::quic::runtime::Connection& connection);
  // Closes the state and wakes the task, which ends by itself and logs its final summaries; later
  // offers count as skipped_closed. Nothing when the observer never started.
  void shutdown();

  bool started() const { return shared_.get() != nullptr; }
  // Zero while not started.
  ObserverCounts counts() const;

 private:
  Clock clock_;
  // Created by the first start(), with the task, and kept until the observer goes.
  common::OnceCell<std::shared_ptr<SharedState>> shared_;
};

}  // namespace relay_lib::transport::completion_observer

namespace relay_lib::transport::quic_client {

// Offers a finished stream: it becomes the connection's one sampled stream when the observer is
// idle (registered for a transmission sample and handed over), else it is counted as skipped
// (busy, closed, or a contended hand-over) and released. The outcome is counted, and traced on
// the packet path when `traced` is set.
void admit_recovery_sample(completion_observer::CompletionObserver& observer,
                           const ::quic::runtime::Connection& connection, ::quic::runtime::SendStream stream,
                           std::uint64_t encoded_bytes, ::quic::core::Instant finished_at, bool traced);

}  // namespace relay_lib::transport::quic_client
