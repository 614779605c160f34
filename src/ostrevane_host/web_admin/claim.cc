/*
 * Passes the directory, the optional setup user and the token to the Windows helper under the
 * fixed name `setup-token`, and returns the helper's result unchanged.
 */
#include "ostrevane_host/web_admin/claim.h"

#include "ostrevane_host/windows_system.h"

namespace ostrevane_host::web_admin::claim {

common::Result<void, common::Error> write_setup_token(const std::filesystem::path& directory,
                                                      const std::optional<std::string>& setup_user,
                                                      std::string_view token) {
  return windows_system::grant_with_icacls({directory, setup_user}, "setup-token", token);
}

}  // namespace ostrevane_host::web_admin::claim
