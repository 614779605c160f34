/*
 * Decides whether a classic client gets a tunnel lease, and renews or creates that lease. The
 * cheap checks of allowlist and routes come first, then the password is checked with no admission
 * lock held, and the allowlist is read again because it may have changed in between. The table
 * work then runs under the lease table's write lock: idle leases go, the sender's own lease is
 * reused or retired, and otherwise a pool address becomes a new lease. The request's password is
 * turned into a keyed digest, and that digest is what the lease remembers.
 */
#include "mesh_vpn/admission/classic/admit.h"

#include <openssl/mem.h>

#include <cstring>
#include <optional>
#include <span>

#include "common/blake3.h"
#include "common/random.h"
#include "mesh_vpn/admission/admission.h"
#include "mesh_vpn/admission/home_admission/decide.h"
#include "mesh_vpn/admission/password_access.h"
#include "mesh_vpn/home_runtime/password_access.h"

namespace mesh_vpn::admission::classic {

namespace {

namespace verification = home_runtime::password_access;

// The view is writable so that a wipe can reach the string's own buffer; it goes stale once the
// string is resized or reallocated.
std::span<std::uint8_t> bytes_of(std::string& text) {
  return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

// Two absent credentials match, so a client admitted without a password can renew while no
// verifier is set. The digests are compared in constant time, and only within one verifier
// generation.
bool same_credential(const std::optional<PasswordGrant>& a, const std::optional<PasswordGrant>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->verifier_generation == b->verifier_generation &&
         CRYPTO_memcmp(a->digest.data(), b->digest.data(), a->digest.size()) == 0;
}

VpnError verifier_unavailable() { return VpnError::state("VPN host password verifier is unavailable"); }

// Step 3 of the decision: the credential the client gets, none without a configured verifier.
boost::asio::awaitable<common::Result<std::optional<PasswordGrant>, VpnError>> check_password(
    AdmissionState& state, common::rt::Runtime* runtime, const std::string& sender, ConnectionRequest& request,
    std::shared_ptr<const verification::VerificationObserver> observer) {
  using Out = common::Result<std::optional<PasswordGrant>, VpnError>;
  // With no credential returned, a lease that carries one no longer matches in admit and is
  // replaced.
  if (!state.password || !state.password->has_verifier()) {
    request.wipe_password();  // ignored without a verifier
    co_return Out(std::nullopt);
  }
  // The credential is copied out of a recently active lease; live_lease retires an idle one, so an
  // expired lease cannot spare its client the verification.
  auto lease = co_await leases::live_lease(state, sender);
  const std::optional<PasswordGrant> held = lease ? lease->credential : std::nullopt;
  auto verifier = state.password->verifier();
  if (!verifier) {
    request.wipe_password();
    co_return std::unexpected(verifier_unavailable());
  }
  if (request.password.empty()) {
    co_return std::unexpected(VpnError::security("authentication required; enter the VPN host password"));
  }
  // The digest is keyed with the verifier's renewal key, so it can be recomputed at each renewal
  // and compared without the lease holding the password.
  PasswordGrant credential{.digest = common::Blake3::keyed_hash(verifier->renewal_key, bytes_of(request.password)),
                           .verifier_generation = verifier->generation};
  // The one copy left goes to the verification, which wipes it; the request's is wiped now.
  verification::CandidatePassword candidate(std::string(request.password));
  request.wipe_password();
  // A renewal with the password already proven ends here, without a verification and without
  // needing a runtime.
  if (same_credential(held, credential)) co_return Out(credential);

  if (runtime == nullptr) co_return std::unexpected(VpnError::state("Home password verification worker failed"));
  auto verdict = co_await verification::verify_offered_password(*state.password, *runtime, sender, verifier->verifier,
                                                                std::move(candidate), std::move(observer));
  if (!verdict) co_return std::unexpected(std::move(verdict.error()));
  switch (*verdict) {
    case verification::PasswordVerdict::Limited:
      co_return std::unexpected(VpnError::security("too many failed password attempts; try again later"));
    case verification::PasswordVerdict::Mismatched:
      co_return std::unexpected(VpnError::security("authentication failed; check the VPN host password"));
    case verification::PasswordVerdict::Matched:
      break;
  }
  // The verdict belongs to the verifier read before the wait. If another has been installed since,
  // a match proves nothing about the current password.
  if (state.password->verifier() != verifier) co_return std::unexpected(verifier_unavailable());
  co_return Out(credential);
}

}  // namespace

ConnectionRequest::ConnectionRequest(std::vector<common::ip_network::IpNetwork> r, std::string p)
    : routes(std::move(r)), password(std::move(p)) {
  // A short password was copied out of `p`, whose own bytes still hold it.
  p.resize(p.capacity());
  // A moved-from string usually reports length 0, so a wipe without the resize would cover no
  // bytes. Growing to the capacity does not reallocate, so the wipe hits the original buffer.
  common::random::wipe(bytes_of(p));
}

ConnectionRequest::ConnectionRequest(ConnectionRequest&& other) noexcept
    : routes(std::move(other.routes)), password(std::move(other.password)) {
  // A short password was copied, not moved: its bytes are still in the source.
  other.password.resize(other.password.capacity());
  // The order matters: clearing first would set the length to 0 and leave the wipe nothing to
  // overwrite.
  other.wipe_password();
  other.password.clear();
}

ConnectionRequest::~ConnectionRequest() { wipe_password(); }

void ConnectionRequest::wipe_password() { common::random::wipe(bytes_of(password)); }

// The request is taken by reference and must outlive the coroutine. A client that is already
// admitted may call again: with the same credential and acceptable routes it gets its present
// addresses back.
boost::asio::awaitable<common::Result<TunnelAddresses, VpnError>> admit(
    AdmissionState& state, common::rt::Runtime* runtime, std::string sender, ConnectionRequest& request,
    std::shared_ptr<const verification::VerificationObserver> observer) {
  auto not_allowed = [] { return std::unexpected(VpnError::security("identity is not allowed")); };
  {
    // The scope drops the read lock before the password check, so a slow verification does not
    // hold up a writer of the allowlist.
    auto allowlist = co_await state.device_allowlist.read();
    if (!allowlist_admits(*allowlist, sender)) {
      request.wipe_password();
      co_return not_allowed();
    }
  }
  if (auto routes = check_default_route_request(request.routes); !routes) {
    request.wipe_password();
    co_return std::unexpected(std::move(routes.error()));
  }
  auto credential = co_await check_password(state, runtime, sender, request, std::move(observer));
  if (!credential) co_return std::unexpected(std::move(credential.error()));

  // The second policy check holds its lock until the lease is in place: a policy change cannot
  // come between them.
  auto allowlist = co_await state.device_allowlist.read();
  if (!allowlist_admits(*allowlist, sender)) co_return not_allowed();
  bool changed = false;
  auto notify = [&] {
    if (changed) state.notify_changed();
  };
  // This error stands unless a step below replaces it: it is the answer when the pool has no free
  // address and when the table has no pool.
  common::Result<TunnelAddresses, VpnError> out = std::unexpected(VpnError::state("VPN host address pool is exhausted"));
  {
    auto table = co_await state.leases.write();
    // The clock is read after the write lock is granted, so time spent waiting for the lock counts
    // towards idleness.
    const std::uint64_t now = state.clock_millis();
    // Running this before the take lets the addresses of idle classic leases serve this request,
    // even when the pool was empty a moment ago.
    changed = expire_idle_leases(*table, now);
    if (auto found = table->by_identity.find(sender); found != table->by_identity.end()) {
      LeaseHandle existing = found->second;
      if (!same_credential(existing->credential, *credential)) {
        retire_session(*table, existing);
        changed = true;
      } else {
        auto reuse = renew_existing_lease({existing->last_activity, existing->home != nullptr, existing->routes},
                                          request.routes, now);
        // On an error the existing lease stays in the table untouched, and only this request
        // fails.
        if (!reuse) {
          out = std::unexpected(std::move(reuse.error()));
        } else if (*reuse == LeaseReuse::Reused) {
          out = TunnelAddresses{existing->tunnel_ipv4, existing->tunnel_ipv6};
        } else {
          retire_session(*table, existing);
          changed = true;
        }
        // Both locks are let go before the signal, so a woken waiter does not run into them. The
        // change to report here can only be an idle lease expired above.
        if (!reuse || *reuse == LeaseReuse::Reused) {
          table.release();
          allowlist.release();
          notify();
          co_return out;
        }
      }
    }
    auto taken = table->pool ? table->pool->take() : common::Result<std::optional<AddressReservation>, VpnError>(std::nullopt);
    if (!taken) {
      out = std::unexpected(std::move(taken.error()));
    } else if (*taken) {
      // Until consume is called the reservation gives the address back when it is destroyed, which
      // also covers an exception while the lease is being built.
      AddressReservation reservation = std::move(**taken);
      const std::array<std::uint8_t, 4> ipv4 = reservation.address().to_bytes();
      auto ipv6 = home_admission::home_tunnel_ipv6_twin(ipv4);
      if (!ipv6) {
        out = std::unexpected(VpnError::state("VPN host generated an invalid lease"));  // the address goes back
      } else {
        auto lease = std::make_shared<ClientLease>(ClientLease::Fields{.identity = sender,
                                                                       .home = nullptr,
                                                                       .tunnel_ipv6 = *ipv6,
                                                                       .tunnel_ipv4 = ipv4,
                                                                       .id = state.next_lease_id.fetch_add(1),
                                                                       .admitted_at = now,
                                                                       .routes = request.routes,
                                                                       .credential = *credential});
        // From here retire_session is what returns the address. Without this call the reservation
        // would free it at the end of the scope, and the next client could be given an address in
        // use.
        reservation.consume();
        index_lease(*table, lease);
        changed = true;
        out = TunnelAddresses{ipv4, *ipv6};
      }
    }
  }
  allowlist.release();
  notify();
  co_return out;
}

}  // namespace mesh_vpn::admission::classic
