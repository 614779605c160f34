// Who may administer the host, and the sessions of those who signed in: the marker of each
// listener (`CookieSecurity`: its origin scheme, session slot and cookie), the administration-
// access choice of admin.toml, the two session slots with their CSRF tokens, and the sign-in
// throttle. Built once per administration run and never saved: a restart of the administration
// signs the administrator out.
//
// The browser holds the session token only in an HttpOnly cookie; the host keeps its BLAKE3
// digest and the CSRF token the page echoes in `x-ostrevane-csrf` on every state-changing call.
// Every refusal is the HTTP status to answer bare.
//
//   auto auth = authentication::new_auth_state(settings);                // from admin.toml
//   auto cookie = authentication::issue_session(*auth, CookieSecurity::Plain);   // Set-Cookie value
//   auto csrf = authentication::check_session(*auth, session_headers, CookieSecurity::Plain, true);
//   if (!csrf) return bare(csrf.error());                                 // 401, 403 or 500
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/blake3.h"
#include "common/poison_mutex.h"
#include "common/result.h"
#include "common/rt/clock.h"
#include "common/rt/semaphore.h"
#include "common/siphash.h"
#include "ostrevane_host/admin_storage.h"
#include "ostrevane_host/web_admin/api_error.h"

namespace boost::asio::ip {
class address;
}

namespace ostrevane_host::web_admin::authentication {

// Secure: the LAN HTTPS listener (session slot 0); plain: the loopback listener (slot 1).
enum class CookieSecurity { Secure, Plain };

constexpr std::size_t session_slot(CookieSecurity s) { return s == CookieSecurity::Secure ? 0 : 1; }
constexpr std::string_view cookie_name(CookieSecurity s) {
  return s == CookieSecurity::Secure ? "__Host-ostrevane_admin" : "ostrevane_admin";
}
constexpr std::string_view cookie_attributes(CookieSecurity s) {
  return s == CookieSecurity::Secure ? "Path=/; Secure; HttpOnly; SameSite=Strict" : "Path=/; HttpOnly; SameSite=Strict";
}
constexpr std::string_view origin_scheme(CookieSecurity s) { return s == CookieSecurity::Secure ? "https" : "http"; }
constexpr std::string_view websocket_scheme(CookieSecurity s) { return s == CookieSecurity::Secure ? "wss" : "ws"; }

// An HTTP status answered bare (401, 403, 429, 500, ...).
using Status = unsigned;
using Instant = common::rt::Clock::Instant;

inline constexpr std::chrono::seconds kSessionLifetime{1200};
inline constexpr std::size_t kMaxCookieValue = 64;

// A secret text (a token, a cookie that carries one): overwritten with zeros when it goes.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(text_); }
  std::string_view view() const { return text_; }
  SecretText copy() const { return SecretText(text_); }
  // Overwrites the whole buffer of `text` (also what lies past its end) and empties it.
  static void wipe(std::string& text);

 private:
  std::string text_;
};

// The administration-access choice of admin.toml.
enum class AdministrationAccess {
  NotConfigured,         // first run: neither a password nor passwordless local administration
  Password,              // a password verifier is saved
  LocalWithoutPassword,  // this computer administers without a password
};

// One signed-in administrator. The session token itself is never kept.
struct AdminSession {
  SecretText csrf_token;  // as the page received it (43 characters)
  Instant expires_at;
  common::Blake3::Digest session_digest{};
  common::Blake3::Digest csrf_digest{};
};

// A fixed window of sign-in attempts.
struct Window {
  Instant end;
  std::uint32_t count = 0;
  std::uint32_t limit = 0;
};

// A source address as the throttle keys it: IPv4 in its IPv6-mapped form.
using SourceKey = std::array<std::uint8_t, 16>;

inline constexpr std::chrono::seconds kThrottleWindow{60};
inline constexpr std::uint32_t kClassLimit = 8;     // per window, loopback and network alike
inline constexpr std::uint32_t kAddressLimit = 4;   // per window, each network address
inline constexpr std::size_t kAddressTableSize = 256;

struct LoginThrottle {
  explicit LoginThrottle(Instant now);
  std::deque<std::pair<Instant, SourceKey>> expiry;  // in the order the addresses were added
  Window loopback;
  Window network;
  std::unordered_map<SourceKey, Window, common::siphash::Hasher> addresses;
};

struct AuthenticationState {
  AuthenticationState(const admin_storage::Configuration& settings, std::shared_ptr<common::rt::Clock> clock);

  // The monotonic time of session expiry and of the throttle's windows.
  std::shared_ptr<common::rt::Clock> clock;
  // One password verification at a time: [0] for loopback sources, [1] for all others.
  std::array<common::rt::Semaphore, 2> verification{common::rt::Semaphore(1), common::rt::Semaphore(1)};

  struct Access {
    common::PoisonMutex mutex;
    AdministrationAccess choice = AdministrationAccess::NotConfigured;
    std::optional<std::string> password_hash;  // the verifier, while the choice is Password
  } access;

  struct Sessions {
    common::PoisonMutex mutex;
    std::array<std::optional<AdminSession>, 2> slots;  // by session_slot()
  } sessions;

  struct Throttle {
    explicit Throttle(Instant now) : value(now) {}
    common::PoisonMutex mutex;
    LoginThrottle value;
  } throttle;
};

std::shared_ptr<AuthenticationState> new_auth_state(const admin_storage::Configuration& settings,
                                                    std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady());

// The access choice. 500 when its lock is poisoned.
common::Result<bool, Status> administration_configured(AuthenticationState& state);
common::Result<bool, Status> local_without_password(AuthenticationState& state);
// A verifier gives Password, none LocalWithoutPassword.
common::Result<void, Status> set_administration_access(AuthenticationState& state, std::optional<std::string> verifier);
// The verifier while the choice is Password; none otherwise. 500 when the lock is poisoned.
common::Result<std::optional<std::string>, Status> password_verifier(AuthenticationState& state);

// The first `Cookie` and the first `x-ostrevane-csrf` header of a request, as received.
struct SessionHeaders {
  std::optional<std::string_view> cookie;
  std::optional<std::string_view> csrf;
};

// Creates a session in the listener's slot, replacing one that was there (whose cookie stops
// working at once), and returns the Set-Cookie value
// "<name>=<token>; <attributes>; Max-Age=1200". 500 when the store is poisoned.
common::Result<SecretText, Status> issue_session(AuthenticationState& state, CookieSecurity security);

// Authorises one request for the listener's slot and returns a copy of the session's CSRF token.
// 401: no usable cookie (missing, a control or non-ASCII byte, none or two of the slot's name,
// a value over 64 bytes), an empty slot, an expired session (the slot is emptied) or another
// token. With `write`, 403 when `x-ostrevane-csrf` is missing, not visible ASCII or another token.
// 500 when the store is poisoned. Sessions are not renewed by use.
common::Result<SecretText, Status> check_session(AuthenticationState& state, const SessionHeaders& headers,
                                                 CookieSecurity security, bool write);

// The write authorization of a state-changing route: check_session with the write flag, whose
// CSRF token is not kept; a refusal keeps its status, with the status's reason phrase as the
// message and no kind ({"error": null, "message": "Forbidden"} on a device route).
common::Result<void, ApiError> require_write_session(AuthenticationState& state, const SessionHeaders& headers,
                                                     CookieSecurity security);

// When the slot's session ends (on state.clock). 401 when the slot is empty, 500 when poisoned.
common::Result<Instant, Status> session_expiry(AuthenticationState& state, CookieSecurity security);

// Empties the slot. 500 when poisoned.
common::Result<void, Status> end_session(AuthenticationState& state, CookieSecurity security);

// The Set-Cookie value that expires the slot's cookie: "<name>=; <attributes>; Max-Age=0".
std::string expiring_cookie(CookieSecurity security);

// The value of the cookie `name` in a Cookie header: pieces split at ";", trimmed, the name before
// the first "=" compared exactly. Duplicate: a second piece of that name follows.
struct CookieFound {
  std::optional<std::string_view> value;
  bool duplicate = false;
};
CookieFound find_session_cookie(std::string_view header, std::string_view name);

// 127.0.0.0/8 and ::1.
bool loopback_source(const boost::asio::ip::address& source);

// The throttle's decision for one sign-in from `source` at `now` (the throttle's lock held by the
// caller): a permit of `gate` while the source's windows have room and no other verification of
// its class runs, counted against them; none otherwise, counting nothing.
std::optional<common::rt::Semaphore::Permit> login_throttle(LoginThrottle& throttle, const boost::asio::ip::address& source,
                                                            Instant now, common::rt::Semaphore& gate);

// The byte and character check of a submitted Home access password: 1 to 256 bytes of
// well-formed UTF-8 without a character below U+0020 or from U+007F to U+009F. The number of
// characters (Unicode scalar values), or why the text fails. The text is read in place: no copy
// of it is made.
common::Result<std::size_t, std::string> check_access_password_input(std::string_view password);

}  // namespace ostrevane_host::web_admin::authentication
