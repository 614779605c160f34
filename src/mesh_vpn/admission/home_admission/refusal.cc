#include "mesh_vpn/admission/home_admission/refusal.h"

#include <array>

namespace mesh_vpn::admission::home_admission {

namespace {

using Kind = HomeRefusalReason::Kind;

constexpr HomeRefusalReason plain(Kind kind) { return {kind, HomeRefusalReason::kNone}; }
constexpr HomeRefusalReason denied(HomeAccessDenial detail) {
  return {Kind::AccessDenied, static_cast<std::uint8_t>(detail)};
}
constexpr HomeRefusalReason lan_only() { return {Kind::HomeInternetRefused, 0}; }

constexpr std::array kRefusals{
    RefusalRow{Refusal::ProtocolUpdate, plain(Kind::UpdateRequired), "Home protocol capabilities require an update"},
    RefusalRow{Refusal::HostNotReady, denied(HomeAccessDenial::PolicyPending),
               "This home host is not ready. Start the host and retry."},
    RefusalRow{Refusal::HostNotLinked, denied(HomeAccessDenial::HostNotLinked),
               "This home host is not linked to a Ostrevane account. Open the host administration and link it, then "
               "retry."},
    RefusalRow{Refusal::HostLanOnly, lan_only(), "This home host allows only home network access"},
    RefusalRow{Refusal::ConfirmationPending, denied(HomeAccessDenial::PolicyPending),
               "The home host is still confirming this device with Ostrevane"},
    RefusalRow{Refusal::DeviceNotAllowed, denied(HomeAccessDenial::DeviceNotAllowed), "This device is not allowed"},
    RefusalRow{Refusal::PasswordNotAccepted, denied(HomeAccessDenial::DeviceNotAllowed),
               "This home host does not accept an access password"},
    RefusalRow{Refusal::PasswordSessionExpired, plain(Kind::StaleSession), "Home session expired"},
    RefusalRow{Refusal::PasswordRequired, plain(Kind::PasswordRequired), "Enter the access password for this home"},
    RefusalRow{Refusal::PasswordBusy, plain(Kind::Busy), "Too many wrong access passwords. Wait a minute and try again"},
    RefusalRow{Refusal::PasswordRejected, plain(Kind::PasswordRejected), "The access password for this home is not correct"},
    RefusalRow{Refusal::PolicyMissing, plain(Kind::UpdateRequired), "Home policy is not configured"},
    RefusalRow{Refusal::NetworkReview, plain(Kind::InvalidPolicy), "Home network requires review"},
    RefusalRow{Refusal::SessionExpired, plain(Kind::StaleSession), "Home session expired"},
    RefusalRow{Refusal::PolicyGenerationChanged, plain(Kind::StalePolicy), "Home policy generation changed"},
    RefusalRow{Refusal::LegacyLease, plain(Kind::StaleSession), "A legacy lease must expire before Home admission"},
    RefusalRow{Refusal::AttemptReused, plain(Kind::InvalidRenewal), "Home attempt was reused with different input"},
    RefusalRow{Refusal::PolicyChanged, plain(Kind::StalePolicy), "Home policy changed"},
    RefusalRow{Refusal::ReconnectRequired, plain(Kind::ReconnectRequired), "Reconnect to the current Home session"},
    RefusalRow{Refusal::SessionChanged, plain(Kind::StaleSession), "Home session changed"},
    RefusalRow{Refusal::RenewalChangesPolicy, plain(Kind::InvalidRenewal), "Home renewal cannot change policy"},
    RefusalRow{Refusal::ReplacementNeedsFreshEndpoint, plain(Kind::InvalidRenewal),
               "Home replacement requires a fresh endpoint"},
    RefusalRow{Refusal::AddressCapacity, plain(Kind::AddressCapacity), "Home address capacity is exhausted"},
};

}  // namespace

std::span<const RefusalRow> refusal_table() { return kRefusals; }

const RefusalRow& row(Refusal refusal) { return kRefusals[static_cast<std::size_t>(refusal)]; }

HomeRefusal for_request(const HomeAdmissionRequest& request, HomeRefusalReason reason, std::string text) {
  return HomeRefusal{.attempt_id = request.attempt_id,
                     .reason = reason,
                     .message = std::move(text),
                     .current_session_id = std::nullopt,
                     .policy_generation = 0};
}

HomeRefusal refuse(Refusal refusal, const HomeAdmissionRequest& request) {
  const RefusalRow& r = row(refusal);
  return for_request(request, r.reason, std::string(r.text));
}

HomeRefusal reconnect_required(const HomeAdmissionRequest& request, const HomeSessionId& current,
                               std::uint64_t generation) {
  HomeRefusal refusal = refuse(Refusal::ReconnectRequired, request);
  refusal.current_session_id = current;
  refusal.policy_generation = generation;
  return refusal;
}

}  // namespace mesh_vpn::admission::home_admission
