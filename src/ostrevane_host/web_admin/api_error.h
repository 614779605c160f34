// The failure of an administration route in its device form: the status to answer, the message
// the page shows and, for a refusal of the device operations, its kind (the wire word beside the
// message). A refusal kind becomes one through `ApiError::of`, the one place that maps the kinds
// to statuses and texts; a session refusal carries its status's reason phrase and no kind.
//
//   auto refused = ApiError::of(DevicePairingRefusal::busy());   // 409, "busy", "Another ..."
//   auto denied = ApiError::reason(403);                          // 403, null, "Forbidden"
#pragma once

#include <optional>
#include <string>

#include "mesh_vpn/controller/refusal.h"

namespace ostrevane_host::web_admin {

struct ApiError {
  unsigned status = 500;
  std::string message;
  std::optional<mesh_vpn::controller::DevicePairingRefusal> error;

  static ApiError of(mesh_vpn::controller::DevicePairingRefusal refusal) {
    return {refusal.status(), std::string(refusal.text()), refusal};
  }
  // The standard reason phrase of `status` ("Unauthorized", "Forbidden", ...; empty when the
  // status has none), without a kind.
  static ApiError reason(unsigned status);

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

}  // namespace ostrevane_host::web_admin
