/*
 * Gives a local identity a confirmed route through the connected relays. The identity's inputs are
 * read once, the relay table is reduced to one record per transport, and each record in turn gets
 * a view (stored or from a new handshake) whose route is then written into the route graph. The
 * peer-session registry pointer read at the start stands for the registration: it is compared
 * again after the handshake, because the identity can be unregistered or replaced while that is
 * awaited. The relay table's identity snapshots are also collected here.
 */
#include "vantor_client_lib/network/announce/announce.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/result.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/dht/routing.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/network/maintenance.h"
#include "vantor_client_lib/network/peer_sessions/channel.h"
#include "vantor_client_lib/network/peer_sessions/session_routes.h"

namespace vantor_client_lib::network::announce {
namespace asio = boost::asio;
namespace quic_client = relay_lib::transport::quic_client;
namespace routing = relay_lib::dht::routing;

namespace {

// Whether the identity is registered now with this very registry.
bool still_registered(const IdentityTable& manager, std::string_view identity,
                      const std::shared_ptr<PeerSessionRegistry>& registry) {
  // Compares pointers, not names: an identity registered anew under the same name has another
  // registry. The result stays false when no entry is visited.
  bool same = false;
  manager.identities.with(identity, [&](const IdentityEntry& e) { same = e.peer_sessions == registry; });
  return same;
}

}  // namespace

// Copies the inputs out of the table entry, so a caller can keep them across a handshake without
// holding the entry. The registry pointer among them later tells whether the registration is still
// the same one.
std::optional<client::IdentityInputs> identity_inputs(const NetworkManager& manager, std::string_view identity) {
  std::optional<client::IdentityInputs> inputs;
  tables_of(manager).identities.with(identity, [&](const IdentityEntry& e) {
    inputs = client::IdentityInputs{.signing = e.identity,
                                    .peer_sessions = e.peer_sessions,
                                    .download_pacing = e.download_pacing,
                                    .upload_pacing = e.upload_pacing};
  });
  return inputs;
}

common::Result<bool, std::string> confirm_identity_route(NetworkManager& manager, const RelayConnection& record,
                                                        const std::string& identity, const client::RelayClient& view,
                                                        const std::shared_ptr<PeerSessionRegistry>& registry) {
  // Held until the return, with the topology lock taken inside it; code that needs both locks must
  // take them in this order.
  std::lock_guard registration(tables_of(manager).registration_lock);
  // A changed registration is a plain false, not an error: the caller turns it into
  // IdentityChanged, and no relay is blamed for it.
  if (!still_registered(tables_of(manager), identity, registry)) return false;
  auto relay = view.relay_identity ? view.relay_identity->read() : std::nullopt;
  // This check and the next come before the first graph change, so a view without a relay identity
  // or a live connection leaves the graph as it was.
  if (!relay || relay->empty()) return std::unexpected(std::string("relay identity missing after handshake"));
  if (!view.transport || !view.transport->connection())
    return std::unexpected(std::string("relay disconnected before route confirmation"));
  const auto remote = view.transport->connection()->remote_address();
  {
    auto& topology = *tables_of(manager).circuits->topology_graph;
    std::unique_lock lock(topology.lock);
    auto& graph = topology.graph;
    // The identity is entered without an address and with port 0, since it is reached through its
    // links to the relay; the relay's entry carries the connection's remote address.
    graph.upsert_node_address(routing::new_entry(identity, std::string(routing::kNoAddress), 0, 0));
    graph.upsert_node_address(routing::new_entry(*relay, remote.ip.to_string(), remote.port, routing::kRelay));
    // Linked both ways, so a path can lead from the identity to the relay and from the relay back
    // to it.
    graph.add_link(identity, *relay, relay_lib::circuit::RouteGraph::kLinkCapacity, 1);
    graph.add_link(*relay, identity, relay_lib::circuit::RouteGraph::kLinkCapacity, 1);
  }
  // The topology lock ended with the block above, so whoever is woken here need not wait for this
  // thread to leave the graph.
  relay_lib::circuit::notify_state_change(*tables_of(manager).circuits);
  tables_of(manager).identity_ready->notify_one();
  // Without a `views` table the route still counts as confirmed, but no view is kept and the next
  // announcement on this connection needs a new handshake. The first hops are refreshed after the
  // insert, when the new view can be found.
  if (record.views) {
    record.views->insert(identity, IdentityView{.client = std::make_shared<client::RelayClient>(view), .registry = registry});
    vantor_client_lib::network::peer_sessions::first_hops_changed(tables_of(manager));
  }
  return true;
}

asio::awaitable<Authentication> authenticate_identity_on_relay(std::shared_ptr<NetworkManager> manager,
                                                               RelayConnection record, std::string identity,
                                                               client::IdentityInputs inputs,
                                                               client::RelayClient existing) {
  std::optional<client::RelayClient> view;
  // A stored view saves the handshake only; the route below is confirmed again in either case.
  if (record.views) view = tables_of(*manager).identity_view(identity, *record.views);
  if (!view) {
    auto made = co_await peer_sessions::authenticate_identity(std::move(existing), inputs);
    if (!made) {
      // A handshake that fails after the registration changed is reported as IdentityChanged, so
      // the caller writes no diagnostic against the relay.
      if (still_registered(tables_of(*manager), identity, inputs.peer_sessions))
        co_return Authentication{.kind = Outcome::Failed, .error = std::move(made.error())};
      co_return Authentication{.kind = Outcome::IdentityChanged};
    }
    view = std::move(*made);
  }
  // Passes the registry read before the handshake, not a fresh one: a fresh read would match the
  // new registration and store a view made with the old one's inputs.
  auto confirmed = confirm_identity_route(*manager, record, identity, *view, inputs.peer_sessions);
  if (!confirmed) co_return Authentication{.kind = Outcome::Failed, .error = std::move(confirmed.error())};
  co_return Authentication{.kind = *confirmed ? Outcome::Confirmed : Outcome::IdentityChanged};
}

asio::awaitable<common::Result<std::uint64_t, std::string>> announce_identity_to_relays(std::shared_ptr<NetworkManager> manager,
                                                                                      std::string identity) {
  auto inputs = identity_inputs(*manager, identity);
  if (!inputs) co_return std::unexpected(std::string("identity is not registered"));
  // Each connection once, in key order.
  std::vector<std::pair<std::string, RelayConnection>> records;
  {
    std::set<const void*> met;
    // Records are copied out first, so the handshakes run after the walk over the table has ended.
    tables_of(*manager).relays->for_each([&](const std::string& key, const RelayConnection& r) {
      const void* c = r.client && r.client->transport ? r.client->transport.get() : nullptr;
      if (c && !met.insert(c).second) {
        auto same = std::find_if(records.begin(), records.end(),
                                 [&](const auto& e) { return e.second.client->transport.get() == c; });
        // One transport listed under several keys keeps its smallest key: met as "r2" and then
        // "r1", it stays one record, now named "r1".
        if (same != records.end() && key < same->first) same->first = key;
        return;
      }
      records.emplace_back(key, r);
    });
  }
  // Needed after the walk because a record may have been renamed to a smaller key in place.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::uint64_t confirmed = 0;
  std::optional<std::string> last_error;
  for (auto& [key, record] : records) {
    if (!record.client) continue;
    auto outcome = co_await authenticate_identity_on_relay(manager, record, identity, *inputs, *record.client);
    switch (outcome.kind) {
      case Outcome::Confirmed:
        ++confirmed;
        break;
      case Outcome::IdentityChanged:
        // Each unconfirmed relay overwrites the error, so the caller sees the last one; failures
        // of earlier relays survive only in the diagnostics.
        last_error = "identity changed during relay authentication";
        break;
      case Outcome::Failed:
        tables_of(*manager).emit_diagnostic(fmt::format("Relay {} did not confirm identity route: {}", key, outcome.error));
        last_error = fmt::format("relay {} did not confirm identity route: {}", key, outcome.error);
        break;
    }
  }
  // One success outweighs the errors: Confirmed, Failed, Failed returns 1. Zero is returned only
  // when no record had a client to try, and the announcement task then waits for its next wake-up
  // as it does after an error.
  if (confirmed > 0) co_return confirmed;
  if (last_error) co_return std::unexpected(std::move(*last_error));
  co_return 0;
}

}  // namespace vantor_client_lib::network::announce

namespace vantor_client_lib::network {
namespace quic_client = relay_lib::transport::quic_client;







// Reduces the live relay map to its snapshots, ordered by relay key.
std::map<std::string, client::relay_client::IdentitySnapshot> RelayTable::relay_identity_snapshots() const {
  std::map<std::string, client::relay_client::IdentitySnapshot> out;
  for (auto& [relay, live] : live_relay_map(*this)) out.emplace(relay, std::move(live.snapshot));
  return out;
}

}  // namespace vantor_client_lib::network
