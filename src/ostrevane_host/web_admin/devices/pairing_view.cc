#include "ostrevane_host/web_admin/devices/pairing_view.h"

namespace ostrevane_host::web_admin::devices {

nlohmann::ordered_json idle_pairing_view() {
  return nlohmann::ordered_json{{"revision", 0},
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
}

}  // namespace ostrevane_host::web_admin::devices
