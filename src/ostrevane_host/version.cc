#include "ostrevane_host/version.h"

namespace ostrevane_host {

std::string_view version() { return OSTREVANE_HOST_VERSION; }

}  // namespace ostrevane_host
