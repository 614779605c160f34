// The identity registry of the network manager: registration, replacement and removal of local
// identities with what each keeps, under the registration lock.
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "vantor_client_lib/network/network_manager.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"
#include "vantor_client_lib/network/peer_sessions/session_routes.h"

namespace vantor_client_lib::network {

std::string NetworkManager::register_identity(std::shared_ptr<const LocalSigningKey> identity,
                                              std::shared_ptr<events::NetworkEvents> handler) {
  const std::string text = relay_lib::crypto::asymmetric::encode_identity(identity->identity());
  std::lock_guard registration(registration_lock);
  // The old registration ends before anything of the new one exists.
  if (auto old = identities.get(text)) old->active->store(false);
  forget_identity_views(text);
  identities.remove(text);
  peer_sessions::registrations_changed(*this);
  stream_state->unregister_recipient(text);

  auto sessions = PeerSessionRegistry::create(identity);
  if (!sessions) {
    queue(events::callbacks::event_to(
        handler, {events::NetworkEvent::Error{"Peer session initialization failed: " + sessions.error().text()}}));
    return text;
  }
  if (auto stored = stream_state->register_recipient(text); !stored) {
    queue(events::callbacks::event_to(
        handler, {events::NetworkEvent::Error{"Stream state initialization failed: " + std::string(stored.error().text())}}));
    return text;
  }
  announced.insert(text, {});
  // The application learns of the identity's assignment from its first event on: none yet.
  queue(events::callbacks::event_to(handler, {events::NetworkEvent::BandwidthAssignment{}}));
  IdentityEntry entry{
      .identity = identity,
      .peer_sessions = std::move(*sessions),
      .download_pacing = pacing_->download(text),
      .upload_pacing = pacing_->upload(text),
      .active = std::make_shared<common::rt::Watch<bool>>(true),
      .handler = std::move(handler),
      .access_policy = access_control,
      .live_sink = nullptr,
  };
  identities.insert(text, std::move(entry));
  peer_sessions::registrations_changed(*this);
  if (!connected_relays().empty()) {
    identity_ready->notify_one();
  } else {
    relay_wake->notify_one();
  }
  return text;
}

bool NetworkManager::set_live_sink(std::string_view identity, std::shared_ptr<LiveReceiveSink> sink,
                                   std::shared_ptr<const AccessControl> policy) {
  // The replaced handles are released here, after the entry's lock.
  const bool set = identities.with_mut(identity, [&](IdentityEntry& e) {
    std::swap(e.live_sink, sink);
    std::swap(e.access_policy, policy);
  });
  peer_sessions::registrations_changed(*this);
  return set;
}

bool NetworkManager::set_access_policy(std::string_view identity, std::shared_ptr<const AccessControl> policy) {
  const bool set = identities.with_mut(identity, [&](IdentityEntry& e) { std::swap(e.access_policy, policy); });
  peer_sessions::registrations_changed(*this);
  return set;
}

void NetworkManager::announce_identity(std::string identity) {
  if (auto entry = identities.get(identity)) queue(events::callbacks::announce_started(entry->handler));
  if (tasks_) spawn_tracked(tasks_->announce_identity(shared_from_this(), std::move(identity)));
}

void NetworkManager::unregister_identity(std::string_view identity) {
  std::lock_guard registration(registration_lock);
  if (auto entry = identities.get(identity)) entry->active->store(false);
  announced.remove(identity);
  identities.remove(identity);
  peer_sessions::registrations_changed(*this);
  forget_identity_views(identity);
  stream_state->unregister_recipient(identity);
  identity_removed->notify_waiters();
}






void NetworkManager::refresh_relay_topology() {
  wake_relay_maintenance();
  if (topology_refresh_started.exchange(true)) return;
  if (tasks_) spawn_tracked(tasks_->refresh_topology(shared_from_this(), distinct_relay_connections()));
}

}  // namespace vantor_client_lib::network
