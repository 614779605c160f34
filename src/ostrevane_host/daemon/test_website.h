// The product website the Home host reports to: the compiled-in origin, trusted through the
// system's certificate authorities. A test build (CMake OSTREVANE_TEST_SEAMS) also reads
// OSTREVANE_TEST_WEBSITE, the origin of a test website, and OSTREVANE_TEST_WEBSITE_ROOTS, a
// private PEM file of the authorities trusted for it, so that the real executable can report to
// a local stand-in; users' builds never read them.
//
//   auto website = daemon::test_website::apply(options.controller.website);   // Config errors
#pragma once

#include "common/result.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/host_pairing/website_client.h"

namespace ostrevane_host::daemon::test_website {

inline constexpr const char* kOriginVariable = "OSTREVANE_TEST_WEBSITE";
inline constexpr const char* kRootsVariable = "OSTREVANE_TEST_WEBSITE_ROOTS";
// The authorities file is read up to this many bytes.
inline constexpr std::size_t kRootsLimit = 64 * 1024;

// `settings` as they are; in a test build with OSTREVANE_TEST_WEBSITE set, that origin with the
// authorities of OSTREVANE_TEST_WEBSITE_ROOTS (a private regular file, no link; unset: the
// system's) and one WARN "test website in use" naming the origin.
common::Result<mesh_vpn::host_pairing::website_client::Settings, mesh_vpn::VpnError> apply(
    mesh_vpn::host_pairing::website_client::Settings settings);

}  // namespace ostrevane_host::daemon::test_website
