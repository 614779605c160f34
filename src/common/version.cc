#include "common/version.h"

namespace common::version {

// Only this file is compiled with the version, so that a new release rebuilds one object.
std::string_view release() { return OSTREVANE_VERSION; }

}  // namespace common::version
