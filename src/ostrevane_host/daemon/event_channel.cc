/*
 * Wraps an unbounded channel with one flag, shared by both ends, that folds status changes.
 */
#include "ostrevane_host/daemon/event_channel.h"

namespace ostrevane_host::daemon::event_channel {

void EventSender::post(host_run::Event event) const {
  (void)sender_.send(std::move(event));
}

void EventSender::post_status_change() const {
  // Of three changes before the next receive, the first finds false and sends; the other two find
  // true and return.
  if (status_pending_->exchange(true, std::memory_order_acq_rel)) return;
  (void)sender_.send(host_run::StatusChanged{});
}

boost::asio::awaitable<std::optional<host_run::Event>> EventReceiver::receive() {
  co_return taken(co_await receiver_.receive());
}

std::optional<host_run::Event> EventReceiver::try_receive() { return taken(receiver_.try_receive()); }

std::optional<host_run::Event> EventReceiver::taken(std::optional<host_run::Event> event) {
  if (event && std::holds_alternative<host_run::StatusChanged>(*event)) {
    // Cleared before the event is handed over, so a change made while it is being handled queues
    // another.
    status_pending_->store(false, std::memory_order_release);
  }
  return event;
}

std::pair<EventSender, EventReceiver> channel() {
  auto [sender, receiver] = common::rt::unbounded_channel<host_run::Event>();
  auto pending = std::make_shared<std::atomic<bool>>(false);
  return {EventSender(std::move(sender), pending), EventReceiver(std::move(receiver), pending)};
}

}  // namespace ostrevane_host::daemon::event_channel
