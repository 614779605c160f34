#include "ostrevane_host/web_admin/authentication.h"

namespace ostrevane_host::web_admin::authentication {

AuthenticationState::AuthenticationState(const admin_storage::Configuration& settings) {
  access.password_hash = settings.password_hash;
  if (settings.password_hash) {
    access.choice = AdministrationAccess::Password;
  } else if (settings.local_without_password) {
    access.choice = AdministrationAccess::LocalWithoutPassword;
  }
}

std::shared_ptr<AuthenticationState> new_auth_state(const admin_storage::Configuration& settings) {
  return std::make_shared<AuthenticationState>(settings);
}

}  // namespace ostrevane_host::web_admin::authentication
