/*
 * Turns a method and path into a handler by a linear search through one constant table. A
 * device-removal path is first rewritten to the table's placeholder key and its segment kept, so
 * the search itself is plain string equality. The first row with the path settles the result: a
 * handler if a method fits, otherwise the methods to offer. The router carries the shared state
 * and cookie security for its callers, and route reads neither.
 */
#include "ostrevane_host/web_admin/router.h"

#include <array>
#include <optional>

namespace ostrevane_host::web_admin {
namespace {

struct MethodRoute {
  std::string_view method;
  Handler handler;
};
struct PathRoutes {
  std::string_view path;
  // A path with one method leaves the second slot empty, and route skips it.
  std::array<std::optional<MethodRoute>, 2> methods;  // in registration order
};

// The table's order is the registration order; a two-method path lists its first method first.
constexpr PathRoutes kRoutes[] = {
    {"/", {MethodRoute{"GET", Handler::IndexPage}}},
    {"/favicon.svg", {MethodRoute{"GET", Handler::Favicon}}},
    {"/admin.css", {MethodRoute{"GET", Handler::AdminCss}}},
    {"/admin.js", {MethodRoute{"GET", Handler::AdminJs}}},
    {"/api/login", {MethodRoute{"POST", Handler::Login}}},
    {"/api/setup", {MethodRoute{"GET", Handler::GetSetup}}},
    {"/api/local-session", {MethodRoute{"POST", Handler::LocalSession}}},
    {"/api/logout", {MethodRoute{"POST", Handler::Logout}}},
    {"/api/status", {MethodRoute{"GET", Handler::Status}}},
    {"/api/live", {MethodRoute{"GET", Handler::Live}}},
    {"/api/identity", {MethodRoute{"GET", Handler::Identity}}},
    {"/api/devices/pairing", {MethodRoute{"POST", Handler::StartPairing}, MethodRoute{"GET", Handler::GetPairing}}},
    {"/api/devices/pairing/decision", {MethodRoute{"POST", Handler::DecidePairing}}},
    {"/api/devices/pairing/cancel", {MethodRoute{"POST", Handler::CancelPairing}}},
    {"/api/devices", {MethodRoute{"GET", Handler::ListDevices}}},
    {"/api/devices/{identity}/remove", {MethodRoute{"POST", Handler::RemoveDevice}}},
    {"/api/start", {MethodRoute{"POST", Handler::Start}}},
    {"/api/stop", {MethodRoute{"POST", Handler::Stop}}},
    {"/api/dns", {MethodRoute{"POST", Handler::SetDns}}},
    {"/api/access", {MethodRoute{"POST", Handler::SetAccess}}},
    {"/api/file-sharing", {MethodRoute{"POST", Handler::SetFileSharing}}},
    {"/api/host-name", {MethodRoute{"POST", Handler::RenameHost}}},
    {"/api/home-network", {MethodRoute{"GET", Handler::GetHomeNetwork}, MethodRoute{"POST", Handler::SetHomeNetwork}}},
    {"/api/password-access",
     {MethodRoute{"GET", Handler::GetPasswordAccess}, MethodRoute{"POST", Handler::SetPasswordAccess}}},
    {"/api/network", {MethodRoute{"GET", Handler::GetNetwork}, MethodRoute{"POST", Handler::SetNetwork}}},
    {"/api/setup/password", {MethodRoute{"POST", Handler::SetupPassword}}},
    {"/api/launcher", {MethodRoute{"GET", Handler::LauncherProof}}},
    {"/api/firewall", {MethodRoute{"POST", Handler::SetFirewall}}},
};

// `/api/devices/<one segment>/remove`: the segment, when the path has that form.
std::optional<std::string_view> removal_segment(std::string_view path) {
  constexpr std::string_view prefix = "/api/devices/";
  constexpr std::string_view suffix = "/remove";
  // The length test keeps prefix and suffix from sharing a slash and the segment from being empty.
  // "/api/devices/remove" has 19 characters and passes both other tests, but 13 + 7 is 20, so it
  // is refused; without this the length subtraction below would wrap around.
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  auto segment = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // "/api/devices/a/b/remove" would give "a/b"; refused here, the path stays as it is, matches no
  // row and ends as NotFound.
  if (segment.find('/') != std::string_view::npos) return std::nullopt;
  return segment;
}

}  // namespace

// The path must come without its query, since rows are compared whole. The segment is handed on as
// written, with no percent-decoding here.
RouteMatch AdminRouter::route(std::string_view method, std::string_view path) const {
  std::string identity;
  std::string_view key = path;
  if (auto segment = removal_segment(path)) {
    identity = std::string(*segment);
    key = "/api/devices/{identity}/remove";
  }
  for (const auto& entry : kRoutes) {
    if (entry.path != key) continue;
    std::string allow;
    for (const auto& m : entry.methods) {
      if (!m) continue;
      // Methods compare case-sensitively. HEAD gets the GET handler, and the caller has to leave
      // out the body.
      if (m->method == method || (m->method == "GET" && method == "HEAD")) return Route{m->handler, std::move(identity)};
      if (!allow.empty()) allow += ",";
      // Collected while scanning and used only if no method fits: PUT on "/api/devices/pairing"
      // gives "POST,GET,HEAD".
      allow += m->method == "GET" ? "GET,HEAD" : std::string(m->method);
    }
    // The search ends at the first row with this path, so a second row for the same path would
    // never be reached.
    return MethodNotAllowed{std::move(allow)};
  }
  return NotFound{};
}

// Kept by hand beside the table: a handler not listed falls to the default, and its oversized
// bodies then get the bare 413 instead of the plain-text answer.
bool reads_json_body(Handler handler) {
  switch (handler) {
    case Handler::Login:
    case Handler::SetupPassword:
    case Handler::SetAccess:
    case Handler::SetFileSharing:
    case Handler::SetHomeNetwork:
    case Handler::RenameHost:
    case Handler::SetDns:
    case Handler::SetPasswordAccess:
    case Handler::SetNetwork:
    case Handler::SetFirewall:
    case Handler::CancelPairing:
    case Handler::DecidePairing: return true;
    default: return false;
  }
}

AdminRouter build_admin_router(std::shared_ptr<AdminState> state, authentication::CookieSecurity security) {
  return AdminRouter(std::move(state), security);
}

}  // namespace ostrevane_host::web_admin
