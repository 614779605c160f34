// The device-pairing object of the administration (the status document, the live stream, the
// pairing routes): the pairing's revision and state with the state's data, identifiers and the
// transcript digest in lower-case hexadecimal, and for a failed pairing its failure word and the
// sentence the page shows. Never the invitation's text or secret.
//
//   document["home_pairing"] = devices::pairing_view(snapshot);   // {"revision": 3, "state": "inviting", ...}
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mesh_vpn/pairing/host.h"

namespace ostrevane_host::web_admin::devices {

// The sentence shown for a failure byte (2 and bytes beyond 6 read as unspecified).
std::string_view failure_message(std::uint8_t failure);

nlohmann::ordered_json pairing_view(const mesh_vpn::pairing::host::PairingSnapshot& snapshot);

}  // namespace ostrevane_host::web_admin::devices
