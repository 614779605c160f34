/*
 * Decides a Home admission request and, as a separate step, commits the session the decision
 * prepared. decide() copies shared state into snapshots, one lock at a time, lets the decision::
 * rules judge each one, and ends in a refusal, a reconnect demand, the grant of the existing
 * session, or a PreparedAdmission that owns the gate, the new lease and a handle to the lease it
 * replaces. A prepared lease is neither indexed nor activated until commit(), which checks again
 * whatever may have moved since, first in passing and then with the four locks it needs held
 * together. The sender's endpoint is looked up anew at several points, because it can disappear
 * while a coroutine waits.
 */
#include "mesh_vpn/admission/home_admission/decide.h"

#include <limits>
#include <utility>

#include "common/log.h"
#include "common/random.h"
#include "mesh_vpn/admission/home_admission/decision.h"
#include "mesh_vpn/admission/home_admission/route_set.h"
#include "mesh_vpn/admission/password_access.h"
#include "mesh_vpn/home_runtime/password_access.h"
#include "mesh_vpn/home_setup/snapshot.h"
#include "mesh_vpn/label.h"

namespace mesh_vpn::admission::home_admission {

namespace {

constexpr std::string_view kTarget = "mesh_vpn::admission::home_admission";

VpnError unavailable() { return VpnError::state("Home admission state is unavailable"); }

using home_authorization::AdmittedEndpoint;
using home_authorization::HomeAuthorization;
using home_authorization::HomeAuthorizationInner;


bool allowed_by(const DeviceAllowlist& allowlist, std::string_view identity) { return allowlist_admits(allowlist, identity); }

HomeDecision refused(Refusal refusal, const HomeAdmissionRequest& request) { return refuse(refusal, request); }

// The access basis of a prepared session: its password grant still current and password access
// still on, or the allowlist still admitting the device.
boost::asio::awaitable<bool> access_basis_holds(AdmissionState& state, const ClientLease& lease) {
  // The lease must have a Home part; commit() makes sure of that before its checks lead here.
  const HomeLease& home = *lease.home;
  if (home.password_admitted()) {
    // A grant names the verifier generation it was given under, so a generation that moved on
    // between decide() and commit() fails the prepared session.
    if (!state.password || !state.password->verifier_is_current(home.password_grant().verifier_generation)) co_return false;
    co_return co_await password_access_enabled(state);
  }
  auto allowlist = co_await state.device_allowlist.read();
  co_return allowed_by(*allowlist, lease.identity);
}

}  // namespace

namespace {
// A free coroutine keeps its by-value parameters in its own frame, so the lister and the policy
// stay alive across the await even if the callable that started it is gone. The runtime is only
// referenced and must outlive the call. The error of a failed check is dropped: the caller learns
// just that the network no longer holds.
boost::asio::awaitable<bool> network_still_holds(common::rt::Runtime& runtime,
                                                 std::shared_ptr<platform::network_interfaces::InterfaceLister> lister,
                                                 config::HostHomePolicy policy) {
  auto checked = co_await home_setup::checked_inventory(runtime, *lister, std::move(policy));
  co_return checked.has_value();
}
}  // namespace

// The returned callable shares ownership of the lister but refers to the runtime, which must
// outlive it.
std::function<boost::asio::awaitable<bool>(config::HostHomePolicy)> inventory_network_check(
    common::rt::Runtime& runtime, std::shared_ptr<platform::network_interfaces::InterfaceLister> lister) {
  return [&runtime, lister = std::move(lister)](config::HostHomePolicy policy) {
    return network_still_holds(runtime, lister, std::move(policy));
  };
}

std::optional<std::array<std::uint8_t, 16>> home_tunnel_ipv6_twin(const std::array<std::uint8_t, 4>& ipv4) {
  if (ipv4[0] != 10 || ipv4[1] != 77 || ipv4[2] != 0 || ipv4[3] < 2 || ipv4[3] == 255) return std::nullopt;
  std::array<std::uint8_t, 16> v6{0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b};
  v6[15] = ipv4[3];
  return v6;
}

// --- decision ---------------------------------------------------------------------------------

boost::asio::awaitable<common::Result<HomeDecision, VpnError>> decide(DecisionInputs inputs, DecisionServices services) {
  // These references point into the by-value inputs, which live in the coroutine frame, so they
  // hold across every await. The request is deliberately mutable: its password is wiped on the
  // way.
  HomeAdmissionRequest& request = inputs.request;
  AdmissionState& state = *inputs.admission;
  const std::string& identity = inputs.identity;
  const AdmittedEndpoint& endpoint = inputs.endpoint;
  // Asks the mesh afresh on each call and discards what it finds: only the presence of an endpoint
  // under this session key matters, and the endpoint from the inputs stays the one the session is
  // bound to.
  auto endpoint_check = [&]() -> common::Result<void, VpnError> {
    if (!services.mesh) return std::unexpected(VpnError::security("Home payload has no matching live authenticated endpoint"));
    auto found = services.mesh->home_sender_endpoint(identity, endpoint.session_key);
    if (!found) return std::unexpected(std::move(found.error()));
    return {};
  };

  // Entry and access: the reads, then the checks.
  if (auto ok = endpoint_check(); !ok) co_return std::unexpected(std::move(ok.error()));
  decision::AccessSnapshot access{.identity = identity,
                                  .readiness = services.readiness ? std::optional(services.readiness()) : std::nullopt,
                                  .paired = false,
                                  .password_access = false,
                                  .internet_forwarding = state.internet_forwarding,
                                  .host_access = std::nullopt};
  {
    // Each read guard sits in its own block, so it is released before the next await.
    auto allowlist = co_await state.device_allowlist.read();
    access.paired = allowed_by(*allowlist, identity);
  }
  // Read only for a device that is not on the allowlist; for a paired one, false means not looked
  // up rather than switched off.
  if (!access.paired) access.password_access = co_await password_access_enabled(state);
  {
    auto policy = co_await state.host_access_policy.read();
    access.host_access = *policy;
  }
  // The clock is read after the locks were waited for, so that waiting time counts when the
  // snapshot is judged.
  const auto admitted = decision::decide(access, request, state.clock->now());
  // A refusal is a successful result that carries a decision to send back; std::unexpected is kept
  // for errors.
  if (const auto* refusal = std::get_if<Refusal>(&admitted)) co_return refused(*refusal, request);
  const bool paired = std::get<decision::Admitted>(admitted).paired;
  const bool internet = request.mode == config::HomeConnectionMode::HomeInternet;

  // Admission gate.
  if (auto ok = endpoint_check(); !ok) co_return std::unexpected(std::move(ok.error()));
  // The guard is held until this function returns or moves on inside the PreparedAdmission, so
  // everything from here through commit() runs under it. Entering may wait, hence the endpoint
  // check on both sides.
  auto entered = co_await state.gates->enter(identity);
  if (!entered) co_return std::unexpected(std::move(entered.error()));
  AdmissionGateGuard gate = std::move(*entered);
  if (auto ok = endpoint_check(); !ok) co_return std::unexpected(std::move(ok.error()));

  // Access password. The request is kept first, while it still holds its password: the password
  // is wiped below, yet a repeat of this attempt that adds, drops or changes it is other input.
  const KeptRequest offered = state.request_digest.keep(request);
  bool password_admitted = false;
  PasswordGrant grant{};
  if (paired) {
    // The allowlist alone admits this device, so a password it sent anyway is wiped unchecked and
    // password_admitted stays false.
    wipe_access_password(request);
  } else {
    password_admitted = true;
    const std::string client = label::abbreviate_label(identity);
    decision::PasswordSnapshot passwords;
    LeaseHandle live = co_await leases::live_lease(state, identity);
    // An earlier grant is put forward only when the live session was itself admitted by password
    // and its verifier generation is still current. Otherwise the rules see no stored grant.
    if (live && live->home && live->home->password_admitted() &&
        state.password->verifier_is_current(live->home->password_grant().verifier_generation)) {
      passwords.stored = live->home->password_grant();
      passwords.stored_session = live->home->session_id();
    }
    // This handle is kept to compare with the verifier in force once the verification is over.
    passwords.verifier = state.password->verifier();
    auto checked = decision::decide_password(passwords, request);
    if (const auto* refusal = std::get_if<Refusal>(&checked)) co_return refused(*refusal, request);
    if (const auto* passed = std::get_if<decision::PasswordPassed>(&checked)) grant = passed->grant;
    if (const auto* verify = std::get_if<decision::VerifyPassword>(&checked)) {
      if (!services.runtime) co_return std::unexpected(VpnError::state("Home password verification worker failed"));
      std::string offered_password = std::move(*request.access_password);
      // Wiped even after the move, because a moved-from short string may still hold its characters
      // in its own buffer.
      wipe_access_password(request);
      home_runtime::password_access::CandidatePassword password(std::move(offered_password));
      std::string attempt_client = identity;
      std::shared_ptr<const std::string> verifier_text = passwords.verifier->verifier;
      auto verdict = co_await home_runtime::password_access::verify_offered_password(
          *state.password, *services.runtime, std::move(attempt_client), std::move(verifier_text), std::move(password));
      if (!verdict) co_return std::unexpected(std::move(verdict.error()));
      // The verifier is fetched again after the await: if it was replaced while the worker ran,
      // the verdict belongs to the old one, and the rules are told so.
      const auto verified = decision::after_verification({.verdict = *verdict,
                                                          .verifier_unchanged = state.password->verifier() == passwords.verifier,
                                                          .first = !passwords.stored});
      // Only the abbreviated label goes into these log lines.
      switch (verified.note) {
        case decision::PasswordNote::AttemptsLimited:
          common::log::warn(kTarget, "Home access password attempts limited", {{"client", client}});
          break;
        case decision::PasswordNote::Rejected:
          common::log::warn(kTarget, "Home access password rejected", {{"client", client}});
          break;
        case decision::PasswordNote::FirstAccepted:
          common::log::info(kTarget, "Home access password accepted", {{"client", client}});
          break;
        case decision::PasswordNote::None: break;
      }
      if (verified.refusal) co_return refused(*verified.refusal, request);
      // The candidate grant was drawn up before the verification and takes effect only here, once
      // no refusal came back.
      grant = verify->candidate;
    }
  }
  // Covers the branch that passed without a verification. From here on the password is compared
  // only through the digest in the offered request.
  wipe_access_password(request);

  // Home policy and network.
  decision::PolicySnapshot policy_read;
  {
    // The policy is copied out so that the lock is free during the network check, which may take a
    // while.
    auto policy = co_await state.home_policy.read();
    policy_read.policy = *policy;
  }
  // Without a policy or a check service, network_unchanged keeps the snapshot's default.
  if (policy_read.policy && services.network_check)
    policy_read.network_unchanged = co_await services.network_check(*policy_read.policy);
  if (auto refusal = decision::decide_policy(policy_read)) co_return refused(*refusal, request);
  // Relies on decide_policy having refused an absent policy. The rest of the decision uses this
  // one copy; if the shared policy moves on meanwhile, commit() notices by the generation.
  const config::HostHomePolicy& copy = *policy_read.policy;
  if (auto ok = endpoint_check(); !ok) co_return std::unexpected(std::move(ok.error()));

  // Current session.
  LeaseHandle live = co_await leases::live_lease(state, identity);
  decision::SessionSnapshot session_read{.generation = copy.generation,
                                         .allow_home_internet = copy.allow_home_internet,
                                         .live_lease = live != nullptr,
                                         .home = std::nullopt};
  std::optional<KeptRequest> latest;
  // A live classic lease leaves the home part of the snapshot empty while live_lease is true, so
  // the rules can tell it from having no lease.
  if (live && live->home) {
    HomeLease& session = *live->home;
    auto kept = session.latest_request();
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    latest.emplace(std::move(*kept));
    const KeptRequest& creating = session.creating_request();
    const HomeAuthorization handle(session.authorization());
    // Both comparisons use the request as kept before the wipe. If a device repeats its creating
    // attempt with another password, the attempt ids match but same_as_creating is false, which
    // exposes the reused id.
    session_read.home = decision::LiveHomeSession{.session_id = session.session_id(),
                                             .policy_generation = session.policy_generation(),
                                             .creating_attempt = creating.request.attempt_id,
                                             .latest_attempt = latest->request.attempt_id,
                                             .same_as_creating = same_input(creating, offered),
                                             .same_as_latest = same_input(*latest, offered),
                                             .first_mode = creating.request.mode,
                                             .first_strict_dns = creating.request.strict_dns,
                                             .binding_current = handle.revalidate_for_directory(endpoint).has_value()};
  }
  const auto step = decision::decide_session(session_read, request);
  if (const auto* refusal = std::get_if<Refusal>(&step)) co_return refused(*refusal, request);
  if (const auto* reconnect = std::get_if<decision::Reconnect>(&step))
    co_return HomeDecision(reconnect_required(request, reconnect->current, reconnect->generation));
  // Both steps renew the existing authorization and answer with its grant; only a renewal also
  // replaces the session's latest request.
  if (std::holds_alternative<decision::ConfirmAttempt>(step) || std::holds_alternative<decision::RenewSession>(step)) {
    HomeLease& session = *live->home;
    HomeAuthorization handle(session.authorization());
    if (auto ok = endpoint_check(); !ok) co_return std::unexpected(std::move(ok.error()));
    // Renewed before the request is stored, so a failed renewal leaves the latest request as it
    // was.
    if (auto ok = handle.renew(endpoint); !ok) co_return std::unexpected(std::move(ok.error()));
    const bool renewal = std::holds_alternative<decision::RenewSession>(step);
    const bool previous_hidden = latest->request.sharing_hidden;
    if (renewal) {
      if (auto ok = session.store_latest(offered); !ok) co_return std::unexpected(std::move(ok.error()));
    }
    // Records the activity that keeps the lease live. An error here ends the request although the
    // authorization has already been renewed.
    if (auto ok = co_await leases::lease_for_sender(state, live); !ok) co_return std::unexpected(std::move(ok.error()));
    if (renewal) {
      // The Home directory bookkeeping: a device behind the session's revision marks it stale;
      // either that or a changed sharing choice wakes the directory's watchers.
      if (request.directory_revision < session.directory_revision.load()) session.directory_stale.store(true);
      // With the session at revision 7, a device reporting 5 wakes the watchers, while one
      // reporting 7 does so only if its sharing choice changed. The watch is stored with the value
      // it already holds: the store itself is the signal.
      if (request.directory_revision < session.directory_revision.load() || previous_hidden != request.sharing_hidden)
        state.first_watch.store(state.first_watch.snapshot().first);
    }
    HomeGrant confirmed = session.authorization()->grant();
    // Changed on a copy: the grant inside the authorization keeps its own attempt id, and the
    // device gets back the one it just sent.
    confirmed.attempt_id = request.attempt_id;
    co_return HomeDecision(std::move(confirmed));
  }
  // Null when there is nothing to replace; commit() compares the table's entry with this handle.
  LeaseHandle replaced = std::get<decision::NewSession>(step).replacing ? live : nullptr;

  // New session.
  bool interface_unchanged = false;
  {
    // Compares just the selected interface with the copy; any other policy change is left to the
    // generation check in commit().
    auto current = co_await state.home_policy.read();
    interface_unchanged = current->has_value() && (*current)->selected_interface == copy.selected_interface;
  }
  // Without configured DNS servers, the fallback is the home network's resolvers as the run's
  // preflight recorded them.
  std::vector<config::SocketAddress> fallback = state.configuration.fallback_resolvers;
  if (fallback.empty()) {
    auto recorded = co_await state.dns_servers.read();
    if (*recorded) fallback = **recorded;
  }
  auto route_set = build_route_set(copy, internet, request.strict_dns, fallback, interface_unchanged);
  if (!route_set) co_return std::unexpected(std::move(route_set.error()));
  std::shared_ptr<classic::AddressPool> pool;
  {
    // Only the pool's handle is taken under the lease lock; the address itself is drawn after the
    // lock is released.
    auto table = co_await state.leases.read();
    pool = table->pool;
  }
  // Two layers: a failed result is an error, while an empty value inside a good one means no
  // address was available and becomes a refusal.
  auto taken = pool->take();
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  if (auto refusal = decision::decide_address(taken->has_value())) co_return refused(*refusal, request);
  classic::AddressReservation reservation = std::move(**taken);
  const std::array<std::uint8_t, 4> ipv4 = reservation.address().to_bytes();
  auto ipv6 = home_tunnel_ipv6_twin(ipv4);
  if (!ipv6) co_return std::unexpected(unavailable());
  auto session_id = HomeSessionId::create(common::random::bytes<16>());
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));

  HomeGrant new_grant{.host_name = state.configuration.host_name ? state.configuration.host_name
                                                                  : std::optional<std::string>(copy.display_name),
                      .route_set = std::move(route_set->admitted),
                      .attempt_id = request.attempt_id,
                      .session_id = *session_id,
                      .tunnel_ipv6 = *ipv6,
                      .tunnel_ipv4 = ipv4,
                      .directory_available = state.configuration.directory_available};
  // The authorization exists from here but is activated only by commit().
  auto authorization = HomeAuthorizationInner::create(std::move(new_grant), endpoint, false, state.clock);
  // Fields refers to the offered request without owning it, so it must stay alive until the
  // constructor returns; the lease keeps its own copies. The reservation moves in and is held as
  // long as the Home lease lives.
  auto home = std::make_shared<HomeLease>(HomeLease::Fields{.password_admitted = password_admitted,
                                                            .grant = grant,
                                                            .request = offered,
                                                            .policy_generation = copy.generation,
                                                            .authorization = authorization,
                                                            .reservation = std::move(reservation)});
  // The counter gives each lease its own id, which keeps two leases with the same deadline apart
  // in the expiry queue.
  auto lease = std::make_shared<ClientLease>(ClientLease::Fields{.identity = identity,
                                                                 .home = std::move(home),
                                                                 .tunnel_ipv6 = *ipv6,
                                                                 .tunnel_ipv4 = ipv4,
                                                                 .id = state.next_lease_id.fetch_add(1),
                                                                 .admitted_at = state.clock_millis()});
  co_return HomeDecision(PreparedAdmission{.gate = std::move(gate),
                                           .endpoint = endpoint,
                                           .lease = std::move(lease),
                                           .replaced = std::move(replaced),
                                           .committed = false});
}

// --- commit -----------------------------------------------------------------------------------

boost::asio::awaitable<common::Result<void, VpnError>> check_still_current(AdmissionState& state,
                                                                          const PreparedAdmission& prepared) {
  // The locks here are taken one after another and are gone on return, so a pass is only a
  // provisional answer. commit() repeats the decisive tests with its locks held together.
  auto changed = [] { return std::unexpected(VpnError::security("Home admission predecessor or policy changed")); };
  const ClientLease& lease = *prepared.lease;
  if (!(co_await access_basis_holds(state, lease))) co_return changed();
  {
    auto policy = co_await state.home_policy.read();
    if (!policy->has_value() || (*policy)->generation != lease.home->policy_generation()) co_return changed();
  }
  auto table = co_await state.leases.read();
  // The table must still hold the very lease that decide() saw as the one to replace, or still
  // agree with there being none.
  if (!entry_unchanged(table->by_identity, lease.identity, prepared.replaced)) co_return changed();
  co_return common::Result<void, VpnError>{};
}

// Runs in a fixed order: provisional checks, revocation of the replaced Home session, the checks
// again, the four locks, the final checks, then retire, activate and index. The arguments are
// references and must outlive the coroutine.
boost::asio::awaitable<common::Result<HomeGrant, VpnError>> commit(PreparedAdmission& prepared, AdmissionState& state,
                                                                  const DecisionServices& services) {
  if (!prepared.lease || !prepared.lease->home) co_return std::unexpected(unavailable());
  const LeaseHandle lease = prepared.lease;
  auto endpoint_check = [&]() -> common::Result<void, VpnError> {
    if (!services.mesh) return std::unexpected(VpnError::security("Home payload has no matching live authenticated endpoint"));
    auto found = services.mesh->home_sender_endpoint(lease->identity, prepared.endpoint.session_key);
    if (!found) return std::unexpected(std::move(found.error()));
    return {};
  };
  if (services.before_commit_checks) services.before_commit_checks();
  // A failure up to here leaves the replaced session untouched.
  if (auto ok = co_await check_still_current(state, prepared); !ok) co_return std::unexpected(std::move(ok.error()));
  if (auto ok = endpoint_check(); !ok) co_return std::unexpected(std::move(ok.error()));

  // A replaced classic lease has no authorization to revoke, so a failure before the final checks
  // pass leaves it in the table.
  const bool replacing = prepared.replaced && prepared.replaced->home;
  // From the revocation on, the replaced session is dead whatever happens.
  auto fail = [&](VpnError error) -> boost::asio::awaitable<common::Result<HomeGrant, VpnError>> {
    if (replacing) {
      bool retired = false;
      {
        // Takes the lease lock for writing, so callers must release their own table guard first or
        // this would wait on itself.
        auto table = co_await state.leases.write();
        auto found = table->by_identity.find(prepared.replaced->identity);
        // Compares handles, not identities: if another lease has taken the entry meanwhile, it
        // must stay.
        if (found != table->by_identity.end() && found->second == prepared.replaced) {
          retire_session(*table, prepared.replaced);
          retired = true;
        }
      }
      if (retired) state.notify_changed();
    }
    co_return std::unexpected(std::move(error));
  };
  // Awaited before any of the locks below is taken, and ahead of activation, so that the old
  // authorization ends before the new one begins.
  if (replacing) co_await prepared.replaced->home->authorization()->revoke();
  // The revocation may have suspended, so the earlier answer no longer counts.
  if (auto ok = co_await check_still_current(state, prepared); !ok) {
    VpnError error = std::move(ok.error());
    co_return co_await fail(std::move(error));
  }

  // The four guards are held together until the lease is indexed, so what the final checks read
  // cannot change before it is acted on. Code that nests these locks must take them in the same
  // order, or two coroutines could block each other.
  auto home_policy = co_await state.home_policy.read();
  auto allowlist = co_await state.device_allowlist.read();
  auto access = co_await state.host_access_policy.read();
  auto table = co_await state.leases.write();
  // Acquiring the locks may have waited, so the endpoint is checked once more. On the successful
  // path nothing is awaited from here to the end.
  if (auto ok = endpoint_check(); !ok) {
    VpnError error = std::move(ok.error());
    table.release();
    access.release();
    allowlist.release();
    home_policy.release();
    co_return co_await fail(std::move(error));
  }
  const HomeLease& home = *lease->home;
  const auto now = state.clock->now();
  bool holds = true;
  if (home.password_admitted()) {
    holds = state.password && state.password->verifier_is_current(home.password_grant().verifier_generation) &&
            state.password->has_verifier() && access->has_value();
  } else {
    holds = allowed_by(*allowlist, lease->identity);
  }
  // The bound is exclusive: access valid until second 100 still holds at 99 and no longer at 100.
  // The approved list matters only for a device admitted by allowlist; a password device needs the
  // verifier tested above instead. The presence test comes first because the later terms
  // dereference the access record.
  holds = holds && access->has_value() && now < (*access)->valid_until && (*access)->confirmed &&
          (home.password_admitted() || (*access)->approved.contains(lease->identity));
  holds = holds && home_policy->has_value() && (*home_policy)->generation == home.policy_generation();
  holds = holds && entry_unchanged(table->by_identity, lease->identity, prepared.replaced);
  if (!holds) {
    table.release();
    access.release();
    allowlist.release();
    home_policy.release();
    VpnError error = VpnError::security("Home admission changed while preparing");
    co_return co_await fail(std::move(error));
  }
  // Must precede index_lease, which expects any earlier lease of the identity to be gone already.
  // This also retires a replaced classic lease.
  if (prepared.replaced) retire_session(*table, prepared.replaced);
  // The replaced lease is already retired by now, so a failed activation skips fail() and only
  // announces the change; the new lease never enters the table.
  if (auto ok = home.authorization()->activate(); !ok) {
    VpnError error = std::move(ok.error());
    table.release();
    access.release();
    allowlist.release();
    home_policy.release();
    state.notify_changed();
    co_return std::unexpected(std::move(error));
  }
  // Restarts the idle window, so time spent between preparing and committing is not charged to the
  // device. Prepared at 1,000 ms and committed at 9,000, the lease goes idle at 69,000 instead of
  // 61,000. It has to come before indexing, which expects the activity to be current.
  lease->last_activity.store(state.clock_millis(), std::memory_order_release);
  index_lease(*table, lease);
  state.notify_changed();
  // Set only once the lease is indexed; every failing return above leaves it as it was.
  prepared.committed = true;
  HomeGrant grant = home.authorization()->grant();
  co_return grant;
}

}  // namespace mesh_vpn::admission::home_admission
