/*
 * Renders error values in two ways: text() gives a sentence, debug() gives the variant's name with
 * its fields. A kind that carries another error mostly hands text() straight to the inner one,
 * while debug() wraps it, so the nesting shows in the debug form. Where a source() exists,
 * into_error in the header calls it and attaches the result as the cause. Everything is computed
 * from the value's kind and the fields that go with that kind, so whoever builds the value must
 * set them together. An inner error that is absent renders as empty text instead of being
 * dereferenced.
 */
#include "relay_lib/schema/relay_errors.h"

#include <fmt/format.h>

namespace relay_lib::schema::relay_errors {
namespace {

// The enumerator's number is the index, so the table must list names in declaration order and the
// kind must be below N. EncryptionError's NonceExhausted is 3 and yields names[3]. Leaving the
// parameter as auto lets PacingDeadlineError look up its Scheduler enum through the same helper.
template <std::size_t N>
std::string_view name_of(const std::string_view (&names)[N], auto kind) {
  return names[static_cast<std::size_t>(kind)];
}

// The "?" format adds surrounding double quotes and escapes quotes and control characters inside,
// so a detail holding a line break still prints on one line in the debug form.
std::string quoted(const std::string& s) { return fmt::format("{:?}", s); }

}  // namespace

// Only InvalidRecipient reads detail; a detail set with another kind is silently left out.
std::string EncryptionError::text() const {
  switch (kind) {
    case Kind::InvalidRecipient: return "Invalid encryption recipient: " + detail;
    case Kind::NonContributoryKey: return "Encryption key exchange is noncontributory";
    case Kind::KeyDerivationFailed: return "Unable to derive encryption key";
    case Kind::NonceExhausted: return "Encryption nonce sequence exhausted";
    case Kind::PayloadTooLarge: return "Encrypted payload exceeds the supported size";
    case Kind::AllocationFailed: return "Unable to allocate encrypted payload";
    case Kind::MalformedPayload: return "Malformed encrypted payload";
    case Kind::WrongSender: return "Encrypted payload does not match the prepared sender";
    case Kind::EncryptionFailed: return "Unable to encrypt payload";
    case Kind::AuthenticationFailed: return "Encrypted payload authentication failed";
  }
  // Reached only when kind holds a number outside the enumerators. Leaving default out of the
  // switch lets the compiler warn when a new enumerator has no case.
  return {};
}

// Looks the name up in a table, since one kind alone carries a field and needs its own form.
std::string EncryptionError::debug() const {
  static constexpr std::string_view kNames[] = {"InvalidRecipient",  "NonContributoryKey", "KeyDerivationFailed",
                                                "NonceExhausted",    "PayloadTooLarge",    "AllocationFailed",
                                                "MalformedPayload",  "WrongSender",        "EncryptionFailed",
                                                "AuthenticationFailed"};
  // AuthenticationFailed is 9, so ten names are required. This compares the count and not the
  // order: two swapped names still compile and print wrongly. A kind added after the last one has
  // to be named here too, or the assertion keeps measuring against the old end.
  static_assert(std::size(kNames) == static_cast<std::size_t>(Kind::AuthenticationFailed) + 1);
  // Handled before the lookup, yet the name stays in the table at index 0, because removing it
  // would shift the names behind it by one.
  if (kind == Kind::InvalidRecipient) return "InvalidRecipient(" + quoted(detail) + ")";
  return std::string(name_of(kNames, kind));
}

// The Cipher kind adds no words of its own: with a NonceExhausted inside, the result is just
// "Encryption nonce sequence exhausted", so the text does not tell that a session error wrapped
// it.
std::string SessionEstablishmentError::text() const {
  switch (kind) {
    case Kind::MalformedEstablishment: return "Malformed session establishment";
    case Kind::EstablishmentTooLarge: return "Session establishment exceeds its size limit";
    case Kind::BindingMismatch: return "Session identity, challenge, version or context does not match";
    case Kind::InvalidCertificate: return "Session certificate signature is invalid";
    case Kind::AuthenticationFailed: return "Session authentication failed";
    case Kind::Expired: return "Session has expired";
    case Kind::InvalidLifetime: return "Session lifetime is invalid";
    case Kind::SequenceExhausted: return "Session sequence is exhausted";
    case Kind::Replay: return "Session record is duplicate or stale";
    case Kind::ReplayStateUnavailable: return "Session replay state is unavailable";
    case Kind::Retired: return "Session has been retired";
    case Kind::Cipher: return cipher ? cipher->text() : std::string();
  }
  return {};
}

std::string SessionEstablishmentError::debug() const {
  static constexpr std::string_view kNames[] = {"MalformedEstablishment", "EstablishmentTooLarge", "BindingMismatch",
                                                "InvalidCertificate",     "AuthenticationFailed",  "Expired",
                                                "InvalidLifetime",        "SequenceExhausted",     "Replay",
                                                "ReplayStateUnavailable", "Retired",               "Cipher"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(Kind::Cipher) + 1);
  // The layer lost in text() is kept here: the same NonceExhausted prints as
  // "Cipher(NonceExhausted)". With cipher unset the result is "Cipher()".
  if (kind == Kind::Cipher) return "Cipher(" + (cipher ? cipher->debug() : std::string()) + ")";
  return std::string(name_of(kNames, kind));
}

// Both kinds with a detail append it to a fixed prefix, so an empty detail leaves the message
// ending in a colon and a space.
std::string PowProducerError::text() const {
  switch (kind) {
    case Kind::CapacityExhausted: return "proof-of-work producer capacity exhausted";
    case Kind::BudgetClosed: return "proof-of-work producer budget closed";
    case Kind::Worker: return "proof-of-work producer worker failed: " + detail;
    case Kind::Packaging: return "proof-of-work packet packaging failed: " + detail;
  }
  return {};
}

// Spelled out case by case without a name table, as half of the kinds need the quoted detail. A
// Worker with detail "boom" gives Worker("boom"), quotes included.
std::string PowProducerError::debug() const {
  switch (kind) {
    case Kind::CapacityExhausted: return "CapacityExhausted";
    case Kind::BudgetClosed: return "BudgetClosed";
    case Kind::Worker: return "Worker(" + quoted(detail) + ")";
    case Kind::Packaging: return "Packaging(" + quoted(detail) + ")";
  }
  return {};
}

// Packaging also fills detail, but that stays in the message and never becomes a cause. For Worker
// the detail appears twice after into_error: at the end of the message and again as the cause. The
// string is copied, so the result does not depend on this object's lifetime.
std::optional<std::string> PowProducerError::source() const {
  return kind == Kind::Worker ? std::optional(detail) : std::nullopt;
}

// Route puts a prefix before its detail, whereas the three kinds that wrap an error return the
// inner text unchanged. Each of those checks its pointer or optional first, so a kind set without
// its matching field gives an empty message.
std::string EndpointSessionError::text() const {
  switch (kind) {
    case Kind::OwnerMismatch: return "Endpoint session owner does not match the packet owner";
    case Kind::InvalidEndpointRole: return "Endpoint session has an invalid role";
    case Kind::RecipientMismatch: return "Endpoint session recipient does not match the route target";
    case Kind::Route: return "Session route construction failed: " + detail;
    case Kind::Authentication: return authentication ? authentication->text() : std::string();
    case Kind::Envelope: return envelope ? envelope->text() : std::string();
    case Kind::Producer: return producer ? producer->text() : std::string();
  }
  return {};
}

// Nesting goes as deep as the wrapped errors do: an Authentication holding a Cipher holding
// WrongSender prints "Authentication(Cipher(WrongSender))".
std::string EndpointSessionError::debug() const {
  switch (kind) {
    case Kind::OwnerMismatch: return "OwnerMismatch";
    case Kind::InvalidEndpointRole: return "InvalidEndpointRole";
    case Kind::RecipientMismatch: return "RecipientMismatch";
    case Kind::Route: return "Route(" + quoted(detail) + ")";
    case Kind::Authentication: return "Authentication(" + (authentication ? authentication->debug() : std::string()) + ")";
    case Kind::Envelope: return "Envelope(" + (envelope ? envelope->debug() : std::string()) + ")";
    case Kind::Producer: return "Producer(" + (producer ? producer->debug() : std::string()) + ")";
  }
  return {};
}

std::optional<std::string> EndpointSessionError::source() const {
  // Testing producer guards the dereference, and the inner source() then decides by its own kind,
  // so a wrapped CapacityExhausted, BudgetClosed or Packaging still yields no cause.
  return kind == Kind::Producer && producer ? producer->source() : std::nullopt;
}

std::string SessionRouteError::text() const {
  switch (kind) {
    case Kind::IdentityNotRegistered: return "route identity is not registered";
    case Kind::PayloadSizeOverflow: return "payload size overflow";
    // The detail is the whole message here, with no prefix, so it must read as a sentence by
    // itself and an empty one gives an empty text. The debug form does name the kind.
    case Kind::NoVerifiedRoute: return detail;
    case Kind::FirstHopUnknown: return "session circuit first hop is unavailable";
    case Kind::FirstHopDisconnected: return "session circuit first hop is disconnected";
    case Kind::IdentityMismatch: return "session circuit identity does not match its relay connection";
  }
  return {};
}

std::string SessionRouteError::debug() const {
  static constexpr std::string_view kNames[] = {"IdentityNotRegistered", "PayloadSizeOverflow",   "NoVerifiedRoute",
                                                "FirstHopUnknown",       "FirstHopDisconnected", "IdentityMismatch"};
  // IdentityMismatch is 5, so six names are needed; NoVerifiedRoute keeps its place at index 2
  // although the line below answers for it before the lookup.
  static_assert(std::size(kNames) == static_cast<std::size_t>(Kind::IdentityMismatch) + 1);
  if (kind == Kind::NoVerifiedRoute) return "NoVerifiedRoute(" + quoted(detail) + ")";
  return std::string(name_of(kNames, kind));
}

// Capacity and OwnerCapacity are separate kinds so that a full registry and a single full owner
// read differently. Authentication forwards the establishment error's text, which may itself
// forward a cipher error's.
std::string PeerSessionRegistryError::text() const {
  switch (kind) {
    case Kind::InvalidLimits: return "Session registry limits are invalid";
    case Kind::Capacity: return "Session registry is at capacity";
    case Kind::OwnerCapacity: return "Session owner is at capacity";
    case Kind::AlreadyEstablished: return "Session establishment is already in progress or completed";
    case Kind::UnknownPending: return "No matching pending session challenge exists";
    case Kind::UnknownSession: return "No active session exists";
    case Kind::DuplicateSession: return "Session identifier already exists";
    case Kind::StateUnavailable: return "Session registry state is unavailable";
    case Kind::Authentication: return authentication ? authentication->text() : std::string();
  }
  return {};
}

std::string PeerSessionRegistryError::debug() const {
  static constexpr std::string_view kNames[] = {"InvalidLimits",   "Capacity",         "OwnerCapacity",
                                                "AlreadyEstablished", "UnknownPending", "UnknownSession",
                                                "DuplicateSession", "StateUnavailable", "Authentication"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(Kind::Authentication) + 1);
  // Wraps the establishment error's debug form, so its own kind remains visible:
  // "Authentication(Expired)" here, against plain "Session has expired" from text().
  if (kind == Kind::Authentication) return "Authentication(" + (authentication ? authentication->debug() : std::string()) + ")";
  return std::string(name_of(kNames, kind));
}

// Authentication and Registry hold their inner errors through shared pointers, so copies of this
// error refer to the same inner value; the null checks cover a kind set without one. A Registry
// error can pass through three further levels before a sentence is found: registry, establishment,
// cipher.
std::string PeerSessionError::text() const {
  switch (kind) {
    case Kind::InvalidPeer: return "Invalid peer session identity";
    case Kind::SelfPeer: return "Peer session cannot target the local identity";
    case Kind::MalformedControl: return "Malformed peer session control";
    case Kind::ControlTooLarge: return "Peer session control exceeds its size limit";
    case Kind::UnexpectedControl: return "Peer session control has an unexpected phase or request";
    case Kind::Capacity: return "Peer session capacity is exhausted";
    case Kind::SetupBusy: return "Peer session setup capacity is exhausted";
    case Kind::Timeout: return "Peer session setup timed out";
    case Kind::Cancelled: return "Peer session setup was cancelled";
    case Kind::StateUnavailable: return "Peer session state is unavailable";
    case Kind::Transport: return "Peer session transport failed: " + detail;
    case Kind::Authentication: return authentication ? authentication->text() : std::string();
    case Kind::Registry: return registry ? registry->text() : std::string();
  }
  return {};
}

std::string PeerSessionError::debug() const {
  static constexpr std::string_view kNames[] = {"InvalidPeer", "SelfPeer",  "MalformedControl", "ControlTooLarge",
                                                "UnexpectedControl", "Capacity", "SetupBusy", "Timeout",
                                                "Cancelled",   "StateUnavailable", "Transport", "Authentication",
                                                "Registry"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(Kind::Registry) + 1);
  // The three kinds with a field are answered here and the rest fall to the table. Because of the
  // default, the compiler's usual missing-case warning will not point out a new kind that carries
  // a field; without its own case it would print as a bare name.
  switch (kind) {
    case Kind::Transport: return "Transport(" + quoted(detail) + ")";
    case Kind::Authentication: return "Authentication(" + (authentication ? authentication->debug() : std::string()) + ")";
    case Kind::Registry: return "Registry(" + (registry ? registry->debug() : std::string()) + ")";
    default: return std::string(name_of(kNames, kind));
  }
}

// What first and second mean depends on the kind, and they are plain numbers of one type, so
// swapping them when building the error compiles and reports the comparison backwards. Kinds that
// do not compare work ignore both.
std::string BandwidthPolicyError::text() const {
  using pow::difficulty::work_text;
  switch (kind) {
    case Kind::Disabled: return "bandwidth management is disabled";
    case Kind::InvalidAdvertisement: return "advertised client bandwidth must be greater than zero";
    case Kind::IdentityCapacityExhausted: return "bandwidth identity capacity is exhausted";
    case Kind::IdentityNotRegistered: return "bandwidth identity is not registered";
    case Kind::ChannelClosed: return "bandwidth channel is closed";
    case Kind::InvalidDifficulty: return "invalid proof-of-work difficulty: " + detail;
    case Kind::ModeMismatch: return "proof-of-work mode differs from the bandwidth policy";
    case Kind::Underworked:
      return "proof-of-work is below bandwidth policy: claimed " + work_text(first) + ", required " + work_text(second);
    case Kind::HashLengthBelowPolicy:
      return "proof-of-work hash length is below bandwidth policy: claimed " + work_text(first) + ", required " +
             work_text(second);
    // Here first is the offending assignment and second the limit, so the larger value comes
    // first, unlike Underworked, where the claimed work in first is the smaller one.
    case Kind::AssignmentAboveMaximum:
      return "bandwidth assignment work " + work_text(first) + " exceeds the maximum scaled work " + work_text(second);
    case Kind::StateUnavailable: return "bandwidth manager state is unavailable";
    case Kind::InvalidIdentityPolicy: return "invalid identity bandwidth policy: " + detail;
    case Kind::IdentityPolicyCapacityExhausted: return "identity bandwidth policy capacity is exhausted";
    case Kind::UnrepresentableIdentityExpiry:
      return "identity bandwidth policy expiry cannot be represented by the local clock";
  }
  return {};
}

// Gives three shapes: a bare name, a name with a quoted detail in parentheses, and a name with two
// labelled work values in braces.
std::string BandwidthPolicyError::debug() const {
  using pow::difficulty::work_text;
  static constexpr std::string_view kNames[] = {"Disabled",
                                                "InvalidAdvertisement",
                                                "IdentityCapacityExhausted",
                                                "IdentityNotRegistered",
                                                "ChannelClosed",
                                                "InvalidDifficulty",
                                                "ModeMismatch",
                                                "Underworked",
                                                "HashLengthBelowPolicy",
                                                "AssignmentAboveMaximum",
                                                "StateUnavailable",
                                                "InvalidIdentityPolicy",
                                                "IdentityPolicyCapacityExhausted",
                                                "UnrepresentableIdentityExpiry"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(Kind::UnrepresentableIdentityExpiry) + 1);
  // Copied into a std::string because the branches below append to it with +. The lookup runs
  // before the switch, so the kinds with fields need their table entries as well.
  std::string name(name_of(kNames, kind));
  switch (kind) {
    case Kind::InvalidDifficulty:
    case Kind::InvalidIdentityPolicy: return name + "(" + quoted(detail) + ")";
    case Kind::Underworked:
    case Kind::HashLengthBelowPolicy:
      return name + " { claimed: " + work_text(first) + ", required: " + work_text(second) + " }";
    // The labels differ from the case above although the same two fields are printed, matching the
    // assigned and maximum roles they have for this kind.
    case Kind::AssignmentAboveMaximum:
      return name + " { assigned: " + work_text(first) + ", maximum: " + work_text(second) + " }";
    default: return name;
  }
}

// Only formats. The OutOfBounds sentence states that the policy was revoked, but nothing here
// revokes it, so that kind belongs only where the revocation has really taken place.
std::string AssignmentInstallError::text() const {
  switch (kind) {
    // With received 4 and adopted 7 this reads "assignment generation 4 precedes adopted
    // generation 7". The numbers are not compared here; the caller has already judged the
    // assignment stale.
    case Kind::Stale: return fmt::format("assignment generation {} precedes adopted generation {}", received, adopted);
    case Kind::Superseded: return "assignment belongs to a connection superseded by a newer one";
    case Kind::OutOfBounds:
      return "assignment is outside the authenticated bounds; this identity's policy was revoked: " +
             (policy ? policy->text() : std::string());
    case Kind::Unavailable: return "assignment could not be installed: " + detail;
  }
  return {};
}

std::string AssignmentInstallError::debug() const {
  switch (kind) {
    // Doubled braces are how fmt writes a literal brace, so 4 and 7 give "Stale { received: 4,
    // adopted: 7 }".
    case Kind::Stale: return fmt::format("Stale {{ received: {}, adopted: {} }}", received, adopted);
    case Kind::Superseded: return "Superseded";
    case Kind::OutOfBounds: return "OutOfBounds(" + (policy ? policy->debug() : std::string()) + ")";
    case Kind::Unavailable: return "Unavailable(" + quoted(detail) + ")";
  }
  return {};
}

// Two enums decide the text: scheduler is read only when kind is Scheduler. It starts as
// Unavailable, so an error built without setting it reports unavailable state.
std::string PacingDeadlineError::text() const {
  switch (kind) {
    case Kind::Scheduler:
      switch (scheduler) {
        case Scheduler::Unavailable: return "pacing deadline state is unavailable";
        case Scheduler::Capacity: return "pacing deadline capacity is exhausted";
        case Scheduler::CounterExhausted: return "pacing deadline counter is exhausted";
      }
      // Ends the outer case when no inner case matched; without it, control would fall through and
      // report a packet that is too large.
      return {};
    case Kind::PacketTooLarge: return "received packet exceeds its admission limit";
    case Kind::PolicyChanged: return "recipient bandwidth policy changed during admission";
  }
  return {};
}

std::string PacingDeadlineError::debug() const {
  static constexpr std::string_view kSchedulers[] = {"Unavailable", "Capacity", "CounterExhausted"};
  // The table follows the inner enum, not Kind: CounterExhausted is 2, so three names are
  // required.
  static_assert(std::size(kSchedulers) == static_cast<std::size_t>(Scheduler::CounterExhausted) + 1);
  switch (kind) {
    // A scheduler of Capacity prints "Scheduler(Capacity)". The view is turned into a std::string
    // first so that it can be joined with +.
    case Kind::Scheduler: return "Scheduler(" + std::string(name_of(kSchedulers, scheduler)) + ")";
    case Kind::PacketTooLarge: return "PacketTooLarge";
    case Kind::PolicyChanged: return "PolicyChanged";
  }
  return {};
}

}  // namespace relay_lib::schema::relay_errors
