// The start of one VPN run of the host: the seed relays loaded, the configuration bound to the
// Home host runtime and checked, the host's admission state, the home network preflight raced
// against the run's stop, the mesh engine started (it loads the identity once) and the run handed
// to the forwarding start-up, which lasts as long as the run.
//
//   controller options: .body = [](controller::RunInputs in) {
//     return service::start(std::move(in), {.seed_relays = seed_list::load,
//                                           .relay_configuration = seed_list::load_configuration});
//   }
//
// Errors are returned as their step made them and become the run's final status; a stop while
// the preflight still waits ends the start with success ("Stopped"), nothing started.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/controller/controller.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/native_home/native_home.h"

namespace platform::network_interfaces {
class InterfaceLister;
}

namespace mesh_vpn::service {

// The home network preflight: the resolvers it found on the home network, or why the host may
// not start there.
using Preflight = std::function<boost::asio::awaitable<common::Result<std::vector<common::ip_network::IpAddress>, VpnError>>(
    const config::HostHomePolicy&, std::shared_ptr<admission::AdmissionState>, std::shared_ptr<status::VpnRuntimeState>)>;

struct StartSources {
  std::function<common::Result<std::vector<std::string>, VpnError>()> seed_relays;
  std::function<common::Result<std::string, VpnError>()> relay_configuration;
  // None: no check of the home network before the run; it finds no resolvers.
  Preflight preflight = nullptr;
  // One native Home session of a client run (readmitted by native_home::run); none: the native
  // Home session over the relay configuration, with the helper service running as this process.
  native_home::SessionRunner home_session = nullptr;
  // The host's network interfaces: before each Home admission the saved home network is checked
  // against them ("Home network requires review" when the machine no longer has it); none: no
  // such check.
  std::shared_ptr<platform::network_interfaces::InterfaceLister> interfaces = nullptr;
};

// A copy of the configuration's Home policy, none without one.
std::optional<config::HostHomePolicy> home_policy(const config::AppConfig& config);

// `State` "Home host runtime is not configured" for a gateway run without the Home host runtime;
// `Config` "Home host runtime requires gateway mode", "No home network was detected. Connect
// this computer to your home Wi-Fi or Ethernet, then start the host again.", "Home network is not
// configured"; the validation's, the seed list's, the preflight's, the engine's and the
// forwarding's errors as they are.
boost::asio::awaitable<common::Result<void, VpnError>> start(controller::RunInputs inputs, StartSources sources);

}  // namespace mesh_vpn::service
