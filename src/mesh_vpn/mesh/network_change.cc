/*
 * Looks at the host's network notices once a second and asks the relay client for a re-check when
 * relay paths have moved. watch_network_changes opens the watch and wraps it, the manager and the
 * relay change notice in callbacks; watch_paths runs its loop on those callbacks alone. The loop
 * remembers one PathView: after a network notice it reads a new one, compares the two with
 * paths_moved and keeps the newer. In each round the waiter for relay changes is registered before
 * the relay list is read, and that order must stay.
 */
#include "mesh_vpn/mesh/network_change.h"

#include <chrono>

#include "common/log.h"
#include "common/rt/race.h"
#include "common/rt/select.h"
#include "mesh_vpn/mesh/relay_readiness.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/network/network_manager.h"

namespace mesh_vpn::mesh {
namespace {

constexpr std::string_view kWatchTarget = "mesh_vpn::mesh";
constexpr auto kWatchPollPeriod = std::chrono::seconds(1);

}  // namespace

// The map is keyed by address, so an address listed twice ends up as one entry.
PathView read_path_view(const std::vector<std::string>& relay_addresses) {
  PathView view{.default_routes = platform::network_watch::default_routes(), .sources = {}};
  for (const auto& address : relay_addresses) view.sources[address] = platform::network_watch::route_source(address);
  return view;
}

bool paths_moved(const PathView& before, const PathView& now) {
  // Vectors compare by position, so the same routes in another order also count as a move.
  if (before.default_routes != now.default_routes) return true;
  for (const auto& [address, source] : now.sources) {
    auto was = before.sources.find(address);
    if (was != before.sources.end() && was->second != source) return true;
  }
  return false;
}

namespace {

// A relay the last look does not know yet (one connected since) gets its first path.
void add_first_paths(PathView& last, const std::vector<std::string>& addresses, const PathWatchParts& parts) {
  std::vector<std::string> added;
  for (const auto& a : addresses)
    if (!last.sources.contains(a)) added.push_back(a);
  // merge adds only missing keys, and the default routes of this partial view are dropped. A
  // default route that moved meanwhile therefore still differs from `last` at the next full
  // comparison.
  if (!added.empty()) last.sources.merge(parts.view(added).sources);
}

}  // namespace

boost::asio::awaitable<void> watch_paths(PathWatchParts parts, std::shared_ptr<common::rt::Clock> clock,
                                         common::rt::CancellationToken token) {
  namespace watch = platform::network_watch;
  namespace rt = common::rt;
  // Registered before each read of the relays: a notice after the read ends the next wait.
  std::optional<rt::Notify::Waiter> relays_changed;
  relays_changed.emplace(parts.relays_changed->waiter());
  auto addresses = parts.relay_addresses();
  if (!addresses) co_return;
  PathView last = parts.view(*addresses);
  auto due = clock->now() + kWatchPollPeriod;
  for (;;) {
    auto next = co_await rt::first_of(rt::Race::Fixed, rt::arm::cancelled(token), rt::arm::notified(*relays_changed),
                                      rt::arm::timer(*clock, due));
    if (next.index() == 0) co_return;
    relays_changed.emplace(parts.relays_changed->waiter());
    // This branch leaves `due` alone, so a run of relay notices cannot keep pushing the next poll
    // back.
    if (next.index() == 1) {
      addresses = parts.relay_addresses();
      if (!addresses) co_return;
      add_first_paths(last, *addresses, parts);
      continue;
    }
    // Counted from now rather than from the old due time, so a late round is not followed by a
    // burst of catch-up polls.
    due = clock->now() + kWatchPollPeriod;
    const auto seen = parts.poll();
    if (seen == watch::Poll::Stopped) {
      common::log::warn(kWatchTarget, "VPN network change watch ended");
      co_return;
    }
    addresses = parts.relay_addresses();
    if (!addresses) co_return;
    // A quiet second reads no routes unless a relay is new, because add_first_paths asks for a
    // view only of addresses it lacks.
    if (seen == watch::Poll::Nothing) {
      add_first_paths(last, *addresses, parts);
      continue;
    }
    PathView now = parts.view(*addresses);
    if (paths_moved(last, now)) {
      common::log::info(kWatchTarget, "VPN network paths changed; relay paths are checked again");
      parts.refresh();
    }
    // Replaced even when nothing moved: this forgets relays that have gone and gives new ones
    // their first path, since paths_moved skips both.
    last = std::move(now);
  }
}

boost::asio::awaitable<void> watch_network_changes(std::weak_ptr<vantor_client_lib::network::NetworkManager> manager,
                                                   std::shared_ptr<RelayClientHandle> relays,
                                                   std::shared_ptr<common::rt::Clock> clock,
                                                   common::rt::CancellationToken token) {
  namespace watch = platform::network_watch;
  auto opened = watch::NetworkWatch::open();
  if (!opened) {
    common::log::warn(kWatchTarget, "VPN network change watch unavailable", {{"error", opened.error()}});
    co_return;
  }
  auto watcher = std::make_shared<watch::NetworkWatch>(std::move(*opened));
  PathWatchParts parts{
      .poll = [watcher] { return watcher->poll(); },
      .relay_addresses = [manager]() -> std::optional<std::vector<std::string>> {
        // Locked for this call only, so the watch does not keep the manager alive between polls.
        // None ends the loop, while an empty list means no relay is connected and the loop goes
        // on.
        auto held = manager.lock();
        if (!held) return std::nullopt;
        std::vector<std::string> addresses;
        for (const auto& connection : held->distinct_relay_connections()) {
          if (!connection.client || !connection.client->transport) continue;
          const auto& quic = connection.client->transport->connection();
          // The port is left out, so relays that share an IP address share one path entry.
          if (quic) addresses.push_back(quic->remote_address().ip.to_string());
        }
        return addresses;
      },
      .view = read_path_view,
      .refresh =
          [manager] {
            if (auto held = manager.lock()) held->refresh_relay_topology();
          },
      // The handle's own notice, kept alive with it.
      .relays_changed = std::shared_ptr<common::rt::Notify>(relays, &relays->changed()),
  };
  co_await watch_paths(std::move(parts), std::move(clock), std::move(token));
}

}  // namespace mesh_vpn::mesh
