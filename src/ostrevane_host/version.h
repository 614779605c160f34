// The host's release version, as the command line and the start banner show it.
#pragma once

#include <string_view>

namespace ostrevane_host {

std::string_view version();

}  // namespace ostrevane_host
