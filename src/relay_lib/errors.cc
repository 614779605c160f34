/*
 * Turns each error value into two strings, a display text and a debug form, by looking its kind up
 * in a constant table per enum. Kinds that carry more are handled before the plain lookup: a
 * nested error is asked for its own string, and a detail is appended, returned alone or quoted.
 * Calls therefore follow the nesting, from a peer session error to the registry error it holds and
 * on to the establishment error inside that.
 */
#include "relay_lib/errors.h"

#include "common/kind_table.h"

namespace relay_lib::errors {

namespace kind_table = common::kind_table;

namespace {

using RegistryKind = PeerSessionRegistryError::Kind;
// A row pairs a kind with its name, used by debug(), and its text, used by text(). An empty text
// marks a kind for which text() returns before reading the row.
constexpr kind_table::Entry<RegistryKind> kRegistryKinds[] = {
    {RegistryKind::InvalidLimits, "InvalidLimits", "Session registry limits are invalid"},
    {RegistryKind::Capacity, "Capacity", "Session registry is at capacity"},
    {RegistryKind::OwnerCapacity, "OwnerCapacity", "Session owner is at capacity"},
    {RegistryKind::AlreadyEstablished, "AlreadyEstablished", "Session establishment is already in progress or completed"},
    {RegistryKind::UnknownPending, "UnknownPending", "No matching pending session challenge exists"},
    {RegistryKind::UnknownSession, "UnknownSession", "No active session exists"},
    {RegistryKind::DuplicateSession, "DuplicateSession", "Session identifier already exists"},
    {RegistryKind::StateUnavailable, "StateUnavailable", "Session registry state is unavailable"},
    {RegistryKind::Authentication, "Authentication", ""},  // the establishment error's text
};
// Checked at compile time against the enum's last kind; a kind appended after it must be named
// here too, besides getting its row.
static_assert(kind_table::complete(kRegistryKinds, RegistryKind::Authentication));

using RouteKind = SessionRouteError::Kind;
constexpr kind_table::Entry<RouteKind> kRouteKinds[] = {
    {RouteKind::IdentityNotRegistered, "IdentityNotRegistered", "route identity is not registered"},
    {RouteKind::PayloadSizeOverflow, "PayloadSizeOverflow", "payload size overflow"},
    {RouteKind::NoVerifiedRoute, "NoVerifiedRoute", ""},  // the detail alone
    {RouteKind::FirstHopUnknown, "FirstHopUnknown", "session circuit first hop is unavailable"},
    {RouteKind::FirstHopDisconnected, "FirstHopDisconnected", "session circuit first hop is disconnected"},
    {RouteKind::IdentityMismatch, "IdentityMismatch", "session circuit identity does not match its relay connection"},
};
static_assert(kind_table::complete(kRouteKinds, RouteKind::IdentityMismatch));

using PeerKind = PeerSessionError::Kind;
// Transport's text ends in a colon and a space because text() appends the detail straight after
// it.
constexpr kind_table::Entry<PeerKind> kPeerKinds[] = {
    {PeerKind::InvalidPeer, "InvalidPeer", "Invalid peer session identity"},
    {PeerKind::SelfPeer, "SelfPeer", "Peer session cannot target the local identity"},
    {PeerKind::MalformedControl, "MalformedControl", "Malformed peer session control"},
    {PeerKind::ControlTooLarge, "ControlTooLarge", "Peer session control exceeds its size limit"},
    {PeerKind::UnexpectedControl, "UnexpectedControl", "Peer session control has an unexpected phase or request"},
    {PeerKind::Capacity, "Capacity", "Peer session capacity is exhausted"},
    {PeerKind::SetupBusy, "SetupBusy", "Peer session setup capacity is exhausted"},
    {PeerKind::Timeout, "Timeout", "Peer session setup timed out"},
    {PeerKind::Cancelled, "Cancelled", "Peer session setup was cancelled"},
    {PeerKind::StateUnavailable, "StateUnavailable", "Peer session state is unavailable"},
    {PeerKind::Transport, "Transport", "Peer session transport failed: "},
    {PeerKind::Authentication, "Authentication", ""},  // the establishment error's text
    {PeerKind::Registry, "Registry", ""},              // the registry error's text
};
static_assert(kind_table::complete(kPeerKinds, PeerKind::Registry));

using SchedulerKind = PacingDeadlineError::Scheduler;
// Scheduler causes are an enum nested in the pacing error with no error type of their own, so
// PacingDeadlineError reads this table itself.
constexpr kind_table::Entry<SchedulerKind> kSchedulerKinds[] = {
    {SchedulerKind::Unavailable, "Unavailable", "pacing deadline state is unavailable"},
    {SchedulerKind::Capacity, "Capacity", "pacing deadline capacity is exhausted"},
    {SchedulerKind::CounterExhausted, "CounterExhausted", "pacing deadline counter is exhausted"},
};
static_assert(kind_table::complete(kSchedulerKinds, SchedulerKind::CounterExhausted));

using PacingKind = PacingDeadlineError::Kind;
constexpr kind_table::Entry<PacingKind> kPacingKinds[] = {
    {PacingKind::Scheduler, "Scheduler", ""},  // the scheduler's text
    {PacingKind::PacketTooLarge, "PacketTooLarge", "received packet exceeds its admission limit"},
    {PacingKind::PolicyChanged, "PolicyChanged", "recipient bandwidth policy changed during admission"},
};
static_assert(kind_table::complete(kPacingKinds, PacingKind::PolicyChanged));

}  // namespace

std::string PeerSessionRegistryError::text() const {
  // An Authentication kind built without its establishment error gives an empty string instead of
  // dereferencing an empty optional.
  if (kind == RegistryKind::Authentication) return authentication ? authentication->text() : std::string();
  return kind_table::text(kRegistryKinds, kind);
}

std::string PeerSessionRegistryError::debug() const {
  // The debug form keeps the kind's name along with the nested form, where text() drops it and
  // shows the nested text alone.
  if (kind == RegistryKind::Authentication)
    return kind_table::name_of_carrying(kRegistryKinds, kind, authentication ? authentication->debug() : "");
  return kind_table::name(kRegistryKinds, kind);
}

std::string SessionRouteError::text() const {
  // The detail is the whole message, so an empty detail gives an empty text.
  if (kind == RouteKind::NoVerifiedRoute) return detail;
  return kind_table::text(kRouteKinds, kind);
}

std::string SessionRouteError::debug() const {
  if (kind == RouteKind::NoVerifiedRoute) return kind_table::name_of_carrying(kRouteKinds, kind, kind_table::quoted(detail));
  return kind_table::name(kRouteKinds, kind);
}

std::string PeerSessionError::text() const {
  switch (kind) {
    // With the detail "reset" this gives "Peer session transport failed: reset".
    case PeerKind::Transport: return kind_table::text(kPeerKinds, kind) + detail;
    case PeerKind::Authentication: return authentication ? authentication->text() : std::string();
    // Nesting can go two levels deep: a registry error of kind Authentication passes on its
    // establishment error's text, which then surfaces here unchanged. A null pointer gives an
    // empty string.
    case PeerKind::Registry: return registry ? registry->text() : std::string();
    default: return kind_table::text(kPeerKinds, kind);
  }
}

std::string PeerSessionError::debug() const {
  switch (kind) {
    case PeerKind::Transport: return kind_table::name_of_carrying(kPeerKinds, kind, kind_table::quoted(detail));
    case PeerKind::Authentication:
      return kind_table::name_of_carrying(kPeerKinds, kind, authentication ? authentication->debug() : "");
    // A null registry leaves the carried part empty, while the kind's name is still passed.
    case PeerKind::Registry: return kind_table::name_of_carrying(kPeerKinds, kind, registry ? registry->debug() : "");
    default: return kind_table::name(kPeerKinds, kind);
  }
}

std::string PacingDeadlineError::text() const {
  // The scheduler field counts only under this kind; under the others it is ignored, whatever it
  // holds.
  if (kind == PacingKind::Scheduler) return kind_table::text(kSchedulerKinds, scheduler);
  return kind_table::text(kPacingKinds, kind);
}

std::string PacingDeadlineError::debug() const {
  // Both tables are used, the outer name from kPacingKinds and the carried one from
  // kSchedulerKinds, so a scheduler at capacity reports Capacity inside Scheduler.
  if (kind == PacingKind::Scheduler)
    return kind_table::name_of_carrying(kPacingKinds, kind, kind_table::name(kSchedulerKinds, scheduler));
  return kind_table::name(kPacingKinds, kind);
}

}  // namespace relay_lib::errors
