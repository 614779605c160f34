// What the network manager counts as a live relay: the filters over the relay connection table.
// A connection is told apart by its QUIC connection object, not by the keys it is stored under.
#include "vantor_client_lib/network/relay_table.h"

#include <algorithm>
#include <set>

#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/network/peer_sessions/session_routes.h"

namespace vantor_client_lib::network {
namespace quic_client = relay_lib::transport::quic_client;
namespace {

// The connection's identity; null without a transport or a connection.
const void* connection_of(const RelayConnection& r) {
  if (!r.client || !r.client->transport) return nullptr;
  const auto& connection = r.client->transport->connection();
  if (!connection || !connection->has_state()) return nullptr;
  return &connection->state();
}

bool is_open(const RelayConnection& r) {
  return r.client && r.client->transport && quic_client::connection_is_open(*r.client->transport);
}

}  // namespace

void RelayTable::forget_identity_views(std::string_view identity) {
  std::set<const void*> met;
  std::vector<std::shared_ptr<common::ShardedMap<std::string, IdentityView>>> views;
  relays->for_each([&](const std::string&, const RelayConnection& r) {
    const void* c = connection_of(r);
    if (c && met.insert(c).second && r.views) views.push_back(r.views);
  });
  for (const auto& v : views) v->remove(identity);
  peer_sessions::first_hops_changed(*this);
}

std::vector<ConnectedRelay> RelayTable::connected_relays() const {
  std::set<const void*> met;
  std::vector<ConnectedRelay> out;
  relays->for_each([&](const std::string& key, const RelayConnection& r) {
    if (!is_open(r) || !met.insert(connection_of(r)).second) return;
    auto relay = r.client->relay_identity ? r.client->relay_identity->read() : std::nullopt;
    out.push_back({relay.value_or(key), r.connect_millis});
  });
  std::sort(out.begin(), out.end());
  return out;
}

bool RelayTable::has_stale_relay(std::string_view relay_identity) const {
  bool found = false;
  relays->for_each([&](const std::string&, const RelayConnection& r) {
    if (!r.client || is_open(r) || !r.client->relay_identity) return true;
    auto relay = r.client->relay_identity->read();
    found = relay && *relay == relay_identity;
    return !found;
  });
  return found;
}

bool RelayTable::relay_is_open(std::string_view relay_key) const {
  bool open = false;
  relays->with(relay_key, [&](const RelayConnection& r) { open = is_open(r); });
  return open;
}

std::vector<RelayConnection> RelayTable::distinct_relay_connections() const {
  std::set<const void*> met;
  std::vector<RelayConnection> out;
  relays->for_each([&](const std::string&, const RelayConnection& r) {
    const void* c = connection_of(r);
    if (c && met.insert(c).second) out.push_back(r);
  });
  return out;
}

std::vector<ConnectedRelay> RelayTable::open_relay_list() const {
  std::set<const void*> met;
  std::vector<ConnectedRelay> out;
  relays->for_each([&](const std::string& key, const RelayConnection& r) {
    if (is_open(r) && met.insert(connection_of(r)).second) out.push_back({key, r.connect_millis});
  });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vantor_client_lib::network
