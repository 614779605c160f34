// The identity table of the network manager: the lookups over the registered identities, their
// peer sessions and contacts, and the events channel to their handlers.
#include "vantor_client_lib/network/identity_table.h"

#include "common/instant.h"
#include "common/rt/runtime.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"

namespace vantor_client_lib::network {
IdentityTable::IdentityTable(NetworkManagerConfig config, common::rt::Runtime& runtime,
                             std::shared_ptr<relay_lib::transport::quic_client::Resolver> resolver,
                             std::shared_ptr<common::rt::Clock> clock, std::string instance_id,
                             std::shared_ptr<relay_lib::circuit::CircuitManager> circuits)
    : ManagerContext(std::move(config), runtime, std::move(resolver), std::move(clock), std::move(instance_id),
                     std::move(circuits)),
      peer_contacts(4'096, common::Cache<std::string, common::Instant>::Expiry::TimeToLive,
                    common::Duration::from_secs(kStalePeerSecs), monotonic_clock()),
      identity_ready(std::make_shared<Wake>()),
      identity_removed(std::make_shared<common::rt::Notify>()),
      events_(events::dispatcher::start(this->runtime, runtime.blocking_executor())) {}

IdentityTable::~IdentityTable() = default;

void IdentityTable::emit_diagnostic(std::string text) {
  std::optional<std::string> smallest;
  std::shared_ptr<events::NetworkEvents> handler;
  identities.for_each([&](const std::string& id, const IdentityEntry& e) {
    if (!smallest || id < *smallest) {
      smallest = id;
      handler = e.handler;
    }
  });
  if (!handler) return;
  (void)events_.enqueue_diagnostic(events::callbacks::diagnostic(std::move(handler), std::move(text)));
}

void IdentityTable::broadcast_event(events::NetworkEvent event) {
  auto handlers = handlers_for("");
  if (handlers.empty()) return;
  queue(events::callbacks::broadcast(std::move(handlers), std::move(event)));
}

std::vector<std::shared_ptr<events::NetworkEvents>> IdentityTable::handlers_for(std::string_view identity) const {
  std::vector<std::shared_ptr<events::NetworkEvents>> handlers;
  if (!identity.empty()) {
    identities.with(identity, [&](const IdentityEntry& e) { handlers.push_back(e.handler); });
    return handlers;
  }
  identities.for_each([&](const std::string&, const IdentityEntry& e) { handlers.push_back(e.handler); });
  return handlers;
}

std::set<std::string> IdentityTable::registered_identity_set() const {
  std::set<std::string> out;
  identities.for_each([&](const std::string& id, const IdentityEntry&) { out.insert(id); });
  return out;
}

std::optional<client::RelayClient> IdentityTable::identity_view(
    std::string_view identity, const common::ShardedMap<std::string, IdentityView>& views) const {
  std::shared_ptr<PeerSessionRegistry> registry;
  identities.with(identity, [&](const IdentityEntry& e) { registry = e.peer_sessions; });
  if (!registry) return std::nullopt;
  std::optional<client::RelayClient> out;
  views.with(identity, [&](const IdentityView& v) {
    if (v.registry == registry && v.client) out = *v.client;
  });
  return out;
}

bool IdentityTable::has_identity_view(std::string_view identity,
                                      const common::ShardedMap<std::string, IdentityView>& views) const {
  std::shared_ptr<PeerSessionRegistry> registry;
  identities.with(identity, [&](const IdentityEntry& e) { registry = e.peer_sessions; });
  return has_view_for(identity, registry, views);
}

bool IdentityTable::has_view_for(std::string_view identity, const std::shared_ptr<PeerSessionRegistry>& registry,
                                 const common::ShardedMap<std::string, IdentityView>& views) {
  if (!registry) return false;
  bool found = false;
  views.with(identity, [&](const IdentityView& v) { found = v.registry == registry && v.client; });
  return found;
}

std::optional<IdentityTable::DeliveryRoute> IdentityTable::identity_delivery_route(
    std::string_view identity, const common::ShardedMap<std::string, IdentityView>& views) const {
  auto entry = identities.get(identity);
  if (!entry) return std::nullopt;
  std::optional<DeliveryRoute> out;
  views.with(identity, [&](const IdentityView& v) {
    if (v.registry == entry->peer_sessions && v.client)
      out = DeliveryRoute{.view = v.client, .access_policy = entry->access_policy, .live_sink = entry->live_sink};
  });
  return out;
}

std::optional<std::pair<std::string, std::shared_ptr<const LocalSigningKey>>> IdentityTable::any_registered_identity() const {
  std::optional<std::pair<std::string, std::shared_ptr<const LocalSigningKey>>> out;
  identities.for_each([&](const std::string& id, const IdentityEntry& e) {
    out.emplace(id, e.identity);
    return false;
  });
  return out;
}

std::shared_ptr<const LocalSigningKey> IdentityTable::identity_signing_key(std::string_view identity) const {
  std::shared_ptr<const LocalSigningKey> key;
  identities.with(identity, [&](const IdentityEntry& e) { key = e.identity; });
  return key;
}

std::shared_ptr<PeerSessionRegistry> IdentityTable::identity_peer_sessions(std::string_view identity) const {
  std::shared_ptr<PeerSessionRegistry> registry;
  identities.with(identity, [&](const IdentityEntry& e) { registry = e.peer_sessions; });
  return registry;
}

common::Result<std::shared_ptr<const relay_lib::crypto::asymmetric::session_authentication::LiveSession>, PeerSessionError>
IdentityTable::peer_session(std::string_view identity, std::string_view peer) const {
  auto entry = identities.get(identity);
  if (!entry) return std::unexpected(PeerSessionError{.kind = PeerSessionError::Kind::StateUnavailable});
  return entry->peer_sessions->live().current(peer);
}

common::Result<bool, PeerSessionError> IdentityTable::drop_peer_session(std::string_view identity,
                                                                        std::string_view peer) {
  auto entry = identities.get(identity);
  if (!entry) return std::unexpected(PeerSessionError{.kind = PeerSessionError::Kind::StateUnavailable});
  return entry->peer_sessions->live().remove_peer(peer);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> IdentityTable::upload_pacing_snapshot(
    std::string_view identity) const {
  std::shared_ptr<UploadPacing> pacing;
  identities.with(identity, [&](const IdentityEntry& e) { pacing = e.upload_pacing; });
  if (!pacing) return std::nullopt;
  return pacing->snapshot();
}

std::optional<std::uint64_t> IdentityTable::upload_rate(std::string_view identity) const {
  auto snapshot = upload_pacing_snapshot(identity);
  if (!snapshot || snapshot->second == 0) return std::nullopt;
  return snapshot->second;
}

void IdentityTable::record_peer_contact(std::string_view identity, std::string_view peer) {
  std::string key;
  key.reserve(identity.size() + 1 + peer.size());
  key.append(identity).append(" ").append(peer);
  peer_contacts.insert(std::move(key), now());
}

}  // namespace vantor_client_lib::network
