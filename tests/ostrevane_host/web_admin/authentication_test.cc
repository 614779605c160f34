#include "ostrevane_host/web_admin/authentication.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "support/test_clock.h"

namespace ostrevane_host::web_admin::authentication {
namespace web_admin_authentication_test {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

admin_storage::Configuration with_password() {
  admin_storage::Configuration settings;
  settings.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHQ$aGFzaGhhc2hoYXNo";
  return settings;
}

struct Sessions : ::testing::Test {
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  std::shared_ptr<AuthenticationState> auth = new_auth_state(with_password(), clock);

  // The token of a Set-Cookie value "<name>=<token>; ...".
  static std::string token_of(const SecretText& cookie) {
    const auto text = cookie.view();
    const auto start = text.find('=') + 1;
    return std::string(text.substr(start, text.find(';') - start));
  }
  std::string sign_in(CookieSecurity security) {
    auto cookie = issue_session(*auth, security);
    EXPECT_TRUE(cookie);
    return token_of(*cookie);
  }
  common::Result<SecretText, Status> check(CookieSecurity security, std::string cookie_header, bool write = false,
                                           std::optional<std::string> csrf = std::nullopt) {
    SessionHeaders headers{cookie_header, csrf ? std::optional<std::string_view>(*csrf) : std::nullopt};
    return check_session(*auth, headers, security, write);
  }
};

TEST_F(Sessions, IssuedCookiesHaveTheirListenersFormAndFreshTokens) {
  auto plain = issue_session(*auth, CookieSecurity::Plain);
  auto secure = issue_session(*auth, CookieSecurity::Secure);
  ASSERT_TRUE(plain && secure);
  const auto plain_token = token_of(*plain);
  const auto secure_token = token_of(*secure);
  EXPECT_EQ(plain->view(), fmt::format("ostrevane_admin={}; Path=/; HttpOnly; SameSite=Strict; Max-Age=1200", plain_token));
  EXPECT_EQ(secure->view(),
            fmt::format("__Host-ostrevane_admin={}; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=1200", secure_token));
  EXPECT_EQ(plain_token.size(), 43u);
  EXPECT_EQ(plain_token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(plain_token, secure_token);
  auto csrf = check(CookieSecurity::Plain, "ostrevane_admin=" + plain_token);
  ASSERT_TRUE(csrf);
  EXPECT_EQ(csrf->view().size(), 43u);
  EXPECT_NE(csrf->view(), plain_token);
  EXPECT_EQ(expiring_cookie(CookieSecurity::Plain), "ostrevane_admin=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(expiring_cookie(CookieSecurity::Secure),
            "__Host-ostrevane_admin=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0");
}

TEST_F(Sessions, ASessionEndsTwelveHundredSecondsAfterItsIssueAndEmptiesItsSlot) {
  const auto token = sign_in(CookieSecurity::Plain);
  const auto cookie = "ostrevane_admin=" + token;
  const auto expiry = session_expiry(*auth, CookieSecurity::Plain);
  ASSERT_TRUE(expiry);
  EXPECT_EQ(*expiry, clock->now() + 1200s);
  clock->advance(1199s);
  EXPECT_TRUE(check(CookieSecurity::Plain, cookie)) << "use does not renew it, and it still holds";
  clock->advance(1s);
  EXPECT_EQ(check(CookieSecurity::Plain, cookie).error(), 401u);
  EXPECT_EQ(session_expiry(*auth, CookieSecurity::Plain).error(), 401u) << "the slot was emptied";
}

TEST_F(Sessions, CookieHeadersThatAreRefused) {
  const auto token = sign_in(CookieSecurity::Plain);
  const struct {
    std::string header;
    Status status;
  } cases[] = {
      {"ostrevane_admin=" + token, 0},
      {" ostrevane_admin=" + token + " ", 0},
      {"a=b;\t ostrevane_admin=" + token + " ;c=d", 0},
      {"__Host-ostrevane_admin=x; ostrevane_admin=" + token, 0},  // the other listener's name is not ours
      {"noequals; ostrevane_admin=" + token, 0},
      {"OSTREVANE_ADMIN=" + token, 401},
      {"ostrevane_admin =" + token, 401},
      {"ostrevane_admin=" + token + "; ostrevane_admin=" + token, 401},
      {"ostrevane_admin=" + token + "; ostrevane_admin=other", 401},
      {"ostrevane_admin=\"" + token + "\"", 401},  // not unquoted
      {"ostrevane_admin=" + token + std::string(22, 'A'), 401},  // 65 bytes
      {"ostrevane_admin=" + std::string(64, 'A'), 401},         // 64 bytes, read and unknown
      {"ostrevane_admin=" + token + "\x01", 401},
      {"ostrevane_admin=" + token + "; x=\xc3\xa9", 401},
      {"ostrevane_admin=" + token + "; x=\x7f", 401},
      {"", 401},
      {"ostrevane_admin=", 401},
  };
  for (const auto& c : cases) {
    auto checked = check(CookieSecurity::Plain, c.header);
    EXPECT_EQ(checked ? 0u : checked.error(), c.status) << c.header;
  }
  SessionHeaders none{};
  EXPECT_EQ(check_session(*auth, none, CookieSecurity::Plain, false).error(), 401u);
  EXPECT_TRUE(check(CookieSecurity::Plain, "ostrevane_admin=" + token)) << "a wrong token leaves the session";
}

TEST_F(Sessions, WritesNeedTheCsrfTokenOfTheirOwnSession) {
  const auto plain = "ostrevane_admin=" + sign_in(CookieSecurity::Plain);
  const auto secure = "__Host-ostrevane_admin=" + sign_in(CookieSecurity::Secure);
  const auto plain_csrf = std::string(check(CookieSecurity::Plain, plain)->view());
  const auto secure_csrf = std::string(check(CookieSecurity::Secure, secure)->view());
  EXPECT_TRUE(check(CookieSecurity::Plain, plain, true, plain_csrf));
  EXPECT_EQ(check(CookieSecurity::Plain, plain, true).error(), 403u);
  EXPECT_EQ(check(CookieSecurity::Plain, plain, true, secure_csrf).error(), 403u) << "the other slot's token";
  EXPECT_EQ(check(CookieSecurity::Plain, plain, true, plain_csrf + "\n").error(), 403u);
  EXPECT_EQ(check(CookieSecurity::Plain, plain, true, plain_csrf.substr(1)).error(), 403u);
  EXPECT_EQ(check(CookieSecurity::Secure, secure, true, plain_csrf).error(), 403u);
  EXPECT_TRUE(check(CookieSecurity::Secure, secure, true, secure_csrf));
  // A cookie of one listener does not open the other's slot.
  EXPECT_EQ(check(CookieSecurity::Secure, "__Host-ostrevane_admin=" + plain.substr(16)).error(), 401u);
}

TEST_F(Sessions, ANewSignInVoidsTheOldCookieOfItsSlotOnly) {
  const auto first = "ostrevane_admin=" + sign_in(CookieSecurity::Plain);
  const auto lan = "__Host-ostrevane_admin=" + sign_in(CookieSecurity::Secure);
  const auto second = "ostrevane_admin=" + sign_in(CookieSecurity::Plain);
  EXPECT_EQ(check(CookieSecurity::Plain, first).error(), 401u);
  EXPECT_TRUE(check(CookieSecurity::Plain, second));
  EXPECT_TRUE(check(CookieSecurity::Secure, lan));
  ASSERT_TRUE(end_session(*auth, CookieSecurity::Plain));
  EXPECT_EQ(check(CookieSecurity::Plain, second).error(), 401u);
  EXPECT_TRUE(check(CookieSecurity::Secure, lan)) << "logging out of one listener keeps the other";
}

TEST_F(Sessions, APoisonedStoreRefusesEverySessionOperation) {
  const auto cookie = "ostrevane_admin=" + sign_in(CookieSecurity::Plain);
  auth->sessions.mutex.poison();
  EXPECT_EQ(check(CookieSecurity::Plain, cookie).error(), 500u);
  EXPECT_EQ(issue_session(*auth, CookieSecurity::Plain).error(), 500u);
  EXPECT_EQ(session_expiry(*auth, CookieSecurity::Plain).error(), 500u);
  EXPECT_EQ(end_session(*auth, CookieSecurity::Plain).error(), 500u);
  EXPECT_EQ(check(CookieSecurity::Plain, "ostrevane_admin=" + std::string(65, 'a')).error(), 401u)
      << "an oversized value is refused before the lock";
}

TEST(AdministrationAccess, TheChoiceFollowsAdminTomlAndTheFirstRunSetup) {
  admin_storage::Configuration first_run;
  auto auth = new_auth_state(first_run);
  EXPECT_FALSE(*administration_configured(*auth));
  EXPECT_FALSE(*local_without_password(*auth));
  EXPECT_EQ(*password_verifier(*auth), std::nullopt);
  ASSERT_TRUE(set_administration_access(*auth, std::nullopt));
  EXPECT_TRUE(*administration_configured(*auth));
  EXPECT_TRUE(*local_without_password(*auth));
  ASSERT_TRUE(set_administration_access(*auth, "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g"));
  EXPECT_FALSE(*local_without_password(*auth));
  EXPECT_EQ(*password_verifier(*auth), "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g");
  auth->access.mutex.poison();
  EXPECT_EQ(administration_configured(*auth).error(), 500u);
  EXPECT_EQ(set_administration_access(*auth, std::nullopt).error(), 500u);
}

struct Throttle : ::testing::Test {
  Instant start = std::chrono::steady_clock::now();
  LoginThrottle throttle{start};
  common::rt::Semaphore gate{1};

  // One attempt whose verification ends at once; true when it was admitted.
  bool attempt(std::string_view source, Instant now) {
    return login_throttle(throttle, make_address(source), now, gate).has_value();
  }
};

TEST_F(Throttle, AnAddressHasFourAttemptsAMinuteAndTheNetworkEight) {
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(attempt("192.168.1.20", start + 1s)) << i;
  EXPECT_FALSE(attempt("192.168.1.20", start + 2s));
  EXPECT_FALSE(attempt("192.168.1.20", start + 2s)) << "a refusal counts nothing, and refuses again";
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(attempt("192.168.1.21", start + 3s)) << i;
  EXPECT_FALSE(attempt("192.168.1.22", start + 4s)) << "the network bucket's 8 are used up";
  EXPECT_TRUE(attempt("127.0.0.1", start + 4s)) << "loopback has its own bucket";
  // The network window rolled over at start + 60 s; the address entries leave 60 s after they came.
  EXPECT_FALSE(attempt("192.168.1.20", start + 60s)) << "its entry (added at +1 s) still holds 4";
  EXPECT_TRUE(attempt("192.168.1.20", start + 61s));
  EXPECT_TRUE(attempt("192.168.1.22", start + 61s));
}

TEST_F(Throttle, TheLoopbackBucketAllowsEightAWindowForEveryLoopbackSource) {
  const char* sources[] = {"127.0.0.1", "127.8.9.1", "::1"};
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(attempt(sources[i % 3], start + 1s)) << i;
  EXPECT_FALSE(attempt("127.0.0.1", start + 59s));
  EXPECT_TRUE(attempt("192.168.1.20", start + 59s)) << "the network bucket is apart";
  EXPECT_TRUE(attempt("127.0.0.1", start + 60s)) << "the window started at the state's creation";
}

TEST_F(Throttle, TheTableHoldsTwoHundredFiftySixAddresses) {
  // A generous network bucket, so that only the table limits.
  throttle.network.limit = 100000;
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(attempt(fmt::format("10.0.{}.{}", i / 200, i % 200 + 1), start + 1s)) << i;
  }
  EXPECT_FALSE(attempt("10.9.9.9", start + 2s)) << "the 257th address";
  EXPECT_TRUE(attempt("10.0.0.1", start + 2s)) << "an address in the table is unaffected";
  EXPECT_TRUE(attempt("fd00::9", start + 61s)) << "the oldest entries left";
  EXPECT_EQ(throttle.addresses.size(), 1u);
  EXPECT_EQ(throttle.expiry.size(), 1u);
}

TEST_F(Throttle, OneVerificationAtATimePerClassAndOnlyPermittedAttemptsCount) {
  auto running = login_throttle(throttle, make_address("192.168.1.20"), start + 1s, gate);
  ASSERT_TRUE(running);
  EXPECT_FALSE(attempt("192.168.1.30", start + 1s)) << "the class's one verification runs";
  common::rt::Semaphore loopback_gate{1};
  EXPECT_TRUE(login_throttle(throttle, make_address("127.0.0.1"), start + 1s, loopback_gate));
  running.reset();
  EXPECT_EQ(throttle.network.count, 1u);
  EXPECT_EQ(throttle.addresses.at(SourceKey{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 30}).count, 0u)
      << "refused, but added: its entry stays until it expires";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(attempt("192.168.1.20", start + 2s));
  EXPECT_FALSE(attempt("192.168.1.20", start + 2s));
}

TEST_F(Throttle, CountsSaturateAndAZeroLimitRefusesAfterRollover) {
  throttle.loopback.count = std::numeric_limits<std::uint32_t>::max() - 1;
  throttle.loopback.limit = std::numeric_limits<std::uint32_t>::max();
  EXPECT_TRUE(attempt("127.0.0.1", start + 1s));
  EXPECT_FALSE(attempt("127.0.0.1", start + 1s));
  EXPECT_EQ(throttle.loopback.count, std::numeric_limits<std::uint32_t>::max());
  throttle.loopback.limit = 0;
  EXPECT_FALSE(attempt("127.0.0.1", start + 120s));
  EXPECT_EQ(throttle.loopback.count, 0u);
}

}  // namespace web_admin_authentication_test
}  // namespace ostrevane_host::web_admin::authentication
