// The events channel between the relay client and the application: two bounded lanes of boxed
// callbacks and one dispatcher task that runs them, each to its end on the blocking pool before it
// takes the next. The events lane (notifications, messages, engine events, connectivity reports)
// always goes first; the diagnostics lane runs when no event waits. Queueing never waits: a
// callback that finds its lane full (or the dispatcher gone) is dropped with everything it owns
// and counted, so a flood of diagnostics (one per refused packet) fills only its own lane and
// never costs an event its place. The dispatcher logs how many diagnostics were dropped, in one
// line a second at most; the count of a flood that ended within the second comes with the next
// line, due a second after the last.
//
//   auto queue = events::dispatcher::start(runtime.executor(), runtime.blocking_executor());
//   queue.enqueue(events::callbacks::event_to(handler, event));           // false: dropped, counted
//   queue.enqueue_diagnostic(events::callbacks::diagnostic(handler, "line"));
//   queue.statistics()->diagnostics_dropped.load();
//
// The dispatcher ends once every copy of the queue is gone and what was queued has run (with a
// last line for drops not yet told). A
// callback that throws is counted in `failed`; the dispatcher goes on with the next.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/rt/channel.h"
#include "common/rt/clock.h"

namespace vantor_client_lib::events {

using Callback = std::move_only_function<void()>;

inline constexpr std::size_t kEventsCapacity = 4'096;
inline constexpr std::size_t kDiagnosticsCapacity = 4'096;

// Shared by the producers and the dispatcher (the manager's listener counters).
struct EventsStatistics {
  std::atomic<std::uint64_t> discarded{0};            // events that could not be queued
  std::atomic<std::uint64_t> diagnostics_dropped{0};  // diagnostics that could not be queued
  std::atomic<std::uint64_t> failed{0};               // threw, or was dropped unrun by the blocking pool
};

// The producing end; copies share the lanes.
class EventsQueue {
 public:
  EventsQueue(common::rt::BoundedSender<Callback> events, common::rt::BoundedSender<Callback> diagnostics,
              std::shared_ptr<EventsStatistics> statistics)
      : events_(std::move(events)), diagnostics_(std::move(diagnostics)), statistics_(std::move(statistics)) {}

  // True when queued on the events lane; false (the callback dropped, `discarded` raised) when
  // that lane is full or closed.
  bool enqueue(Callback callback);
  // The same on the diagnostics lane, counted in `diagnostics_dropped`.
  bool enqueue_diagnostic(Callback callback);
  const std::shared_ptr<EventsStatistics>& statistics() const { return statistics_; }

 private:
  common::rt::BoundedSender<Callback> events_;
  common::rt::BoundedSender<Callback> diagnostics_;
  std::shared_ptr<EventsStatistics> statistics_;
};

namespace dispatcher {

struct Options {
  std::size_t events_capacity = kEventsCapacity;
  std::size_t diagnostics_capacity = kDiagnosticsCapacity;
  // The clock of the drop count's once-a-second line; none: the steady clock.
  std::shared_ptr<common::rt::Clock> clock = nullptr;
};

// Creates the lanes and their statistics and spawns the dispatcher on `executor`; callbacks run
// on `blocking`.
EventsQueue start(const boost::asio::any_io_executor& executor, boost::asio::any_io_executor blocking,
                  Options options = {});

}  // namespace dispatcher
}  // namespace vantor_client_lib::events
