// The events channel between the relay client and the application: a bounded queue of 4,096
// boxed callbacks and one dispatcher task that runs them, each to its end on the blocking pool
// before it takes the next. Queueing never waits: a callback that finds the queue full (or the
// dispatcher gone) is dropped with everything it owns and counted.
//
//   auto queue = events::dispatcher::start(runtime.executor(), runtime.blocking_executor());
//   queue.enqueue(events::callbacks::diagnostic(handler, "line"));   // false: dropped and counted
//   queue.statistics()->discarded.load();
//
// The dispatcher ends once every copy of the queue is gone and what was queued has run. A
// callback that throws is counted in `failed`; the dispatcher goes on with the next.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/rt/channel.h"

namespace vantor_client_lib::events {

using Callback = std::move_only_function<void()>;

inline constexpr std::size_t kEventsCapacity = 4'096;

// Shared by the producers and the dispatcher (the manager's listener counters).
struct EventsStatistics {
  std::atomic<std::uint64_t> discarded{0};  // could not be queued
  std::atomic<std::uint64_t> failed{0};     // threw, or was dropped unrun by the blocking pool
};

// The producing end; copies share the channel.
class EventsQueue {
 public:
  EventsQueue(common::rt::BoundedSender<Callback> sender, std::shared_ptr<EventsStatistics> statistics)
      : sender_(std::move(sender)), statistics_(std::move(statistics)) {}

  // True when queued; false (the callback dropped, `discarded` raised) when full or closed.
  bool enqueue(Callback callback);
  const std::shared_ptr<EventsStatistics>& statistics() const { return statistics_; }

 private:
  common::rt::BoundedSender<Callback> sender_;
  std::shared_ptr<EventsStatistics> statistics_;
};

namespace dispatcher {

// Creates the channel and its statistics and spawns the dispatcher on `executor`; callbacks run
// on `blocking`.
EventsQueue start(const boost::asio::any_io_executor& executor, boost::asio::any_io_executor blocking,
                  std::size_t capacity = kEventsCapacity);

}  // namespace dispatcher
}  // namespace vantor_client_lib::events
