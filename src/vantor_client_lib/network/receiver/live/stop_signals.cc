/*
 * Reads watches and cancellation tokens as stop signals and wakes a waiting worker when one of
 * them changes. A subscription remembers the watch's version and value, first_stop compares them
 * afresh at each look, and StopWaker runs one small coroutine per followed signal that only
 * notifies. The notification does not say which signal fired, so the waiter must call first_stop
 * again after waking.
 */
#include "vantor_client_lib/network/receiver/live/stop_signals.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/rt/deadline.h"
#include "vantor_client_lib/network/receiver/watch_arm.h"

namespace vantor_client_lib::network::receiver::live {
namespace {

namespace asio = boost::asio;
namespace rt = common::rt;

asio::awaitable<void> follow_watch(std::shared_ptr<rt::Watch<bool>> watch, std::uint64_t seen,
                                   std::shared_ptr<rt::Notify> wake, rt::CancellationToken end) {
  // Waiting from the subscribed version, not the current one, catches a change made before this
  // coroutine started.
  auto changing = rt::until_cancelled(receiver::changed_since(*watch, seen), std::move(end));
  auto changed = co_await std::move(changing);
  if (changed) wake->notify_waiters();
}

asio::awaitable<void> follow_token(rt::CancellationToken token, std::shared_ptr<rt::Notify> wake,
                                   rt::CancellationToken end) {
  auto waiting = rt::until_cancelled(rt::arm::cancelled(std::move(token)), std::move(end));
  auto cancelled = co_await std::move(waiting);
  if (cancelled) wake->notify_waiters();
}

}  // namespace


WatchSignal WatchSignal::subscribe(std::shared_ptr<rt::Watch<bool>> watch, std::optional<bool> stop_value) {
  const auto [value, seen] = watch ? watch->snapshot() : std::pair<bool, std::uint64_t>{false, 0};
  return WatchSignal{.watch = std::move(watch), .seen = seen, .value_seen = value, .stop_value = stop_value};
}

// Every store moves the version, so while it stands at `seen` the value is the one seen with it:
// the look needs the version only, which the watch gives without its lock.
bool WatchSignal::fired() const {
  if (!watch) return false;
  // The second test covers a watch that already held the stop value at subscription: with
  // stop_value true and value_seen true it fires although the version has not moved.
  return watch->version() != seen || (stop_value && value_seen == *stop_value);
}

std::optional<Stop> first_stop(const LaneSignals& signals, const rt::CancellationToken* endpoint) {
  if (signals.shutdown.fired()) return Stop::Shutdown;
  if (signals.connection_closed.fired()) return Stop::ConnectionClosed;
  if (signals.identity_changed.fired()) return Stop::IdentityChanged;
  if (signals.lane_retired.fired()) return Stop::LaneRetired;
  if (endpoint && endpoint->is_cancelled()) return Stop::EndpointRetired;
  return std::nullopt;
}

StopWaker::StopWaker(asio::any_io_executor executor) : executor_(std::move(executor)) {}

// Followers own their share of `wake`, so one that is still finishing can use it after the waker
// is gone.
StopWaker::~StopWaker() { end_.cancel(); }

void StopWaker::follow(const WatchSignal& signal) {
  if (!signal.watch) return;
  asio::co_spawn(executor_, follow_watch(signal.watch, signal.seen, wake, end_.child()), asio::detached);
}

void StopWaker::follow(const LaneSignals& signals) {
  follow(signals.shutdown);
  follow(signals.connection_closed);
  follow(signals.identity_changed);
  follow(signals.lane_retired);
}

rt::CancellationToken StopWaker::follow(const rt::CancellationToken& endpoint) {
  // A child token, so cancelling it ends this one follower and leaves the others running.
  auto until = end_.child();
  asio::co_spawn(executor_, follow_token(endpoint, wake, until), asio::detached);
  return until;
}

}  // namespace vantor_client_lib::network::receiver::live
