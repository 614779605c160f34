/*
 * Drives a session registry through issue_challenge, establish and session, with time that moves
 * when a test says so. Fixture joins the registry to a TestClock and a local key: the registry
 * gives a challenge, establishment() signs the owner's answer, and establish turns that answer
 * into a session. One clock serves the signing and the registry, and a hook armed on a chosen read
 * lets a test act in the middle of a call. Expired entries leave during a later call, so the tests
 * move the clock first, then call the registry, then read counts().
 */
#include "vantor_client_lib/network/peer_sessions/registry.h"

#include <chrono>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "common/random.h"

namespace peer_sessions_registry_test {

namespace reg = vantor_client_lib::network::peer_sessions::registry;
namespace sa = relay_lib::crypto::asymmetric::session_authentication;
namespace asym = relay_lib::crypto::asymmetric;
using common::Duration;
using common::Instant;
using Kind = reg::PeerSessionRegistryError::Kind;
using Keys = std::pair<std::shared_ptr<const asym::LocalSigningKey>, asym::IdentityKey>;

// A clock moved by hand; `on_read` runs at the given read (counted from arm()).
struct TestClock {
  std::mutex mutex;
  Instant now = Instant::now();
  int reads = 0;
  // `reads` counts up from zero and so does not meet -1: no hook runs until arm() names a read.
  int trigger = -1;
  std::function<void()> on_read;

  // The returned function holds `this`, so the TestClock must stay in place and outlive whatever
  // reads the clock.
  common::MonotonicClock clock() {
    return [this] {
      std::function<void()> hook;
      Instant at;
      {
        std::lock_guard lock(mutex);
        // The hook is copied under the mutex and called after its release, since a hook that moves
        // the clock, or waits for a thread that reads it, would otherwise block on a mutex this
        // read still holds.
        if (++reads == trigger) hook = on_read;
        at = now;
      }
      if (hook) hook();
      std::lock_guard lock(mutex);
      // The read that ran the hook returns the time as the hook left it; other reads return the
      // time taken together with the count.
      return hook ? now : at;
    };
  }
  void arm(int read, std::function<void()> hook) {
    std::lock_guard lock(mutex);
    // Counting starts again, so arm(2, ...) means the second read after this call, whatever was
    // read before.
    reads = 0;
    trigger = read;
    on_read = std::move(hook);
  }
  void advance(Duration d) {
    std::lock_guard lock(mutex);
    now = now.saturating_add(d);
  }
};

struct Fixture {
  Keys local = asym::generate_signing_key();
  TestClock time;
  // Declared after `time`, so it is destroyed first: the clock it was given points into `time`.
  std::unique_ptr<reg::SessionRegistry> registry;

  explicit Fixture(reg::SessionRegistryLimits limits = {}) {
    registry = reg::SessionRegistry::create(local.first, limits, time.clock()).value();
  }
  static reg::SessionRequestKey key_of(const Keys& owner, sa::Bytes32 request_id = common::random::bytes<32>()) {
    return {.binding = sa::peer_session_binding(), .owner = owner.second.bytes(), .request_id = request_id};
  }
  // The owner's establishment answering `challenge` (signed by `signer`, the owner by default).
  std::vector<std::uint8_t> establishment(const Keys& signer, const sa::Bytes32& challenge) {
    // The signing takes the hand-moved clock too, so that the establishment's times are reckoned
    // on the registry's time and not on the real one.
    return sa::build_signed_challenge(signer.first, local.second, sa::peer_session_binding(), challenge,
                                      Duration::from_secs(590), time.clock())
        .value()
        .establishment;
  }
  // Challenge, establishment and installation of one session of `owner`.
  reg::Established open(const Keys& owner, const reg::SessionRequestKey& key) {
    auto challenge = registry->issue_challenge(owner.second, key).value();
    auto done = registry->establish(key, establishment(owner, challenge));
    EXPECT_TRUE(done) << done.error().text();
    return *done;
  }
  void expect_consistent() {
    auto c = registry->counts();
    EXPECT_EQ(c.entries, c.entry_count);
    EXPECT_EQ(c.entries, c.owner_total);
    EXPECT_EQ(c.entries, c.indexed);
    EXPECT_EQ(c.established, c.sessions);
  }
};

TEST(SessionRegistry, RefusesLimitsThatCannotHold) {
  const Duration s10 = Duration::from_secs(10);
  struct Case {
    const char* name;
    reg::SessionRegistryLimits limits;
  } cases[] = {
      {"fewer entries than one owner may hold", {.max_entries = 3, .max_entries_per_owner = 4}},
      {"zero response window", {.response_window = Duration::zero(), .session_lifetime = s10}},
      {"lifetime shorter than the window", {.response_window = s10, .session_lifetime = Duration::from_secs(9)}},
      {"lifetime past the clock's range", {.session_lifetime = Duration::max()}},
  };
  auto local = asym::generate_signing_key();
  for (const auto& c : cases) {
    auto r = reg::SessionRegistry::create(local.first, c.limits);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "Session registry limits are invalid") << c.name;
  }
  // Both bounds are inclusive: 4 entries for an owner limit of 4, and a lifetime equal to the
  // window, are accepted.
  EXPECT_TRUE(reg::SessionRegistry::create(local.first, {.max_entries = 4, .max_entries_per_owner = 4,
                                                         .response_window = s10, .session_lifetime = s10}));
}

TEST(SessionRegistry, RepeatedRequestsGetTheSameChallengeAndCapacityIsCheckedAfterIt) {
  Fixture f({.max_entries = 6, .max_entries_per_owner = 4});
  auto owner = asym::generate_signing_key();
  auto first = Fixture::key_of(owner);
  auto challenge = f.registry->issue_challenge(owner.second, first).value();
  // The repeat takes no second entry; if it did, the owner would reach 4 within the loop below and
  // the loop's last request would fail.
  EXPECT_EQ(f.registry->issue_challenge(owner.second, first).value(), challenge);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.registry->issue_challenge(owner.second, Fixture::key_of(owner)));
  auto fifth = f.registry->issue_challenge(owner.second, Fixture::key_of(owner));
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().kind, Kind::OwnerCapacity);

  // Another owner fills the rest; the registry is full, yet a repeated request is still answered.
  auto other = asym::generate_signing_key();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(f.registry->issue_challenge(other.second, Fixture::key_of(other)));
  // This owner holds 2 of its 4, so the refusal comes from the total: 4 + 2 = 6 entries.
  auto full = f.registry->issue_challenge(other.second, Fixture::key_of(other));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, Kind::Capacity);
  EXPECT_EQ(f.registry->issue_challenge(owner.second, first).value(), challenge);
  f.expect_consistent();

  // Pending entries leave after the response window (a deadline equal to now counts as passed).
  f.time.advance(Duration::from_secs(10));
  // The six pending entries have run out by now, so the first request is new again: another
  // challenge, and one entry in the counts.
  EXPECT_NE(f.registry->issue_challenge(owner.second, first).value(), challenge);
  EXPECT_EQ(f.registry->counts().entries, 1u);
  f.expect_consistent();
}

TEST(SessionRegistry, EstablishmentInstallsOnceAndFailuresConsumeTheChallenge) {
  Fixture f;
  auto owner = asym::generate_signing_key();
  auto key = Fixture::key_of(owner);
  auto challenge = f.registry->issue_challenge(owner.second, key).value();
  auto bytes = f.establishment(owner, challenge);
  auto done = f.registry->establish(key, bytes);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(f.registry->session(done->session->session_id()), done->session);
  EXPECT_EQ(done->session->owner(), owner.second);
  EXPECT_EQ(done->session->deadline(), f.time.now.saturating_add(Duration::from_secs(600)));

  auto again = f.registry->establish(key, bytes);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::AlreadyEstablished);
  EXPECT_EQ(f.registry->issue_challenge(owner.second, key).error().kind, Kind::AlreadyEstablished);

  // No challenge at all; then a challenge answered by a key other than the claimed owner's.
  auto unknown = f.registry->establish(Fixture::key_of(owner), bytes);
  // The bytes are a valid answer to another request, but this key has no pending entry to check
  // them against.
  EXPECT_EQ(unknown.error().kind, Kind::UnknownPending);
  auto mallory = asym::generate_signing_key();
  auto claimed = Fixture::key_of(owner);
  auto claimed_challenge = f.registry->issue_challenge(owner.second, claimed).value();
  auto forged = f.registry->establish(claimed, f.establishment(mallory, claimed_challenge));
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().text(), "Session identity, challenge, version or context does not match");
  // The failed attempt has used up the challenge, so even the rightful owner's correct answer
  // comes too late and a new challenge must be asked for.
  EXPECT_EQ(f.registry->establish(claimed, f.establishment(owner, claimed_challenge)).error().kind, Kind::UnknownPending);

  // Garbage, and an establishment above 2,048 bytes.
  auto garbage_key = Fixture::key_of(owner);
  (void)f.registry->issue_challenge(owner.second, garbage_key);
  EXPECT_EQ(f.registry->establish(garbage_key, std::vector<std::uint8_t>(16, 0xAB)).error().kind, Kind::Authentication);
  auto huge_key = Fixture::key_of(owner);
  (void)f.registry->issue_challenge(owner.second, huge_key);
  auto huge = f.registry->establish(huge_key, std::vector<std::uint8_t>(2'049, 0));
  EXPECT_EQ(huge.error().text(), "Session establishment exceeds its size limit");
  // What is left is the first, established entry: the forged, garbage and oversized attempts each
  // removed their own, and the unknown key added none.
  EXPECT_EQ(f.registry->counts().entries, 1u);
  f.expect_consistent();
}

TEST(SessionRegistry, EstablishmentAtTheEndOfTheResponseWindowFindsNoChallenge) {
  Fixture f;
  auto owner = asym::generate_signing_key();
  auto key = Fixture::key_of(owner);
  auto bytes = f.establishment(owner, f.registry->issue_challenge(owner.second, key).value());
  // The answer was signed in time but arrives exactly at the deadline, which counts as passed.
  f.time.advance(Duration::from_secs(10));
  auto late = f.registry->establish(key, bytes);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "No matching pending session challenge exists");
  EXPECT_EQ(f.registry->counts().entries, 0u);
}

TEST(SessionRegistry, VerificationRunsWithoutTheMutexAndIsCheckedAgainAfterIt) {
  Fixture f;
  auto owner = asym::generate_signing_key();
  auto key = Fixture::key_of(owner);
  auto bytes = f.establishment(owner, f.registry->issue_challenge(owner.second, key).value());
  // The second clock read of establish is the verification's: another thread reads the registry
  // meanwhile, then the response window passes before the mutex is taken back.
  bool read_meanwhile = false;
  // Armed after the establishment is built, because building it reads the same clock and would be
  // counted.
  f.time.arm(2, [&] {
    // Asked from a second thread, since counts() would wait there if establish still held the
    // mutex during the verification.
    auto other = std::async(std::launch::async, [&] { return f.registry->counts(); });
    read_meanwhile = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    f.time.now = f.time.now.saturating_add(Duration::from_secs(10));
  });
  auto r = f.registry->establish(key, bytes);
  EXPECT_TRUE(read_meanwhile);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::UnknownPending);  // verified, but the entry expired meanwhile
  EXPECT_EQ(f.registry->counts().entries, 0u);
  f.expect_consistent();
}

TEST(SessionRegistry, NewSessionRetiresTheOwnersOlderOneAndExpiredSessionsLeaveAtTheNextCall) {
  Fixture f;
  auto owner = asym::generate_signing_key();
  auto first = f.open(owner, Fixture::key_of(owner));
  auto second = f.open(owner, Fixture::key_of(owner));
  EXPECT_TRUE(sa::is_retired(*first.session));
  EXPECT_FALSE(sa::is_retired(*second.session));
  EXPECT_EQ(f.registry->session(first.session->session_id()), nullptr);
  EXPECT_EQ(f.registry->counts().established, 1u);

  // Another owner's session is untouched; the owner's session leaves at its expiry.
  auto other = asym::generate_signing_key();
  f.time.advance(Duration::from_secs(5));
  auto others = f.open(other, Fixture::key_of(other));
  // Now at 600 s: the owner's second session, opened at 0, is at its deadline, while the other
  // owner's, opened at 5, has 5 s left. The next call to the registry removes the first of them.
  f.time.advance(Duration::from_secs(595));
  (void)f.registry->issue_challenge(other.second, Fixture::key_of(other));
  EXPECT_TRUE(sa::is_retired(*second.session));
  EXPECT_FALSE(sa::is_retired(*others.session));
  EXPECT_EQ(f.registry->counts().established, 1u);
  f.expect_consistent();
}

}  // namespace peer_sessions_registry_test
