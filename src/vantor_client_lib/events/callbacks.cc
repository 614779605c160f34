/*
 * Packs a handler call and its arguments into a callback that the dispatcher runs later. Handles
 * and payloads are moved into the closure, so the callback outlives the caller's own copies.
 */
#include "vantor_client_lib/events/callbacks.h"

#include <utility>

namespace vantor_client_lib::events::callbacks {

Callback event_to(Handler handler, NetworkEvent event) {
  return [handler = std::move(handler), event = std::move(event)] { handler->on_event(event); };
}

Callback announce_started(Handler handler) { return event_to(std::move(handler), {NetworkEvent::AnnounceStarted{}}); }

Callback connectivity(Handler handler) {
  return [handler = std::move(handler)] {
    // The handler gets the generic event first and the dedicated call second, both within one
    // queue entry, so no other callback runs between them.
    handler->on_event({NetworkEvent::ConnectivityChanged{}});
    handler->on_connectivity_changed();
  };
}

Callback diagnostic(Handler handler, std::string line) {
  return [handler = std::move(handler), line = std::move(line)] { handler->on_diagnostic(line); };
}

Callback broadcast(Handlers handlers, NetworkEvent event) {
  return [handlers = std::move(handlers), event = std::move(event)] {
    for (const auto& h : handlers) h->on_event(event);
  };
}

Callback message(Handlers handlers, Message message) {
  return [handlers = std::move(handlers), message = std::move(message)] {
    for (const auto& h : handlers) h->on_message(message);
  };
}

Callback notify(Handlers handlers, Notification notification, common::rt::oneshot::Sender<bool> reply) {
  return [handlers = std::move(handlers), notification = std::move(notification), reply = std::move(reply)]() mutable {
    // With no handlers the reply is still sent, as false.
    bool taken = false;
    // The call stands left of the ||, so a handler is asked even after an earlier one took the
    // notification: answers true, false give true, with both called.
    for (const auto& h : handlers) taken = h->on_notify(notification) || taken;
    (void)reply.send(taken);
  };
}

Callback message_status(Handler handler, std::string message_id, std::uint8_t code) {
  return [handler = std::move(handler), id = std::move(message_id), code] { handler->on_message_status(id, code); };
}

}  // namespace vantor_client_lib::events::callbacks
