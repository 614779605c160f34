// The mesh engine's watch on the host's network. After a change of the relay paths the relay
// client re-checks every relay path (dead ones are reported and closed) and dials at once the
// relays whose network path had failed.
//
//   engine->spawn(mesh::watch_network_changes(manager, relay_handle, clock, engine->token()));
//
// Only a change of the paths themselves counts: a default route that came, went or moved, or a
// connected relay now reached from another local address, or from none. The netlink stream
// alone says too much: this host's own devices, routes and namespaces, and those of anything
// else on the machine, change it all the time without moving a relay path. The watch is looked at
// once a second without waiting; a relay that connects in between gets its first path at once, on
// the relay client's change notice (the engine's RelayClientHandle), so that a move right after
// its connection is seen too. A watch that cannot be opened, or ends, leaves a WARN and the
// relay client without re-checks. The manager is held weakly: the watch ends with it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/rt/cancellation.h"
#include "common/rt/clock.h"
#include "common/rt/notify.h"
#include "platform/network_watch.h"

namespace vantor_client_lib::network {
class NetworkManager;
}

namespace mesh_vpn::mesh {

class RelayClientHandle;

// How this host reaches its relays now.
struct PathView {
  std::vector<std::string> default_routes;
  std::map<std::string, std::optional<std::string>> sources;  // relay address -> local address
  friend bool operator==(const PathView&, const PathView&) = default;
};

PathView read_path_view(const std::vector<std::string>& relay_addresses);
// True when a relay path moved between the two looks: the default routes differ, or a relay of
// both looks is reached from another local address (or now from none, or again from one). A relay
// only one look knows is no move.
bool paths_moved(const PathView& before, const PathView& now);

// The watch's parts; `relay_addresses` gives none once the manager is gone, which ends the watch.
// `relays_changed` is notified whenever the relays may have changed (one connected, one went).
struct PathWatchParts {
  std::function<platform::network_watch::Poll()> poll;
  std::function<std::optional<std::vector<std::string>>()> relay_addresses;
  std::function<PathView(const std::vector<std::string>&)> view;
  std::function<void()> refresh;
  std::shared_ptr<common::rt::Notify> relays_changed;
};
boost::asio::awaitable<void> watch_paths(PathWatchParts parts, std::shared_ptr<common::rt::Clock> clock,
                                         common::rt::CancellationToken token);

boost::asio::awaitable<void> watch_network_changes(std::weak_ptr<vantor_client_lib::network::NetworkManager> manager,
                                                   std::shared_ptr<RelayClientHandle> relays,
                                                   std::shared_ptr<common::rt::Clock> clock,
                                                   common::rt::CancellationToken token);

}  // namespace mesh_vpn::mesh
