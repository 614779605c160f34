/*
 * Judges a Home request in stages, each a chain of checks where the first failure names the
 * refusal, so the order of the checks decides which reason a device hears. A password that still
 * needs checking leaves decide_password as a candidate grant, and after_verification turns the
 * verdict on it into a refusal or lets the candidate stand. decide_session then weighs the request
 * against the live lease and picks between confirming, renewing, reconnecting and creating.
 * Nothing is kept between calls: each answer depends only on the arguments.
 */
#include "mesh_vpn/admission/home_admission/decision.h"

#include <openssl/mem.h>

#include <span>

#include "common/blake3.h"
#include "mesh_vpn/home_runtime/password_verdict.h"

namespace mesh_vpn::admission::home_admission::decision {

namespace {

// The hash is keyed with the verifier's renewal key, so digests are comparable only when made
// under the same key; a repeated password can then be recognised by comparing 32 bytes.
std::array<std::uint8_t, 32> password_digest(const std::array<std::uint8_t, 32>& key, std::string_view password) {
  return common::Blake3::keyed_hash(key, std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
}

bool home_internet(const HomeAdmissionRequest& request) {
  return request.mode == config::HomeConnectionMode::HomeInternet;
}

}  // namespace

AccessDecision decide(const AccessSnapshot& snapshot, const HomeAdmissionRequest& request,
                      common::rt::Clock::Instant now) {
  // The required set must match exactly, while the supported set may be larger. Supported 0x3F
  // passes, since 0x3F & 0x1F is 0x1F; supported 0x0F fails, and so does required 0x3F.
  if (request.version != 1 || request.required_capabilities != kRequiredCapabilities ||
      (request.supported_capabilities & kRequiredCapabilities) != kRequiredCapabilities)
    return Refusal::ProtocolUpdate;
  if (snapshot.readiness) {
    switch (*snapshot.readiness) {
      case home_runtime::AdmissionReadiness::NotReady: return Refusal::HostNotReady;
      case home_runtime::AdmissionReadiness::NotLinked: return Refusal::HostNotLinked;
      case home_runtime::AdmissionReadiness::Ready: break;
    }
  }
  const bool internet = home_internet(request);
  const auto& policy = snapshot.host_access;
  if (snapshot.paired) {
    // Tested before the policy, so a paired device asking for Internet mode hears HostLanOnly even
    // while no host access policy exists.
    if (internet && !snapshot.internet_forwarding) return Refusal::HostLanOnly;
    if (!policy) return Refusal::ConfirmationPending;
    switch (policy->verdict(snapshot.identity, now)) {
      case AccessVerdict::PolicyPending: return Refusal::ConfirmationPending;
      case AccessVerdict::DeviceNotAllowed: return Refusal::DeviceNotAllowed;
      case AccessVerdict::Admitted: break;
    }
    return Admitted{.paired = true};
  }
  // An unpaired device comes in only with password access; one that offers a password while
  // the host has none on hears that its password is not taken.
  if (!snapshot.password_access)
    return request.access_password ? Refusal::PasswordNotAccepted : Refusal::DeviceNotAllowed;
  if (internet && !snapshot.internet_forwarding) return Refusal::HostLanOnly;
  // The identity is not consulted here, only the policy's expiry and confirmation. The end is
  // exclusive: a request at exactly valid_until is already refused.
  if (!policy || now >= policy->valid_until || !policy->confirmed) return Refusal::ConfirmationPending;
  return Admitted{.paired = false};
}

PasswordDecision decide_password(const PasswordSnapshot& snapshot, const HomeAdmissionRequest& request) {
  // A renewal of the session the password admitted needs no password.
  if (request.operation == HomeOperation::Renew) {
    // The request must name the very session that holds the stored grant. If the grant or either
    // id is absent, the renewal is refused, even when the request also carries a password.
    if (!snapshot.stored || !request.session_id || !snapshot.stored_session || *request.session_id != *snapshot.stored_session)
      return Refusal::PasswordSessionExpired;
    return PasswordPassed{*snapshot.stored};
  }
  const auto& verifier = snapshot.verifier;
  if (!verifier) return Refusal::PasswordNotAccepted;
  if (!request.access_password) return Refusal::PasswordRequired;
  // The candidate records the generation of the verifier whose key made its digest, which ties the
  // grant to that one password setting.
  const PasswordGrant candidate{.digest = password_digest(verifier->renewal_key, *request.access_password),
                                .verifier_generation = verifier->generation};
  // The password that admitted the device's session, offered again: no verification.
  const auto& stored = snapshot.stored;
  // Both parts must match: a grant from generation 4 does not spare the verification under
  // generation 5, even for the same password. CRYPTO_memcmp takes the same time wherever the bytes
  // differ, so timing does not tell how close a digest came.
  if (stored && stored->verifier_generation == candidate.verifier_generation &&
      CRYPTO_memcmp(stored->digest.data(), candidate.digest.data(), candidate.digest.size()) == 0)
    return PasswordPassed{candidate};
  return VerifyPassword{candidate};
}

Verified after_verification(const Verification& verification) {
  using home_runtime::password_access::PasswordVerdict;
  // The two failing verdicts come before the verifier check, so a mismatch is reported as Rejected
  // even if the verifier changed meanwhile. Any other verdict counts as a match.
  if (verification.verdict == PasswordVerdict::Limited)
    return {.refusal = Refusal::PasswordBusy, .note = PasswordNote::AttemptsLimited};
  if (verification.verdict == PasswordVerdict::Mismatched)
    return {.refusal = Refusal::PasswordRejected, .note = PasswordNote::Rejected};
  // A password set anew while this one was verified: the candidate was made with the old one.
  if (!verification.verifier_unchanged) return {.refusal = Refusal::PasswordNotAccepted, .note = PasswordNote::None};
  return {.refusal = std::nullopt, .note = verification.first ? PasswordNote::FirstAccepted : PasswordNote::None};
}

std::optional<Refusal> decide_policy(const PolicySnapshot& snapshot) {
  if (!snapshot.policy) return Refusal::PolicyMissing;
  // Reached only with a policy present, so a missing policy is reported as such whatever the
  // network check says.
  if (!snapshot.network_unchanged) return Refusal::NetworkReview;
  return std::nullopt;
}

SessionDecision decide_session(const SessionSnapshot& snapshot, const HomeAdmissionRequest& request) {
  const bool internet = home_internet(request);
  // What a new session must agree with: the policy generation the device knows, if any, and
  // the policy's Internet choice.
  auto new_session_checks = [&]() -> std::optional<Refusal> {
    // Zero means the device knows no generation and passes. With the policy at generation 8, a
    // known 8 passes and a known 7 is refused.
    if (request.known_policy_generation != 0 && request.known_policy_generation != snapshot.generation)
      return Refusal::PolicyGenerationChanged;
    if (internet && !snapshot.allow_home_internet) return Refusal::HostLanOnly;
    return std::nullopt;
  };
  // Replace and Renew need a live session to act on; the other operations go on to a new session.
  if (!snapshot.live_lease) {
    if (request.operation == HomeOperation::Replace || request.operation == HomeOperation::Renew)
      return Refusal::SessionExpired;
    if (auto refusal = new_session_checks()) return *refusal;
    return NewSession{.replacing = false};
  }
  if (!snapshot.home) return Refusal::LegacyLease;
  const LiveHomeSession& session = *snapshot.home;
  // The attempt that made the session, or its latest one, again.
  const std::optional<bool> same_attempt = request.attempt_id == session.creating_attempt ? session.same_as_creating
                                           : request.attempt_id == session.latest_attempt
                                               ? std::optional<bool>(session.same_as_latest)
                                               : std::nullopt;
  // An empty value means an unseen attempt id and falls through. This precedes the operation and
  // session id checks so that a Replace sent again after it succeeded is confirmed; it still names
  // the old session and would otherwise end in SessionChanged.
  if (same_attempt) {
    if (!*same_attempt) return Refusal::AttemptReused;
    if (session.policy_generation != snapshot.generation) return Refusal::PolicyChanged;
    return ConfirmAttempt{};
  }
  // With a live session, a new attempt of these kinds changes nothing: the device is only told
  // which session and generation to use.
  if (request.operation == HomeOperation::Initial || request.operation == HomeOperation::Probe)
    return Reconnect{.current = session.session_id, .generation = snapshot.generation};
  if (!request.session_id || *request.session_id != session.session_id) return Refusal::SessionChanged;
  if (request.operation == HomeOperation::Renew) {
    // The known generation must equal both the policy's and the session's, so a policy change ends
    // renewals: with the session at 7 and the policy at 8, a known 7 fails the first comparison
    // and a known 8 the second. Zero gets no exemption here, unlike for a new session.
    if (request.mode != session.first_mode || request.strict_dns != session.first_strict_dns ||
        request.known_policy_generation != snapshot.generation ||
        request.known_policy_generation != session.policy_generation)
      return Refusal::RenewalChangesPolicy;
    return RenewSession{};
  }
  // A replacement comes over a fresh endpoint: one over the endpoint the session is still bound
  // to is refused.
  if (session.binding_current) return Refusal::ReplacementNeedsFreshEndpoint;
  if (auto refusal = new_session_checks()) return *refusal;
  return NewSession{.replacing = true};
}

std::optional<Refusal> decide_address(bool reserved) {
  if (!reserved) return Refusal::AddressCapacity;
  return std::nullopt;
}

}  // namespace mesh_vpn::admission::home_admission::decision
