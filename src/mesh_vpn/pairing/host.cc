/*
 * Moves one device pairing through its life: an invitation is drawn and stored, a device's
 * comparison is attached to it, approval puts its pair id on the enrollment queue, and commit and
 * finish turn it into a lasting outcome. The functions work on the state behind one mutex, held
 * through a StateGuard, and those that read the clock take it after locking, so that expiry and
 * the change that follows see the same instant. Ending a pairing clears the active part and stores
 * the outcome that later snapshots show. Changes that waiters must see raise the revision under
 * the lock and signal once it is released. Approval has to come before commit, and commit before a
 * successful finish.
 */
#include "mesh_vpn/pairing/host.h"

#include <ratio>
#include <type_traits>
#include <utility>

#include <openssl/mem.h>

#include <algorithm>

#include "common/log.h"
#include "common/random.h"
#include "common/result.h"
#include "mesh_vpn/label.h"
#include "mesh_vpn/pairing/pairing.h"

namespace mesh_vpn::pairing::host {

namespace {

constexpr std::string_view kTarget = "mesh_vpn::pairing::host";

// Wakes every waiter and keeps one wake-up for a task that starts waiting just afterwards.
void signal(PairingHost& host) {
  host.changed.notify_waiters();
  host.changed.notify_one();
}

}  // namespace

common::Result<std::array<std::uint8_t, 32>, VpnError> draw_random() { return common::random::bytes<32>(); }

common::Result<std::array<std::uint8_t, 16>, VpnError> draw_random_16() { return common::random::bytes<16>(); }

// The activity log is built from the member `clock`, not from `clock_in`, which has been moved
// from by then. This relies on `clock` being declared before `activity` in the class.
PairingHost::PairingHost(std::shared_ptr<common::rt::Clock> clock_in)
    : clock(std::move(clock_in)), activity(clock) {}

std::shared_ptr<PairingHost> new_pairing_host(std::shared_ptr<common::rt::Clock> clock) {
  return std::make_shared<PairingHost>(std::move(clock));
}

// The mutex is not recursive: a thread that already holds a guard must not call this, or a
// function that calls it, until the guard is unlocked or gone. That is why the helpers used under
// the lock take the state itself.
StateGuard lock_state(PairingHost& host) { return StateGuard(host); }

void notify_changed(PairingHost& host) { signal(host); }

std::uint64_t remaining_millis(Instant deadline, Instant now) {
  if (deadline <= now) return 0;
  // The distance in nanoseconds, taken without signed overflow (the two instants may lie further
  // apart than the duration type holds); whole milliseconds of it never exceed 64 bits.
  static_assert(std::is_same_v<Instant::duration::period, std::nano>);
  // Unsigned subtraction wraps, so it gives the true distance even when the instants lie on both
  // sides of the clock's epoch. For example, a deadline at 3,500,000 ns and a now at -2,000,000 ns
  // are 5,500,000 ns apart, which returns 5. A remainder below one millisecond is cut off, so 0
  // can also mean that the deadline is just ahead.
  const auto nanos = static_cast<std::uint64_t>(deadline.time_since_epoch().count()) -
                     static_cast<std::uint64_t>(now.time_since_epoch().count());
  return nanos / 1'000'000;
}

bool expire_if_due(PairingHostState& state, Instant now) {
  // The deadline itself counts as expired: an invitation made at 0 s with 300 s to live still
  // stands at 299 s and ends at 300 s. A committed pairing is passed over because its enrollment
  // is already under way.
  if (!state.active || state.active->committed || now < state.active->deadline) return false;
  common::log::info(kTarget, "Home pairing code expired");
  state.active.reset();
  state.outcome = Expired{};
  ++state.revision;
  return true;
}

PairingSnapshot snapshot(const PairingHostState& state, Instant now) {
  // Starts from the stored outcome and replaces it only while a pairing is active, so the outcome
  // left in the state during a pairing stays hidden.
  PairingSnapshot shown{.revision = state.revision, .state = state.outcome};
  if (!state.active) return shown;
  const auto& active = *state.active;
  const auto left = remaining_millis(active.deadline, now);
  if (!active.client) {
    shown.state = Inviting{.invitation_id = active.invitation_id, .remaining_millis = left};
    return shown;
  }
  const auto& client = *active.client;
  // The texts and the digest are copied, so the snapshot stays usable after the lock is released
  // and the pairing has ended.
  shown.state = Comparing{.client_identity = client.identity,
                          .client_name = client.name,
                          .verification_code = client.verification_code,
                          .invitation_id = active.invitation_id,
                          .pair_id = client.pair_id,
                          .transcript_digest = client.transcript_digest,
                          .remaining_millis = left,
                          .host_approved = true,
                          .client_approved = client.approved};
  return shown;
}

PairingSnapshot current_snapshot(PairingHost& host) {
  auto guard = lock_state(host);
  // One reading serves both the expiry check and the snapshot. With two, a pairing could pass its
  // deadline in between and be shown with no time left instead of as expired.
  const auto now = host.clock->now();
  const bool expired = expire_if_due(*guard, now);
  auto shown = snapshot(*guard, now);
  guard.unlock();
  if (expired) signal(host);
  return shown;
}

void set_host_display_name(PairingHost& host, std::optional<std::string> name) {
  auto guard = lock_state(host);
  // finish() copies the name held at that moment, so a later change does not reach an outcome
  // already stored.
  guard->host_display_name = std::move(name);
}

void attach_enrollment_queue(PairingHost& host, std::optional<EnrollmentSender> sender) {
  std::optional<EnrollmentSender> dropped;
  {
    std::lock_guard lock(host.slot_mutex_);
    dropped = std::exchange(host.enrollment_queue_, std::move(sender));
  }
  // The old sender goes outside the lock: closing its queue wakes its receiver.
}

common::Result<PairingInvitation, VpnError> start_invitation(PairingHost& host, std::string_view host_identity) {
  if (auto checked = check_identity(host_identity); !checked) return std::unexpected(checked.error());
  {
    // The slot is unlocked again before the state is locked, which keeps to the permitted nesting
    // of state first, slot second. The sender can therefore be detached after this check;
    // queue_enrollment() looks again when the device approves.
    std::lock_guard lock(host.slot_mutex_);
    if (!host.enrollment_queue_) return std::unexpected(VpnError::protocol("pairing is unavailable on this host"));
  }
  auto guard = lock_state(host);
  auto& state = *guard;
  const auto now = host.clock->now();
  // A refusal signals nothing, also after its expiry check ended a pairing: the waiters that
  // follow a deadline (the pairing host task) wake at it on their own.
  (void)expire_if_due(state, now);
  const auto refuse = [](VpnError error) -> common::Result<PairingInvitation, VpnError> {
    return std::unexpected(std::move(error));
  };
  if (state.active) return refuse(VpnError::protocol("another pairing is already active"));
  // The draws come before any change to the state, so a failed one leaves the previous outcome,
  // binding and revision as they were.
  auto id = draw_random_16();
  if (!id) return refuse(VpnError::from_message("pairing randomness unavailable"));
  if (!nonzero(*id)) return refuse(VpnError::protocol("pairing identifier is empty"));
  auto secret = draw_random();
  if (!secret) return refuse(std::move(secret.error()));
  PairingSecret kept(*secret);
  // The plain array does not clear itself, so it is wiped as soon as the secret has been copied
  // into its wiping holder.
  common::random::wipe(*secret);
  ActivePairing active;
  active.host_identity = std::string(host_identity);
  active.invitation_id = *id;
  // Two copies are needed: this one stays in the state for checking the device's begin message,
  // the other is moved into the invitation handed to the administration.
  active.secret = kept;
  active.deadline = now + kInvitationLifetime;
  state.active = std::move(active);
  // The binding outlives a finished pairing so that its device can still ask for the result.
  // Dropping it here means a late decision or cancel from that device is answered as expired and
  // cannot touch the new invitation.
  state.binding.reset();
  state.outcome = Idle{};
  ++state.revision;
  PairingInvitation invitation{.host_identity = std::string(host_identity),
                               .invitation_id = *id,
                               .secret = std::move(kept),
                               .lifetime_millis = static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(kInvitationLifetime).count())};
  guard.unlock();
  signal(host);
  common::log::info(kTarget, "Home pairing code created", {{"lifetime_seconds", kInvitationLifetime.count()}});
  return invitation;
}

common::Result<void, VpnError> cancel_invitation(PairingHost& host, const InvitationId& invitation_id) {
  auto guard = lock_state(host);
  auto& state = *guard;
  (void)expire_if_due(state, host.clock->now());
  const auto refuse = [](const char* text) -> common::Result<void, VpnError> {
    return std::unexpected(VpnError::protocol(text));
  };
  if (!state.active) return refuse("pairing invitation is no longer active");
  // The id comparison keeps a cancel meant for an earlier invitation from ending a newer one.
  if (state.active->invitation_id != invitation_id || state.active->committed) return refuse("pairing invitation changed");
  state.active.reset();
  state.outcome = Rejected{};
  ++state.revision;
  guard.unlock();
  signal(host);
  common::log::info(kTarget, "Home pairing code cancelled in the host administration");
  return {};
}

common::Result<PairingSnapshot, VpnError> decide(PairingHost& host, const PairId& pair_id, const PairingDecision& decision) {
  auto guard = lock_state(host);
  auto& state = *guard;
  const auto now = host.clock->now();
  (void)expire_if_due(state, now);
  const auto refuse = [](const char* text) -> common::Result<PairingSnapshot, VpnError> {
    return std::unexpected(VpnError::protocol(text));
  };
  if (!state.active) return refuse("pairing is no longer active");
  if (!state.active->client) return refuse("no client is pairing");
  const auto& client = *state.active->client;
  if (client.pair_id != pair_id || state.active->committed) return refuse("pairing changed");
  if (const auto* approve = std::get_if<ApproveDecision>(&decision)) {
    // The digest ties the approval to the transcript that was actually compared. A match records
    // nothing: the device's own approval is what queues the enrollment, so this path needs neither
    // a new revision nor a signal.
    if (CRYPTO_memcmp(approve->digest.data(), client.transcript_digest.data(), approve->digest.size()) != 0)
      return refuse("pairing transcript changed");
    return snapshot(state, now);
  }
  // Logged before the reset below, because `client` refers into the active pairing and dangles
  // after it.
  common::log::info(kTarget, "Home pairing declined in the host administration",
                    {{"client", label::abbreviate_label(client.identity)}});
  state.active.reset();
  state.outcome = Rejected{};
  ++state.revision;
  auto shown = snapshot(state, now);
  guard.unlock();
  signal(host);
  return shown;
}

common::Result<Instant::duration, VpnError> limit_invitation(PairingHost& host, const InvitationId& invitation_id,
                                                             Instant deadline) {
  auto guard = lock_state(host);
  auto& state = *guard;
  const auto now = host.clock->now();
  (void)expire_if_due(state, now);
  const auto refuse = [](const char* text) -> common::Result<Instant::duration, VpnError> {
    return std::unexpected(VpnError::protocol(text));
  };
  if (!state.active) return refuse("pairing invitation expired");
  if (state.active->invitation_id != invitation_id || !(now < deadline)) return refuse("pairing invitation changed or expired");
  // With 300 s left, a limit of 120 s leaves 120 s; a later limit of 200 s then changes nothing in
  // the deadline.
  state.active->deadline = std::min(state.active->deadline, deadline);
  ++state.revision;
  // A committed pairing does not expire, so its own deadline may already lie behind `now` while
  // the requested one is ahead. The result is then zero, not a negative duration.
  const auto left = state.active->deadline > now ? state.active->deadline - now : Instant::duration::zero();
  guard.unlock();
  signal(host);
  return left;
}

void fail_invitation(PairingHost& host, const InvitationId& invitation_id, std::uint8_t failure) {
  auto guard = lock_state(host);
  auto& state = *guard;
  // A stale id or a committed pairing returns here without a new revision, so waiters are not
  // woken for nothing.
  if (!state.active || state.active->invitation_id != invitation_id || state.active->committed) return;
  state.active.reset();
  state.outcome = Failed{.kind = failure};
  ++state.revision;
  guard.unlock();
  signal(host);
}

void enrollment_queue_failed(PairingHostState& state, const VpnError& error) {
  common::log::warn(kTarget, "Home pairing enrollment could not be queued", {{"error", error.text()}});
  // This destroys the ActivePairing, so a caller must not use references into it or its client
  // afterwards.
  state.active.reset();
  state.outcome = Failed{.kind = 0};
}

void bind_session(PairingHostState& state, SessionBinding binding) {
  // A repeated message on the same session, or a first binding, is stored without a log line.
  if (state.binding && state.binding->device_identity == binding.device_identity &&
      !(state.binding->session == binding.session)) {
    common::log::info(kTarget, "Home pairing device continued on a new secure session",
                      {{"client", label::abbreviate_label(binding.device_identity)}});
  }
  state.binding = std::move(binding);
}

common::Result<void, VpnError> queue_enrollment(PairingHost& host, ActivePairing& active) {
  if (!active.client || !active.client->approved || active.enrollment_queued) return {};
  // Nested inside the state lock held by the caller. The send below must not wait for room, as
  // waiting would block everyone who needs the state.
  std::lock_guard lock(host.slot_mutex_);
  if (!host.enrollment_queue_) return std::unexpected(VpnError::protocol("pairing commit unavailable"));
  if (auto sent = host.enrollment_queue_->try_send(active.client->pair_id); !sent) {
    return std::unexpected(VpnError::protocol("pairing commit busy"));
  }
  // Set only after the send succeeded, so a refused send never counts as handed over.
  active.enrollment_queued = true;
  return {};
}

common::Result<ConfirmedPairing, VpnError> commit_confirmed(PairingHost& host, const PairId& pair_id) {
  auto guard = lock_state(host);
  (void)expire_if_due(*guard, host.clock->now());
  auto& state = *guard;
  if (!state.binding) return std::unexpected(VpnError::protocol("pairing endpoint unavailable"));
  // Holds a strong reference for the rest of the call, so the engine cannot go away while its
  // endpoint is being checked.
  auto transport = state.binding->transport.lock();
  if (!transport) return std::unexpected(VpnError::protocol("pairing transport stopped"));
  if (auto live = transport->check_endpoint(state.binding->device_identity, state.binding->session); !live) {
    return std::unexpected(std::move(live.error()));
  }
  if (!state.active) return std::unexpected(VpnError::protocol("pairing expired"));
  if (!state.active->client) return std::unexpected(VpnError::protocol("pairing comparison missing"));
  auto& active = *state.active;
  const auto& client = *active.client;
  // The live session must be the pairing device's own, bound for this comparison: another
  // device's session proves nothing about the one being enrolled.
  if (state.binding->device_identity != client.identity || state.binding->pair_id != client.pair_id) {
    return std::unexpected(VpnError::protocol("pairing endpoint unavailable"));
  }
  if (client.pair_id != pair_id || !client.approved || active.committed) {
    return std::unexpected(VpnError::protocol("pairing approvals are incomplete"));
  }
  // From here on expire_if_due(), cancel, decline and fail_invitation() leave the pairing alone,
  // and a second commit is refused.
  active.committed = true;
  common::log::info(kTarget, "Home pairing confirmed on the connecting device; enrolling the device",
                    {{"client", label::abbreviate_label(client.identity)}});
  // Copied while the lock is held, since another thread may end the pairing after it is released.
  // The deadline goes along because the state no longer enforces it for a committed pairing.
  ConfirmedPairing confirmed{.client_identity = client.identity, .client_name = client.name, .deadline = active.deadline};
  ++state.revision;
  guard.unlock();
  signal(host);
  return confirmed;
}

bool finish(PairingHost& host, const PairId& pair_id, std::optional<std::uint8_t> failure) {
  auto guard = lock_state(host);
  auto& state = *guard;
  if (!state.active || !state.active->client || state.active->client->pair_id != pair_id) return false;
  // `failure` is tested for presence, not for its value: a kind of 0 is still a failure and ends
  // an uncommitted comparison too, while an absent one needs the commit first.
  if (!failure && !state.active->committed) return false;
  const auto& client = *state.active->client;
  const auto shown = label::abbreviate_label(client.identity);
  if (!failure) {
    common::log::info(kTarget, "Home pairing completed", {{"client", shown}});
    // The outcome is built from `client` before the active pairing that holds it is reset further
    // down.
    state.outcome = Paired{.client_identity = client.identity, .host_display_name = state.host_display_name,
                           .pair_id = client.pair_id};
  } else {
    common::log::warn(kTarget, "Home pairing failed", {{"client", shown}, {"failure", std::to_string(*failure)}});
    state.outcome = Failed{.kind = *failure};
  }
  state.active.reset();
  ++state.revision;
  guard.unlock();
  signal(host);
  return true;
}

void abort_active(PairingHost& host) {
  auto guard = lock_state(host);
  auto& state = *guard;
  // Takes the pairing out in one step, so `committed` can still be read after the state is
  // cleared. A second abort finds nothing and leaves outcome and revision alone.
  auto ended = std::exchange(state.active, std::nullopt);
  if (!ended) return;
  if (ended->committed) {
    state.outcome = Failed{.kind = 0};
  } else {
    state.outcome = Rejected{};
  }
  ++state.revision;
  guard.unlock();
  signal(host);
}

common::Result<PairId, VpnError> pairing_id_of(const PairId& bytes) {
  if (std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; })) {
    return std::unexpected(VpnError::protocol("pairing identifier is empty"));
  }
  return bytes;
}

}  // namespace mesh_vpn::pairing::host
