/*
 * Keeps the access choice, one session per listener slot and the sign-in windows, each with a lock
 * of its own. issue_session draws two random tokens, stores their digests and returns the cookie;
 * check_session digests what a request sends and compares it with the slot, and
 * require_write_session wraps it for routes that change state. Once a lock is poisoned, the
 * functions that take it answer 500 rather than use state that may be half changed.
 */
#include "ostrevane_host/web_admin/authentication.h"

#include <openssl/mem.h>

#include <algorithm>
#include <limits>

#include <boost/asio/ip/address.hpp>

#include "common/base64.h"
#include "common/random.h"
#include "common/utf8.h"

namespace ostrevane_host::web_admin::authentication {

namespace {

constexpr Status kUnavailable = 500;

bool same_digest(const common::Blake3::Digest& a, const common::Blake3::Digest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Tokens are compared only through the BLAKE3 digests of their texts.
common::Blake3::Digest digest_of(std::string_view token) { return common::Blake3().update(token).finalize(); }

// 32 random bytes as URL-safe Base64 without padding (43 characters).
SecretText new_token() {
  auto bytes = common::random::bytes<32>();
  SecretText token(common::base64::encode(bytes, common::base64::kUrlSafeNoPad));
  common::random::wipe(bytes);
  return token;
}

// Header text: tab and 0x20..0x7E only.
bool header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7F);
  });
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A plain IPv4 source and the same address arriving in mapped IPv6 form give one key, so they
// share one window.
SourceKey key_of(const boost::asio::ip::address& source) {
  if (source.is_v6()) return source.to_v6().to_bytes();
  return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, source.to_v4()).to_bytes();
}

// Room in the window at `now`; an ended window starts again (end now + 60 s, count 0).
bool window_has_room(Window& window, Instant now) {
  if (now < window.end) return window.count < window.limit;
  // The end itself already counts as past. Only this restart changes the window here; the attempt
  // is counted separately, once it is admitted.
  window.end = now + kThrottleWindow;
  window.count = 0;
  return window.limit > 0;
}

void count_attempt(Window& window) {
  if (window.count < std::numeric_limits<std::uint32_t>::max()) ++window.count;
}

}  // namespace

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // Wiped before the assignment, which may release or hand over the old buffer with its secret
    // still in it.
    wipe(text_);
    text_ = std::move(other.text_);
    // Moving a short string copies it out of its inline buffer, so the source may still hold the
    // characters.
    wipe(other.text_);
  }
  return *this;
}

void SecretText::wipe(std::string& text) {
  // Growing to the capacity needs no reallocation and brings leftovers of an earlier, longer text
  // into the range that is overwritten.
  text.resize(text.capacity());
  common::random::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

LoginThrottle::LoginThrottle(Instant now)
    : loopback{now + kThrottleWindow, 0, kClassLimit}, network{now + kThrottleWindow, 0, kClassLimit} {
  addresses.reserve(kAddressTableSize);
}

// The clock member is declared before the throttle, so it is ready when the first windows are
// timed; it must not be null. A saved verifier wins over local_without_password, and with neither
// the choice stays NotConfigured.
AuthenticationState::AuthenticationState(const admin_storage::Configuration& settings,
                                         std::shared_ptr<common::rt::Clock> c)
    : clock(std::move(c)), throttle(clock->now()) {
  access.password_hash = settings.password_hash;
  if (settings.password_hash) {
    access.choice = AdministrationAccess::Password;
  } else if (settings.local_without_password) {
    access.choice = AdministrationAccess::LocalWithoutPassword;
  }
}

std::shared_ptr<AuthenticationState> new_auth_state(const admin_storage::Configuration& settings,
                                                    std::shared_ptr<common::rt::Clock> clock) {
  return std::make_shared<AuthenticationState>(settings, std::move(clock));
}

common::Result<bool, Status> administration_configured(AuthenticationState& state) {
  common::PoisonGuard hold(state.access.mutex);
  if (hold.poisoned()) return std::unexpected(kUnavailable);
  return state.access.choice != AdministrationAccess::NotConfigured;
}

common::Result<bool, Status> local_without_password(AuthenticationState& state) {
  common::PoisonGuard hold(state.access.mutex);
  if (hold.poisoned()) return std::unexpected(kUnavailable);
  return state.access.choice == AdministrationAccess::LocalWithoutPassword;
}

common::Result<void, Status> set_administration_access(AuthenticationState& state, std::optional<std::string> verifier) {
  common::PoisonGuard hold(state.access.mutex);
  if (hold.poisoned()) return std::unexpected(kUnavailable);
  state.access.choice = verifier ? AdministrationAccess::Password : AdministrationAccess::LocalWithoutPassword;
  state.access.password_hash = std::move(verifier);
  return {};
}

common::Result<std::optional<std::string>, Status> password_verifier(AuthenticationState& state) {
  common::PoisonGuard hold(state.access.mutex);
  if (hold.poisoned()) return std::unexpected(kUnavailable);
  if (state.access.choice != AdministrationAccess::Password) return std::optional<std::string>();
  return state.access.password_hash;
}

common::Result<SecretText, Status> issue_session(AuthenticationState& state, CookieSecurity security) {
  auto session_token = new_token();
  AdminSession session{new_token(), state.clock->now() + kSessionLifetime,
                       digest_of(session_token.view()), {}};
  session.csrf_digest = digest_of(session.csrf_token.view());
  {
    common::PoisonGuard hold(state.sessions.mutex);
    if (hold.poisoned()) return std::unexpected(kUnavailable);
    state.sessions.slots[session_slot(security)] = std::move(session);
  }
  std::string cookie;
  // Reserved so that appending does not move the token to a larger buffer and leave a copy behind.
  // The longest case, Secure, takes 22 + 1 + 43 + 2 + 41 + 10 + 4 = 123 characters.
  cookie.reserve(128);
  cookie.append(cookie_name(security)).append("=").append(session_token.view()).append("; ");
  cookie.append(cookie_attributes(security)).append("; Max-Age=").append(std::to_string(kSessionLifetime.count()));
  return SecretText(std::move(cookie));
}

CookieFound find_session_cookie(std::string_view header, std::string_view name) {
  CookieFound found;
  while (true) {
    const auto end = header.find(';');
    const auto piece = trim(header.substr(0, end));
    // Only the part before the first "=" is compared: in "a=1; k=x=y" the name k gives the value
    // "x=y", while "k =x" does not match because its name keeps the space.
    if (const auto equals = piece.find('='); equals != std::string_view::npos && piece.substr(0, equals) == name) {
      // The search goes on after a match for the sake of this test: the header does not tell which
      // of two equal names is genuine, so the caller gets the flag.
      if (found.value) {
        found.duplicate = true;
        return found;
      }
      found.value = piece.substr(equals + 1);
    }
    if (end == std::string_view::npos) return found;
    header.remove_prefix(end + 1);
  }
}

common::Result<void, ApiError> require_write_session(AuthenticationState& state, const SessionHeaders& headers,
                                                     CookieSecurity security) {
  if (auto checked = check_session(state, headers, security, true); !checked) {
    return std::unexpected(ApiError::reason(checked.error()));
  }
  return {};
}

common::Result<SecretText, Status> check_session(AuthenticationState& state, const SessionHeaders& headers,
                                                 CookieSecurity security, bool write) {
  if (!headers.cookie || !header_text(*headers.cookie)) return std::unexpected(401u);
  const auto found = find_session_cookie(*headers.cookie, cookie_name(security));
  if (!found.value || found.duplicate || found.value->size() > kMaxCookieValue) return std::unexpected(401u);
  const auto digest = digest_of(*found.value);
  const auto now = state.clock->now();

  common::PoisonGuard hold(state.sessions.mutex);
  if (hold.poisoned()) return std::unexpected(kUnavailable);
  auto& slot = state.sessions.slots[session_slot(security)];
  if (!slot) return std::unexpected(401u);
  // A session issued at t is refused from exactly t + 1200 s. Emptying the slot also destroys, and
  // so wipes, its CSRF token.
  if (now >= slot->expires_at) {
    slot.reset();
    return std::unexpected(401u);
  }
  if (!same_digest(digest, slot->session_digest)) return std::unexpected(401u);
  if (write) {
    // Reached only with a valid session token, so 403 means that just the CSRF token is missing or
    // wrong, while 401 means there is no session to use.
    if (!headers.csrf || !header_text(*headers.csrf)) return std::unexpected(403u);
    if (!same_digest(digest_of(*headers.csrf), slot->csrf_digest)) {
      return std::unexpected(403u);
    }
  }
  // Copied while the lock is held, because another sign-in may replace the slot right after it is
  // released.
  return slot->csrf_token.copy();
}

common::Result<Instant, Status> session_expiry(AuthenticationState& state, CookieSecurity security) {
  common::PoisonGuard hold(state.sessions.mutex);
  if (hold.poisoned()) return std::unexpected(kUnavailable);
  const auto& slot = state.sessions.slots[session_slot(security)];
  if (!slot) return std::unexpected(401u);
  // Returned without a look at the clock, so the instant may already have passed if no
  // check_session has emptied the slot.
  return slot->expires_at;
}

common::Result<void, Status> end_session(AuthenticationState& state, CookieSecurity security) {
  common::PoisonGuard hold(state.sessions.mutex);
  if (hold.poisoned()) return std::unexpected(kUnavailable);
  state.sessions.slots[session_slot(security)].reset();
  return {};
}

std::string expiring_cookie(CookieSecurity security) {
  std::string cookie(cookie_name(security));
  // Name, path and Secure must match those of issue_session: browsers replace a cookie by name and
  // path, and accept the __Host- prefix only with Secure and Path=/.
  cookie.append("=; ").append(cookie_attributes(security)).append("; Max-Age=0");
  return cookie;
}

bool loopback_source(const boost::asio::ip::address& source) {
  if (source.is_v4()) return source.to_v4().to_bytes()[0] == 127;
  return source.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::optional<common::rt::Semaphore::Permit> login_throttle(LoginThrottle& throttle, const boost::asio::ip::address& source,
                                                            Instant now, common::rt::Semaphore& gate) {
  Window* bucket = &throttle.loopback;
  Window* second = nullptr;
  if (!loopback_source(source)) {
    // Each address is queued with its window's end, now + 60 s, so the front ends first as long as
    // `now` does not go back. Table and queue must lose an address together.
    while (!throttle.expiry.empty() && throttle.expiry.front().first <= now) {
      throttle.addresses.erase(throttle.expiry.front().second);
      throttle.expiry.pop_front();
    }
    const auto key = key_of(source);
    auto entry = throttle.addresses.find(key);
    if (entry == throttle.addresses.end()) {
      // A full table refuses new addresses until the oldest entry ends; those already in it are
      // still judged by their own windows.
      if (throttle.addresses.size() >= kAddressTableSize) return std::nullopt;
      throttle.expiry.emplace_back(now + kThrottleWindow, key);
      entry = throttle.addresses.emplace(key, Window{now + kThrottleWindow, 0, kAddressLimit}).first;
    }
    bucket = &entry->second;
    second = &throttle.network;
  }
  // Both windows must have room: a fifth attempt from one address stops at its limit of 4, and a
  // third address is refused once two others have used up the network's 8.
  if (!window_has_room(*bucket, now)) return std::nullopt;
  if (second && !window_has_room(*second, now)) return std::nullopt;
  auto permit = gate.try_acquire();
  if (!permit) return std::nullopt;
  // Counted last, once the gate has given its permit, so that a refused attempt uses up neither
  // window.
  count_attempt(*bucket);
  if (second) count_attempt(*second);
  return permit;
}

common::Result<std::size_t, std::string> check_access_password_input(std::string_view password) {
  if (password.empty() || password.size() > 256) return std::unexpected(std::string("access password length"));
  std::size_t characters = 0;
  for (std::size_t at = 0; at < password.size();) {
    const auto next = common::utf8::step(password, at);
    if (next.kind != common::utf8::StepKind::Scalar) return std::unexpected(std::string("access password is not UTF-8"));
    // Tested on decoded characters, not bytes: bytes 0x80 to 0x9F also occur inside ordinary
    // characters, such as U+00C0, which is C3 80.
    if (next.scalar < 0x20 || (next.scalar >= 0x7F && next.scalar <= 0x9F)) {
      return std::unexpected(std::string("access password holds a control character"));
    }
    at += next.length;
    ++characters;
  }
  return characters;
}

}  // namespace ostrevane_host::web_admin::authentication
