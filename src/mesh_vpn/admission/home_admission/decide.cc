#include "mesh_vpn/admission/home_admission/decide.h"

#include <openssl/mem.h>

#include <limits>
#include <utility>

#include "common/blake3.h"
#include "common/log.h"
#include "common/random.h"
#include "mesh_vpn/admission/home_admission/route_set.h"
#include "mesh_vpn/admission/password_access.h"
#include "mesh_vpn/home_runtime/password_access.h"
#include "mesh_vpn/home_setup/snapshot.h"
#include "mesh_vpn/label.h"

namespace mesh_vpn::admission::home_admission {

namespace {

constexpr std::string_view kTarget = "mesh_vpn::admission::home_admission";
constexpr std::uint64_t kRequiredCapabilities = 0x1F;

VpnError unavailable() { return VpnError::state("Home admission state is unavailable"); }

using home_authorization::AdmittedEndpoint;
using home_authorization::HomeAuthorization;
using home_authorization::HomeAuthorizationInner;


std::array<std::uint8_t, 32> password_digest(const std::array<std::uint8_t, 32>& key, std::string_view password) {
  return common::Blake3::keyed_hash(key, std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
}

bool allowed_by(const DeviceAllowlist& allowlist, std::string_view identity) { return allowlist_admits(allowlist, identity); }

HomeDecision refused(Refusal refusal, const HomeAdmissionRequest& request) { return refuse(refusal, request); }

// The access basis of a prepared session: its password grant still current and password access
// still on, or the allowlist still admitting the device.
boost::asio::awaitable<bool> access_basis_holds(AdmissionState& state, const ClientLease& lease) {
  const HomeLease& home = *lease.home;
  if (home.password_admitted()) {
    if (!state.password || !state.password->verifier_is_current(home.password_grant().verifier_generation)) co_return false;
    co_return co_await password_access_enabled(state);
  }
  auto allowlist = co_await state.device_allowlist.read();
  co_return allowed_by(*allowlist, lease.identity);
}

}  // namespace

namespace {
boost::asio::awaitable<bool> network_still_holds(common::rt::Runtime& runtime,
                                                 std::shared_ptr<platform::network_interfaces::InterfaceLister> lister,
                                                 config::HostHomePolicy policy) {
  auto checked = co_await home_setup::checked_inventory(runtime, *lister, std::move(policy));
  co_return checked.has_value();
}
}  // namespace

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
  HomeAdmissionRequest& request = inputs.request;
  AdmissionState& state = *inputs.admission;
  const std::string& identity = inputs.identity;
  const AdmittedEndpoint& endpoint = inputs.endpoint;
  auto endpoint_check = [&]() -> common::Result<void, VpnError> {
    if (!services.mesh) return std::unexpected(VpnError::security("Home payload has no matching live authenticated endpoint"));
    auto found = services.mesh->home_sender_endpoint(identity, endpoint.session_key);
    if (!found) return std::unexpected(std::move(found.error()));
    return {};
  };

  // Entry checks.
  if (auto ok = endpoint_check(); !ok) co_return std::unexpected(std::move(ok.error()));
  if (request.version != 1 || request.required_capabilities != kRequiredCapabilities ||
      (request.supported_capabilities & kRequiredCapabilities) != kRequiredCapabilities)
    co_return refused(Refusal::ProtocolUpdate, request);
  if (services.readiness) {
    switch (services.readiness()) {
      case HostReadiness::NotReady:
        co_return refused(Refusal::HostNotReady, request);
      case HostReadiness::NotLinked:
        co_return refused(Refusal::HostNotLinked, request);
      case HostReadiness::Ready:
        break;
    }
  }
  const bool internet = request.mode == config::HomeConnectionMode::HomeInternet;

  // Access basis.
  bool paired = false;
  {
    auto allowlist = co_await state.device_allowlist.read();
    paired = allowed_by(*allowlist, identity);
  }
  const auto now = state.clock->now();
  if (paired) {
    if (internet && !state.internet_forwarding) co_return refused(Refusal::HostLanOnly, request);
    auto policy = co_await state.host_access_policy.read();
    if (!policy->has_value()) co_return refused(Refusal::ConfirmationPending, request);
    switch ((*policy)->verdict(identity, now)) {
      case AccessVerdict::PolicyPending:
        co_return refused(Refusal::ConfirmationPending, request);
      case AccessVerdict::DeviceNotAllowed:
        co_return refused(Refusal::DeviceNotAllowed, request);
      case AccessVerdict::Admitted:
        break;
    }
  } else {
    const bool enabled = co_await password_access_enabled(state);
    if (!enabled)
      co_return refused(request.access_password ? Refusal::PasswordNotAccepted : Refusal::DeviceNotAllowed, request);
    if (internet && !state.internet_forwarding) co_return refused(Refusal::HostLanOnly, request);
    auto policy = co_await state.host_access_policy.read();
    if (!policy->has_value() || now >= (*policy)->valid_until || !(*policy)->confirmed)
      co_return refused(Refusal::ConfirmationPending, request);
  }

  // Admission gate.
  if (auto ok = endpoint_check(); !ok) co_return std::unexpected(std::move(ok.error()));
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
    wipe_access_password(request);
  } else {
    password_admitted = true;
    const std::string client = label::abbreviate_label(identity);
    LeaseHandle live = co_await leases::live_lease(state, identity);
    std::optional<PasswordGrant> stored;
    std::optional<HomeSessionId> stored_session;
    if (live && live->home && live->home->password_admitted() &&
        state.password->verifier_is_current(live->home->password_grant().verifier_generation)) {
      stored = live->home->password_grant();
      stored_session = live->home->session_id();
    }
    bool passed = false;
    if (request.operation == HomeOperation::Renew) {
      if (!stored || !request.session_id || *request.session_id != *stored_session)
        co_return refused(Refusal::PasswordSessionExpired, request);
      grant = *stored;
      passed = true;
    }
    if (!passed) {
      auto verifier = state.password->verifier();
      if (!verifier) co_return refused(Refusal::PasswordNotAccepted, request);
      if (!request.access_password) co_return refused(Refusal::PasswordRequired, request);
      PasswordGrant candidate{.digest = password_digest(verifier->renewal_key, *request.access_password),
                              .verifier_generation = verifier->generation};
      if (stored && stored->verifier_generation == candidate.verifier_generation &&
          CRYPTO_memcmp(stored->digest.data(), candidate.digest.data(), candidate.digest.size()) == 0) {
        grant = candidate;
        passed = true;
      }
      if (!passed) {
        if (!services.runtime) co_return std::unexpected(VpnError::state("Home password verification worker failed"));
        std::string offered = std::move(*request.access_password);
        wipe_access_password(request);
        home_runtime::password_access::CandidatePassword password(std::move(offered));
        std::string attempt_client = identity;
        std::shared_ptr<const std::string> verifier_text = verifier->verifier;
        auto verdict = co_await home_runtime::password_access::verify_offered_password(
            *state.password, *services.runtime, std::move(attempt_client), std::move(verifier_text), std::move(password));
        if (!verdict) co_return std::unexpected(std::move(verdict.error()));
        using home_runtime::password_access::PasswordVerdict;
        if (*verdict == PasswordVerdict::Limited) {
          common::log::warn(kTarget, "Home access password attempts limited", {{"client", client}});
          co_return refused(Refusal::PasswordBusy, request);
        }
        if (*verdict == PasswordVerdict::Mismatched) {
          common::log::warn(kTarget, "Home access password rejected", {{"client", client}});
          co_return refused(Refusal::PasswordRejected, request);
        }
        if (state.password->verifier() != verifier) co_return refused(Refusal::PasswordNotAccepted, request);
        if (!stored) common::log::info(kTarget, "Home access password accepted", {{"client", client}});
        grant = candidate;
      }
    }
  }
  wipe_access_password(request);

  // Home policy and network.
  std::optional<config::HostHomePolicy> copy;
  {
    auto policy = co_await state.home_policy.read();
    copy = *policy;
  }
  if (!copy) co_return refused(Refusal::PolicyMissing, request);
  if (services.network_check) {
    const bool unchanged = co_await services.network_check(*copy);
    if (!unchanged) co_return refused(Refusal::NetworkReview, request);
  }
  if (auto ok = endpoint_check(); !ok) co_return std::unexpected(std::move(ok.error()));

  // Current session.
  LeaseHandle replaced;
  LeaseHandle live = co_await leases::live_lease(state, identity);
  auto no_live_lease_checks = [&]() -> std::optional<HomeDecision> {
    if (request.known_policy_generation != 0 && request.known_policy_generation != copy->generation)
      return refused(Refusal::PolicyGenerationChanged, request);
    if (internet && !copy->allow_home_internet) return refused(Refusal::HostLanOnly, request);
    return std::nullopt;
  };
  if (!live) {
    if (request.operation == HomeOperation::Replace || request.operation == HomeOperation::Renew)
      co_return refused(Refusal::SessionExpired, request);
    if (auto refusal = no_live_lease_checks()) co_return std::move(*refusal);
  } else {
    if (!live->home) co_return refused(Refusal::LegacyLease, request);
    HomeLease& session = *live->home;
    auto latest = session.latest_request();
    if (!latest) co_return std::unexpected(std::move(latest.error()));
    const KeptRequest& creating = session.creating_request();
    const KeptRequest* same_attempt = request.attempt_id == creating.request.attempt_id ? &creating
                                      : request.attempt_id == latest->request.attempt_id ? &*latest
                                                                                         : nullptr;
    HomeAuthorization handle(session.authorization());
    if (same_attempt) {
      if (!same_input(*same_attempt, offered)) co_return refused(Refusal::AttemptReused, request);
      if (session.policy_generation() != copy->generation) co_return refused(Refusal::PolicyChanged, request);
      if (auto ok = endpoint_check(); !ok) co_return std::unexpected(std::move(ok.error()));
      if (auto ok = handle.renew(endpoint); !ok) co_return std::unexpected(std::move(ok.error()));
      if (auto ok = co_await leases::lease_for_sender(state, live); !ok) co_return std::unexpected(std::move(ok.error()));
      HomeGrant confirmed = session.authorization()->grant();
      confirmed.attempt_id = request.attempt_id;
      co_return HomeDecision(std::move(confirmed));
    }
    if (request.operation == HomeOperation::Initial || request.operation == HomeOperation::Probe)
      co_return HomeDecision(reconnect_required(request, session.session_id(), copy->generation));
    if (!request.session_id || *request.session_id != session.session_id())
      co_return refused(Refusal::SessionChanged, request);
    if (request.operation == HomeOperation::Renew) {
      const auto& first = creating.request;
      if (request.mode != first.mode || request.strict_dns != first.strict_dns ||
          request.known_policy_generation != copy->generation || request.known_policy_generation != session.policy_generation())
        co_return refused(Refusal::RenewalChangesPolicy, request);
      if (auto ok = endpoint_check(); !ok) co_return std::unexpected(std::move(ok.error()));
      if (auto ok = handle.renew(endpoint); !ok) co_return std::unexpected(std::move(ok.error()));
      const bool previous_hidden = latest->request.sharing_hidden;
      if (auto ok = session.store_latest(offered); !ok) co_return std::unexpected(std::move(ok.error()));
      if (auto ok = co_await leases::lease_for_sender(state, live); !ok) co_return std::unexpected(std::move(ok.error()));
      // The Home directory bookkeeping: a device behind the session's revision marks it stale;
      // either that or a changed sharing choice wakes the directory's watchers.
      if (request.directory_revision < session.directory_revision.load()) session.directory_stale.store(true);
      if (request.directory_revision < session.directory_revision.load() || previous_hidden != request.sharing_hidden)
        state.first_watch.store(state.first_watch.snapshot().first);
      HomeGrant confirmed = session.authorization()->grant();
      confirmed.attempt_id = request.attempt_id;
      co_return HomeDecision(std::move(confirmed));
    }
    // Replace.
    if (handle.revalidate_for_directory(endpoint)) co_return refused(Refusal::ReplacementNeedsFreshEndpoint, request);
    replaced = live;
    if (auto refusal = no_live_lease_checks()) co_return std::move(*refusal);
  }

  // New session.
  bool interface_unchanged = false;
  {
    auto current = co_await state.home_policy.read();
    interface_unchanged = current->has_value() && (*current)->selected_interface == copy->selected_interface;
  }
  auto route_set = build_route_set(*copy, internet, request.strict_dns, state.configuration.fallback_resolvers,
                                   interface_unchanged);
  if (!route_set) co_return std::unexpected(std::move(route_set.error()));
  std::shared_ptr<classic::AddressPool> pool;
  {
    auto table = co_await state.leases.read();
    pool = table->pool;
  }
  auto taken = pool->take();
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  if (!*taken) co_return refused(Refusal::AddressCapacity, request);
  classic::AddressReservation reservation = std::move(**taken);
  const std::array<std::uint8_t, 4> ipv4 = reservation.address().to_bytes();
  auto ipv6 = home_tunnel_ipv6_twin(ipv4);
  if (!ipv6) co_return std::unexpected(unavailable());
  auto session_id = HomeSessionId::create(common::random::bytes<16>());
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));

  HomeGrant new_grant{.host_name = state.configuration.host_name ? state.configuration.host_name
                                                                  : std::optional<std::string>(copy->display_name),
                      .route_set = std::move(route_set->admitted),
                      .attempt_id = request.attempt_id,
                      .session_id = *session_id,
                      .tunnel_ipv6 = *ipv6,
                      .tunnel_ipv4 = ipv4,
                      .directory_available = state.configuration.directory_available};
  auto authorization = HomeAuthorizationInner::create(std::move(new_grant), endpoint, false, state.clock);
  auto home = std::make_shared<HomeLease>(HomeLease::Fields{.password_admitted = password_admitted,
                                                            .grant = grant,
                                                            .request = offered,
                                                            .policy_generation = copy->generation,
                                                            .authorization = authorization,
                                                            .reservation = std::move(reservation)});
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
  auto changed = [] { return std::unexpected(VpnError::security("Home admission predecessor or policy changed")); };
  const ClientLease& lease = *prepared.lease;
  if (!(co_await access_basis_holds(state, lease))) co_return changed();
  {
    auto policy = co_await state.home_policy.read();
    if (!policy->has_value() || (*policy)->generation != lease.home->policy_generation()) co_return changed();
  }
  auto table = co_await state.leases.read();
  if (!entry_unchanged(table->by_identity, lease.identity, prepared.replaced)) co_return changed();
  co_return common::Result<void, VpnError>{};
}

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
  if (auto ok = co_await check_still_current(state, prepared); !ok) co_return std::unexpected(std::move(ok.error()));
  if (auto ok = endpoint_check(); !ok) co_return std::unexpected(std::move(ok.error()));

  const bool replacing = prepared.replaced && prepared.replaced->home;
  // From the revocation on, the replaced session is dead whatever happens.
  auto fail = [&](VpnError error) -> boost::asio::awaitable<common::Result<HomeGrant, VpnError>> {
    if (replacing) {
      bool retired = false;
      {
        auto table = co_await state.leases.write();
        auto found = table->by_identity.find(prepared.replaced->identity);
        if (found != table->by_identity.end() && found->second == prepared.replaced) {
          retire_session(*table, prepared.replaced);
          retired = true;
        }
      }
      if (retired) state.notify_changed();
    }
    co_return std::unexpected(std::move(error));
  };
  if (replacing) co_await prepared.replaced->home->authorization()->revoke();
  if (auto ok = co_await check_still_current(state, prepared); !ok) {
    VpnError error = std::move(ok.error());
    co_return co_await fail(std::move(error));
  }

  auto home_policy = co_await state.home_policy.read();
  auto allowlist = co_await state.device_allowlist.read();
  auto access = co_await state.host_access_policy.read();
  auto table = co_await state.leases.write();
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
  if (prepared.replaced) retire_session(*table, prepared.replaced);
  if (auto ok = home.authorization()->activate(); !ok) {
    VpnError error = std::move(ok.error());
    table.release();
    access.release();
    allowlist.release();
    home_policy.release();
    state.notify_changed();
    co_return std::unexpected(std::move(error));
  }
  lease->last_activity.store(state.clock_millis(), std::memory_order_release);
  index_lease(*table, lease);
  state.notify_changed();
  prepared.committed = true;
  HomeGrant grant = home.authorization()->grant();
  co_return grant;
}

}  // namespace mesh_vpn::admission::home_admission
