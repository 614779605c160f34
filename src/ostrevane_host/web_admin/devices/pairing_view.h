// The device-pairing object of the status document. Until device pairing runs on this host the
// pairing is always idle: revision 0, state "idle", every other member empty.
#pragma once

#include <nlohmann/json.hpp>

namespace ostrevane_host::web_admin::devices {

nlohmann::ordered_json idle_pairing_view();

}  // namespace ostrevane_host::web_admin::devices
