/*
 * Replaces the website client's origin and trusted authorities with test values when a test
 * build's environment names an origin; otherwise the settings pass through unchanged.
 */
#include "ostrevane_host/daemon/test_website.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/log.h"
#include "platform/private_file.h"

namespace ostrevane_host::daemon::test_website {

namespace {

bool reads_test_website() {
#ifdef OSTREVANE_TEST_SEAMS
  return true;
#else
  return false;
#endif
}

}  // namespace

common::Result<mesh_vpn::host_pairing::website_client::Settings, mesh_vpn::VpnError> apply(
    mesh_vpn::host_pairing::website_client::Settings settings) {
  const char* origin = reads_test_website() ? std::getenv(kOriginVariable) : nullptr;
  // Without an origin the roots variable is not even read, so it has no effect alone.
  if (origin == nullptr || *origin == '\0') return settings;
  settings.origin = origin;
  // Authorities set for the previous origin must not carry over to the test one; they stay unset
  // unless the roots file below supplies others.
  settings.trusted_roots_pem.reset();
  if (const char* roots = std::getenv(kRootsVariable); roots != nullptr && *roots != '\0') {
    auto text = platform::private_file::read_text(std::filesystem::path(roots), kRootsLimit);
    if (!text) return std::unexpected(mesh_vpn::VpnError::from_private_read(text.error(), "test website authorities"));
    settings.trusted_roots_pem = std::move(*text);
  }
  common::log::warn("ostrevane_host::daemon::test_website", "test website in use", {{"origin", settings.origin}});
  return settings;
}

}  // namespace ostrevane_host::daemon::test_website
