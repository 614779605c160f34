#include "mesh_vpn/admission/password_access.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mesh_vpn/home_runtime/password_access.h"

namespace admission_password_access_test {
namespace password_access = mesh_vpn::admission::password_access;
namespace home_password = mesh_vpn::home_runtime::password_access;
using password_access::PasswordAttemptLimiter;
using mesh_vpn::VpnError;
using namespace std::chrono_literals;

// Made by Debian's argon2 tool: printf 'correct horse' | argon2 saltsaltsalt16b -id -t 1 -m 8 -p 2 -v 10 -e
constexpr std::string_view kVersion16 =
    "$argon2id$v=16$m=256,t=1,p=2$c2FsdHNhbHRzYWx0MTZi$/6KdydUkcn8mvGJMDO6MZuGKNH3WtCbxiiarkpjGAv0";
constexpr std::string_view kSalt = "c2FsdHNhbHRzYWx0MTZi";  // 16 bytes
constexpr std::string_view kDigest = "/6KdydUkcn8mvGJMDO6MZuGKNH3WtCbxiiarkpjGAv0";

std::string with_costs(std::string_view costs, std::string_view version = "v=19$") {
  return "$argon2id$" + std::string(version) + std::string(costs) + "$" + std::string(kSalt) + "$" + std::string(kDigest);
}

TEST(ParsePhc, ReadsVariantVersionCostsSaltAndDigest) {
  auto parsed = password_access::parse_phc(kVersion16);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->variant, password_access::PhcVerifier::Variant::Argon2id);
  EXPECT_EQ(parsed->version, 0x10u);
  EXPECT_EQ(parsed->memory_kib, 256u);
  EXPECT_EQ(parsed->iterations, 1u);
  EXPECT_EQ(parsed->lanes, 2u);
  EXPECT_EQ(std::string(parsed->salt.begin(), parsed->salt.end()), "saltsaltsalt16b");
  EXPECT_EQ(parsed->digest.size(), 32u);

  // Without "v=" the verifier is of version 0x10, and verifies as such.
  std::string unversioned(kVersion16);
  unversioned.erase(unversioned.find("v=16$"), 5);
  auto plain = password_access::parse_phc(unversioned);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->version, 0x10u);
  EXPECT_EQ(home_password::verify_password("correct horse", unversioned), true);

  // The bounds themselves are accepted.
  EXPECT_TRUE(password_access::parse_phc(with_costs("m=262144,t=16,p=16")));
  EXPECT_TRUE(password_access::parse_phc(with_costs("m=16,t=1,p=2")));
}

TEST(ParsePhc, RefusesMalformedTextsAndCostsBeyondTheBounds) {
  const std::string cases[] = {
      with_costs("m=262145,t=2,p=1"),    // 1 KiB over the memory bound
      with_costs("m=4194304,t=2,p=1"),   // 4 GiB
      with_costs("m=4294967295,t=4294967295,p=16777215"),
      with_costs("m=4294967296,t=2,p=1"),  // beyond 32 bits
      with_costs("m=1024,t=17,p=1"),
      with_costs("m=1024,t=2,p=17"),
      with_costs("m=15,t=1,p=2"),  // under two blocks per slice and lane
      with_costs("m=1024,t=0,p=1"),
      with_costs("m=1024,t=2,p=0"),
      with_costs("m=01024,t=2,p=1"),
      with_costs("m=+1024,t=2,p=1"),
      with_costs("m=1024,p=1,t=2"),
      with_costs("m=1024,t=2"),
      with_costs("m=1024,t=2,p=1,k=1"),
      with_costs("m=1024,t=2,p=1", "v=18$"),
      with_costs("m=1024,t=2,p=1", "v=$"),
      "$argon2id$v=19$m=1024,t=2,p=1$c2FsdHNhbA$" + std::string(kDigest),         // 7-byte salt
      "$argon2id$v=19$m=1024,t=2,p=1$" + std::string(kSalt) + "$YWJj",            // 3-byte digest
      "$argon2id$v=19$m=1024,t=2,p=1$" + std::string(kSalt) + "$" + std::string(kDigest) + "=",
      "$argon2id$v=19$m=1024,t=2,p=1$" + std::string(kSalt) + "$" + std::string(kDigest) + "$",
      "$argon2id$v=19$m=1024,t=2,p=1$" + std::string(kSalt),
      "$Argon2id$v=19$m=1024,t=2,p=1$" + std::string(kSalt) + "$" + std::string(kDigest),
      "argon2id$v=19$m=1024,t=2,p=1$" + std::string(kSalt) + "$" + std::string(kDigest),
      std::string(kVersion16) + std::string(1, '\0'),
      "",
      "$",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(password_access::parse_phc(text));
    // The check job refuses it without hashing: no gigabytes allocated, no minutes spent.
    auto verified = home_password::verify_password("correct horse", text);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().detail(), "Home access password verifier is invalid");
  }
}

TEST(PasswordAccess, HashedPasswordsVerify) {
  auto first = password_access::hash_access_password("correct horse");
  auto second = password_access::hash_access_password("correct horse");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *first;
  auto parsed = password_access::parse_phc(*first);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->salt.size(), 16u);
  EXPECT_EQ(parsed->digest.size(), 32u);
  EXPECT_NE(*first, *second) << "a fresh salt each time";
  EXPECT_EQ(home_password::verify_password("correct horse", *first), true);
  EXPECT_EQ(home_password::verify_password("correct horsf", *first), false);
  auto empty = password_access::hash_access_password("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(home_password::verify_password("", *empty), true);
}

TEST(PasswordAccess, InstallsReplaceAndClearTheVerifier) {
  auto state = password_access::new_verifier_state(std::nullopt);
  ASSERT_TRUE(state);
  auto& access = **state;
  EXPECT_FALSE(access.has_verifier());
  EXPECT_FALSE(access.verifier_is_current(0));
  EXPECT_EQ(access.gate()->available(), password_access::PasswordAccess::kGatePermits);

  ASSERT_TRUE(password_access::install_verifier(access, kVersion16));
  auto first = access.verifier();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->verifier, kVersion16);
  EXPECT_EQ(first->generation, 0u);
  EXPECT_TRUE(access.verifier_is_current(0));

  const std::string other = with_costs("m=1024,t=2,p=1");
  ASSERT_TRUE(password_access::install_verifier(access, other));
  auto second = access.verifier();
  EXPECT_EQ(second->generation, 1u);
  EXPECT_NE(second->renewal_key, first->renewal_key);
  EXPECT_FALSE(access.verifier_is_current(0)) << "a grant of the older verifier is no longer current";
  EXPECT_EQ(*first->verifier, kVersion16) << "a running check keeps the verifier it took";

  // A text that does not read changes nothing.
  auto refused = password_access::install_verifier(access, "$argon2id$v=19$m=9999999,t=2,p=1$x$y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VpnError::Kind::Config);
  EXPECT_EQ(refused.error().detail(), "Home access password verifier is invalid");
  EXPECT_EQ(access.verifier(), second);

  // Clearing leaves the counter alone: the next install is generation 2.
  ASSERT_TRUE(password_access::install_verifier(access, std::nullopt));
  EXPECT_FALSE(access.has_verifier());
  EXPECT_FALSE(access.verifier_is_current(1));
  ASSERT_TRUE(password_access::install_verifier(access, kVersion16));
  EXPECT_EQ(access.verifier()->generation, 2u);

  auto bad = password_access::new_verifier_state("");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(), "Home access password verifier is invalid");
}

TEST(PasswordAccess, InstallsFromManyThreadsTakeDistinctGenerations) {
  auto access = *password_access::new_verifier_state(std::nullopt);
  constexpr int kThreads = 4, kInstalls = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kInstalls; ++i) {
        EXPECT_TRUE(password_access::install_verifier(*access, kVersion16));
        auto current = access->verifier();
        EXPECT_TRUE(current && *current->verifier == kVersion16);
        auto attempt = access->begin_attempt("client", std::chrono::steady_clock::now());
        if (attempt) attempt->record_failure(std::chrono::steady_clock::now());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(access->verifier()->generation, std::uint64_t{kThreads * kInstalls - 1}) << "the last number is the one kept";
  ASSERT_TRUE(password_access::install_verifier(*access, kVersion16));
  EXPECT_EQ(access->verifier()->generation, std::uint64_t{kThreads * kInstalls});
}

TEST(PasswordAttemptLimiter, LimitsAClientFromItsFirstFailure) {
  PasswordAttemptLimiter limiter;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(limiter.check("phone", t0 + std::chrono::seconds(i)));
    limiter.record_failure("phone", t0 + std::chrono::seconds(i));
  }
  // Four failures: still allowed (a right password now records nothing and clears nothing).
  EXPECT_FALSE(limiter.check("phone", t0 + 5s));
  EXPECT_EQ(limiter.failures("phone"), 4u);
  limiter.record_failure("phone", t0 + 50s);  // the fifth, late: the expiry stays t0 + 60 s
  EXPECT_TRUE(limiter.check("phone", t0 + 51s));
  EXPECT_TRUE(limiter.check("phone", t0 + 59s));
  EXPECT_FALSE(limiter.check("laptop", t0 + 59s)) << "another client is not limited";
  EXPECT_FALSE(limiter.check("phone", t0 + 60s)) << "60 s after the first failure, not the last";
  EXPECT_EQ(limiter.failures("phone"), 0u);
  limiter.record_failure("phone", t0 + 61s);  // a new record
  EXPECT_EQ(limiter.failures("phone"), 1u);
  EXPECT_FALSE(limiter.check("phone", t0 + 62s));
}

TEST(PasswordAttemptLimiter, CapsAllClientsTogetherAndBoundsItsRecords) {
  PasswordAttemptLimiter limiter;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  for (int i = 0; i < 64; ++i) {
    EXPECT_FALSE(limiter.check("client-" + std::to_string(i), t0 + std::chrono::milliseconds(i))) << i;
  }
  EXPECT_TRUE(limiter.check("newcomer", t0 + 1s));
  EXPECT_TRUE(limiter.check("newcomer", t0 + 59s)) << "a limited answer adds nothing, and nothing expired yet";
  EXPECT_FALSE(limiter.check("newcomer", t0 + 60s)) << "the oldest attempt expired";
  EXPECT_TRUE(limiter.check("another", t0 + 60s));

  // A flood of failures from new client keys: the oldest record goes to make room.
  PasswordAttemptLimiter records;
  for (int i = 0; i < 256; ++i) records.record_failure("key-" + std::to_string(i), t0 + std::chrono::milliseconds(i));
  for (int i = 0; i < 4; ++i) records.record_failure("key-0", t0 + 1s);
  EXPECT_EQ(records.failures("key-0"), 5u);
  EXPECT_EQ(records.clients(), 256u);
  records.record_failure("key-256", t0 + 2s);
  EXPECT_EQ(records.clients(), 256u);
  EXPECT_EQ(records.failures("key-0"), 0u) << "the record with the oldest expiry went";
  EXPECT_EQ(records.failures("key-1"), 1u);
  EXPECT_EQ(records.failures("key-256"), 1u);
  for (int i = 0; i < 10000; ++i) records.record_failure("flood-" + std::to_string(i), t0 + 3s);
  EXPECT_EQ(records.clients(), 256u);
  records.sweep(t0 + 63s);
  EXPECT_EQ(records.clients(), 0u);
}

TEST(PasswordAttemptLimiter, CountsAnAttemptAgainstItsClientFromItsStart) {
  PasswordAttemptLimiter limiter;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.check("phone", t0)) << i;
  EXPECT_EQ(limiter.in_flight("phone"), 5u);
  EXPECT_TRUE(limiter.check("phone", t0)) << "five attempts in flight, none failed yet";
  EXPECT_FALSE(limiter.check("laptop", t0));
  limiter.end_attempt("laptop");

  // Failures take the place of the attempts they end; successes only end theirs.
  for (int i = 0; i < 3; ++i) limiter.record_failure("phone", t0 + 1s);
  limiter.end_attempt("phone");
  EXPECT_EQ(limiter.failures("phone"), 3u);
  EXPECT_EQ(limiter.in_flight("phone"), 1u);
  EXPECT_FALSE(limiter.check("phone", t0 + 2s)) << "3 failures and 1 in flight";
  EXPECT_TRUE(limiter.check("phone", t0 + 2s));
  limiter.end_attempt("phone");
  limiter.end_attempt("phone");
  EXPECT_EQ(limiter.in_flight("phone"), 0u);
  limiter.end_attempt("phone");  // nothing in flight: nothing changes
  EXPECT_EQ(limiter.failures("phone"), 3u);

  // An attempt in flight outlives the record's expiry: it still counts once the failures went.
  for (int i = 0; i < 2; ++i) limiter.record_failure("phone", t0 + 3s);
  EXPECT_TRUE(limiter.check("phone", t0 + 59s));
  ASSERT_FALSE(limiter.check("tablet", t0 + 59s));
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(limiter.check("tablet", t0 + 59s));
  EXPECT_TRUE(limiter.check("tablet", t0 + 61s)) << "its attempts do not expire with the window";
  for (int i = 0; i < 5; ++i) limiter.end_attempt("tablet");
  EXPECT_FALSE(limiter.check("tablet", t0 + 61s));
  EXPECT_FALSE(limiter.check("phone", t0 + 61s)) << "the record expired 60 s after its first failure";
}

// One password attempt as the admission paths run it: the limiter first, then the (cheap)
// verification, then a mismatch recorded. Every attempt is begun before any of them verifies,
// as when all of them are in flight at once.
struct Outcome {
  int verified = 0;
  int refused = 0;
};

Outcome attempt_all_at_once(password_access::PasswordAccess& access, const std::vector<std::string>& clients,
                            std::string_view password) {
  std::atomic<int> verified = 0, refused = 0;
  std::latch begun(static_cast<std::ptrdiff_t>(clients.size()));
  std::vector<std::thread> threads;
  for (const auto& client : clients) {
    threads.emplace_back([&, client] {
      auto attempt = access.begin_attempt(client, std::chrono::steady_clock::now());
      begun.arrive_and_wait();
      if (!attempt) {
        ++refused;
        return;
      }
      auto matched = home_password::verify_password(password, kVersion16);
      ++verified;
      if (matched && !*matched) attempt->record_failure(std::chrono::steady_clock::now());
    });
  }
  for (auto& thread : threads) thread.join();
  return {verified.load(), refused.load()};
}

TEST(PasswordAccess, AttemptsInFlightCountAgainstTheirClient) {
  auto access = *password_access::new_verifier_state(kVersion16);
  auto one = attempt_all_at_once(*access, std::vector<std::string>(20, "phone"), "wrong horse");
  EXPECT_EQ(one.verified, 5);
  EXPECT_EQ(one.refused, 15) << "refused before any hashing";
  EXPECT_FALSE(access->begin_attempt("phone", std::chrono::steady_clock::now())) << "five failures recorded";

  // The window still serves many clients together: 64 of 200 in the minute.
  auto fresh = *password_access::new_verifier_state(kVersion16);
  std::vector<std::string> clients;
  for (int i = 0; i < 200; ++i) clients.push_back("client-" + std::to_string(i));
  auto many = attempt_all_at_once(*fresh, clients, "wrong horse");
  EXPECT_EQ(many.verified, 64);
  EXPECT_EQ(many.refused, 136);
}

TEST(PasswordAccess, AnAttemptThatDoesNotFailEndsWhenItGoes) {
  auto access = *password_access::new_verifier_state(kVersion16);
  const auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) access->begin_attempt("phone", now)->record_failure(now);
  {
    auto right = access->begin_attempt("phone", now);  // the right password, being verified
    ASSERT_TRUE(right);
    EXPECT_FALSE(access->begin_attempt("phone", now)) << "four failures and one attempt in flight";
    auto moved = std::move(*right);
    right.reset();  // a moved-from attempt ends nothing
    EXPECT_FALSE(access->begin_attempt("phone", now));
  }
  // It matched (or its check never completed): it goes, and the four failures stay.
  auto next = access->begin_attempt("phone", now);
  ASSERT_TRUE(next);
  next->record_failure(now);
  next->record_failure(now);  // ended already: counted once
  EXPECT_FALSE(access->begin_attempt("phone", now));
  next.reset();
  EXPECT_FALSE(access->begin_attempt("phone", now)) << "five failures";
}

}  // namespace admission_password_access_test
