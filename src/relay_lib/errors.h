// The errors that travel between the relay components (the relay client, the VPN runtime and
// the host match on them): peer sessions and their registry, session routes, pacing deadlines
// and the packets not emitted; with the value every error becomes in the program's error chains.
//
//   errors::PeerSessionError e{.kind = Kind::Registry, .registry = registry_error};
//   e.text();                        // the registry error's text
//   auto chained = errors::into_error(std::move(e));   // found again with chained.find<PeerSessionError>()
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/error_format.h"
#include "relay_lib/crypto/errors.h"

namespace relay_lib::errors {

using crypto::errors::EncryptionError;
using crypto::errors::SessionEstablishmentError;

// An error whose type belongs to a component not built in this library yet: its display text and
// debug form as that component gives them.
struct ForeignError {
  std::string display_text;
  std::string debug_text;
  std::string text() const { return display_text; }
  std::string debug() const { return debug_text; }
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

// The owned send over a prepared live session: its deadline was reached before the packet was
// wholly emitted, or its write cap ran out while the deadline still lay ahead.
struct OwnedSendExpired {
  std::string text() const { return "signed live session packet expired before transport emission"; }
  std::string debug() const { return "OwnedSendExpired"; }
};

struct OwnedSendTimedOut {
  std::string text() const { return "live session send timed out"; }
  std::string debug() const { return "OwnedSendTimedOut"; }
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

}  // namespace relay_lib::errors

template <>
inline constexpr bool common::kFormatsAsText<relay_lib::errors::ForeignError> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::errors::PeerSessionRegistryError> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::errors::SessionRouteError> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::errors::PeerSessionError> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::errors::PacingDeadlineError> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::errors::SessionChanged> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::errors::SignedSessionPacketExpired> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::errors::OwnedSendExpired> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::errors::OwnedSendTimedOut> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::errors::PreEmissionFailure> = true;
