// Client leases: the host's record that one client is admitted to the VPN run (its identity, its
// two tunnel addresses, its Home part with the device's authorization, or none for a classic VPN
// client) and the table that indexes them. No timer renews a lease: a lease stays live while the
// client's traffic and renewals record activity on it (lease_for_sender), and goes idle 30 s
// (classic) or 60 s (Home) after its last recorded activity.
//
//   auto lease = std::make_shared<ClientLease>(ClientLease::Fields{.identity = id, .home = home, ...});
//   auto table = co_await state->leases.write();
//   admission::index_lease(*table, lease);                 // the caller retired any earlier one
//   admission::expire_idle_leases(*table, state->clock_millis());
//   admission::retire_session(*table, lease);               // revokes a Home lease's authorization
//
// The table is guarded by the admission state's lease lock (admission_state.h); the functions
// here take the table already locked. A lease's activity and queued-deadline words are atomics:
// recording activity raises the word by compare-and-exchange under the read lock (never back),
// expiry lowers it to kNoActivity only after re-checking idleness, so an expiry never overwrites
// a refresh that landed first.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/poison_mutex.h"
#include "common/rt/clock.h"
#include "mesh_vpn/admission/admission.h"
#include "mesh_vpn/admission/classic/address_pool.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/admission/password_grant.h"
#include "mesh_vpn/wire/control.h"

namespace mesh_vpn::admission {

inline constexpr std::uint64_t kClassicIdleWindowMs = 30'000;
inline constexpr std::uint64_t kHomeIdleWindowMs = 60'000;

// A Home request as a session keeps it: every field but the access password, of which only its
// presence and a keyed digest are kept.
struct KeptRequest {
  HomeAdmissionRequest request;  // access_password always empty
  std::optional<std::array<std::uint8_t, 32>> password_digest;
};

// Whether two kept requests carry the same input: every field equal, the password by presence
// and digest (compared in constant time).
bool same_input(const KeptRequest& a, const KeptRequest& b);

// The random key that kept requests digest their password under, one per admission state: a
// request is kept on arrival, before its password is wiped, and then compares with the kept
// requests of whichever session it meets. Wiped when it goes.
//
//   const KeptRequest offered = state.request_digest.keep(request);   // before the wipe
//   if (!same_input(session.creating_request(), offered)) refuse(...);
class RequestDigestKey {
 public:
  RequestDigestKey();
  RequestDigestKey(const RequestDigestKey&) = delete;
  RequestDigestKey& operator=(const RequestDigestKey&) = delete;
  ~RequestDigestKey();

  KeptRequest keep(const HomeAdmissionRequest& request) const;

 private:
  std::array<std::uint8_t, 32> key_;
};

// The Home part of a lease, shared by handle. Built by the Home admission decision.
class HomeLease {
 public:
  struct Fields {
    bool password_admitted = false;
    PasswordGrant grant{};
    const KeptRequest& request;  // the creating request, kept
    std::uint64_t policy_generation = 0;
    std::shared_ptr<home_authorization::HomeAuthorizationInner> authorization;
    std::optional<classic::AddressReservation> reservation;  // the tunnel IPv4 address, given back when the lease goes
  };
  explicit HomeLease(Fields fields);
  HomeLease(const HomeLease&) = delete;
  HomeLease& operator=(const HomeLease&) = delete;

  bool password_admitted() const { return password_admitted_; }
  const PasswordGrant& password_grant() const { return grant_; }
  std::uint64_t policy_generation() const { return policy_generation_; }
  const std::shared_ptr<home_authorization::HomeAuthorizationInner>& authorization() const { return authorization_; }
  const HomeSessionId& session_id() const { return authorization_->grant().session_id; }
  bool internet_mode() const;

  // The creating request, immutable.
  const KeptRequest& creating_request() const { return creating_; }
  // The latest accepted request (starts as the creating one); `State` "Home admission state is
  // unavailable" when its lock is broken.
  common::Result<KeptRequest, VpnError> latest_request() const;
  common::Result<void, VpnError> store_latest(const KeptRequest& request);

  // The device's sharing visibility (the latest request's), none when its lock is broken.
  std::optional<bool> sharing_hidden() const;

  // The Home directory bookkeeping touched on renewal: the newest directory revision sent to the
  // device (raised, never lowered), and whether it asks for a fresh directory frame.
  std::atomic<std::uint64_t> directory_revision{0};
  std::atomic<bool> directory_stale{false};
  // Non-zero while the host keeps the device out of the Home directory.
  std::atomic<std::uint64_t> directory_excluded{0};

  // The instant of the last presence probe that passed the rate rule.
  mutable common::PoisonMutex presence_mutex;
  std::optional<common::rt::Clock::Instant> last_presence;

 private:
  const bool password_admitted_;
  const PasswordGrant grant_;
  const std::uint64_t policy_generation_;
  const std::shared_ptr<home_authorization::HomeAuthorizationInner> authorization_;
  KeptRequest creating_;
  mutable common::PoisonMutex mutex_;  // guards latest_
  KeptRequest latest_;
  std::optional<classic::AddressReservation> reservation_;
};

// One admitted client. Immutable after creation except its two atomic words.
class ClientLease {
 public:
  using Ipv4 = std::array<std::uint8_t, 4>;
  using Ipv6 = std::array<std::uint8_t, 16>;
  struct Fields {
    std::string identity;
    std::shared_ptr<HomeLease> home;  // none: a classic lease
    Ipv6 tunnel_ipv6{};
    Ipv4 tunnel_ipv4{};
    std::uint64_t id = 0;
    std::uint64_t admitted_at = 0;  // admission-clock milliseconds; also the first activity
    // A classic lease's requested routes, and the password credential it was granted with
    // (none: granted without a password).
    std::vector<common::ip_network::IpNetwork> routes = {};
    std::optional<PasswordGrant> credential = std::nullopt;
  };
  explicit ClientLease(Fields fields)
      : identity(std::move(fields.identity)),
        identity_bytes(std::make_shared<const std::vector<std::uint8_t>>(identity.begin(), identity.end())),
        home(std::move(fields.home)),
        tunnel_ipv6(fields.tunnel_ipv6),
        tunnel_ipv4(fields.tunnel_ipv4),
        id(fields.id),
        admitted_at(fields.admitted_at),
        routes(std::move(fields.routes)),
        credential(fields.credential),
        last_activity(fields.admitted_at) {}

  const std::string identity;
  // The identity as the destination bytes of the packets sent to it, shared by all of them.
  const std::shared_ptr<const std::vector<std::uint8_t>> identity_bytes;
  const std::shared_ptr<HomeLease> home;
  const Ipv6 tunnel_ipv6;
  const Ipv4 tunnel_ipv4;
  const std::uint64_t id;
  const std::uint64_t admitted_at;
  const std::vector<common::ip_network::IpNetwork> routes;
  const std::optional<PasswordGrant> credential;
  // Admission-clock milliseconds of the last recorded activity; kNoActivity once expired.
  mutable std::atomic<std::uint64_t> last_activity;
  // The deadline under which the lease sits in the expiry queue; kNoActivity when not queued.
  mutable std::atomic<std::uint64_t> queued_deadline{kNoActivity};

  std::uint64_t window() const { return home ? kHomeIdleWindowMs : kClassicIdleWindowMs; }
};

using LeaseHandle = std::shared_ptr<ClientLease>;

// A tunnel address as the address index keys it: a family byte (0 IPv4, 1 IPv6), then the bytes.
std::string address_key(const common::ip_network::IpAddress& address);

// The lease table (guarded by the admission state's lease lock). Index entries hold shared
// references; a lease reached through by_identity has both its addresses in by_address and at
// most one expiry-queue entry, whose deadline is its queued-deadline word.
// Looks identities up by view, so that a per-packet lookup copies no string.
struct IdentityHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view identity) const noexcept { return std::hash<std::string_view>{}(identity); }
};

struct ClientLeases {
  std::unordered_map<std::string, LeaseHandle, IdentityHash, std::equal_to<>> by_identity{};
  std::unordered_set<std::string> password_clients{};
  std::unordered_set<std::string> home_clients{};
  std::unordered_set<std::string> internet_clients{};
  std::unordered_map<std::string, LeaseHandle> by_address{};
  // Retired Home sessions whose packet-device retirement is still to be done, by session id.
  std::map<HomeSessionId::Bytes, LeaseHandle> retired_sessions{};
  std::map<std::pair<std::uint64_t, std::uint64_t>, LeaseHandle> expiry_queue{};  // (deadline, id)
  std::shared_ptr<classic::AddressPool> pool{};
};

// Recently active at `now`: activity recorded and less than its window ago (0 when in the future).
bool lease_recently_active(const ClientLease& lease, std::uint64_t now);
// True when the lease is expired after the call (it was, or it was idle and is marked now).
bool lease_try_expire(const ClientLease& lease, std::uint64_t now);

// The caller holds the write lock, has retired any earlier lease of the identity and set the
// lease's activity to the current clock.
void index_lease(ClientLeases& table, const LeaseHandle& lease);
void reschedule_lease(ClientLeases& table, const LeaseHandle& lease);
// Expires and retires the due leases that stayed idle; true when one was retired (the caller
// notifies the change).
bool expire_idle_leases(ClientLeases& table, std::uint64_t now);
// Removes one lease from every index (only the entries that still name this very lease); a Home
// lease's authorization is revoked (its token cancelled) first and the lease waits in
// retired_sessions; a classic lease's IPv4 address goes back to the pool.
void retire_session(ClientLeases& table, const LeaseHandle& lease);
// Retires every Home client; classic leases stay.
void retire_all(ClientLeases& table);
// Ends a device's lease where it is held: the lease stops being current at once (its activity is
// cleared) and whoever waits on its Home session is woken to look again. It stays indexed until
// retired.
void end_device_lease(const ClientLease& lease);

}  // namespace mesh_vpn::admission
