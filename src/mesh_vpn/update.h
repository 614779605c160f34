// The self-test that an update runs in a freshly installed executable before it is trusted.
// Updates of the home host are not supported on this platform, so the self-test always fails.
//
//   if (auto r = mesh_vpn::update::self_test_unsupported(); !r) report(r.error());
#pragma once

#include <expected>

#include "common/error.h"

namespace mesh_vpn::update {

// Always fails with "VPN update self-test is unsupported on this platform".
std::expected<void, common::Error> self_test_unsupported();

}  // namespace mesh_vpn::update
