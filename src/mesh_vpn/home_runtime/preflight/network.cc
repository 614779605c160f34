#include "mesh_vpn/home_runtime/preflight/network.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/rt/deadline.h"
#include "common/rt/race.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/home_setup/detection.h"
#include "mesh_vpn/home_setup/setup_cache.h"
#include "mesh_vpn/home_setup/snapshot.h"
#include "mesh_vpn/native_home/watch.h"
#include "mesh_vpn/native_home/windows/watch.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn::home_runtime::preflight::network {

namespace asio = boost::asio;
using home_setup::HomeSetupError;
using Resolvers = std::vector<common::ip_network::IpAddress>;
using Outcome = common::Result<Resolvers, VpnError>;

namespace {

constexpr std::string_view kTarget = "mesh_vpn::home_runtime::preflight::network";
constexpr std::string_view kChecking = "Checking the home network and resolver";
constexpr std::string_view kWaitingForNetworks = "Waiting for the approved home networks to connect";
constexpr std::string_view kWaitingForResolver = "Waiting for the home DNS resolver; retrying automatically";

bool not_yet_connected(const HomeSetupError& e) { return e.kind() == HomeSetupError::Kind::NotYetConnected; }

std::string_view transport_name(ResolverTransport t) { return t == ResolverTransport::UdpOnly ? "UdpOnly" : "UdpAndTcp"; }

}  // namespace

std::array<std::uint8_t, kResolverProbeQuerySize> resolver_probe_query(std::uint16_t id) {
  return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xff),
          0x01, 0x00,  // standard query, recursion desired
          0x00, 0x01,  // one question
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
          0x00, 0x01,   // A
          0x00, 0x01};  // IN
}

asio::awaitable<Outcome> preflight(const config::HostHomePolicy& policy, std::shared_ptr<admission::AdmissionState> admission,
                                   std::shared_ptr<status::VpnRuntimeState> runtime, PreflightServices services) {
  using home_setup::needs_review;
  if (!services.runtime || !services.lister)
    co_return std::unexpected(needs_review(HomeSetupError(HomeSetupError::Kind::InventoryFailed, "no interface lister")));
  common::rt::Runtime& pool = *services.runtime;
  auto& clock = *services.clock;
  auto cache = services.cache ? services.cache : home_setup::process_cache();
  const Probe probe = services.probe ? services.probe : Probe(home_setup::resolver::probe_home_resolver);
  const auto review = [](HomeSetupError e) { return std::unexpected(needs_review(std::move(e))); };

  runtime->set_status_text(status::kStarting, kChecking);
  // (Each task is made before it is awaited: g++ 12 destroys a by-value argument inside a
  // co_await twice.)
  auto first = home_setup::inventory_snapshot(pool, services.lister);
  auto inventory = co_await std::move(first);
  if (!inventory) co_return review(std::move(inventory.error()));
  home_setup::HomeNetworkInventory current = std::move(*inventory);

  if (auto checked = home_setup::check_home_connection(policy, current.interfaces); !checked) {
    if (!not_yet_connected(checked.error())) co_return review(std::move(checked.error()));
    // The approved networks are not all up yet: wait for them, re-checking after each change.
    runtime->set_status_text(status::kStarting, kWaitingForNetworks);
    {
      auto watch = native_home::windows::watch::open_network_watch(services.resolver_files);
      if (!watch) co_return review(HomeSetupError(HomeSetupError::Kind::InventoryFailed, watch.error()));
      const auto deadline = clock.now() + kApprovedNetworkWait;
      for (;;) {
        auto look = home_setup::cached_inventory(pool, services.lister, cache);
        auto cached = co_await std::move(look);
        if (!cached) co_return review(std::move(cached.error()));
        auto again = home_setup::check_home_connection(policy, (*cached)->interfaces);
        if (again) break;
        if (!not_yet_connected(again.error())) co_return review(std::move(again.error()));
        auto woke = co_await common::rt::with_timer(native_home::watch::watch_dns_configuration(*watch),
                                                   common::rt::arm::timer(clock, deadline));
        if (!woke)
          co_return std::unexpected(
              VpnError::config("The approved home networks did not all connect in time; review the home network"));
        if (!*woke) co_return review(HomeSetupError(HomeSetupError::Kind::InventoryFailed, woke->error().text()));
      }
    }
    runtime->set_status_text(status::kStarting, kChecking);
    auto again = home_setup::inventory_snapshot(pool, services.lister);
    auto fresh = co_await std::move(again);
    if (!fresh) co_return review(std::move(fresh.error()));
    current = std::move(*fresh);
    if (auto ok = home_setup::check_home_connection(policy, current.interfaces); !ok)
      co_return review(std::move(ok.error()));
  }

  // The resolver loop: until the strict resolver answers over UDP, or something fails.
  auto retry = std::chrono::seconds(kFirstRetry);
  ResolverTransport transport = ResolverTransport::UdpAndTcp;
  for (;;) {
    auto check = home_setup::checked_inventory(pool, services.lister, policy);
    auto checked = co_await std::move(check);
    if (!checked) co_return review(std::move(checked.error()));
    auto probed = co_await common::rt::with_timer(probe(policy, kProbeTimeout),
                                                 common::rt::arm::timer(clock, clock.now() + kProbeAttemptLimit));
    if (probed && !*probed) co_return review(std::move(probed->error()));
    if (probed && (*probed)->udp == home_setup::resolver::ProbeOutcome::Answered) {
      transport = (*probed)->tcp == home_setup::resolver::ProbeOutcome::Answered ? ResolverTransport::UdpAndTcp
                                                                                 : ResolverTransport::UdpOnly;
      break;
    }
    runtime->set_status_text(status::kStarting, kWaitingForResolver);
    common::log::warn(kTarget, "Home DNS resolver is not ready; startup will retry",
                      {{"retry_after", fmt::format("{}s", retry.count())}});
    co_await clock.sleep_until(clock.now() + retry);
    retry = std::min(retry * 2, std::chrono::seconds(kLongestRetry));
  }

  auto final_check = home_setup::checked_inventory(pool, services.lister, policy);
  auto last = co_await std::move(final_check);
  if (!last) co_return review(std::move(last.error()));
  current = std::move(*last);
  common::log::info(kTarget, "Home DNS resolver answered its checks", {{"transport", transport_name(transport)}});

  const std::optional<config::SocketAddress> udp_only =
      transport == ResolverTransport::UdpOnly ? std::optional(policy.strict_resolver) : std::nullopt;
  auto record_udp_only = admission::home_admission::set_udp_only_resolver(*admission, udp_only);
  co_await std::move(record_udp_only);
  Resolvers resolvers = home_setup::upstream_resolvers(policy.strict_resolver.address, current.resolvers);
  std::vector<config::SocketAddress> servers;
  servers.reserve(resolvers.size());
  for (const auto& address : resolvers) servers.push_back({address, 53});
  auto record_servers = admission::home_admission::set_dns_servers(*admission, std::move(servers));
  co_await std::move(record_servers);
  co_return resolvers;
}

}  // namespace mesh_vpn::home_runtime::preflight::network
