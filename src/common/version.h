// The release version of this build, kept in one place: the project version the build states.
// The command line and the start banner show it, the management lane reports it to the owner.
//
//   fmt::print("ostrevane-host {}\n", common::version::release());
#pragma once

#include <string_view>

namespace common::version {

// "major.minor.patch".
std::string_view release();

}  // namespace common::version
