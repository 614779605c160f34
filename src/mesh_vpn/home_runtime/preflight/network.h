// The home network preflight of every VPN start: the selected home interface is present,
// unchanged and connected to every approved network (waiting up to 60 s for the networks to come
// up), and the strict home resolver answers over UDP (retried with a delay of 1 s doubling to
// 30 s, without a time limit). What it found is recorded in the admission state: the resolver as
// UDP-only when it did not answer over TCP, and the home network's upstream resolvers.
//
//   auto resolvers = co_await preflight::network::preflight(policy, admission, status, {.runtime = rt, .lister = lister});
//
// It keeps the run's status text current while it works ("Checking the home network and
// resolver", "Waiting for the approved home networks to connect", "Waiting for the home DNS
// resolver; retrying automatically") and logs nothing on failure: every failure is a `Config`
// error, "Home network needs review: " and the home-setup error for what changed. It may be
// dropped at any wait; the home-setup lock is then free and its own watch closed.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/ip_network.h"
#include "common/result.h"
#include "common/rt/clock.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/config/home_records.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/home_setup/inventory.h"
#include "mesh_vpn/home_setup/resolver.h"
#include "platform/network_interfaces.h"
#include "platform/network_watch.h"

namespace mesh_vpn::admission {
class AdmissionState;
}
namespace mesh_vpn::status {
class VpnRuntimeState;
}
namespace mesh_vpn::home_setup {
struct SetupCache;
}

namespace mesh_vpn::home_runtime::preflight::network {

inline constexpr std::size_t kResolverProbeQuerySize = 29;
// A standard recursive query for the A record of "example.com".
std::array<std::uint8_t, kResolverProbeQuerySize> resolver_probe_query(std::uint16_t id);

inline constexpr std::chrono::seconds kApprovedNetworkWait{60};
inline constexpr std::chrono::seconds kProbeTimeout{5};
inline constexpr std::chrono::seconds kProbeAttemptLimit{30};
inline constexpr std::chrono::seconds kFirstRetry{1};
inline constexpr std::chrono::seconds kLongestRetry{30};

enum class ResolverTransport : std::uint8_t { UdpAndTcp, UdpOnly };

using Probe = std::function<boost::asio::awaitable<common::Result<home_setup::resolver::ProbeResult, home_setup::HomeSetupError>>(
    const config::HostHomePolicy&, std::chrono::nanoseconds)>;

struct PreflightServices {
  common::rt::Runtime* runtime = nullptr;  // its blocking pool takes the inventories
  std::shared_ptr<platform::network_interfaces::InterfaceLister> lister;
  std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();
  std::shared_ptr<home_setup::SetupCache> cache = nullptr;  // none: the process's
  // What the approved-network wait's own watch watches besides links, addresses and routes.
  std::vector<std::filesystem::path> resolver_files = platform::network_watch::default_resolver_files();
  Probe probe = nullptr;  // none: home_setup::resolver::probe_home_resolver
};

// The upstream resolvers (IPv4 before IPv6, each in numeric order, no duplicates), or the error.
boost::asio::awaitable<common::Result<std::vector<common::ip_network::IpAddress>, VpnError>> preflight(
    const config::HostHomePolicy& policy, std::shared_ptr<admission::AdmissionState> admission,
    std::shared_ptr<status::VpnRuntimeState> runtime, PreflightServices services);

}  // namespace mesh_vpn::home_runtime::preflight::network
