// AdmissionState: the shared admission state of one VPN run: the lease table, the admission
// clock, the change signals, the Home policy, the device allowlist, the website's host access
// policy and the access-password state. Every admission path, the Home lifecycle, the gateways and
// host reporting share it by handle.
//
//   auto state = AdmissionState::create({.config = config, .classic_gateway = false, .password = access});
//   auto lease = co_await ClientLeases::live_lease(*state, identity);   // none: not admitted
//   if (auto ok = co_await ClientLeases::lease_for_sender(*state, lease); !ok) drop(ok.error());
//   state->notify_changed();                                   // after any change of the table
//
// Lock order, for code that holds several: Home policy, device allowlist, host access policy,
// lease table (written last); the address pool's mutex only inside the lease table's write lock;
// a HomeAuthorization's state mutex always last and short. All locks are asynchronous
// read-write locks, held across awaits only where a caller says so.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "common/rt/notify.h"
#include "common/rt/rw_lock.h"
#include "common/rt/watch.h"
#include "mesh_vpn/admission/admission_precheck.h"
#include "mesh_vpn/admission/client_leases.h"
#include "mesh_vpn/admission/host_access_policy.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/error.h"
#include "relay_lib/access_control.h"

namespace mesh_vpn::admission::password_access {
class PasswordAccess;
}
namespace mesh_vpn::admission::home_admission {
class AdmissionGates;
}
namespace mesh_vpn::pairing::host {
class PairingHost;
}

namespace mesh_vpn::admission {

// The settings of the VPN configuration that admission reads.
struct ConfigurationPart {
  std::optional<std::string> host_name;  // the host's configured display name
  bool directory_available = false;
  // The resolvers a Home session's DNS falls back on (the configured DNS servers, port 53).
  std::vector<config::SocketAddress> fallback_resolvers;
};

// The device pairing of a Home host, which devices reach over their secure sessions.
using PairingHost = pairing::host::PairingHost;

// The key half of the relay network's access control, used as the device allowlist.
using DeviceAllowlist = std::shared_ptr<const relay_lib::access_control::AccessControl>;

class AdmissionState {
 public:
  struct Options {
    const config::AppConfig& config;
    bool classic_gateway = false;
    // The pairing host of a Home gateway (none: no device pairs over a secure session).
    std::shared_ptr<PairingHost> pairing = nullptr;
    std::shared_ptr<password_access::PasswordAccess> password;
    std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();
  };
  // The classic pool (10.77.0.2 to 10.77.0.254), the device allowlist (the configuration's
  // whitelist, enforced unless a classic gateway without whitelist has a password verifier),
  // an empty lease table and host access policy, the Home policy of the configuration.
  static std::shared_ptr<AdmissionState> create(Options options);
  AdmissionState(const AdmissionState&) = delete;
  AdmissionState& operator=(const AdmissionState&) = delete;

  const ConfigurationPart configuration;
  const std::shared_ptr<common::rt::Clock> clock;
  const common::rt::Clock::Instant start;
  const std::shared_ptr<PairingHost> pairing;
  const std::shared_ptr<password_access::PasswordAccess> password;
  const bool classic_gateway;
  const bool internet_forwarding;

  common::rt::RwLock<std::optional<config::HostHomePolicy>> home_policy;
  common::rt::RwLock<DeviceAllowlist> device_allowlist;
  common::rt::RwLock<std::optional<HostAccessPolicy>> host_access_policy;
  common::rt::RwLock<ClientLeases> leases;  // the lease table lock
  // What the home network preflight found of the home resolver: the strict resolver when it
  // answers over UDP alone (none when it answers over TCP too), and the upstream resolvers of the
  // home network (port 53; none until a preflight recorded them).
  common::rt::RwLock<std::optional<config::SocketAddress>> udp_only_resolver{std::nullopt};
  common::rt::RwLock<std::shared_ptr<const std::vector<config::SocketAddress>>> dns_servers{nullptr};
  std::atomic<std::uint64_t> next_lease_id{0};
  // The per-device admission gates of the Home admission decision.
  const std::shared_ptr<home_admission::AdmissionGates> gates;
  // The key that Home sessions keep their requests' access passwords under.
  const RequestDigestKey request_digest;

  // Woken by notify_changed: one waiter (the Home lifecycle), and two watches of a change count
  // (the first for the configuration's users, the second for host reporting).
  common::rt::Notify changed;
  common::rt::Watch<std::uint64_t> first_watch{0};
  common::rt::Watch<std::uint64_t> second_watch{0};

  // Whole milliseconds since `start`, saturating at 2^64 - 2 (never kNoActivity).
  std::uint64_t clock_millis() const;
  void notify_changed();

 private:
  struct Private {};

 public:
  AdmissionState(Private, Options& options, ConfigurationPart part);
};

// Whether the allowlist admits the identity: the key whitelist off or listing it, and the key
// blacklist off or not listing it.
bool allowlist_admits(const DeviceAllowlist& allowlist, std::string_view identity);

// Stores the website's answer to a host report as the host access policy. Under the host access
// policy lock, then the lease table lock: a policy in force retires the sessions of the devices
// the stored one listed and this one no longer lists (none when no policy was stored); any other
// (not confirmed, or past its deadline already) retires every Home session. Then the change
// signal wakes one waiter. When this ends internal password access (a verifier is installed and
// the stored policy was in force): INFO "Internal password access paused until Ostrevane
// confirms this host" and the password clients are disconnected.
boost::asio::awaitable<void> apply_host_policy(AdmissionState& state, HostAccessPolicy policy);
// Empties the host access policy and retires every Home session, under the same two locks; the
// change signal and the password pause as above.
boost::asio::awaitable<void> withdraw_host_policy(AdmissionState& state);

enum class ForwardingVerdict : std::uint8_t { Authorized, Expired, NotAuthorized };
enum class InternetAvailability : std::uint8_t { None, Available, HostLanOnly };

// The lookups and changes of the lease table that take its lock themselves.
namespace leases {

// The identity's lease when it is recently active; an idle one found is expired and retired (with
// the change signal) and none is returned.
boost::asio::awaitable<LeaseHandle> live_lease(AdmissionState& state, std::string identity);
// live_lease's answer when it needs no wait: the recently active lease, or null when the identity
// holds none; nullopt when the lease lock is held by a writer or the lease found is idle (its
// expiry takes the write lock: ask live_lease).
std::optional<LeaseHandle> live_lease_now(AdmissionState& state, std::string_view identity);
boost::asio::awaitable<LeaseHandle> live_lease_by_address(AdmissionState& state, common::ip_network::IpAddress address);
// Under the write lock: retires the lease unless a refresh landed meanwhile.
boost::asio::awaitable<void> expire_if_idle(AdmissionState& state, LeaseHandle lease, std::uint64_t now);
// Records activity: `Security` "client lease has expired" unless the identity still maps to
// this very lease and it is not idle; then activity moves to now (never back) and a Home lease's
// authorization is touched (its error as it is).
boost::asio::awaitable<common::Result<void, VpnError>> lease_for_sender(AdmissionState& state, LeaseHandle lease);
// The same when the lease lock is free (the common case), with no wait; nullopt when it is not.
std::optional<common::Result<void, VpnError>> lease_for_sender_now(AdmissionState& state, const LeaseHandle& lease);
// Retires every password-admitted client; INFO "Home password clients disconnected because
// password access changed" with `disconnected` when there was one.
boost::asio::awaitable<void> disconnect_password_clients(AdmissionState& state);

boost::asio::awaitable<ForwardingVerdict> forwarding_verdict(AdmissionState& state, LeaseHandle lease, bool internet);
// `Security` "client lease has expired" (Expired), "client is not authorized for Ostrevane
// forwarding" (NotAuthorized).
boost::asio::awaitable<common::Result<void, VpnError>> require_forwarding(AdmissionState& state, LeaseHandle lease,
                                                                         bool internet);
boost::asio::awaitable<LeaseHandle> authorize_forwarding(AdmissionState& state, common::ip_network::IpAddress address,
                                                         bool internet);
boost::asio::awaitable<InternetAvailability> internet_availability(AdmissionState& state);

// Whether a packet travelling towards a client counts as Internet traffic by its source address.
bool is_internet_address(const common::ip_network::IpAddress& address);

}  // namespace leases

namespace home_admission {

// A verifier is installed and a host access policy is stored.
boost::asio::awaitable<bool> password_access_enabled(AdmissionState& state);
// Replace the recorded resolver facts, each under its own write lock.
boost::asio::awaitable<void> set_udp_only_resolver(AdmissionState& state, std::optional<config::SocketAddress> resolver);
boost::asio::awaitable<void> set_dns_servers(AdmissionState& state, std::vector<config::SocketAddress> servers);
// The lane of a Home admission request: CurrentSession for a Renew of the sender's live Home
// session, else DeviceRefused when the allowlist refuses the identity, else Undecided.
boost::asio::awaitable<AdmissionPrecheck> precheck_request(AdmissionState& state, std::string identity,
                                                           const HomeAdmissionRequest& request);

}  // namespace home_admission

}  // namespace mesh_vpn::admission
