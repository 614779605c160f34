// The callback kinds queued on the events channel. Each owns shared handles of the handlers it
// calls and its payload, so an unregistration after queueing does not cancel it.
//
//   queue.enqueue(callbacks::event_to(handler, {events::NetworkEvent::AnnounceStarted{}}));
//   auto [reply, answer] = common::rt::oneshot::channel<bool>();
//   queue.enqueue(callbacks::notify(handlers, std::move(notification), std::move(reply)));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/rt/oneshot.h"
#include "vantor_client_lib/events/dispatcher.h"
#include "vantor_client_lib/events/network_events.h"

namespace vantor_client_lib::events::callbacks {

using Handler = std::shared_ptr<NetworkEvents>;
using Handlers = std::vector<Handler>;

// on_event with one event.
Callback event_to(Handler handler, NetworkEvent event);
// on_event with AnnounceStarted.
Callback announce_started(Handler handler);
// on_event with ConnectivityChanged, then on_connectivity_changed.
Callback connectivity(Handler handler);
Callback diagnostic(Handler handler, std::string line);
// on_event on each handler in order, with the same event.
Callback broadcast(Handlers handlers, NetworkEvent event);
Callback message(Handlers handlers, Message message);
// on_notify on each handler in order; the answers, OR-ed, go to `reply` (dropped unread when its
// receiver is gone).
Callback notify(Handlers handlers, Notification notification, common::rt::oneshot::Sender<bool> reply);
// on_message_status with code 0, 1 or 2.
Callback message_status(Handler handler, std::string message_id, std::uint8_t code);

}  // namespace vantor_client_lib::events::callbacks
