/*
 * Turns a pairing snapshot into the JSON object the page reads. pairing_view starts from a
 * complete object in the idle state and lets the branch for the snapshot's state type overwrite
 * the members it has data for. A failed state also gets two texts derived from its one failure
 * byte, the label and the sentence from failure_message. Nothing here keeps state or takes a lock;
 * the snapshot is only read.
 */
#include "ostrevane_host/web_admin/devices/pairing_view.h"

#include <string>
#include <type_traits>
#include <variant>

#include "common/hex.h"
#include "mesh_vpn/pairing/pairing.h"

namespace ostrevane_host::web_admin::devices {

namespace host = mesh_vpn::pairing::host;
using Json = nlohmann::ordered_json;
using mesh_vpn::pairing::PairingFailure;

// The byte is cast without a range check, and the switch has no default: a value with no
// enumerator, such as 200, matches no case and falls through to the general sentence at the end,
// as Unspecified does.
std::string_view failure_message(std::uint8_t failure) {
  switch (static_cast<PairingFailure>(failure)) {
    case PairingFailure::Capacity: return "This Home host has no free device slot. Remove a device before adding another.";
    case PairingFailure::AccountNotLinked: return "The Home host is not linked to a Ostrevane account.";
    case PairingFailure::IdentityOwnership: return "This device already belongs to another Ostrevane host or account.";
    case PairingFailure::RegistrationUnavailable: return "Ostrevane could not confirm the device registration in time.";
    case PairingFailure::Rejected: return "Ostrevane rejected the device registration.";
    case PairingFailure::Unspecified: break;
  }
  return "The Home host could not finish enrolling this device.";
}

Json pairing_view(const host::PairingSnapshot& snapshot) {
  // Every member is present in every state, null or false where it does not apply, so a reader
  // need not test for missing keys. The ordered JSON type keeps this order, and the assignments
  // below replace values in place.
  Json view{{"revision", snapshot.revision},
            {"state", "idle"},
            {"invitation_id", nullptr},
            {"expires_in_millis", nullptr},
            {"pair_id", nullptr},
            {"client_identity", nullptr},
            {"client_name", nullptr},
            {"verification_code", nullptr},
            {"transcript_digest", nullptr},
            {"host_approved", false},
            {"client_approved", false},
            {"failure", nullptr},
            {"failure_message", nullptr}};
  std::visit(
      [&](const auto& state) {
        using T = std::decay_t<decltype(state)>;
        // The chain has no final else, so a state type without a branch compiles and is shown as
        // "idle". A state added to the variant needs its own branch here.
        if constexpr (std::is_same_v<T, host::Inviting>) {
          view["state"] = "inviting";
          view["invitation_id"] = common::hex::encode(state.invitation_id);
          view["expires_in_millis"] = state.remaining_millis;
        } else if constexpr (std::is_same_v<T, host::Comparing>) {
          view["state"] = "comparing";
          view["invitation_id"] = common::hex::encode(state.invitation_id);
          view["expires_in_millis"] = state.remaining_millis;
          view["pair_id"] = common::hex::encode(state.pair_id);
          view["client_identity"] = state.client_identity;
          view["client_name"] = state.client_name;
          view["verification_code"] = state.verification_code;
          view["transcript_digest"] = common::hex::encode(state.transcript_digest);
          view["host_approved"] = state.host_approved;
          view["client_approved"] = state.client_approved;
        } else if constexpr (std::is_same_v<T, host::Paired>) {
          // The invitation's identifier and remaining time stay null from here on, as do the code
          // and the digest; only the pair and the client's identity are filled in.
          view["state"] = "paired";
          view["pair_id"] = common::hex::encode(state.pair_id);
          view["client_identity"] = state.client_identity;
        } else if constexpr (std::is_same_v<T, host::Rejected>) {
          view["state"] = "rejected";
        } else if constexpr (std::is_same_v<T, host::Expired>) {
          view["state"] = "expired";
        } else if constexpr (std::is_same_v<T, host::Failed>) {
          view["state"] = "failed";
          // The word and the sentence come from the same byte, so they have to be kept in step
          // when a failure kind is added.
          view["failure"] = std::string(mesh_vpn::pairing::failure_label(state.kind));
          view["failure_message"] = std::string(failure_message(state.kind));
        }
      },
      snapshot.state);
  return view;
}

}  // namespace ostrevane_host::web_admin::devices
