// The pairing host of a Home host: the one device pairing that may be active at a time (an
// invitation, the device comparing it, the device's secure session bound to it), the outcome the
// administration sees once it ended, and the sending end of the run's enrollment queue. The
// administration starts, cancels, decides, limits or fails a pairing; the device's messages drive
// it through pairing/host_messages.h; the enrollment task commits a confirmed pairing and ends
// it; a Home runtime reset aborts it.
//
//   auto pairing = pairing::host::new_pairing_host();
//   pairing::host::attach_enrollment_queue(*pairing, std::move(sender));   // at a run's start
//   auto invitation = pairing::host::start_invitation(*pairing, host_identity);
//   auto confirmed = pairing::host::commit_confirmed(*pairing, pair_id);    // enrollment
//   pairing::host::finish(*pairing, pair_id, std::nullopt);                 // paired
//
// Every clock reading is the pairing host's monotonic clock; nothing of wall-clock time is kept.
// The state mutex is held only for short non-blocking work. The enrollment slot may be locked
// while the state is locked, never the reverse. The change notification is signalled after the
// state lock is released.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "common/rt/notify.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/pairing/activity.h"
#include "mesh_vpn/pairing/frame.h"

namespace mesh_vpn::pairing::host {

using Instant = common::rt::Clock::Instant;
using InvitationId = std::array<std::uint8_t, 16>;
using PairId = std::array<std::uint8_t, 16>;

// A pairing identifier as received: `Protocol` "pairing identifier is empty" when all its bytes
// are zero (no pairing is ever named so).
common::Result<PairId, VpnError> pairing_id_of(const PairId& bytes);
using Bytes32 = std::array<std::uint8_t, 32>;
// The enrollment queue: room for one pair id per run.
using EnrollmentSender = common::rt::BoundedSender<PairId>;
using EnrollmentReceiver = common::rt::Receiver<PairId>;

// How long an invitation lives at most.
inline constexpr std::chrono::seconds kInvitationLifetime{300};

// A failure of the source would be `State` "pairing randomness unavailable" (the source ends the
// process instead), never a weaker source.
common::Result<std::array<std::uint8_t, 32>, VpnError> draw_random();
common::Result<std::array<std::uint8_t, 16>, VpnError> draw_random_16();

// The secure session that carried a device's last accepted pairing message, as far as the
// pairing compares it.
struct SecureSessionRef {
  Instant expires{};
  Bytes32 session_key{};
  friend bool operator==(const SecureSessionRef&, const SecureSessionRef&) = default;
};

// What a bound device's session runs over (the mesh engine of the run). The checks and the drop
// are called under the pairing state lock, so they must not block.
class SessionTransport {
 public:
  virtual ~SessionTransport() = default;
  // Success while the device still has a live authenticated endpoint for exactly this session;
  // else the engine's refusal ("Home payload has no matching live authenticated endpoint").
  virtual common::Result<void, VpnError> check_endpoint(const std::string& device_identity,
                                                        const SecureSessionRef& session) const = 0;
  // Drops the relay peer session the host holds with `peer`, so that the next send sets one up.
  virtual common::Result<void, VpnError> drop_peer_session(std::string_view peer) = 0;
  // Sends `payload` to `target` through the relay client.
  virtual boost::asio::awaitable<common::Result<void, VpnError>> send_payload(std::string target,
                                                                             std::vector<std::uint8_t> payload) = 0;
};

// The device session bound to the current pairing; the transport is held weakly, it does not
// keep the engine alive.
struct SessionBinding {
  std::string device_identity;
  SecureSessionRef session;
  std::weak_ptr<SessionTransport> transport;
  PairId pair_id{};
};

// The device that began the comparison.
struct PairingClient {
  std::string identity;
  std::string name;
  std::string verification_code;  // 8 decimal digits
  PairId pair_id{};
  Bytes32 client_nonce{};
  Bytes32 host_nonce{};
  Bytes32 transcript_digest{};
  bool approved = false;  // the device approved with the matching digest
};

// The current invitation. Committed: it neither expires nor can be cancelled, declined or failed
// by the administration; only finish() or abort_active() end it.
struct ActivePairing {
  std::string host_identity;
  InvitationId invitation_id{};
  PairingSecret secret;  // compared in constant time, wiped when it goes
  std::optional<PairingClient> client;
  Instant deadline{};  // lowered, never raised
  bool committed = false;
  bool enrollment_queued = false;  // handed over at most once per pairing
};

// The seven states of a pairing as the administration and the device see them.
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Inviting {
  InvitationId invitation_id{};
  std::uint64_t remaining_millis = 0;
  friend bool operator==(const Inviting&, const Inviting&) = default;
};
struct Comparing {
  std::string client_identity;
  std::string client_name;
  std::string verification_code;
  InvitationId invitation_id{};
  PairId pair_id{};
  Bytes32 transcript_digest{};
  std::uint64_t remaining_millis = 0;
  bool host_approved = true;  // the administrator's approval is implicit
  bool client_approved = false;
  friend bool operator==(const Comparing&, const Comparing&) = default;
};
struct Paired {
  std::string client_identity;
  std::optional<std::string> host_display_name;
  PairId pair_id{};
  friend bool operator==(const Paired&, const Paired&) = default;
};
struct Rejected {
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
struct Expired {
  friend bool operator==(const Expired&, const Expired&) = default;
};
struct Failed {
  std::uint8_t kind = 0;  // 0: unspecified; the enrollment's own kinds otherwise
  friend bool operator==(const Failed&, const Failed&) = default;
};
using PairingAuthorizationState = std::variant<Idle, Inviting, Comparing, Paired, Rejected, Expired, Failed>;

struct PairingSnapshot {
  std::uint64_t revision = 0;
  PairingAuthorizationState state;
  friend bool operator==(const PairingSnapshot&, const PairingSnapshot&) = default;
};

// Everything under the state mutex. The revision moves by one on every visible change and is
// never reset; the outcome is what shows while no pairing is active.
struct PairingHostState {
  std::optional<std::string> host_display_name;
  std::optional<ActivePairing> active;
  std::optional<SessionBinding> binding;
  PairingAuthorizationState outcome = Idle{};
  std::uint64_t revision = 0;
};

// What the administration shows the device (as the invitation text) once a pairing started. It
// holds the secret: never log it.
struct PairingInvitation {
  std::string host_identity;
  InvitationId invitation_id{};
  PairingSecret secret;
  std::uint64_t lifetime_millis = 0;
};

// The administrator's decision on a comparison: decline, or approve the transcript compared.
struct DeclineDecision {};
struct ApproveDecision {
  Bytes32 digest{};
};
using PairingDecision = std::variant<DeclineDecision, ApproveDecision>;

// What the enrollment works with once a device confirmed its pairing.
struct ConfirmedPairing {
  std::string client_identity;
  std::string client_name;
  Instant deadline{};
};

class PairingHost {
 public:
  explicit PairingHost(std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady());
  PairingHost(const PairingHost&) = delete;
  PairingHost& operator=(const PairingHost&) = delete;

  const std::shared_ptr<common::rt::Clock> clock;
  // The rate window of the pairing activity log, starting with the host.
  activity::Log activity;
  // Signalled after every visible change: wakes every waiter and keeps one wake-up for the next.
  common::rt::Notify changed;

 private:
  friend class StateGuard;
  friend void attach_enrollment_queue(PairingHost&, std::optional<EnrollmentSender>);
  friend common::Result<void, VpnError> queue_enrollment(PairingHost&, ActivePairing&);
  friend common::Result<PairingInvitation, VpnError> start_invitation(PairingHost&, std::string_view);
  std::mutex state_mutex_;
  PairingHostState state_;
  std::mutex slot_mutex_;
  std::optional<EnrollmentSender> enrollment_queue_;
};

// The locked state; the lock goes with the guard.
class StateGuard {
 public:
  explicit StateGuard(PairingHost& host) : lock_(host.state_mutex_), state_(&host.state_), host_(&host) {}
  PairingHostState& operator*() const { return *state_; }
  PairingHostState* operator->() const { return state_; }
  PairingHost& host() const { return *host_; }
  void unlock() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
  PairingHostState* state_;
  PairingHost* host_;
};

std::shared_ptr<PairingHost> new_pairing_host(std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady());

StateGuard lock_state(PairingHost& host);
// Signals the change notification (after a change made through lock_state).
void notify_changed(PairingHost& host);

// Time from `now` to `deadline` in whole milliseconds: 0 once it passed, saturating.
std::uint64_t remaining_millis(Instant deadline, Instant now);

// Ends an uncommitted active pairing whose deadline has come (at `now` or before): INFO "Home
// pairing code expired", outcome expired, revision + 1. True when it did; the caller signals.
bool expire_if_due(PairingHostState& state, Instant now);
// The state as shown at `now`, without an expiry check: a pairing past its deadline still shows
// with 0 milliseconds left.
PairingSnapshot snapshot(const PairingHostState& state, Instant now);
// Expires first, then the snapshot.
PairingSnapshot current_snapshot(PairingHost& host);

// Replaces the host display name copied into a paired outcome; no revision change, no signal.
void set_host_display_name(PairingHost& host, std::optional<std::string> name);
// Replaces the enrollment queue's sender (none detaches); the one held before is dropped, which
// closes its queue once no other sender is left.
void attach_enrollment_queue(PairingHost& host, std::optional<EnrollmentSender> sender);

// Starts an invitation for `host_identity` (a canonical identity text; its error as it is, before
// any lock): 300 s to live, the outcome reset to idle, any session binding dropped. "pairing is
// unavailable on this host" without an enrollment queue, "another pairing is already active"
// (after the expiry check), "pairing randomness unavailable", "pairing identifier is empty".
common::Result<PairingInvitation, VpnError> start_invitation(PairingHost& host, std::string_view host_identity);

// The administration's cancel of the invitation `invitation_id`: outcome rejected. "pairing
// invitation is no longer active"; "pairing invitation changed" for another id or a committed
// pairing.
common::Result<void, VpnError> cancel_invitation(PairingHost& host, const InvitationId& invitation_id);

// The administrator's decision on the comparison `pair_id`. Approve confirms that the current
// transcript was compared and changes nothing; decline ends the pairing as rejected. "pairing is
// no longer active", "no client is pairing", "pairing changed" (another pair id, or committed),
// "pairing transcript changed" (approve with another digest).
common::Result<PairingSnapshot, VpnError> decide(PairingHost& host, const PairId& pair_id, const PairingDecision& decision);

// Lowers the deadline of the invitation `invitation_id` to `deadline` (never raises it); the
// revision moves either way. The time left. "pairing invitation expired" (none active), "pairing
// invitation changed or expired" (another id, or `deadline` not in the future).
common::Result<Instant::duration, VpnError> limit_invitation(PairingHost& host, const InvitationId& invitation_id,
                                                             Instant deadline);

// Ends the uncommitted invitation `invitation_id` as failed with `failure` (no expiry check);
// anything else changes nothing.
void fail_invitation(PairingHost& host, const InvitationId& invitation_id, std::uint8_t failure);

// With the state locked, after an approval could not be queued: WARN "Home pairing enrollment
// could not be queued" with `error`, the pairing ends as failed (kind 0). The caller moves the
// revision.
void enrollment_queue_failed(PairingHostState& state, const VpnError& error);

// With the state locked: stores `binding` as the device session of the pairing. The same device
// on another session (expiry or key) logs INFO "Home pairing device continued on a new secure
// session". No revision change.
void bind_session(PairingHostState& state, SessionBinding binding);

// Hands the approved client's pair id to the enrollment queue, once per pairing; called with the
// state locked. Nothing to do (no client, not approved, already queued): success. No queue
// attached: "pairing commit unavailable"; full or closed: "pairing commit busy".
common::Result<void, VpnError> queue_enrollment(PairingHost& host, ActivePairing& active);

// Commits the comparison `pair_id` (expiry checked first): the bound session must still be live
// for the device that is pairing, and the device must have approved. Refusals, in this order:
// "pairing endpoint unavailable" (no binding), "pairing transport stopped", the transport's own
// error, "pairing expired" (no active pairing), "pairing comparison missing" (no client),
// "pairing endpoint unavailable" (the session is bound to another device or comparison),
// "pairing approvals are incomplete". A refusal changes nothing and signals nothing.
common::Result<ConfirmedPairing, VpnError> commit_confirmed(PairingHost& host, const PairId& pair_id);

// Ends the comparison `pair_id` (no expiry check): with success (`failure` none) only when it was
// committed, outcome paired; with a failure kind in any comparing state, outcome failed. True
// when it ended the pairing.
bool finish(PairingHost& host, const PairId& pair_id, std::optional<std::uint8_t> failure);

// Ends the active pairing, if any, for a Home runtime reset: failed (kind 0) when it was
// committed, rejected otherwise.
void abort_active(PairingHost& host);

}  // namespace mesh_vpn::pairing::host
