// The five stop signals of the live road and the one wake-up that waits on them. Every wait of a
// live receive worker races them first, in a fixed order: the manager's shutdown, the receiver's
// connection closed, the recipient identity changed, the lane retired, the frame's peer session
// (its endpoint) retired. The first that has fired names the stop.
//
//   LaneSignals signals{.shutdown = WatchSignal::subscribe(manager->stopping, true), ...};
//   StopWaker waker(executor);
//   waker.follow(signals);                       // once per worker
//   auto waiter = waker.wake->waiter();          // register, then look
//   if (auto stop = first_stop(signals, endpoint)) return *stop;
//   co_await waiter.wait();                      // a signal fired, or work was queued
//
// A signal is read afresh at each look (a watch's version and value, a token's flag); the waker
// only turns a change of any of them into one notification, which the staging engine also uses
// when it queues work for the worker. Looks are cheap, waits cost one follower task per signal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/rt/cancellation.h"
#include "common/rt/notify.h"
#include "common/rt/watch.h"
#include "vantor_client_lib/client/session/download.h"

namespace vantor_client_lib::network::receiver::live {

// The stops and their texts are the download delivery's (client/session/download.h).
using client::session::receive::Stop;
using client::session::receive::text;

// A boolean watch read as a stop signal: fired once its version moved past the one seen at
// subscription, or while it holds the value that means stop.
struct WatchSignal {
  std::shared_ptr<common::rt::Watch<bool>> watch;
  std::uint64_t seen = 0;
  bool value_seen = false;  // the watch's value at version `seen`: copied together with it
  std::optional<bool> stop_value;

  static WatchSignal subscribe(std::shared_ptr<common::rt::Watch<bool>> watch, std::optional<bool> stop_value = std::nullopt);
  // A signal that never fires (no watch).
  bool fired() const;
};

// The four signals that last as long as a lane's worker.
struct LaneSignals {
  WatchSignal shutdown;           // the manager's stopping watch: true or a change
  WatchSignal connection_closed;  // the receiver's stop watch: a change
  WatchSignal identity_changed;   // the registration's watch: false or a change
  WatchSignal lane_retired;       // the lane's retirement watch: a change
};

// The first fired signal in the fixed order; the endpoint's retirement last.
std::optional<Stop> first_stop(const LaneSignals& signals, const common::rt::CancellationToken* endpoint = nullptr);

// Turns a change of any followed signal into a notification of `wake` (to every registered
// waiter). Followers end when the waker is destroyed; an endpoint's follower also when the token
// `follow` gave for it is cancelled.
class StopWaker {
 public:
  explicit StopWaker(boost::asio::any_io_executor executor);
  ~StopWaker();
  StopWaker(const StopWaker&) = delete;
  StopWaker& operator=(const StopWaker&) = delete;

  void follow(const WatchSignal& signal);
  void follow(const LaneSignals& signals);
  [[nodiscard]] common::rt::CancellationToken follow(const common::rt::CancellationToken& endpoint);

  const std::shared_ptr<common::rt::Notify> wake = std::make_shared<common::rt::Notify>();

 private:
  boost::asio::any_io_executor executor_;
  common::rt::CancellationToken end_;
};

// The stop signals of one delivery as the download delivery races them: a lane's signals with
// their waker, and the frame's endpoint (none: never). Both must outlive the delivery.
class LaneStopRace final : public client::session::receive::StopRace {
 public:
  LaneStopRace(const LaneSignals& signals, StopWaker& waker, const common::rt::CancellationToken* endpoint)
      : signals_(&signals), waker_(&waker), endpoint_(endpoint) {}
  std::optional<Stop> first_stop() const override { return live::first_stop(*signals_, endpoint_); }
  common::rt::Notify& wake() const override { return *waker_->wake; }

 private:
  const LaneSignals* signals_;
  StopWaker* waker_;
  const common::rt::CancellationToken* endpoint_;
};

}  // namespace vantor_client_lib::network::receiver::live
