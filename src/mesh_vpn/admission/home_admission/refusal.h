// The Home refusals that the admission decision answers with: a reason (with its detail for
// access denials and Internet refusals) that the device's software acts on, and the sentence the
// device shows its user. One table holds every refusal the decision makes.
//
//   co_return refuse(Refusal::PasswordRequired, request);        // "Enter the access password for this home"
//   co_return reconnect_required(request, current_session, policy.generation);
//   auto frame = wire::control::encode_home_rejected(refusal);
//
// Every refusal carries the attempt identifier of the request it answers; only a reconnect
// refusal carries a current session and a policy generation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mesh_vpn/wire/control.h"

namespace mesh_vpn::admission::home_admission {

using HomeRefusal = HomeAdmissionRejection;

// The rows of the refusal table, in the order the decision checks them.
enum class Refusal : std::uint8_t {
  ProtocolUpdate,
  HostNotReady,
  HostNotLinked,
  HostLanOnly,
  ConfirmationPending,
  DeviceNotAllowed,
  PasswordNotAccepted,
  PasswordSessionExpired,
  PasswordRequired,
  PasswordBusy,
  PasswordRejected,
  PolicyMissing,
  NetworkReview,
  SessionExpired,
  PolicyGenerationChanged,
  LegacyLease,
  AttemptReused,
  PolicyChanged,
  ReconnectRequired,
  SessionChanged,
  RenewalChangesPolicy,
  ReplacementNeedsFreshEndpoint,
  AddressCapacity,
};

struct RefusalRow {
  Refusal refusal;
  HomeRefusalReason reason;
  std::string_view text;
};

// The whole table, in the order of Refusal.
std::span<const RefusalRow> refusal_table();
const RefusalRow& row(Refusal refusal);

// A refusal of `request`: its attempt identifier, policy generation 0, no current session.
HomeRefusal for_request(const HomeAdmissionRequest& request, HomeRefusalReason reason, std::string text);
HomeRefusal refuse(Refusal refusal, const HomeAdmissionRequest& request);
// "Reconnect to the current Home session", with the current session and policy generation.
HomeRefusal reconnect_required(const HomeAdmissionRequest& request, const HomeSessionId& current,
                               std::uint64_t generation);

}  // namespace mesh_vpn::admission::home_admission
