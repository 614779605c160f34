// Home admission's refusal policy as pure steps over what the decision read: no waits, no locks,
// no clock. decide() (decide.h) reads the admission state into a snapshot, calls the step, and
// carries out what it answers; the steps follow the order of the reads, which the device's
// admission gate divides (what the device's own earlier admissions may change is read under it).
//
//   auto access = decision::decide(snapshot, request, clock.now());   // a Refusal or Admitted
//   auto password = decision::decide_password(passwords, request);    // ... or VerifyPassword
//   auto verified = decision::after_verification({verdict, unchanged, first});
//   if (auto refusal = decision::decide_policy(policy)) ...;
//   auto session = decision::decide_session(session_snapshot, request);  // Confirm, Renew, New, ...
//
// A refusal is a row of the refusal table (refusal.h), which holds its reason and its text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/rt/clock.h"
#include "mesh_vpn/admission/home_admission/refusal.h"
#include "mesh_vpn/admission/host_access_policy.h"
#include "mesh_vpn/admission/password_grant.h"
#include "mesh_vpn/admission/password_verifier.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/home_ids.h"
#include "mesh_vpn/home_runtime/password_verdict.h"
#include "mesh_vpn/home_runtime/readiness.h"
#include "mesh_vpn/wire/control.h"

namespace mesh_vpn::admission::home_admission::decision {

// The capabilities every request must require and support.
inline constexpr std::uint64_t kRequiredCapabilities = 0x1F;

// --- before the device's admission gate --------------------------------------------------------

struct AccessSnapshot {
  std::string identity;
  // The Home runtime's readiness; none: no runtime, the step is skipped.
  std::optional<home_runtime::AdmissionReadiness> readiness{};
  bool paired = false;               // the device allowlist admits the device
  bool password_access = false;      // password access is on (a verifier and a host access policy)
  bool internet_forwarding = false;  // the host forwards Home devices to the Internet
  std::optional<HostAccessPolicy> host_access{};  // none: no host access policy yet
};

// The entry and access checks passed: the device is paired, or comes with password access.
struct Admitted {
  bool paired = false;
};
using AccessDecision = std::variant<Refusal, Admitted>;

// The protocol version, the host's readiness, then the access basis (pairing, else password
// access) with the Internet mode and the host access policy.
AccessDecision decide(const AccessSnapshot& snapshot, const HomeAdmissionRequest& request,
                      common::rt::Clock::Instant now);

// --- under the gate: the access password of an unpaired device ---------------------------------

struct PasswordSnapshot {
  // The device's live Home session's password grant, when it has one and the verifier it was
  // made with is still the current one; with that session.
  std::optional<PasswordGrant> stored{};
  std::optional<HomeSessionId> stored_session{};
  std::shared_ptr<const password_access::PasswordVerifier> verifier{};  // none: no verifier installed
};

struct PasswordPassed {  // no verification needed: a renewal of the session, or the stored digest
  PasswordGrant grant;
};
struct VerifyPassword {  // verify the offered password on the blocking pool; then after_verification
  PasswordGrant candidate;
};
using PasswordDecision = std::variant<Refusal, PasswordPassed, VerifyPassword>;

PasswordDecision decide_password(const PasswordSnapshot& snapshot, const HomeAdmissionRequest& request);

struct Verification {
  home_runtime::password_access::PasswordVerdict verdict;
  bool verifier_unchanged = true;  // the verifier is still the one the candidate was made with
  bool first = false;              // the device held no grant: its first acceptance
};
// The line the decision logs with the outcome (WARN for the first two, INFO for the last).
enum class PasswordNote : std::uint8_t { None, AttemptsLimited, Rejected, FirstAccepted };
struct Verified {
  std::optional<Refusal> refusal{};  // none: the candidate is the grant
  PasswordNote note = PasswordNote::None;
};
Verified after_verification(const Verification& verification);

// --- under the gate: the Home policy ------------------------------------------------------------

struct PolicySnapshot {
  std::optional<config::HostHomePolicy> policy{};  // the Home policy copy
  bool network_unchanged = true;                   // the Home network check (true when none runs)
};
std::optional<Refusal> decide_policy(const PolicySnapshot& snapshot);

// --- under the gate: the device's current session -----------------------------------------------

struct LiveHomeSession {
  HomeSessionId session_id;
  std::uint64_t policy_generation = 0;
  HomeAttemptId creating_attempt;
  HomeAttemptId latest_attempt;
  bool same_as_creating = false;  // the offered request is the creating request's input
  bool same_as_latest = false;    // ... the latest request's
  config::HomeConnectionMode first_mode{};
  bool first_strict_dns = false;
  bool binding_current = false;  // the session's endpoint binding still holds (revalidate_for_directory)
};
struct SessionSnapshot {
  std::uint64_t generation = 0;      // of the policy copy
  bool allow_home_internet = false;  // ... and its Internet choice
  bool live_lease = false;           // the device holds a live lease
  std::optional<LiveHomeSession> home{};  // that lease's Home session; none: a lease of another kind
};

struct Reconnect {  // "Reconnect to the current Home session"
  HomeSessionId current;
  std::uint64_t generation = 0;
};
struct ConfirmAttempt {};  // the very attempt again: renew the binding, refresh the lease, its grant
struct RenewSession {};    // a renewal: renew the binding, keep the request, refresh the lease
struct NewSession {        // prepare a new session, replacing the live one when there is one
  bool replacing = false;
};
using SessionDecision = std::variant<Refusal, Reconnect, ConfirmAttempt, RenewSession, NewSession>;

SessionDecision decide_session(const SessionSnapshot& snapshot, const HomeAdmissionRequest& request);

// The new session's address: refused when the pool has none left.
std::optional<Refusal> decide_address(bool reserved);

}  // namespace mesh_vpn::admission::home_admission::decision
