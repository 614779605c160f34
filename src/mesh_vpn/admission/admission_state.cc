#include "mesh_vpn/admission/admission_state.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "common/log.h"
#include "mesh_vpn/admission/home_admission/gates.h"
#include "mesh_vpn/admission/password_access.h"

namespace mesh_vpn::admission {

namespace {

constexpr std::uint64_t kClockLimit = std::numeric_limits<std::uint64_t>::max() - 1;

DeviceAllowlist allowlist_of(const AdmissionState::Options& options) {
  const bool open = options.classic_gateway && !options.config.whitelist_enabled && options.password &&
                    options.password->has_verifier();
  return relay_lib::access_control::vpn_device_policy(options.config.whitelist, !open);
}

ConfigurationPart configuration_part(const config::AppConfig& config) {
  ConfigurationPart part;
  if (config.ostrevane && !config.ostrevane->display_name.empty()) part.host_name = config.ostrevane->display_name;
  for (const auto& server : config.dns_servers) part.fallback_resolvers.push_back({server, 53});
  return part;
}

}  // namespace

bool allowlist_admits(const DeviceAllowlist& allowlist, std::string_view identity) {
  return allowlist && allowlist->admits_pub_key(identity);
}

std::shared_ptr<AdmissionState> AdmissionState::create(Options options) {
  ConfigurationPart part = configuration_part(options.config);
  return std::make_shared<AdmissionState>(Private{}, options, std::move(part));
}

AdmissionState::AdmissionState(Private, Options& options, ConfigurationPart part)
    : configuration(std::move(part)),
      clock(options.clock),
      start(options.clock->now()),
      pairing(options.pairing),
      password(options.password),
      classic_gateway(options.classic_gateway),
      internet_forwarding(options.config.host_access == config::HostAccessMode::Internet),
      home_policy(options.config.home_host),
      device_allowlist(allowlist_of(options)),
      host_access_policy(std::nullopt),
      leases(ClientLeases{.pool = classic::AddressPool::create()}),
      gates(std::make_shared<home_admission::AdmissionGates>()) {}

std::uint64_t AdmissionState::clock_millis() const {
  auto elapsed = clock->now() - start;
  if (elapsed.count() <= 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(ms), kClockLimit);
}

void AdmissionState::notify_changed() {
  changed.notify_one();
  first_watch.store(first_watch.snapshot().first + 1);
  second_watch.store(second_watch.snapshot().first + 1);
}

namespace {

bool in_force(const std::optional<HostAccessPolicy>& policy, common::rt::Clock::Instant now) {
  return policy && policy->confirmed && now < policy->valid_until;
}

// Stores `next` (none: withdrawn) with the retirements it calls for, under the host access
// policy lock and then the lease table lock; true when it ends password access.
boost::asio::awaitable<bool> store_host_policy(AdmissionState& state, std::optional<HostAccessPolicy> next) {
  bool pauses = false;
  {
    auto slot = co_await state.host_access_policy.write();
    auto table = co_await state.leases.write();
    const auto now = state.clock->now();
    const bool was_in_force = in_force(*slot, now);
    if (in_force(next, now)) {
      if (slot->has_value()) {
        for (const auto& identity : (*slot)->approved) {
          if (next->approved.contains(identity)) continue;
          auto found = table->by_identity.find(identity);
          if (found == table->by_identity.end()) continue;
          LeaseHandle lease = found->second;
          retire_session(*table, lease);
        }
      }
    } else {
      retire_all(*table);
      pauses = was_in_force && state.password && state.password->has_verifier();
    }
    *slot = std::move(next);
  }
  state.changed.notify_one();
  co_return pauses;
}

boost::asio::awaitable<void> pause_password_access(AdmissionState& state) {
  common::log::info("mesh_vpn::admission", "Internal password access paused until Ostrevane confirms this host");
  co_await leases::disconnect_password_clients(state);
}

}  // namespace

boost::asio::awaitable<void> apply_host_policy(AdmissionState& state, HostAccessPolicy policy) {
  std::optional<HostAccessPolicy> next(std::move(policy));
  if (co_await store_host_policy(state, std::move(next))) co_await pause_password_access(state);
}

boost::asio::awaitable<void> withdraw_host_policy(AdmissionState& state) {
  std::optional<HostAccessPolicy> none;
  if (co_await store_host_policy(state, std::move(none))) co_await pause_password_access(state);
}

namespace leases {

boost::asio::awaitable<LeaseHandle> live_lease(AdmissionState& state, std::string identity) {
  LeaseHandle lease;
  {
    // A free lock is taken without the frame of its awaited read (this runs once per packet).
    auto table = state.leases.try_read();
    if (!table) {
      auto waited = co_await state.leases.read();
      table.emplace(std::move(waited));
    }
    auto found = (*table)->by_identity.find(identity);
    if (found != (*table)->by_identity.end()) lease = found->second;
  }
  if (!lease) co_return nullptr;
  const std::uint64_t now = state.clock_millis();
  if (lease_recently_active(*lease, now)) co_return lease;
  co_await expire_if_idle(state, lease, now);
  co_return nullptr;
}

std::optional<LeaseHandle> live_lease_now(AdmissionState& state, std::string_view identity) {
  LeaseHandle lease;
  {
    auto table = state.leases.try_read();
    if (!table) return std::nullopt;
    auto found = (*table)->by_identity.find(identity);
    if (found != (*table)->by_identity.end()) lease = found->second;
  }
  if (!lease) return LeaseHandle{};
  if (lease_recently_active(*lease, state.clock_millis())) return lease;
  return std::nullopt;
}

boost::asio::awaitable<LeaseHandle> live_lease_by_address(AdmissionState& state, common::ip_network::IpAddress address) {
  LeaseHandle lease;
  {
    auto table = co_await state.leases.read();
    auto found = table->by_address.find(address_key(address));
    if (found != table->by_address.end()) lease = found->second;
  }
  if (!lease) co_return nullptr;
  const std::uint64_t now = state.clock_millis();
  if (lease_recently_active(*lease, now)) co_return lease;
  co_await expire_if_idle(state, lease, now);
  co_return nullptr;
}

boost::asio::awaitable<void> expire_if_idle(AdmissionState& state, LeaseHandle lease, std::uint64_t now) {
  bool retired = false;
  {
    auto table = co_await state.leases.write();
    if (lease_try_expire(*lease, now)) {
      retire_session(*table, lease);
      retired = true;
    }
  }
  if (retired) state.notify_changed();
}

namespace {

// lease_for_sender's check and refresh, with the lease table's read lock held.
common::Result<void, VpnError> refresh_for_sender(const ClientLeases& table, AdmissionState& state,
                                                  const LeaseHandle& lease) {
  auto expired = [] { return std::unexpected(VpnError::security("client lease has expired")); };
  auto found = table.by_identity.find(lease->identity);
  if (found == table.by_identity.end() || found->second != lease) return expired();
  const std::uint64_t now = state.clock_millis();
  std::uint64_t last = lease->last_activity.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t idle = now > last ? now - last : 0;
    if (last == kNoActivity || idle >= lease->window()) return expired();
    if (lease->last_activity.compare_exchange_weak(last, std::max(last, now), std::memory_order_acq_rel)) break;
  }
  if (lease->home) {
    home_authorization::HomeAuthorization handle(lease->home->authorization());
    if (auto touched = handle.touch(); !touched) return std::unexpected(std::move(touched.error()));
  }
  return {};
}

}  // namespace

std::optional<common::Result<void, VpnError>> lease_for_sender_now(AdmissionState& state, const LeaseHandle& lease) {
  auto table = state.leases.try_read();
  if (!table) return std::nullopt;
  return refresh_for_sender(**table, state, lease);
}

boost::asio::awaitable<common::Result<void, VpnError>> lease_for_sender(AdmissionState& state, LeaseHandle lease) {
  // A free lock is taken without the frame of its awaited read (this runs once per packet).
  auto table = state.leases.try_read();
  if (!table) {
    auto waited = co_await state.leases.read();
    table.emplace(std::move(waited));
  }
  co_return refresh_for_sender(**table, state, lease);
}

boost::asio::awaitable<void> disconnect_password_clients(AdmissionState& state) {
  std::size_t retired = 0;
  {
    auto table = co_await state.leases.write();
    std::vector<LeaseHandle> leases;
    for (const auto& identity : table->password_clients) {
      auto found = table->by_identity.find(identity);
      if (found != table->by_identity.end()) leases.push_back(found->second);
    }
    for (const auto& lease : leases) retire_session(*table, lease);
    retired = leases.size();
  }
  if (retired == 0) co_return;
  common::log::info("mesh_vpn::admission", "Home password clients disconnected because password access changed",
                    {{"disconnected", static_cast<std::uint64_t>(retired)}});
  state.notify_changed();
}

boost::asio::awaitable<ForwardingVerdict> forwarding_verdict(AdmissionState& state, LeaseHandle lease, bool internet) {
  if (internet && !state.internet_forwarding) co_return ForwardingVerdict::NotAuthorized;
  {
    auto table = co_await state.leases.read();
    auto found = table->by_identity.find(lease->identity);
    if (found == table->by_identity.end() || found->second != lease) co_return ForwardingVerdict::Expired;
  }
  if (!lease_recently_active(*lease, state.clock_millis())) co_return ForwardingVerdict::Expired;
  if (state.classic_gateway) co_return ForwardingVerdict::Authorized;
  auto policy = co_await state.host_access_policy.read();
  if (!policy->has_value()) co_return ForwardingVerdict::NotAuthorized;
  const auto now = state.clock->now();
  if (lease->home && lease->home->password_admitted()) {
    const bool current = state.password && state.password->verifier_is_current(lease->home->password_grant().verifier_generation);
    co_return (*policy)->confirmed && now < (*policy)->valid_until && current ? ForwardingVerdict::Authorized
                                                                              : ForwardingVerdict::NotAuthorized;
  }
  co_return (*policy)->permits(lease->identity, now) ? ForwardingVerdict::Authorized : ForwardingVerdict::NotAuthorized;
}

boost::asio::awaitable<common::Result<void, VpnError>> require_forwarding(AdmissionState& state, LeaseHandle lease,
                                                                         bool internet) {
  const ForwardingVerdict verdict = co_await forwarding_verdict(state, std::move(lease), internet);
  switch (verdict) {
    case ForwardingVerdict::Authorized:
      co_return common::Result<void, VpnError>{};
    case ForwardingVerdict::Expired:
      co_return std::unexpected(VpnError::security("client lease has expired"));
    case ForwardingVerdict::NotAuthorized:
      break;
  }
  co_return std::unexpected(VpnError::security("client is not authorized for Ostrevane forwarding"));
}

boost::asio::awaitable<LeaseHandle> authorize_forwarding(AdmissionState& state, common::ip_network::IpAddress address,
                                                         bool internet) {
  LeaseHandle lease = co_await live_lease_by_address(state, address);
  if (!lease) co_return nullptr;
  const ForwardingVerdict verdict = co_await forwarding_verdict(state, lease, internet);
  co_return verdict == ForwardingVerdict::Authorized ? lease : nullptr;
}

boost::asio::awaitable<InternetAvailability> internet_availability(AdmissionState& state) {
  if (!state.internet_forwarding) co_return InternetAvailability::HostLanOnly;
  auto policy = co_await state.host_access_policy.read();
  co_return policy->has_value() ? InternetAvailability::Available : InternetAvailability::None;
}

bool is_internet_address(const common::ip_network::IpAddress& address) {
  namespace ip = boost::asio::ip;
  auto within = [&](std::string_view network, unsigned prefix) {
    return common::ip_network::IpNetwork{ip::make_address(std::string(network)), static_cast<std::uint8_t>(prefix)}
        .contains(address);
  };
  if (address.is_v4()) {
    if (address.to_v4() == ip::address_v4::broadcast()) return false;
    return !(within("10.0.0.0", 8) || within("127.0.0.0", 8) || within("172.16.0.0", 12) || within("192.168.0.0", 16) ||
             within("169.254.0.0", 16) || within("224.0.0.0", 4));
  }
  if (address.to_v6() == ip::address_v6::loopback()) return false;
  return !(within("fc00::", 7) || within("fe80::", 10) || within("ff00::", 8));
}

}  // namespace leases

namespace home_admission {

boost::asio::awaitable<bool> password_access_enabled(AdmissionState& state) {
  if (!state.password || !state.password->has_verifier()) co_return false;
  auto policy = co_await state.host_access_policy.read();
  co_return policy->has_value();
}

boost::asio::awaitable<void> set_udp_only_resolver(AdmissionState& state, std::optional<config::SocketAddress> resolver) {
  auto record = co_await state.udp_only_resolver.write();
  *record = std::move(resolver);
}

boost::asio::awaitable<void> set_dns_servers(AdmissionState& state, std::vector<config::SocketAddress> servers) {
  auto shared = std::make_shared<const std::vector<config::SocketAddress>>(std::move(servers));
  auto record = co_await state.dns_servers.write();
  *record = std::move(shared);
}

boost::asio::awaitable<AdmissionPrecheck> precheck_request(AdmissionState& state, std::string identity,
                                                           const HomeAdmissionRequest& request) {
  if (request.operation == HomeOperation::Renew) {
    LeaseHandle lease = co_await leases::live_lease(state, identity);
    if (lease && lease->home && request.session_id && *request.session_id == lease->home->session_id())
      co_return AdmissionPrecheck::CurrentSession;
  }
  auto allowlist = co_await state.device_allowlist.read();
  co_return allowlist_admits(*allowlist, identity) ? AdmissionPrecheck::Undecided : AdmissionPrecheck::DeviceRefused;
}

}  // namespace home_admission

}  // namespace mesh_vpn::admission
