// The host run's one channel of events: the stop request, the administration, the deadline timer
// and the status observer all post into it, and the host run takes the events in the order they
// came. Status changes fold: at most one StatusChanged is pending at a time, so a burst of
// changes wakes the host run once.
//
//   auto [events, received] = event_channel::channel();
//   events.post(host_run::StopRequested{});       // from the daemon runtime's thread
//   events.post_status_change();                  // from any thread; never waits
//   auto next = co_await received.receive();
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/rt/channel.h"
#include "ostrevane_host/daemon/host_run.h"

namespace ostrevane_host::daemon::event_channel {

class EventReceiver;

// Copies post into the same channel. Posting never waits; an event posted after the receiver is
// gone is dropped.
class EventSender {
 public:
  void post(host_run::Event event) const;
  // Posts StatusChanged unless one is still pending.
  void post_status_change() const;

 private:
  friend std::pair<EventSender, EventReceiver> channel();
  EventSender(common::rt::UnboundedSender<host_run::Event> sender, std::shared_ptr<std::atomic<bool>> status_pending)
      : sender_(std::move(sender)), status_pending_(std::move(status_pending)) {}
  // Sending takes the channel's lock only, so one sender may post from several threads.
  mutable common::rt::UnboundedSender<host_run::Event> sender_;
  std::shared_ptr<std::atomic<bool>> status_pending_;
};

class EventReceiver {
 public:
  // The next event, in the order of posting; nullopt once every sender is gone. Taking a
  // StatusChanged clears its pending mark first, so a change after this call posts again.
  boost::asio::awaitable<std::optional<host_run::Event>> receive();
  std::optional<host_run::Event> try_receive();

 private:
  friend std::pair<EventSender, EventReceiver> channel();
  EventReceiver(common::rt::Receiver<host_run::Event> receiver, std::shared_ptr<std::atomic<bool>> status_pending)
      : receiver_(std::move(receiver)), status_pending_(std::move(status_pending)) {}
  std::optional<host_run::Event> taken(std::optional<host_run::Event> event);
  common::rt::Receiver<host_run::Event> receiver_;
  std::shared_ptr<std::atomic<bool>> status_pending_;
};

std::pair<EventSender, EventReceiver> channel();

}  // namespace ostrevane_host::daemon::event_channel
