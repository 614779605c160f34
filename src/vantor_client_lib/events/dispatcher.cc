#include "vantor_client_lib/events/dispatcher.h"

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "common/log.h"
#include "common/rt/oneshot.h"
#include "common/rt/select.h"

namespace vantor_client_lib::events {
namespace asio = boost::asio;

namespace {

bool queue_on(common::rt::BoundedSender<Callback>& lane, Callback callback, std::atomic<std::uint64_t>& dropped) {
  if (lane.try_send(std::move(callback))) return true;
  // The refused callback came back inside the error and is dropped with it here.
  dropped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

}  // namespace

bool EventsQueue::enqueue(Callback callback) { return queue_on(events_, std::move(callback), statistics_->discarded); }

bool EventsQueue::enqueue_diagnostic(Callback callback) {
  return queue_on(diagnostics_, std::move(callback), statistics_->diagnostics_dropped);
}

namespace dispatcher {
namespace {

constexpr std::string_view kTarget = "vantor_client_lib::events::dispatcher";
constexpr auto kReportInterval = std::chrono::seconds(1);

using Receiver = common::rt::Receiver<Callback>;
using Instant = common::rt::Clock::Instant;

// The diagnostics dropped that no line has told yet: one line at most every second.
class DropReport {
 public:
  // Logs the count dropped since the last line unless that line is less than a second old; then
  // the instant from which the next line may go.
  std::optional<Instant> look(std::uint64_t dropped, Instant now) {
    if (dropped == reported_) return std::nullopt;
    if (last_ && now < *last_ + kReportInterval) return *last_ + kReportInterval;
    log(dropped);
    last_ = now;
    return std::nullopt;
  }
  // The last line, whatever the time: the dispatcher ends.
  void flush(std::uint64_t dropped) {
    if (dropped != reported_) log(dropped);
  }

 private:
  void log(std::uint64_t dropped) {
    common::log::warn(kTarget, "Diagnostics dropped: their lane was full",
                      {{"dropped", dropped - reported_}, {"dropped_total", dropped}});
    reported_ = dropped;
  }
  std::uint64_t reported_ = 0;
  std::optional<Instant> last_;
};

asio::awaitable<void> run_one(Callback callback, const asio::any_io_executor& blocking, EventsStatistics& statistics) {
  auto [done, finished] = common::rt::oneshot::channel<bool>();
  asio::post(blocking, [callback = std::move(callback),
                        done = std::make_shared<common::rt::oneshot::Sender<bool>>(std::move(done))]() mutable {
    bool ran = true;
    try {
      callback();
    } catch (...) {
      ran = false;
    }
    // Released here, on the pool: the handler's last reference may go with it.
    callback = nullptr;
    (void)done->send(ran);
  });
  auto outcome = co_await finished.receive();
  if (!outcome || !*outcome) statistics.failed.fetch_add(1, std::memory_order_relaxed);
}

// Until a lane that may still bring something has an item or has ended.
asio::awaitable<void> next_item(Receiver& events, Receiver& diagnostics) {
  if (events.drained()) {
    co_await diagnostics.ready();
  } else if (diagnostics.drained()) {
    co_await events.ready();
  } else {
    (void)co_await common::rt::select_random(events.ready(), diagnostics.ready());
  }
}

asio::awaitable<void> run(Receiver events, Receiver diagnostics, asio::any_io_executor blocking,
                          std::shared_ptr<EventsStatistics> statistics, std::shared_ptr<common::rt::Clock> clock) {
  DropReport report;
  const auto dropped = [&] { return statistics->diagnostics_dropped.load(std::memory_order_relaxed); };
  for (;;) {
    std::optional<Callback> next = events.try_receive();
    if (!next) next = diagnostics.try_receive();
    const auto due = report.look(dropped(), clock->now());
    if (next) {
      co_await run_one(std::move(*next), blocking, *statistics);
      continue;
    }
    if (events.drained() && diagnostics.drained()) break;  // every producer is gone and both lanes are empty
    if (due) {
      (void)co_await common::rt::select_random(next_item(events, diagnostics), clock->sleep_until(*due));
    } else {
      co_await next_item(events, diagnostics);
    }
  }
  report.flush(dropped());
}

}  // namespace

EventsQueue start(const asio::any_io_executor& executor, asio::any_io_executor blocking, Options options) {
  auto [events, events_receiver] = common::rt::bounded_channel<Callback>(options.events_capacity);
  auto [diagnostics, diagnostics_receiver] = common::rt::bounded_channel<Callback>(options.diagnostics_capacity);
  auto statistics = std::make_shared<EventsStatistics>();
  auto clock = options.clock ? std::move(options.clock) : common::rt::Clock::steady();
  asio::co_spawn(executor,
                 run(std::move(events_receiver), std::move(diagnostics_receiver), std::move(blocking), statistics,
                     std::move(clock)),
                 asio::detached);
  return EventsQueue(std::move(events), std::move(diagnostics), std::move(statistics));
}

}  // namespace dispatcher
}  // namespace vantor_client_lib::events
