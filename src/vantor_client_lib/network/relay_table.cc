// The relay connection table and the reconnect bookkeeping of the network manager: one open
// connection per relay identity (a second one is closed as a duplicate endpoint), the route-graph
// links of the identities reachable through a relay, the failure records that give a relay's
// reconnect delay, and the clean-up when a relay connection ends.
#include "vantor_client_lib/network/relay_table.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "quic/core/socket_address.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/dht/routing.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/network/peer_sessions/session_routes.h"
#include "relay_lib/transport/quic_client/connect.h"

namespace vantor_client_lib::network {
namespace quic_client = relay_lib::transport::quic_client;
namespace dht_routing = relay_lib::dht::routing;
using common::Duration;

namespace {

bool holds(const RelayConnection& r, const std::shared_ptr<quic_client::QuicClient>& transport) {
  return transport && r.client && r.client->transport == transport;
}

bool open(const RelayConnection& r) {
  return r.client && r.client->transport && quic_client::connection_is_open(*r.client->transport);
}

// The text form of a record in the duplicate diagnostic: the key it was dialled under and its
// remote address.
std::string describe(const RelayConnection& r) {
  std::string text = r.client ? r.client->relay_address : std::string("?");
  if (r.client && r.client->transport && r.client->transport->connection())
    text += " (" + r.client->transport->connection()->remote_address().to_string() + ")";
  return text;
}

}  // namespace

RelayTable::RelayTable(NetworkManagerConfig config, common::rt::Runtime& runtime,
                       std::shared_ptr<quic_client::Resolver> resolver, std::shared_ptr<common::rt::Clock> clock,
                       std::string instance_id, std::shared_ptr<relay_lib::circuit::CircuitManager> circuits)
    : IdentityTable(std::move(config), runtime, std::move(resolver), std::move(clock), std::move(instance_id),
                    std::move(circuits)),
      relays(std::make_shared<common::ShardedMap<std::string, RelayConnection>>()),
      relay_backoff(std::make_shared<common::ShardedMap<std::string, RelayFailure>>()),
      relay_wake(std::make_shared<Wake>()),
      seen_relay_events(256, common::Cache<std::string, std::monostate>::Expiry::TimeToLive,
                        common::Duration::from_secs(5), monotonic_clock()),
      recent_session_resets(4'096, common::Cache<std::string, std::monostate>::Expiry::TimeToLive,
                            common::Duration::from_secs(10), monotonic_clock()),
      peer_last_seen(std::make_shared<common::ShardedMap<std::string, common::Instant>>()) {}

RelayTable::~RelayTable() = default;

bool RelayTable::insert_relay_connection(std::string_view endpoint, const std::string& relay_identity,
                                         RelayConnection record) {
  std::optional<RelayConnection> existing;
  bool vacant = false;
  relays->upsert(
      relay_identity,
      [&] {
        vacant = true;
        return record;
      },
      [&](RelayConnection& e) {
        if (vacant) return;
        const bool other = !record.client || !e.client || e.client->transport != record.client->transport;
        if (open(e) && other) {
          existing = e;  // a copy; the diagnostic goes out after the shard lock
          return;
        }
        e = std::move(record);
      });
  const bool stored = !existing;
  if (stored) {
    peer_sessions::first_hops_changed(*this);
    return true;
  }
  emit_diagnostic(fmt::format("Relay {} at {} is already connected via {}; closing the duplicate endpoint",
                              short_id(relay_identity), endpoint, describe(*existing)));
  relays->insert(std::string(endpoint), std::move(*existing));
  peer_sessions::first_hops_changed(*this);
  return false;
}

void RelayTable::link_identity_via_relay(std::string_view endpoint, std::string_view relay_identity,
                                         std::string_view identity, const client::RelayClient& client,
                                         std::uint64_t parameter) {
  std::optional<quic::core::SocketAddress> remote;
  if (client.transport && client.transport->connection()) remote = client.transport->connection()->remote_address();
  auto parsed = relay_lib::transport::quic_client::address_literal(endpoint);
  std::string address(dht_routing::kNoAddress);
  std::uint16_t port = 0;
  if (remote) {
    address = remote->ip.to_string();
    port = remote->port;
  } else if (parsed) {
    address = parsed->ip.to_string();
    port = parsed->port;
  }
  auto relay = dht_routing::new_entry(std::string(relay_identity), address, port, dht_routing::kRelay);
  if (!parsed) {
    const auto colon = endpoint.rfind(':');
    relay.secondary_address = std::string(colon == std::string_view::npos ? endpoint : endpoint.substr(0, colon));
  }
  auto& topology = *circuits->topology_graph;
  std::unique_lock lock(topology.lock);
  topology.graph.upsert_node_address(relay);
  topology.graph.upsert_node_address(dht_routing::new_entry(std::string(identity), std::string(dht_routing::kNoAddress), 0, 0));
  topology.graph.add_link(identity, relay_identity, relay_lib::circuit::RouteGraph::kLinkCapacity, parameter);
  topology.graph.add_link(relay_identity, identity, relay_lib::circuit::RouteGraph::kLinkCapacity, parameter);
}

std::uint32_t RelayTable::record_relay_failure(std::string_view relay, RelayFailureKind kind) {
  const common::Instant at = now();
  std::uint32_t failures = 0;
  relay_backoff->upsert(
      std::string(relay),
      [&] { return RelayFailure{.last_failure = at, .failures = 0, .kind = kind}; },
      [&](RelayFailure& f) {
        if (f.failures < std::numeric_limits<std::uint32_t>::max()) ++f.failures;
        f.last_failure = at;
        f.kind = kind;
        failures = f.failures;
      });
  return failures;
}

void RelayTable::report_connect_failure(std::string_view relay, const ConnectError& error) {
  const std::uint32_t n = record_relay_failure(relay, error.kind);
  emit_diagnostic(fmt::format("Failed to connect {} ({} failure #{}): {}", relay, debug_name(error.kind), n, error.text));
  if (connected_relays().empty())
    broadcast_event({events::NetworkEvent::ConnectFailed{.relay = std::string(relay), .error = error.text}});
}

std::optional<Duration> RelayTable::relay_retry_delay(std::string_view relay) const {
  auto failure = relay_backoff->get(relay);
  if (!failure) return std::nullopt;
  std::uint32_t e = failure->failures > config.retry_grace_failures ? failure->failures - config.retry_grace_failures : 0;
  e = std::min(e, config.retry_max_exponent);
  const std::uint32_t factor = e >= 32 ? std::numeric_limits<std::uint32_t>::max() : std::uint32_t{1} << e;
  const Duration d = config.retry_base_delay.saturating_mul(factor);
  Duration cap = config.retry_cap_path;
  if (failure->kind == RelayFailureKind::Relay) {
    cap = config.retry_cap_relay;
  } else if (std::find(config.listed_relays.begin(), config.listed_relays.end(), relay) != config.listed_relays.end()) {
    cap = config.retry_cap_listed_path;
  }
  const Duration delay = std::min(d, cap);
  const Duration waited = now().saturating_duration_since(failure->last_failure);
  if (delay <= waited) return std::nullopt;
  return delay - waited;
}



void RelayTable::relay_disconnected(const RelayDescriptor& relay, const std::vector<std::string>& identity_list,
                                    const std::vector<std::string>& state_identities, bool orderly) {
  std::set<std::string> affected(identity_list.begin(), identity_list.end());
  affected.insert(state_identities.begin(), state_identities.end());

  const auto mine = [&](const RelayConnection& r) { return holds(r, relay.transport); };
  bool removed = relays->remove_if(relay.key, mine).has_value();
  if (relay.alias && relays->remove_if(*relay.alias, mine)) removed = true;
  std::vector<std::string> others;
  relays->for_each([&](const std::string& key, const RelayConnection& r) {
    if (mine(r) && (!relay.relay_identity || key != *relay.relay_identity)) others.push_back(key);
  });
  for (const auto& key : others)
    if (relays->remove_if(key, mine)) removed = true;

  if (relay.relay_identity && relays->remove_if(*relay.relay_identity, mine)) {
    removed = true;
    const std::string& b = *relay.relay_identity;
    std::optional<RelayConnection> other;
    relays->for_each([&](const std::string&, const RelayConnection& r) {
      if (!open(r) || !r.client->relay_identity) return true;
      if (r.client->relay_identity->read() != b) return true;
      other = r;
      return false;
    });
    if (other) {
      relays->insert(b, std::move(*other));  // the relay stays reachable over the other connection
    } else {
      {
        auto& topology = *circuits->topology_graph;
        std::unique_lock lock(topology.lock);
        for (const auto& identity : affected) {
          topology.graph.remove_link(b, identity);
          topology.graph.remove_link(identity, b);
        }
      }
      std::vector<std::string> dependent;
      circuits->circuits->for_each([&](const std::string& id, const relay_lib::circuit::CircuitRecord& c) {
        if (c.path.size() >= 2 && c.path[1].identity == b) dependent.push_back(id);
      });
      std::size_t n = 0;
      for (const auto& id : dependent)
        if (circuits->circuits->remove(id)) ++n;
      relay_lib::circuit::notify_state_change(*circuits);
      if (n > 0) {
        sweep_pending_deliveries();
        identity_ready->notify_one();
      }
      emit_diagnostic(fmt::format("Relay {} disconnected; removed {} dependent circuit(s)", short_id(b), n));
    }
  }

  if (!removed) return;
  peer_sessions::first_hops_changed(*this);
  for (const auto& identity : affected) {
    std::shared_ptr<DownloadPacing> download;
    identities.with(identity, [&](const IdentityEntry& e) { download = e.download_pacing; });
    if (download) download->apply_assignment(relay.budget_id, std::nullopt);
  }
  relay_wake->notify_one();
  if (!orderly) record_relay_failure(relay.key, RelayFailureKind::Path);
  const auto remaining = connected_relays();
  if (!remaining.empty()) {
    emit_diagnostic(fmt::format("Relay {} disconnected but {} others remain", relay.key, remaining.size()));
  } else {
    broadcast_event({events::NetworkEvent::RelayDisconnected{.relay = relay.key}});
  }
}

std::set<std::string> RelayTable::connected_relay_keys() const {
  std::set<std::string> keys;
  relays->for_each([&](const std::string& key, const RelayConnection& r) {
    if (open(r)) keys.insert(key);
  });
  return keys;
}


std::shared_ptr<client::RelayClient> RelayTable::any_connected_relay() const {
  std::shared_ptr<client::RelayClient> out;
  relays->for_each([&](const std::string&, const RelayConnection& r) {
    if (!r.client || !r.client->transport || !quic_client::connection_is_open(*r.client->transport)) return true;
    out = r.client;
    return false;
  });
  return out;
}

void RelayTable::wake_relay_maintenance() {
  std::vector<std::string> path_failures;
  relay_backoff->for_each([&](const std::string& key, const RelayFailure& f) {
    if (f.kind == RelayFailureKind::Path) path_failures.push_back(key);
  });
  for (const auto& key : path_failures)
    relay_backoff->remove_if(key, [](const RelayFailure& f) { return f.kind == RelayFailureKind::Path; });
  relay_wake->notify_one();
}

void RelayTable::close_relay_connections() {
  std::vector<std::shared_ptr<quic_client::QuicClient>> transports;
  relays->for_each([&](const std::string&, const RelayConnection& r) {
    if (r.client && r.client->transport) transports.push_back(r.client->transport);
  });
  for (const auto& t : transports) quic_client::log_transport_closing(*t);
}

std::vector<std::string> RelayTable::relay_candidates() const {
  std::vector<std::string> out = config.listed_relays;
  known_relays.for_each([&](const std::string& key, const std::monostate&) { out.push_back(key); });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vantor_client_lib::network
