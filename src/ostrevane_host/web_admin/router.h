// The administration's route table: which method and path reach which handler, and what a
// request gets when no path or no method matches. Paths match exactly (no trailing-slash
// variants, no prefixes); `/api/devices/{identity}/remove` hands its one segment on. A GET route
// also answers HEAD.
//
//   auto router = build_admin_router(state, CookieSecurity::Plain);
//   auto match = router.route("GET", "/admin.css");
//   if (auto* found = std::get_if<Route>(&match)) ... found->handler == Handler::AdminCss ...
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "ostrevane_host/web_admin/authentication.h"

namespace ostrevane_host::web_admin {

struct AdminState;

enum class Handler {
  IndexPage, Favicon, AdminCss, AdminJs,
  Login, GetSetup, LocalSession, Logout, Status, Live, Identity,
  StartPairing, GetPairing, DecidePairing, CancelPairing, ListDevices, RemoveDevice,
  Start, Stop, SetDns, SetAccess, SetFileSharing, RenameHost,
  GetHomeNetwork, SetHomeNetwork, GetPasswordAccess, SetPasswordAccess,
  GetNetwork, SetNetwork, SetupPassword, LauncherProof, SetFirewall,
};

struct Route {
  Handler handler;
  std::string identity;  // the `{identity}` segment of the device-removal path, else empty
};
struct NotFound {};
struct MethodNotAllowed {
  std::string allow;  // the path's methods in registration order, a GET route giving GET, HEAD
};
using RouteMatch = std::variant<Route, NotFound, MethodNotAllowed>;

// Request bodies are limited to this many bytes on every route.
inline constexpr std::size_t kBodyLimit = 4096;

// The routes that read a JSON body: a body over the limit gets the body reader's plain-text
// answer there (415 or 413), a bare 413 everywhere else.
bool reads_json_body(Handler handler);

class AdminRouter {
 public:
  AdminRouter(std::shared_ptr<AdminState> state, authentication::CookieSecurity security)
      : state_(std::move(state)), security_(security) {}
  RouteMatch route(std::string_view method, std::string_view path) const;
  const std::shared_ptr<AdminState>& state() const { return state_; }
  authentication::CookieSecurity security() const { return security_; }

 private:
  std::shared_ptr<AdminState> state_;
  authentication::CookieSecurity security_;
};

AdminRouter build_admin_router(std::shared_ptr<AdminState> state, authentication::CookieSecurity security);

}  // namespace ostrevane_host::web_admin
