// The access-password state of one holder (the Home host runtime, or a VPN run that asks for a
// gateway password): the Argon2 verifier that offered passwords are checked against, a renewal
// key bound to that verifier, a gate that lets at most two verifications run at once, and an
// attempt limiter that refuses a client that failed too often and caps all clients together.
//
//   auto access = password_access::new_verifier_state(stored);        // stored: optional PHC text
//   auto attempt = access->begin_attempt(client, now);
//   if (!attempt) refuse();                                           // limited: no verification
//   auto permit = co_await access->gate()->acquire();   // never closed: always a permit
//   ... run home_runtime::password_access::password_check(...) on the blocking pool; on a mismatch:
//   attempt->record_failure(steady_clock::now());       // a match: the attempt just goes
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "common/rt/semaphore.h"
#include "mesh_vpn/admission/password_verifier.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::admission::password_access {

// A verifier in the PHC string form "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<digest>" as read:
// the variant, the version (0x10 when "v=" is absent), the costs, and the salt and digest bytes.
struct PhcVerifier {
  enum class Variant : std::uint8_t { Argon2d, Argon2i, Argon2id };
  Variant variant = Variant::Argon2id;
  std::uint32_t version = 0x13;
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t lanes = 0;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> digest;
};

// The costs a verifier may name. A stored verifier is read from a file, and a verification
// allocates what it names: these bounds keep a verifier with huge costs from making the host
// allocate gigabytes or spin for minutes (the host's own verifiers use 19,456 KiB, 2 passes, 1 lane).
inline constexpr std::uint32_t kMaxMemoryKib = 262'144;  // 256 MiB
inline constexpr std::uint32_t kMaxIterations = 16;
inline constexpr std::uint32_t kMaxLanes = 16;

// Reads a PHC string of Argon2 (argon2d, argon2i, argon2id); none when it is not one, when it
// names a version other than 0x10 or 0x13, a cost outside what Argon2 accepts or the bounds
// above, a salt under 8 bytes or a digest under 4. Salt and digest are Base64 without padding.
std::optional<PhcVerifier> parse_phc(std::string_view text);

// Whether `password` gives the verifier's digest under its variant, version and costs (Argon2,
// the lanes computed one after the other on the calling thread). Blocking work.
bool matches(std::string_view password, const PhcVerifier& verifier);

// Counts password attempts: a client with 5 or more failures within 60 s of its first failure
// is limited, and all clients are while 64 attempts were admitted in the last 60 s. At most 256
// client records are kept (the oldest goes to make room). Expired entries go only when `check`
// or `record_failure` runs.
//
// An admitted attempt counts against its client from the moment `check` admits it until it ends
// (`record_failure`, or `end_attempt` for one that did not fail): were failures counted only once
// recorded, one client with 20 attempts in flight would have all 20 verified and could spend the
// whole window, locking every other client out. So a client is limited while its failures and its
// attempts in flight are 5 or more. Attempts in flight never expire: every admitted attempt must
// end (`PasswordAccess::begin_attempt` hands out one that ends itself).
class PasswordAttemptLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLifetime{60};
  static constexpr std::uint32_t kClientFailures = 5;
  static constexpr std::size_t kWindowAttempts = 64;
  static constexpr std::size_t kMaxClients = 256;

  PasswordAttemptLimiter();
  // True when the attempt is limited; otherwise the attempt is counted in the window and, until
  // it ends, against its client.
  bool check(std::string_view client, Clock::time_point now);
  // Counts one failure of `client`, ending one of its attempts in flight (if it has one).
  void record_failure(std::string_view client, Clock::time_point now);
  // Ends one attempt of `client` in flight without a failure: a correct password records nothing
  // and clears nothing, and a check that never completed is no failure of the client.
  void end_attempt(std::string_view client);
  void sweep(Clock::time_point now);

  std::size_t clients() const { return clients_.size(); }
  // Failures counted for `client`; 0 without a record.
  std::uint32_t failures(std::string_view client) const;
  // Attempts of `client` admitted and not yet ended.
  std::uint32_t in_flight(std::string_view client) const;

 private:
  struct Record {
    Clock::time_point expiry;
    std::uint32_t failures = 0;
  };
  std::unordered_map<std::string, Record> clients_;
  std::deque<std::pair<Clock::time_point, std::string>> expiry_queue_;  // creation order = deadline order
  std::deque<Clock::time_point> window_;                                // admission time + 60 s
  // Clients with attempts in flight; an entry goes when its last attempt ends. Each entry was
  // admitted through the window, so they are as bounded as the attempts the callers run at once.
  std::unordered_map<std::string, std::uint32_t> in_flight_;
};

// The attempt counters of one state under their mutex, shared with the attempts in flight.
struct AttemptCounts {
  std::mutex mutex;
  PasswordAttemptLimiter limiter;
};

// One password attempt the limiter admitted, counted against its client until it ends: as a
// failure through `record_failure`, or without one when it goes (a correct password, or a check
// that was cancelled or failed), wherever that happens.
class PasswordAttempt {
 public:
  PasswordAttempt(PasswordAttempt&& other) noexcept = default;
  PasswordAttempt& operator=(PasswordAttempt&&) = delete;
  PasswordAttempt(const PasswordAttempt&) = delete;
  ~PasswordAttempt();
  // Counts the failure against the client and ends the attempt; later calls do nothing.
  void record_failure(PasswordAttemptLimiter::Clock::time_point now);

 private:
  friend class PasswordAccess;
  PasswordAttempt(std::shared_ptr<AttemptCounts> counts, std::string client)
      : counts_(std::move(counts)), client_(std::move(client)) {}
  std::shared_ptr<AttemptCounts> counts_;  // empty once ended
  std::string client_;
};

class PasswordAccess {
 public:
  static constexpr std::size_t kGatePermits = 2;

  // An empty state: a gate of 2 permits, no verifier, generation 0, a new limiter.
  PasswordAccess();
  PasswordAccess(const PasswordAccess&) = delete;
  PasswordAccess& operator=(const PasswordAccess&) = delete;

  // The verification gate, shared so that permits can be held apart from the state.
  const std::shared_ptr<common::rt::Semaphore>& gate() const { return gate_; }
  // The current verifier; none when no access password is set.
  std::shared_ptr<const PasswordVerifier> verifier() const;
  bool has_verifier() const;
  // True when a verifier is installed and its generation is `generation`.
  bool verifier_is_current(std::uint64_t generation) const;

  // An attempt of `client` the limiter admitted (its mutex held for this one call only); none
  // when the attempt is limited, and then no verification may run.
  std::optional<PasswordAttempt> begin_attempt(std::string_view client,
                                               PasswordAttemptLimiter::Clock::time_point now);

 private:
  friend common::Result<void, VpnError> install_verifier(PasswordAccess& state, std::optional<std::string_view> verifier);
  std::shared_ptr<common::rt::Semaphore> gate_;
  mutable std::shared_mutex verifier_mutex_;
  std::shared_ptr<const PasswordVerifier> verifier_;
  std::atomic<std::uint64_t> generation_{0};
  std::shared_ptr<AttemptCounts> attempts_;
};

// Replaces the state's verifier; none clears it and leaves the generation counter alone. `Config`
// "Home access password verifier is invalid" when the text does not read (`parse_phc`); the
// verifier in place then stays.
common::Result<void, VpnError> install_verifier(PasswordAccess& state,
                                                             std::optional<std::string_view> verifier);

// A new state with `verifier` installed; the install's error as it is.
common::Result<std::shared_ptr<PasswordAccess>, VpnError> new_verifier_state(
    std::optional<std::string_view> verifier);

// A new verifier for `password`: Argon2id, version 19, 19,456 KiB, 2 passes, 1 lane, a random
// 16-byte salt, a 32-byte digest. Blocking work: run it on the blocking pool. `State` "cannot
// protect the Home access password" when hashing fails.
common::Result<std::string, VpnError> hash_access_password(std::string_view password);

}  // namespace mesh_vpn::admission::password_access
