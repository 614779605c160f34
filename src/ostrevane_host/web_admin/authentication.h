// What the administration knows about who may sign in: the marker of each listener
// (`CookieSecurity`: which origin scheme, session slot and cookie form belong to its requests)
// and the authentication state built once per administration run from admin.toml. Never saved:
// a restart of the administration signs the administrator out.
//
//   auto auth = authentication::new_auth_state(settings);        // from admin.toml
//   auto scheme = authentication::origin_scheme(CookieSecurity::Plain);   // "http"
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/rt/semaphore.h"
#include "ostrevane_host/admin_storage.h"

namespace ostrevane_host::web_admin::authentication {

// Secure: the LAN HTTPS listener (session slot 0); plain: the loopback listener (slot 1).
enum class CookieSecurity { Secure, Plain };

constexpr std::size_t session_slot(CookieSecurity s) { return s == CookieSecurity::Secure ? 0 : 1; }
constexpr std::string_view cookie_name(CookieSecurity s) {
  return s == CookieSecurity::Secure ? "__Host-ostrevane_admin" : "ostrevane_admin";
}
constexpr std::string_view origin_scheme(CookieSecurity s) { return s == CookieSecurity::Secure ? "https" : "http"; }
constexpr std::string_view websocket_scheme(CookieSecurity s) { return s == CookieSecurity::Secure ? "wss" : "ws"; }

// The administration-access choice of admin.toml.
enum class AdministrationAccess {
  NotConfigured,         // first run: neither a password nor passwordless local administration
  Password,              // a password verifier is saved
  LocalWithoutPassword,  // this computer administers without a password
};

struct AuthenticationState {
  explicit AuthenticationState(const admin_storage::Configuration& settings);

  // One password verification at a time per session slot, so that guessing cannot take every
  // thread of the blocking pool.
  std::array<common::rt::Semaphore, 2> verification{common::rt::Semaphore(1), common::rt::Semaphore(1)};

  // The access choice and the password verifier; the sessions of both slots join them once
  // sign-in exists.
  struct Access {
    AdministrationAccess choice = AdministrationAccess::NotConfigured;
    std::optional<std::string> password_hash;
  };
  std::mutex mutex;
  Access access;
};

std::shared_ptr<AuthenticationState> new_auth_state(const admin_storage::Configuration& settings);

}  // namespace ostrevane_host::web_admin::authentication
