// HomeAuthorization: the authority under which one admitted Home device exchanges packets with
// the host (or, on a Home client, under which this host reaches its Home host). One shared record
// per device (HomeAuthorizationInner) holds the grant and the mutable validity; handles point at
// it, and a handle made for one sender is also bound to the relay endpoint the sender spoke
// through. An authorization is valid while it is active, not revoked, renewed or touched less
// than 60 s ago and, for a bound handle, still reached through its admitted, live endpoint.
//
//   auto inner = HomeAuthorizationInner::create(grant, endpoint, /*active=*/false, clock);
//   HomeAuthorization kept(inner);                                   // the admission state's handle
//   if (auto ok = inner->activate(); !ok) ...
//   auto bound = HomeAuthorization::authorize_sender(inner, engine, sender, session_key);
//   if (auto ok = bound->revalidate(); !ok) drop(ok.error());      // for every packet batch
//   auto written = co_await run_while_valid(*bound, device.write(packet));
//   auto confirmed = co_await confirm(*bound);                       // holds off a revocation
//   co_await inner->revoke();                                        // returns once none is held
//
// Everything here may be called from any thread. The state lock is held only for short reads and
// writes of its fields, never across a call into another component or an await; the revocation
// token and the change notice are observed without it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/once_cell.h"
#include "common/poison_mutex.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/clock.h"
#include "common/rt/notify.h"
#include "common/rt/rw_lock.h"
#include "mesh_vpn/address_ranges.h"
#include "mesh_vpn/admission/home_admission/home_admission.h"
#include "mesh_vpn/admission/home_authorization_view.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/home_ids.h"
#include "mesh_vpn/userspace_gateway/home_dns.h"
#include "mesh_vpn/userspace_gateway/mdns.h"

namespace mesh_vpn::admission::home_authorization {

using Clock = common::rt::Clock;
using Instant = Clock::Instant;
using SessionKey = std::array<std::uint8_t, 32>;
using home_admission::HomeGrant;

// Validity after creation, activation, touch and renewal.
inline constexpr std::chrono::seconds kLifetime{60};

// The relay client's hold on an endpoint's peer session: it ends when the session is cancelled
// or the local identity's registration that it names is gone, and never comes back.
class EndpointLink {
 public:
  virtual ~EndpointLink() = default;
  virtual bool ended() const = 0;
  // Completes once ended() is true (at once when it is). An abort through the cancellation slot
  // ends the wait with operation_aborted.
  virtual boost::asio::awaitable<void> wait_ended() const = 0;
  // A waiter notified whenever ended() may have become true (register it, then look), for a wait
  // without a coroutine of its own; none when only wait_ended() tells.
  virtual std::optional<common::rt::Notify::Waiter> end_waiter() const { return std::nullopt; }
};

// An authenticated relay endpoint of a peer: the endpoint may not be used at or after its
// deadline; the key names the relay peer session the peer speaks through; the link is the relay
// client's data carried along (none: the endpoint never ends by itself).
struct AdmittedEndpoint {
  Instant deadline{};
  SessionKey session_key{};
  std::shared_ptr<const EndpointLink> link{};
};

// What an authorization asks of the mesh engine about relay endpoints. Neither call waits.
class EndpointAuthority {
 public:
  virtual ~EndpointAuthority() = default;
  // The authenticated endpoint of `sender`'s peer session with the engine's identity under
  // `session_key`; `Security` "Home payload has no matching live authenticated endpoint" when
  // there is none or the engine is stopping.
  virtual common::Result<AdmittedEndpoint, VpnError> home_sender_endpoint(std::string_view sender,
                                                                         const SessionKey& session_key) const = 0;
  // The same error unless the endpoint is still a live authenticated endpoint of the engine.
  virtual common::Result<void, VpnError> check_home_endpoint(const AdmittedEndpoint& endpoint) const = 0;
};

// A sender's endpoint and a weak reference to the engine that vouched for it, so that the binding
// can ask again without keeping the engine alive. Immutable.
struct EndpointBinding {
  AdmittedEndpoint endpoint;
  std::weak_ptr<const EndpointAuthority> mesh;
};

class HomeAuthorization;
class ConfirmedHomeAuthorization;
class CheckMoment;

// The shared record of one admitted device.
class HomeAuthorizationInner final : public HomeAuthorizationView,
                                     public std::enable_shared_from_this<HomeAuthorizationInner> {
 public:
  // expires_at = now + 60 s; `active` false until activate() (the host's admission), true for a
  // Home client's own authorization.
  static std::shared_ptr<HomeAuthorizationInner> create(HomeGrant grant, AdmittedEndpoint endpoint, bool active,
                                                        std::shared_ptr<Clock> clock = Clock::steady());
  HomeAuthorizationInner(const HomeAuthorizationInner&) = delete;
  HomeAuthorizationInner& operator=(const HomeAuthorizationInner&) = delete;

  const HomeGrant& grant() const { return grant_; }
  // The grant's admitted routes as one shared list, and the per-packet route test against it: the
  // list is compiled on the first test and served from that table for the authorization's life.
  const std::shared_ptr<const address_ranges::RouteList>& admitted_routes() const { return admitted_routes_; }
  address_ranges::RouteSetCache& route_set() const { return route_set_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  // Cancelled once, by revoke(); never reset.
  const common::rt::CancellationToken& revocation() const { return revocation_; }
  // A read permit of the in-flight lock when one is free now, for a step that does not wait:
  // while it is held, revoke() cannot return. None once a revocation holds or waits for the lock.
  std::optional<common::rt::RwLock<void>::Guard> try_hold_in_flight() const { return in_flight_.try_read(); }
  // Signalled after every activation and renewal.
  common::rt::Notify& changed() const { return changed_; }

  // `State` "Home authorization state is unavailable" (poisoned lock); `HomeReadmissionRequired`
  // once revoked; else active, valid for another 60 s, and the change signalled.
  common::Result<void, VpnError> activate();
  // Stores the scope once; a second one is dropped: `State` "Home multicast DNS scope was
  // initialized twice".
  common::Result<void, VpnError> set_mdns_scope(userspace_gateway::mdns::HomeMdnsScope scope);
  const userspace_gateway::mdns::HomeMdnsScope* mdns_scope() const { return mdns_scope_.get(); }
  // Cancels the revocation token, then waits until every ConfirmedHomeAuthorization of this
  // authorization has been dropped. Never fails. Must not be awaited by a holder of one.
  boost::asio::awaitable<void> revoke();

  // HomeAuthorizationView: the checks of a handle without a binding.
  common::Result<void, VpnError> revalidate() const override;
  bool home_dns_stopped() const override { return revocation_.is_cancelled(); }
  std::array<std::uint8_t, 16> session_id() const override { return grant_.session_id.bytes(); }
  std::uint64_t policy_generation() const override { return grant_.route_set.generation; }

  // For tests of a broken invariant: marks the state lock as a holder that threw would.
  void poison_for_test() { mutex_.poison(); }

 private:
  friend class HomeAuthorization;
  friend class ConfirmedHomeAuthorization;
  friend class CheckMoment;
  friend struct GuardAccess;
  friend boost::asio::awaitable<common::Result<ConfirmedHomeAuthorization, VpnError>> confirm(
      const HomeAuthorization& handle);

  // The DNS observation fields: the counter of observed queries (the last ordinal handed out),
  // the recorded observation (its age fields unset) and when it was recorded, the ordinal last
  // recorded, the counter value when a failure was recorded (answers to queries already in flight
  // then do not erase it) and whether the counter or the sequence is spent.
  struct DnsObservations {
    std::uint64_t counter = 0;
    std::optional<userspace_gateway::home_dns::HomeDnsObservation> recorded;
    Instant recorded_at{};
    std::uint64_t last_ordinal = 0;
    std::uint64_t failure_pin = 0;
    bool exhausted = false;
  };

  struct State {
    AdmittedEndpoint admitted_endpoint;
    Instant expires_at;
    bool active = false;
    std::optional<HomeAttemptId> renewal_attempt;
    DnsObservations dns;
  };

  HomeAuthorizationInner(HomeGrant grant, AdmittedEndpoint endpoint, bool active, std::shared_ptr<Clock> clock);

  const HomeGrant grant_;
  const std::shared_ptr<const address_ranges::RouteList> admitted_routes_;
  mutable address_ranges::RouteSetCache route_set_;
  const std::shared_ptr<Clock> clock_;
  const common::rt::CancellationToken revocation_;
  mutable common::rt::RwLock<void> in_flight_;
  mutable common::PoisonMutex mutex_;
  State state_;
  mutable common::rt::Notify changed_;
  common::OnceCell<userspace_gateway::mdns::HomeMdnsScope> mdns_scope_;
};

// A handle: the shared record and, for a handle made for one sender, its endpoint binding. Two
// shared pointers; copying allocates nothing.
class HomeAuthorization {
 public:
  // The unbound handle (the admission state's and the lease's).
  explicit HomeAuthorization(std::shared_ptr<HomeAuthorizationInner> inner) : inner_(std::move(inner)) {}

  // A handle bound to the endpoint that `sender`'s payload arrived through (the delivery's peer
  // session key), checked at once: the engine's lookup error as it is, `HomeReadmissionRequired`
  // when that endpoint is not the admitted one.
  static common::Result<HomeAuthorization, VpnError> authorize_sender(std::shared_ptr<HomeAuthorizationInner> inner,
                                                                      const std::shared_ptr<const EndpointAuthority>& mesh,
                                                                      std::string_view sender,
                                                                      const SessionKey& session_key);

  const std::shared_ptr<HomeAuthorizationInner>& inner() const { return inner_; }
  const std::shared_ptr<const EndpointBinding>& binding() const { return binding_; }

  // The check of every packet path: `State` "Home authorization state is unavailable";
  // `HomeReadmissionRequired` when inactive, revoked, at or past its expiry, or (bound) the
  // admitted endpoint is another one or the engine is gone; the engine's endpoint error as it is.
  // Allocates nothing.
  common::Result<void, VpnError> revalidate() const;
  // Revalidates, then valid for another 60 s.
  common::Result<void, VpnError> touch() const;
  // Revalidates; the new endpoint must end after now; then it is the admitted endpoint, valid for
  // another 60 s, and the change signalled. Refused changes leave everything as it was.
  common::Result<void, VpnError> renew(AdmittedEndpoint endpoint) const;
  // Revalidates, then remembers `attempt` as the pending renewal (replacing an earlier one).
  common::Result<void, VpnError> begin_renewal(HomeAttemptId attempt) const;
  // Whether `attempt` is the pending renewal. Does not revalidate.
  common::Result<bool, VpnError> matches(std::span<const std::uint8_t, 16> attempt) const;
  // The host's answer to the pending renewal: `Security` "Home renewal acknowledgement changed
  // admission" unless it answers the pending attempt and grants the same admission; then renew.
  common::Result<void, VpnError> accept_renewal(const HomeGrant& acknowledged, AdmittedEndpoint endpoint) const;
  // Revalidates, then the expiry, or the admitted endpoint's deadline.
  common::Result<Instant, VpnError> revalidate_for_renewal() const;
  common::Result<Instant, VpnError> endpoint_deadline() const;
  // Revalidates; then `Security` "Home endpoint binding changed" unless `endpoint` has the
  // admitted endpoint's deadline and key and that deadline lies after now.
  common::Result<void, VpnError> revalidate_for_directory(const AdmittedEndpoint& endpoint) const;

  // DNS observation. The next query ordinal (1, 2, ...): `State` "Home DNS observation is not
  // applicable" under current-network DNS, "Home DNS observation counter is exhausted" once spent.
  common::Result<std::uint64_t, VpnError> next_dns_ordinal() const;
  // Records the outcome of the query with `ordinal`: `Protocol` "Home DNS observation is
  // inconsistent" for an impossible outcome, the revalidation error, "... counter is exhausted";
  // an ordinal not above the last recorded one, or a success while a failure pinned at or above
  // `ordinal` stands, changes nothing.
  common::Result<void, VpnError> record_dns_observation(std::uint64_t ordinal,
                                                        userspace_gateway::home_dns::HomeDnsTransport transport,
                                                        std::optional<std::uint16_t> response_code,
                                                        std::optional<std::uint8_t> failure) const;
  // The recorded observation with its age, or nothing; the revalidation error, "... exhausted".
  common::Result<std::optional<userspace_gateway::home_dns::HomeDnsObservation>, VpnError> latest_dns_observation()
      const;

  friend bool operator==(const HomeAuthorization& a, const HomeAuthorization& b) {
    return a.inner_ == b.inner_ && a.binding_ == b.binding_;
  }

 private:
  HomeAuthorization(std::shared_ptr<HomeAuthorizationInner> inner, std::shared_ptr<const EndpointBinding> binding)
      : inner_(std::move(inner)), binding_(std::move(binding)) {}

  std::shared_ptr<HomeAuthorizationInner> inner_;
  std::shared_ptr<const EndpointBinding> binding_;
};

// One moment for the per-packet checks of one authorization on this thread: the record's state
// and the clock read once, under one hold of its lock, when it opens, and again at each packet
// after the first (next_packet). While it is open, authorize_sender, touch and check_while_valid
// of a handle of that record made on this thread judge it by that reading instead of reading the
// clock and the state themselves; the revocation and the endpoint link's end are still read at
// each check, and every other call reads afresh. So a revocation or a session's end is caught at
// the next check as before, and a lapse, an endpoint replaced by a renewal or a broken state lock
// at the next packet's checks at the latest. Open one only around steps that do not wait (a
// batch's hand-on begun in place); moments nest, the innermost ruling.
//
//   CheckMoment moment(*inner);                   // the batch's one reading
//   auto bound = HomeAuthorization::authorize_sender(inner, mesh, sender, key);
//   for (packet : batch) { CheckMoment::next_packet(*inner); ... check_while_valid(*bound) ... }
class CheckMoment {
 public:
  explicit CheckMoment(const HomeAuthorizationInner& inner);
  ~CheckMoment();
  CheckMoment(const CheckMoment&) = delete;
  CheckMoment& operator=(const CheckMoment&) = delete;

  // A packet of the batch begins: the first one's checks share the reading made as the moment
  // opened; each later one reads again. Nothing when no moment of `inner` is open on this thread.
  static void next_packet(const HomeAuthorizationInner& inner);

  // What the checks read of the record, at `now`.
  struct Reading {
    bool poisoned = false;
    bool active = false;
    Instant expires_at{};
    Instant admitted_deadline{};
    SessionKey admitted_key{};
    Instant now{};
  };

 private:
  friend struct GuardAccess;
  // Held, so that no other record can take this one's address while the moment is open.
  std::shared_ptr<const HomeAuthorizationInner> inner_;
  Reading reading_;
  bool packet_begun_ = false;
  const CheckMoment* outer_;
};

// A handle together with one held read permit of its authorization's in-flight lock: while any
// exists, a revocation of that authorization cannot complete. Movable, not copyable.
class ConfirmedHomeAuthorization {
 public:
  const HomeAuthorization& authorization() const { return handle_; }

 private:
  friend boost::asio::awaitable<common::Result<ConfirmedHomeAuthorization, VpnError>> confirm(
      const HomeAuthorization& handle);
  ConfirmedHomeAuthorization(HomeAuthorization handle, common::rt::RwLock<void>::Guard permit)
      : handle_(std::move(handle)), permit_(std::move(permit)) {}
  HomeAuthorization handle_;
  common::rt::RwLock<void>::Guard permit_;
};

// Revalidates; waits for a read permit unless revoked first (a revocation wins when both are
// ready); revalidates again with the permit held.
boost::asio::awaitable<common::Result<ConfirmedHomeAuthorization, VpnError>> confirm(const HomeAuthorization& handle);

// The guard's core, for run_while_valid: runs `operation` while the handle stays valid; success
// once it has ended within the validity. With `stop`, the same watch also ends it when `stop` is
// cancelled while the operation waits: the operation is aborted and `stopped()`'s error returned
// (an authorization that ended at the same moment still gives its own error).
boost::asio::awaitable<common::Result<void, VpnError>> guard_while_valid(
    const HomeAuthorization& handle, boost::asio::awaitable<void> operation,
    const common::rt::CancellationToken* stop = nullptr, VpnError (*stopped)() = nullptr);

// The guard's checks alone, for a step that completes without waiting: run before and after the
// step, they give what run_while_valid around it would (no watch is needed while nothing waits).
common::Result<void, VpnError> check_while_valid(const HomeAuthorization& handle);

// Runs `operation` only as long as the handle stays valid, and never past the authorization's
// expiry or the bound endpoint's deadline: the operation's result; `HomeReadmissionRequired` when
// the authorization is inactive, revoked, its binding stale or its endpoint gone, or its deadline
// passes unextended (the operation is then aborted, and its result dropped); `State` "Home
// authorization state is unavailable". A revocation ready together with the result wins. The
// operation runs on the caller's strand (a new one when the caller runs on none).
template <typename T>
boost::asio::awaitable<common::Result<T, VpnError>> run_while_valid(const HomeAuthorization& handle,
                                                                   boost::asio::awaitable<common::Result<T, VpnError>> operation) {
  std::optional<common::Result<T, VpnError>> result;
  auto store = [](std::optional<common::Result<T, VpnError>>& out,
                  boost::asio::awaitable<common::Result<T, VpnError>> op) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(op));
  };
  auto guarded = co_await guard_while_valid(handle, store(result, std::move(operation)));
  if (!guarded) co_return std::unexpected(std::move(guarded.error()));
  co_return std::move(*result);
}

// run_while_valid that also ends when `stop` is cancelled while the operation waits: then
// `stopped()`'s error. One watch serves both, so the operation needs no race of its own against
// `stop` (it should still look at `stop` when it ends, for a cancellation that came with its result).
template <typename T>
boost::asio::awaitable<common::Result<T, VpnError>> run_while_valid_unless(
    const HomeAuthorization& handle, common::rt::CancellationToken stop, VpnError (*stopped)(),
    boost::asio::awaitable<common::Result<T, VpnError>> operation) {
  std::optional<common::Result<T, VpnError>> result;
  auto store = [](std::optional<common::Result<T, VpnError>>& out,
                  boost::asio::awaitable<common::Result<T, VpnError>> op) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(op));
  };
  auto guarded = co_await guard_while_valid(handle, store(result, std::move(operation)), &stop, stopped);
  if (!guarded) co_return std::unexpected(std::move(guarded.error()));
  co_return std::move(*result);
}

}  // namespace mesh_vpn::admission::home_authorization
