// One native Home session of a client run, with the VPN helper service applying the Home network
// policy: the helper contacted and prepared, the mesh engine started on the seed relays and the
// device admitted by its Home host, the Home environment inspected, then either the policy
// activated and the Home packet service run over the tunnel channel the helper offers, or, when a
// Home route overlaps the current network, the run without Home routes until the environment
// changes. Every end after the helper prepared sends it Release (readmission.h decides what
// follows the session).
//
//   native_home::SessionRunner session = native_home::home_session({.runtime = runtime,
//                                                                  .relay_configuration = text});
//   co_await native_home::run(inputs, seed_list::load, session);
//
// Statuses (phase starting): "Contacting the Ostrevane VPN service", the mesh start's and the
// admission's, then "Applying Home network policy".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/native_home/native_home.h"
#include "platform/network_interfaces.h"

namespace common::rt {
class Runtime;
}
namespace mesh_vpn::home_helper::client {
class HelperClient;
}

namespace mesh_vpn::native_home {

struct SessionServices {
  common::rt::Runtime* runtime = nullptr;
  std::string relay_configuration;
  // Who the helper service at the end of the pipe must run as.
  uid_t helper_uid = 0;
  // The admission's, the renewal's and the helper link's clock; none: the steady clock.
  std::shared_ptr<common::rt::Clock> clock = nullptr;
  // The Home environment's interfaces; none: the system's.
  std::shared_ptr<platform::network_interfaces::InterfaceLister> lister = nullptr;
  // The resolver files the network change watch follows; none: the system's.
  std::optional<std::vector<std::filesystem::path>> resolver_files = std::nullopt;
};

// The session. Before anything else, `Config` "Native Home requires a Home client profile" for a
// gateway or a configuration without a Home client profile. Then the helper's errors as they are
// (HelperClient::connect, the Prepare and Activate exchanges), start_mesh's (the admission's among
// them); `Protocol` "The Ostrevane VPN service did not offer a Home tunnel channel" for an
// Activated answer without a channel "<pipe>-<suffix>"; the channel's opening errors
// (home_helper::windows::connect_pipe); `State` "Home connection cancelled during OS setup" when
// the token was cancelled by the time the channel opened; otherwise the Home packet service's
// result, or the helper's end of the Home connection (HomeNetworkPolicyEnded when the network
// changed) once it stopped the service. The mesh-only run: its Release's error (fatal there),
// HomeReadmissionRequired once the environment changed or could not be inspected again, the
// watch's error, or the mesh-only service's result. The ConnectedSince cell is marked once the
// packet service (or the mesh-only run) starts.
boost::asio::awaitable<common::Result<void, VpnError>> run_home_session(SessionArguments arguments,
                                                                       SessionServices services);
SessionRunner home_session(SessionServices services);

// Release, answered Acknowledged; any other outcome logs WARN "Ostrevane VPN service did not
// confirm Home cleanup" {error} (target mesh_vpn::native_home::session). Never fails.
boost::asio::awaitable<void> cleanup(home_helper::client::HelperClient client);

}  // namespace mesh_vpn::native_home
