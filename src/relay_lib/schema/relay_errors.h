// The error enumerations that travel between the relay components, with their display texts
// and debug forms. Each is a kind plus the fields its variants carry.
//
//   relay_errors::SessionEstablishmentError e{.kind = Kind::Cipher, .cipher = {.kind = ...NonceExhausted}};
//   e.text();   // "Encryption nonce sequence exhausted"
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/error_format.h"
#include "relay_lib/pow/policy.h"
#include "relay_lib/schema/wire_envelope.h"

namespace relay_lib::schema::relay_errors {

using wire_envelope::SessionEnvelopeError;

// An error whose type belongs to a component not built in this library yet: its display text and
// debug form as that component gives them.
struct ForeignError {
  std::string display_text;
  std::string debug_text;
  std::string text() const { return display_text; }
  std::string debug() const { return debug_text; }
};

// Why bandwidth management refused something: an assignment that fails its check before it is
// adopted, a claimed proof of work below the policy, or the management state itself. The kind's
// number is its place in this list.
struct BandwidthPolicyError {
  enum class Kind : std::uint8_t {
    Disabled,
    InvalidAdvertisement,
    IdentityCapacityExhausted,
    IdentityNotRegistered,
    ChannelClosed,
    InvalidDifficulty,
    ModeMismatch,
    Underworked,
    HashLengthBelowPolicy,
    AssignmentAboveMaximum,
    StateUnavailable,
    InvalidIdentityPolicy,
    IdentityPolicyCapacityExhausted,
    UnrepresentableIdentityExpiry,
  };
  using Work = pow::difficulty::Work;
  Kind kind;
  std::string detail{};  // InvalidDifficulty, InvalidIdentityPolicy
  // Underworked and HashLengthBelowPolicy: claimed, required; AssignmentAboveMaximum: assigned, maximum.
  Work first = 0;
  Work second = 0;
  std::string text() const;
  std::string debug() const;
  friend bool operator==(const BandwidthPolicyError&, const BandwidthPolicyError&) = default;
};

struct EncryptionError {
  enum class Kind : std::uint8_t {
    InvalidRecipient,
    NonContributoryKey,
    KeyDerivationFailed,
    NonceExhausted,
    PayloadTooLarge,
    AllocationFailed,
    MalformedPayload,
    WrongSender,
    EncryptionFailed,
    AuthenticationFailed,
  };
  Kind kind;
  std::string detail{};  // InvalidRecipient
  std::string text() const;
  std::string debug() const;
};

struct SessionEstablishmentError {
  enum class Kind : std::uint8_t {
    MalformedEstablishment,
    EstablishmentTooLarge,
    BindingMismatch,
    InvalidCertificate,
    AuthenticationFailed,
    Expired,
    InvalidLifetime,
    SequenceExhausted,
    Replay,
    ReplayStateUnavailable,
    Retired,
    Cipher,
  };
  Kind kind;
  std::optional<EncryptionError> cipher{};  // Cipher
  std::string text() const;
  std::string debug() const;
};

// A refusal of a peer-session registry (the recipient's challenges and establishments).
struct PeerSessionRegistryError {
  enum class Kind : std::uint8_t {
    InvalidLimits,
    Capacity,
    OwnerCapacity,
    AlreadyEstablished,
    UnknownPending,
    UnknownSession,
    DuplicateSession,
    StateUnavailable,
    Authentication,
  };
  Kind kind;
  std::optional<SessionEstablishmentError> authentication{};  // Authentication
  std::string text() const;
  std::string debug() const;
};

struct PowProducerError {
  enum class Kind : std::uint8_t { CapacityExhausted, BudgetClosed, Worker, Packaging };
  Kind kind;
  std::string detail{};  // Worker: the task failure; Packaging: the packaging error
  std::string text() const;
  std::string debug() const;
  // Only Worker reports a cause: its task failure.
  std::optional<std::string> source() const;
};

struct EndpointSessionError {
  enum class Kind : std::uint8_t { OwnerMismatch, InvalidEndpointRole, RecipientMismatch, Route, Authentication, Envelope, Producer };
  Kind kind;
  std::string detail{};                                    // Route
  std::optional<SessionEstablishmentError> authentication{};  // Authentication
  std::shared_ptr<const SessionEnvelopeError> envelope{};   // Envelope
  std::optional<PowProducerError> producer{};              // Producer
  std::string text() const;
  std::string debug() const;
  // The task failure when this is Producer wrapping Worker; none otherwise.
  std::optional<std::string> source() const;
};

struct SessionRouteError {
  enum class Kind : std::uint8_t {
    IdentityNotRegistered,
    PayloadSizeOverflow,
    NoVerifiedRoute,
    FirstHopUnknown,
    FirstHopDisconnected,
    IdentityMismatch,
  };
  Kind kind;
  std::string detail{};  // NoVerifiedRoute
  std::string text() const;
  std::string debug() const;
};

struct PeerSessionError {
  enum class Kind : std::uint8_t {
    InvalidPeer,
    SelfPeer,
    MalformedControl,
    ControlTooLarge,
    UnexpectedControl,
    Capacity,
    SetupBusy,
    Timeout,
    Cancelled,
    StateUnavailable,
    Transport,
    Authentication,
    Registry,
  };
  Kind kind;
  std::string detail{};                                                // Transport
  std::shared_ptr<const SessionEstablishmentError> authentication{};  // Authentication, shared
  std::shared_ptr<const PeerSessionRegistryError> registry{};         // Registry, shared
  std::string text() const;
  std::string debug() const;
};

using PowClaimError = pow::policy::PowClaimError;

struct AssignmentInstallError {
  enum class Kind : std::uint8_t { Stale, Superseded, OutOfBounds, Unavailable };
  Kind kind;
  std::uint64_t received = 0;  // Stale
  std::uint64_t adopted = 0;
  std::optional<BandwidthPolicyError> policy{};  // OutOfBounds
  std::string detail{};                          // Unavailable
  std::string text() const;
  std::string debug() const;
};

struct PacingDeadlineError {
  enum class Scheduler : std::uint8_t { Unavailable, Capacity, CounterExhausted };
  enum class Kind : std::uint8_t { Scheduler, PacketTooLarge, PolicyChanged };
  Kind kind;
  Scheduler scheduler = Scheduler::Unavailable;  // Scheduler
  std::string text() const;
  std::string debug() const;
};

struct SessionChanged {
  std::string text() const { return "peer session changed before emission"; }
  std::string debug() const { return "SessionChanged"; }
};

struct SignedSessionPacketExpired {
  std::string text() const { return "signed peer session packet expired before emission"; }
  std::string debug() const { return "SignedSessionPacketExpired"; }
};

// A packet that was not emitted, with its cause.
struct PreEmissionFailure {
  ForeignError source;
  std::string text() const { return "packet was not emitted: " + source.text(); }
  std::string debug() const { return "PreEmissionFailure { source: " + source.debug() + " }"; }
};

// The error as the program's dynamic error value: its display text as the message, the value
// itself kept for a search of the chain by type (common::Error::find), and its source, when it
// reports one, as the cause.
template <typename E>
common::Error into_error(E error) {
  std::string text = error.text();
  std::optional<std::string> source;
  if constexpr (requires { error.source(); }) source = error.source();
  auto out = common::Error::of(std::move(error), std::move(text));
  if (source) return std::move(out).caused_by(common::Error(std::move(*source)));
  return out;
}

}  // namespace relay_lib::schema::relay_errors

template <>
inline constexpr bool common::kFormatsAsText<relay_lib::schema::relay_errors::ForeignError> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::schema::relay_errors::BandwidthPolicyError> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::schema::relay_errors::EncryptionError> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::schema::relay_errors::SessionEstablishmentError> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::schema::relay_errors::PeerSessionRegistryError> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::schema::relay_errors::PowProducerError> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::schema::relay_errors::EndpointSessionError> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::schema::relay_errors::SessionRouteError> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::schema::relay_errors::PeerSessionError> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::schema::relay_errors::AssignmentInstallError> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::schema::relay_errors::PacingDeadlineError> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::schema::relay_errors::SessionChanged> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::schema::relay_errors::SignedSessionPacketExpired> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::schema::relay_errors::PreEmissionFailure> = true;
