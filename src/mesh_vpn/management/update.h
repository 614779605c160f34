// The host's own update self-test mode (`--self-test`): what a freshly installed executable
// answers before the updater trusts it. This build keeps the answer of the platform it was
// written for: the self-test is unsupported, and the process exits with status 1.
//
//   if (auto tested = update::self_test_unsupported(); !tested) fail(tested.error().text());
#pragma once

#include <expected>

#include "common/io_error.h"

namespace mesh_vpn::management::update {

// Always "VPN update self-test is unsupported on this platform".
[[nodiscard]] std::expected<void, common::IoError> self_test_unsupported();

}  // namespace mesh_vpn::management::update
