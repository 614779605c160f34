// Home admission's refusal policy, its pure steps driven by snapshots: no state, no locks, no
// clock, no blocking pool. Every refusal the decision makes is one row (with its text as the
// device shows it), and so is every way through to an admission.
#include "mesh_vpn/admission/home_admission/decision.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mesh_vpn/home_runtime/password_access.h"

namespace mesh_vpn::admission::home_admission::decision {
namespace home_admission_decision_test {

using namespace std::chrono_literals;
using home_runtime::AdmissionReadiness;
using home_runtime::password_access::PasswordVerdict;

// A fixed time, passed to the decision as an argument. It lies far enough from the clock's zero
// for rows to place a policy's end at or after it.
const common::rt::Clock::Instant kNow = common::rt::Clock::Instant{} + 1000h;

// One byte repeated sixteen times, so an id can be named by a small number and recognised by its
// first byte.
std::array<std::uint8_t, 16> bytes16(std::uint8_t fill) {
  std::array<std::uint8_t, 16> b{};
  b.fill(fill);
  return b;
}
// The id must be one that `create` accepts, as the result is dereferenced unchecked. The table
// uses attempt 1 for the one that created the live session, 2 for its latest and 3 for a new one.
// Session 9 is the live one and session 8 some other.
HomeAttemptId attempt(std::uint8_t fill) { return *HomeAttemptId::create(bytes16(fill)); }
HomeSessionId session(std::uint8_t fill) { return *HomeSessionId::create(bytes16(fill)); }

// Attempt 1 is also the creating attempt of `live_session`, so an unchanged request run against a
// live session counts as a retry. Rows that want a new attempt must set another id.
HomeAdmissionRequest request(HomeOperation operation = HomeOperation::Initial) {
  HomeAdmissionRequest r{.attempt_id = attempt(1)};
  r.operation = operation;
  return r;
}
// Takes the request by value and returns the changed copy, so a row can state just its difference
// from the base request.
HomeAdmissionRequest with(HomeAdmissionRequest r, const std::function<void(HomeAdmissionRequest&)>& change) {
  change(r);
  return r;
}

// Approves a single device. The defaults make a policy that holds at `kNow` for "phone", and each
// argument spoils one condition: confirmation, time or approval.
HostAccessPolicy access_policy(bool confirmed = true, common::rt::Clock::Instant until = kNow + 1h,
                               std::string device = "phone") {
  return HostAccessPolicy{.valid_until = until, .approved = {std::move(device)}, .confirmed = confirmed};
}

// A paired device on a host that forwards to the Internet, confirmed by the website.
AccessSnapshot paired() {
  // The base for the access rows. Each condition for an admission holds here, so a row that
  // changes one field shows the refusal that field alone causes.
  return AccessSnapshot{.identity = "phone",
                        .readiness = AdmissionReadiness::Ready,
                        .paired = true,
                        .password_access = false,
                        .internet_forwarding = true,
                        .host_access = access_policy()};
}
// An unpaired device on a host with password access on.
AccessSnapshot by_password() {
  auto s = paired();
  s.paired = false;
  s.password_access = true;
  // The policy approves some other device. That way an admission can't come from the approval of
  // "phone", while the policy itself stays confirmed and in date, which the password path also
  // needs.
  s.host_access = access_policy(true, kNow + 1h, "another-device");
  return s;
}
// The snapshot counterpart of `with`: works on a copy, so the base snapshots stay as they are
// between rows.
AccessSnapshot changed(AccessSnapshot s, const std::function<void(AccessSnapshot&)>& change) {
  change(s);
  return s;
}

// The refusals by name, in the order of the table.
constexpr const char* kRefusalNames[] = {"ProtocolUpdate", "HostNotReady", "HostNotLinked", "HostLanOnly", "ConfirmationPending", "DeviceNotAllowed", "PasswordNotAccepted", "PasswordSessionExpired", "PasswordRequired", "PasswordBusy", "PasswordRejected", "PolicyMissing", "NetworkReview", "SessionExpired", "PolicyGenerationChanged", "LegacyLease", "AttemptReused", "PolicyChanged", "ReconnectRequired", "SessionChanged", "RenewalChangesPolicy", "ReplacementNeedsFreshEndpoint", "AddressCapacity"};

// The enum value is the index into `kRefusalNames`, so the names must follow the order of the
// enum. A refusal added, removed or moved there needs the same change in the list, or the text
// names the wrong one or reads past the end. The message itself comes from the program's own
// table.
std::string text(Refusal refusal) {
  return fmt::format("refused {}: {}", kRefusalNames[static_cast<std::size_t>(refusal)], row(refusal).text);
}

// Flattens the access decision to one string. `now` can be given separately: one row passes `kNow
// + 1h`, the exact end of the default policy, and is refused, because a policy no longer holds at
// its end.
std::string access(const AccessSnapshot& s, const HomeAdmissionRequest& r, common::rt::Clock::Instant now = kNow) {
  auto d = decide(s, r, now);
  if (const auto* refusal = std::get_if<Refusal>(&d)) return text(*refusal);
  // `Admitted` is taken to be the one alternative left. If the decision ever gained a third,
  // `std::get` would throw here and the row would fail.
  return std::get<Admitted>(d).paired ? "admitted: paired" : "admitted: by password";
}

// The generation is the sole difference between two verifiers made here; the renewal key stays the
// same. A row can therefore age a stored grant by its generation alone. The verifier string is
// never checked against a password, since these steps do no hashing of that kind.
std::shared_ptr<const password_access::PasswordVerifier> verifier(std::uint64_t generation = 3) {
  return std::make_shared<const password_access::PasswordVerifier>(
      password_access::PasswordVerifier{.verifier = std::make_shared<const std::string>("$argon2id$..."), .generation = generation, .renewal_key = {7}});
}

// Three outcomes: refused, passed on a grant already held, or a candidate that still has to be
// verified. The generation is printed so a row also shows which verifier the grant belongs to.
std::string password(const PasswordSnapshot& s, const HomeAdmissionRequest& r) {
  auto d = decide_password(s, r);
  if (const auto* refusal = std::get_if<Refusal>(&d)) return text(*refusal);
  if (const auto* passed = std::get_if<PasswordPassed>(&d))
    return fmt::format("passed: generation {}", passed->grant.verifier_generation);
  // A candidate is not yet an admission. It carries the grant that a later request can match once
  // the password was verified, which the rows with a stored grant rely on.
  return fmt::format("verify: generation {}", std::get<VerifyPassword>(d).candidate.verifier_generation);
}

// Covers the step after the password check. `unchanged` says whether the verifier is still the one
// the check began with: if not, even a match is refused, since the password it proved is no longer
// the current one.
std::string verified(PasswordVerdict verdict, bool unchanged, bool first) {
  auto v = after_verification({.verdict = verdict, .verifier_unchanged = unchanged, .first = first});
  // Indexed by the value of `note`, so the order here must follow that enum. The first entry is
  // empty and stands for no note. The note is appended to refusals and to passes alike, so the
  // expected text fixes both.
  static constexpr const char* kNotes[] = {"", " (attempts limited)", " (rejected)", " (first accepted)"};
  return (v.refusal ? text(*v.refusal) : std::string("passed")) + kNotes[static_cast<int>(v.note)];
}

// Builds the snapshot from two conditions. The generation 5 does not show in the result; it just
// gives the policy a plausible value.
std::string policy(bool present, bool network_unchanged) {
  PolicySnapshot s{.policy = std::nullopt, .network_unchanged = network_unchanged};
  if (present) {
    s.policy.emplace();
    s.policy->generation = 5;
  }
  // An empty result means the policy holds. The refusal functions that return an optional all read
  // this way, here and in `decide_address`.
  auto refusal = decide_policy(s);
  return refusal ? text(*refusal) : "policy holds";
}

// The device's live Home session: made by attempt 1 at generation 5, its latest attempt 2.
LiveHomeSession live_session() {
  // Generation 5 matches `no_lease` and `renewal`, and session 9 matches `renewal` and
  // `replacement`, so these fit together unless a row changes one. Both `same_as` flags are true:
  // a repeated attempt counts as having the same input. `binding_current` is false, so a
  // replacement is taken to come from a fresh endpoint.
  return LiveHomeSession{.session_id = session(9),
                         .policy_generation = 5,
                         .creating_attempt = attempt(1),
                         .latest_attempt = attempt(2),
                         .same_as_creating = true,
                         .same_as_latest = true,
                         .first_mode = config::HomeConnectionMode::HomeOnly,
                         .first_strict_dns = false,
                         .binding_current = false};
}
// The base for a device with nothing running. The policy is at generation 5 and allows Internet
// mode, so a row without a lease fails just for what it changes.
SessionSnapshot no_lease() { return SessionSnapshot{.generation = 5, .allow_home_internet = true, .live_lease = false, .home = std::nullopt}; }
// A live lease needs both fields: `live_lease` alone means a lease that is no Home session.
// `change` edits the session inside, after it was filled in.
SessionSnapshot with_session(const std::function<void(LiveHomeSession&)>& change = nullptr) {
  auto s = no_lease();
  s.live_lease = true;
  s.home = live_session();
  // The default argument makes an empty function, and calling that would throw, hence the test.
  if (change) change(*s.home);
  return s;
}

// Turns the session decision into text. The order of the tests is free, as a variant holds one
// alternative at a time; `NewSession` is what remains at the end.
std::string session_step(const SessionSnapshot& s, const HomeAdmissionRequest& r) {
  auto d = decide_session(s, r);
  if (const auto* refusal = std::get_if<Refusal>(&d)) return text(*refusal);
  // A reconnect is a type of its own, apart from `Refusal`, because it also tells the device its
  // current session and generation. It is printed with the `ReconnectRequired` text in front, so
  // the coverage check at the end of the test counts it as that refusal. The first byte is enough
  // to name a session, as all sixteen are equal.
  if (const auto* reconnect = std::get_if<Reconnect>(&d))
    return fmt::format("{} (session {}, generation {})", text(Refusal::ReconnectRequired), reconnect->current.bytes()[0],
                       reconnect->generation);
  if (std::holds_alternative<ConfirmAttempt>(d)) return "confirm the attempt";
  if (std::holds_alternative<RenewSession>(d)) return "renew the session";
  return std::get<NewSession>(d).replacing ? "new session, replacing" : "new session";
}

// A renewal of session 9 at generation 5 by attempt 3.
HomeAdmissionRequest renewal() {
  // Mode and strict DNS are left at the request's defaults, which must equal `first_mode` and
  // `first_strict_dns` of the live session. If they differed, the plain renewal row would be
  // refused as a change of policy.
  return with(request(HomeOperation::Renew), [](auto& r) {
    r.attempt_id = attempt(3);
    r.session_id = session(9);
    r.known_policy_generation = 5;
  });
}
HomeAdmissionRequest replacement() {
  // Names the session to replace but no known policy generation. Without one there is nothing to
  // compare, so the generation check refuses just the rows that set it.
  return with(request(HomeOperation::Replace), [](auto& r) {
    r.attempt_id = attempt(3);
    r.session_id = session(9);
  });
}

// `run` is a function and not a finished string, so the decision is made inside the loop, under
// the trace that names the row.
struct Row {
  std::string name;
  std::function<std::string()> run;
  std::string expected;
};

// A row builds its input, flattens the decision to text and compares the whole text, so the
// refusal's name, its message and any details are checked together. The rows follow the steps of
// an admission: access, password, verification, policy, session, address. A new refusal needs a
// row here, or the check after the loop fails.
TEST(HomeAdmissionDecision, EveryRefusalAndEveryWayIn) {
  // These two edits are shared by several rows, which capture them by reference. They live in the
  // test body, so they outlast the loop that runs the rows.
  const auto internet = [](auto& r) { r.mode = config::HomeConnectionMode::HomeInternet; };
  const auto with_password = [](auto& r) { r.access_password = "correct horse"; };
  const std::vector<Row> rows = {
      // Entry and access, before the device's gate.
      {"a paired device is admitted", [] { return access(paired(), request()); }, "admitted: paired"},
      {"an unpaired device with password access is admitted to the password step",
       [] { return access(by_password(), request()); }, "admitted: by password"},
      {"no Home runtime: the readiness step is skipped",
       [] { return access(changed(paired(), [](auto& s) { s.readiness.reset(); }), request()); }, "admitted: paired"},
      {"another protocol version", [] { return access(paired(), with(request(), [](auto& r) { r.version = 2; })); },
       "refused ProtocolUpdate: Home protocol capabilities require an update"},
      {"a capability required beyond the five",
       [] { return access(paired(), with(request(), [](auto& r) { r.required_capabilities = 0x3F; })); },
       "refused ProtocolUpdate: Home protocol capabilities require an update"},
      {"a required capability not supported",
       [] { return access(paired(), with(request(), [](auto& r) { r.supported_capabilities = 0x0F; })); },
       "refused ProtocolUpdate: Home protocol capabilities require an update"},
      {"the host runtime not ready",
       [] { return access(changed(paired(), [](auto& s) { s.readiness = AdmissionReadiness::NotReady; }), request()); },
       "refused HostNotReady: This home host is not ready. Start the host and retry."},
      {"the host not linked",
       [] { return access(changed(paired(), [](auto& s) { s.readiness = AdmissionReadiness::NotLinked; }), request()); },
       "refused HostNotLinked: This home host is not linked to a Ostrevane account. Open the host administration and link it, then retry."},
      {"Internet mode on a host without Internet forwarding",
       [&] { return access(changed(paired(), [](auto& s) { s.internet_forwarding = false; }), with(request(), internet)); },
       "refused HostLanOnly: This home host allows only home network access"},
      {"a paired device before the website's policy came",
       [] { return access(changed(paired(), [](auto& s) { s.host_access.reset(); }), request()); },
       "refused ConfirmationPending: The home host is still confirming this device with Ostrevane"},
      {"a paired device under an expired policy (valid strictly before its end)",
       [] { return access(changed(paired(), [](auto& s) { s.host_access = access_policy(true, kNow); }), request()); },
       "refused ConfirmationPending: The home host is still confirming this device with Ostrevane"},
      {"a paired device under an unconfirmed policy",
       [] { return access(changed(paired(), [](auto& s) { s.host_access = access_policy(false); }), request()); },
       "refused ConfirmationPending: The home host is still confirming this device with Ostrevane"},
      {"a paired device the website does not approve",
       [] { return access(changed(paired(), [](auto& s) { s.host_access = access_policy(true, kNow + 1h, "other"); }), request()); },
       "refused DeviceNotAllowed: This device is not allowed"},
      {"an unpaired device, no password access", [] { return access(changed(by_password(), [](auto& s) { s.password_access = false; }), request()); },
       "refused DeviceNotAllowed: This device is not allowed"},
      {"an unpaired device offering a password, no password access",
       [&] { return access(changed(by_password(), [](auto& s) { s.password_access = false; }), with(request(), with_password)); },
       "refused PasswordNotAccepted: This home host does not accept an access password"},
      {"an unpaired device in Internet mode on a LAN-only host",
       [&] { return access(changed(by_password(), [](auto& s) { s.internet_forwarding = false; }), with(request(), internet)); },
       "refused HostLanOnly: This home host allows only home network access"},
      {"an unpaired device under an unconfirmed policy",
       [] { return access(changed(by_password(), [](auto& s) { s.host_access = access_policy(false); }), request()); },
       "refused ConfirmationPending: The home host is still confirming this device with Ostrevane"},
      {"an unpaired device after the policy's end",
       [] { return access(by_password(), request(), kNow + 1h); }, "refused ConfirmationPending: The home host is still confirming this device with Ostrevane"},
      // The access password of an unpaired device, under the gate.
      {"a password to verify", [&] { return password({.verifier = verifier()}, with(request(), with_password)); },
       "verify: generation 3"},
      {"the password that admitted the session, offered again", [&] {
         // The request is kept in a variable because it is used twice. The first decision finds
         // nothing stored and gives a candidate; that candidate then serves as the stored grant
         // for the same password, which passes without another verification.
         auto offered = with(request(), with_password);
         auto step = decide_password({.verifier = verifier()}, offered);
         // `std::get` also asserts the first step: had it been anything but a verification, it
         // would throw and fail the row.
         const auto candidate = std::get<VerifyPassword>(step).candidate;
         return password({.stored = candidate, .stored_session = session(9), .verifier = verifier()}, offered);
       },
       "passed: generation 3"},
      {"another password than the stored one is verified", [&] {
         // The generation equals the verifier's 3, so it is the digest alone that fails to match.
         // A different password is not refused at once, it goes to verification.
         PasswordGrant stored{.digest = {1, 2, 3}, .verifier_generation = 3};
         return password({.stored = stored, .stored_session = session(9), .verifier = verifier()}, with(request(), with_password));
       },
       "verify: generation 3"},
      {"a stored digest of an older verifier is verified again", [&] {
         auto offered = with(request(), with_password);
         // The opposite case: the same password, with a candidate made under generation 2 and
         // offered under 3. A grant stands for one verifier only, so setting the password anew
         // forces a new verification.
         const auto old = std::get<VerifyPassword>(decide_password({.verifier = verifier(2)}, offered)).candidate;
         return password({.stored = old, .stored_session = session(9), .verifier = verifier(3)}, offered);
       },
       "verify: generation 3"},
      {"a renewal of the session the password admitted", [] {
         // The renewal carries no password. It passes because it names session 9, the one stored
         // with the grant, and the grant's generation 3 is still the verifier's.
         return password({.stored = PasswordGrant{.verifier_generation = 3}, .stored_session = session(9), .verifier = verifier()}, renewal());
       },
       "passed: generation 3"},
      {"a renewal with no password session", [] { return password({.verifier = verifier()}, renewal()); },
       "refused PasswordSessionExpired: Home session expired"},
      {"a renewal of another session", [] {
         // The grant belongs to session 8 and the renewal names 9. A renewal can't fall back on
         // asking for a password, so it ends as expired.
         return password({.stored = PasswordGrant{}, .stored_session = session(8), .verifier = verifier()}, renewal());
       },
       "refused PasswordSessionExpired: Home session expired"},
      {"no verifier installed", [&] { return password({}, with(request(), with_password)); },
       "refused PasswordNotAccepted: This home host does not accept an access password"},
      {"no password offered", [] { return password({.verifier = verifier()}, request()); },
       "refused PasswordRequired: Enter the access password for this home"},
      {"verified: matched, the first time", [] { return verified(PasswordVerdict::Matched, true, true); },
       "passed (first accepted)"},
      {"verified: matched, a session held before", [] { return verified(PasswordVerdict::Matched, true, false); }, "passed"},
      {"verified: attempts limited", [] { return verified(PasswordVerdict::Limited, true, true); },
       "refused PasswordBusy: Too many wrong access passwords. Wait a minute and try again (attempts limited)"},
      {"verified: mismatched", [] { return verified(PasswordVerdict::Mismatched, true, true); },
       "refused PasswordRejected: The access password for this home is not correct (rejected)"},
      {"verified, but the password was set anew meanwhile", [] { return verified(PasswordVerdict::Matched, false, true); },
       "refused PasswordNotAccepted: This home host does not accept an access password"},
      // The Home policy.
      {"a policy whose network holds", [] { return policy(true, true); }, "policy holds"},
      {"no Home policy", [] { return policy(false, true); }, "refused PolicyMissing: Home policy is not configured"},
      {"a Home network that changed", [] { return policy(true, false); }, "refused NetworkReview: Home network requires review"},
      // The device's current session.
      {"no lease: a new session", [] { return session_step(no_lease(), request()); }, "new session"},
      {"no lease: a probe prepares one too", [] { return session_step(no_lease(), request(HomeOperation::Probe)); },
       "new session"},
      {"no lease: a replacement", [] { return session_step(no_lease(), replacement()); }, "refused SessionExpired: Home session expired"},
      {"no lease: a renewal", [] { return session_step(no_lease(), renewal()); }, "refused SessionExpired: Home session expired"},
      {"no lease: a request at another policy generation",
       [] { return session_step(no_lease(), with(request(), [](auto& r) { r.known_policy_generation = 4; })); },
       "refused PolicyGenerationChanged: Home policy generation changed"},
      {"no lease: Internet mode under a LAN-only policy", [&] {
         // The same refusal as in the access rows, reached by another route: there the host's
         // forwarding is off, here the Home policy itself forbids Internet mode.
         auto s = no_lease();
         s.allow_home_internet = false;
         return session_step(s, with(request(), internet));
       },
       "refused HostLanOnly: This home host allows only home network access"},
      {"a lease that is no Home session", [] {
         auto s = no_lease();
         // A live lease while `home` stays empty. Even an initial request has to wait for such a
         // lease to expire, rather than replace it.
         s.live_lease = true;
         return session_step(s, request());
       },
       "refused LegacyLease: A legacy lease must expire before Home admission"},
      {"the creating attempt again", [] { return session_step(with_session(), request()); }, "confirm the attempt"},
      {"the latest attempt again", [] {
         // This request names no session and would fail as a renewal. It is confirmed all the
         // same, because a repeated attempt id is recognised before the operation is looked at.
         // The latest attempt counts just like the creating one.
         return session_step(with_session(), with(request(HomeOperation::Renew), [](auto& r) { r.attempt_id = attempt(2); }));
       },
       "confirm the attempt"},
      {"the attempt again with other input", [] {
         // The attempt id still matches, but the input behind it does not. Confirming it would
         // answer a different request with the old session.
         return session_step(with_session([](auto& s) { s.same_as_creating = false; }), request());
       },
       "refused AttemptReused: Home attempt was reused with different input"},
      {"the attempt again after the policy changed", [] {
         auto s = with_session();
         // The session was made at generation 5 and the policy is now at 6. The retry is otherwise
         // identical, yet confirming it would hand back a session made under the former policy.
         s.generation = 6;
         return session_step(s, request());
       },
       "refused PolicyChanged: Home policy changed"},
      {"a new initial attempt while a session lives",
       [] { return session_step(with_session(), with(request(), [](auto& r) { r.attempt_id = attempt(3); })); },
       "refused ReconnectRequired: Reconnect to the current Home session (session 9, generation 5)"},
      {"a renewal of another session", [] {
         // Attempt 3 is new, so this is no retry and the session id is compared: 8 against the
         // live 9.
         return session_step(with_session(), with(renewal(), [](auto& r) { r.session_id = session(8); }));
       },
       "refused SessionChanged: Home session changed"},
      {"a replacement naming no session", [] {
         // A missing id is treated like a wrong one. A replacement has to say which session it
         // means to end.
         return session_step(with_session(), with(replacement(), [](auto& r) { r.session_id.reset(); }));
       },
       "refused SessionChanged: Home session changed"},
      {"a renewal", [] { return session_step(with_session(), renewal()); }, "renew the session"},
      {"a renewal that changes the mode", [&] { return session_step(with_session(), with(renewal(), internet)); },
       "refused RenewalChangesPolicy: Home renewal cannot change policy"},
      {"a renewal that changes strict DNS",
       [] { return session_step(with_session(), with(renewal(), [](auto& r) { r.strict_dns = true; })); },
       "refused RenewalChangesPolicy: Home renewal cannot change policy"},
      {"a renewal at a generation the policy left", [] {
         // Session and request agree on generation 4, while the snapshot stays at 5. Their
         // agreement is not enough: a renewal must also match the policy as it is now.
         auto s = with_session([](auto& h) { h.policy_generation = 4; });
         return session_step(s, with(renewal(), [](auto& r) { r.known_policy_generation = 4; }));
       },
       "refused RenewalChangesPolicy: Home renewal cannot change policy"},
      {"a replacement", [] { return session_step(with_session(), replacement()); }, "new session, replacing"},
      {"a replacement over the endpoint the session is bound to",
       [] { return session_step(with_session([](auto& s) { s.binding_current = true; }), replacement()); },
       "refused ReplacementNeedsFreshEndpoint: Home replacement requires a fresh endpoint"},
      {"a replacement at another policy generation",
       [] { return session_step(with_session(), with(replacement(), [](auto& r) { r.known_policy_generation = 4; })); },
       "refused PolicyGenerationChanged: Home policy generation changed"},
      // The new session's address.
      {"an address reserved", [] { return decide_address(true) ? "refused" : "reserved"; }, "reserved"},
      {"no address left",
       [] {
         // The argument says whether an address could be reserved, and an empty result means the
         // admission goes on.
         auto refusal = decide_address(false);
         return refusal ? text(*refusal) : "reserved";
       },
       "refused AddressCapacity: Home address capacity is exhausted"},
  };
  for (const auto& r : rows) {
    // Adds the row's name to any failure inside the loop, since the compared texts alone may be
    // shared by several rows.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.run(), r.expected);
  }
  // Every refusal of the table is made by a row above.
  std::vector<std::string> made;
  // The expected texts can stand in for the real ones, because the loop above has compared each of
  // them with what its row returned.
  for (const auto& r : rows) made.push_back(r.expected);
  for (const auto& entry : refusal_table()) {
    const std::string wanted = text(entry.refusal);
    // A prefix is compared, not the whole text, because some rows add details after the message,
    // such as "(attempts limited)" or the session to reconnect to.
    const bool found = std::any_of(made.begin(), made.end(), [&](const std::string& e) { return e.starts_with(wanted); });
    EXPECT_TRUE(found) << "no row refuses with " << wanted;
  }
}

}  // namespace home_admission_decision_test
}  // namespace mesh_vpn::admission::home_admission::decision
