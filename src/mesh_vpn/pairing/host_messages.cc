/*
 * Answers the pairing messages a device sends to the host. A frame passes the endpoint check and
 * is decoded, then the state is locked, expiry is applied and the request goes to the handler for
 * begin, approve, reject or cancel. The handlers change the shared pairing state and return a
 * reply message, which is encoded once the lock is released. Begin binds the device's session to
 * the comparison, and later decisions and cancels are accepted only from the bound device, each
 * moving the binding to the session it arrived on. Refusals are returned as errors, whereas an
 * outdated code or pair id gets an ordinary expired status.
 */
#include "mesh_vpn/pairing/host_messages.h"

#include <openssl/mem.h>

#include <utility>

#include "common/log.h"
#include "common/log_limit.h"
#include "common/random.h"
#include "mesh_vpn/label.h"
#include "mesh_vpn/pairing/activity.h"
#include "mesh_vpn/pairing/pairing.h"

namespace mesh_vpn::pairing::host {

namespace {

constexpr std::string_view kMessagesTarget = "mesh_vpn::pairing::host";

// Merges several lambdas into one overload set for std::visit. Where a generic lambda is among
// them, it is chosen only for types that have no lambda of their own.
template <class... F>
struct MessageVisitor : F... {
  using F::operator()...;
};

// Lines any device can make the host write at will: limited per text.
void warn_limited(std::string_view message, std::string_view device) {
  // Static, so that calls share one limiter; a new one for each call would have no memory of
  // earlier lines and limit nothing.
  static common::log_limit::LogLimit limit;
  limit.emit(common::log::Level::Warn, kMessagesTarget, message, message, {{"client", label::abbreviate_label(device)}});
}

// The comparison takes the same time wherever the arrays differ, so its duration does not tell how
// much of a digest matched.
bool same_bytes(const Bytes32& a, const Bytes32& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

// The views point to string literals, so they stay valid after `message` is gone; state_label()
// depends on this, as it passes a temporary. Messages that are not replies share the label
// "request".
std::string_view message_label(const PairingMessage& message) {
  return std::visit(MessageVisitor{
                        [](const Challenge&) -> std::string_view { return "challenge"; },
                        [](const StatusIdle&) -> std::string_view { return "idle"; },
                        [](const StatusInviting&) -> std::string_view { return "inviting"; },
                        [](const StatusComparing&) -> std::string_view { return "comparing"; },
                        [](const StatusPaired&) -> std::string_view { return "paired"; },
                        [](const StatusRejected&) -> std::string_view { return "rejected"; },
                        [](const StatusExpired&) -> std::string_view { return "expired"; },
                        [](const StatusFailed&) -> std::string_view { return "failed"; },
                        [](const auto&) -> std::string_view { return "request"; },
                    },
                    message);
}

PairingMessage shown(const PairingHostState& state, Instant now) { return state_message(snapshot(state, now).state); }

using Answer = common::Result<PairingMessage, VpnError>;

Answer begin(PairingHostState& state, const DeviceContext& context, const Begin& message, Instant now) {
  const std::string& sender = context.device_identity;
  // No active pairing, another host identity and another invitation id get the same answer, so the
  // device is not told which of them failed to match. A wrong secret for the right invitation is
  // an error instead.
  if (!state.active || state.active->host_identity != message.host_identity ||
      state.active->invitation_id != message.invitation_id) {
    warn_limited("Home pairing request used a code that is no longer valid", sender);
    return StatusExpired{};
  }
  auto& active = *state.active;
  if (!(message.secret == active.secret)) return std::unexpected(VpnError::protocol("pairing invitation is invalid"));
  bool fresh = false;
  if (active.client) {
    const auto& client = *active.client;
    // A begin may be repeated, for instance when the reply was lost: the same identity, nonce and
    // name get the stored challenge again, with the same pair id and digest. A change in any of
    // the three counts as another use of the code, because the transcript was computed over the
    // first values.
    if (client.identity != sender || client.client_nonce != message.client_nonce || client.name != message.client_name) {
      warn_limited("Home pairing code was already used by another device", sender);
      return StatusExpired{};
    }
    // The same device again: on another session, its relay peer session is set up anew.
    if (state.binding && state.binding->pair_id == client.pair_id && !(state.binding->session == context.session)) {
      if (auto dropped = context.transport->drop_peer_session(sender); !dropped) return std::unexpected(dropped.error());
    }
  } else {
    auto pair_id = draw_random_16();
    if (!pair_id) return std::unexpected(pair_id.error());
    if (!nonzero(*pair_id)) return std::unexpected(VpnError::protocol("pairing identifier is empty"));
    auto host_nonce = draw_random();
    if (!host_nonce) return std::unexpected(host_nonce.error());
    if (!nonzero(*host_nonce)) return std::unexpected(VpnError::protocol("pairing identifier is empty"));
    // The transcript covers both identities, the name, the invitation with its secret, the pair id
    // and both nonces. The code shown to people and the digest that approvals must repeat both
    // come from it, so neither can be reused for another comparison.
    auto transcript = transcript_code({.host_identity = message.host_identity,
                                       .invitation_id = message.invitation_id,
                                       .secret = &active.secret,
                                       .client_identity = sender,
                                       .client_name = message.client_name,
                                       .client_nonce = message.client_nonce,
                                       .pair_id = *pair_id,
                                       .host_nonce = *host_nonce});
    if (!transcript) return std::unexpected(transcript.error());
    // Done before the client is recorded: if the drop fails, the invitation is still unclaimed and
    // the device can begin again with new random values.
    if (auto dropped = context.transport->drop_peer_session(sender); !dropped) return std::unexpected(dropped.error());
    active.client = PairingClient{.identity = sender,
                                  .name = message.client_name,
                                  .verification_code = std::move(transcript->code),
                                  .pair_id = *pair_id,
                                  .client_nonce = message.client_nonce,
                                  .host_nonce = *host_nonce,
                                  .transcript_digest = transcript->digest,
                                  .approved = false};
    fresh = true;
  }
  const auto& client = *active.client;
  // The comparison lasts no longer than the session that carries it.
  active.deadline = std::min(active.deadline, context.session.expires);
  Challenge challenge{.invitation_id = message.invitation_id,
                      .pair_id = client.pair_id,
                      .host_nonce = client.host_nonce,
                      .digest = client.transcript_digest,
                      .remaining_millis = remaining_millis(active.deadline, now)};
  // A repeated begin leaves the revision alone, since the comparison on show is still the same
  // one.
  if (fresh) {
    common::log::info(kMessagesTarget, "Home pairing comparison started", {{"client", label::abbreviate_label(sender)}});
    ++state.revision;
  }
  // The binding is what device_decision() and cancel() check the sender against, and what
  // commit_confirmed() later uses to test that the session is still live. It is stored last, so a
  // begin that was refused earlier leaves the former binding in place.
  bind_session(state, SessionBinding{.device_identity = sender,
                                     .session = context.session,
                                     .transport = context.transport,
                                     .pair_id = client.pair_id});
  return challenge;
}

Answer cancel(PairingHostState& state, const DeviceContext& context, const Cancel& message, Instant now) {
  const std::string& sender = context.device_identity;
  // A device that never got as far as a comparison, or whose binding was dropped by a new
  // invitation, has nothing to cancel here.
  if (!state.binding || state.binding->device_identity != sender) return StatusExpired{};
  // Rebinding replaces session and transport but keeps the pair id, because the device is still in
  // the same comparison.
  const PairId bound = state.binding->pair_id;
  bind_session(state, SessionBinding{.device_identity = sender,
                                     .session = context.session,
                                     .transport = context.transport,
                                     .pair_id = bound});
  // Cancelling twice is harmless: the first call ends the pairing as rejected and raises the
  // revision, the second finds nothing active and reports the same rejected outcome. For another
  // invitation or a committed pairing the current state is reported unchanged.
  if (state.active && state.active->invitation_id == message.invitation_id && !state.active->committed) {
    common::log::info(kMessagesTarget, "Home pairing cancelled on the device", {{"client", label::abbreviate_label(sender)}});
    state.active.reset();
    state.outcome = Rejected{};
    ++state.revision;
  }
  return shown(state, now);
}

}  // namespace

// There is no generic lambda here, so a state added to the variant fails to compile until it is
// given a message.
PairingMessage state_message(const PairingAuthorizationState& state) {
  return std::visit(MessageVisitor{
                        [](const Idle&) -> PairingMessage { return StatusIdle{}; },
                        [](const Inviting& s) -> PairingMessage {
                          return StatusInviting{.invitation_id = s.invitation_id, .remaining_millis = s.remaining_millis};
                        },
                        [](const Comparing& s) -> PairingMessage {
                          return StatusComparing{.code = s.verification_code,
                                                 .invitation_id = s.invitation_id,
                                                 .pair_id = s.pair_id,
                                                 .client_identity = s.client_identity,
                                                 .client_name = s.client_name,
                                                 .digest = s.transcript_digest,
                                                 .host_approved = s.host_approved,
                                                 .client_approved = s.client_approved,
                                                 .remaining_millis = s.remaining_millis};
                        },
                        [](const Paired& s) -> PairingMessage {
                          return StatusPaired{.host_name = s.host_display_name, .pair_id = s.pair_id, .client_identity = s.client_identity};
                        },
                        [](const Rejected&) -> PairingMessage { return StatusRejected{}; },
                        [](const Expired&) -> PairingMessage { return StatusExpired{}; },
                        [](const Failed& s) -> PairingMessage { return StatusFailed{.failure = s.kind}; },
                    },
                    state);
}

std::string_view state_label(const PairingAuthorizationState& state) { return message_label(state_message(state)); }

// Must be called with the state locked. `host` is needed for its clock and for the enrollment
// slot, and locking the state again through it would deadlock.
common::Result<PairingMessage, VpnError> device_decision(PairingHost& host, PairingHostState& state,
                                                         const DeviceContext& context, const PairId& pair_id,
                                                         const DeviceDecision& decision) {
  const std::string& sender = context.device_identity;
  const auto now = host.clock->now();
  // Both the device and the pair id must match the binding, so neither another device nor a
  // decision left over from an earlier comparison can affect this one.
  if (!state.binding || state.binding->device_identity != sender || state.binding->pair_id != pair_id) {
    warn_limited("Home pairing decision does not belong to the current pairing", sender);
    return StatusExpired{};
  }
  bind_session(state, SessionBinding{.device_identity = sender,
                                     .session = context.session,
                                     .transport = context.transport,
                                     .pair_id = pair_id});
  // The binding stays after the pairing has ended, so a device that repeats its decision learns
  // the result, for example that it is paired.
  if (!state.active) return state_message(state.outcome);
  auto& active = *state.active;
  if (!active.client || active.client->pair_id != pair_id) return StatusExpired{};
  auto& client = *active.client;
  if (std::holds_alternative<DeviceReject>(decision)) {
    // Once committed, a rejection comes too late and changes nothing; the device is shown the
    // comparison as it stands.
    if (active.committed) return shown(state, now);
    common::log::info(kMessagesTarget, "Home pairing declined on the device", {{"client", label::abbreviate_label(sender)}});
    state.active.reset();
    state.outcome = Rejected{};
    ++state.revision;
    return shown(state, now);
  }
  // Checked ahead of the repeat test below, so an approval with a wrong digest is refused even
  // when the right one was accepted before.
  if (!same_bytes(std::get<DeviceApprove>(decision).digest, client.transcript_digest))
    return std::unexpected(VpnError::protocol("pairing transcript changed"));
  // A repeated approval gets the current state and is not queued a second time.
  if (active.committed || client.approved) return shown(state, now);
  // Has to be set before queue_enrollment(), which treats an unapproved client as nothing to do
  // and would report success without sending.
  client.approved = true;
  common::log::info(kMessagesTarget, "Home pairing approved on the device", {{"client", label::abbreviate_label(sender)}});
  // On failure the active pairing is destroyed, so `active` and `client` must not be used after
  // this line. The single revision step below covers both results, and the reply is then either
  // the approved comparison or a failed status of kind 0.
  if (auto queued = queue_enrollment(host, active); !queued) enrollment_queue_failed(state, queued.error());
  ++state.revision;
  return shown(state, now);
}

common::Result<std::vector<std::uint8_t>, VpnError> handle_message(PairingHost& host,
                                                                    const std::shared_ptr<SessionTransport>& transport,
                                                                    const std::string& device_identity,
                                                                    const SecureSessionRef& session,
                                                                    std::span<const std::uint8_t> frame) {
  // Writes the refusal to the activity log before returning it. A frame thus leaves one record,
  // either refused here or answered at the end.
  const auto refused = [&](VpnError error) -> common::Result<std::vector<std::uint8_t>, VpnError> {
    activity::record(host, device_identity, activity::Refused{error.text()});
    return std::unexpected(std::move(error));
  };
  if (!transport) return refused(VpnError::security("Home payload has no matching live authenticated endpoint"));
  // Checked before the frame is decoded, so bytes from a device without a live endpoint are never
  // parsed.
  if (auto live = transport->check_endpoint(device_identity, session); !live) return refused(std::move(live.error()));
  // Decoded before any lock: the frame's bounds come first.
  auto message = process_frame(frame);
  if (!message) return refused(std::move(message.error()));

  const DeviceContext context{.transport = transport, .device_identity = device_identity, .session = session};
  std::string_view request;
  auto guard = lock_state(host);
  auto& state = *guard;
  const auto now = host.clock->now();
  const bool expired = expire_if_due(state, now);
  // Read after the expiry check, which raises the revision itself. The comparison below therefore
  // sees only what the handler did, and an expiry has to be added through `expired`.
  const auto revision = state.revision;
  // The handlers run under the state lock, and each sets `request` to the name used in the
  // activity record. Decoded messages that are replies, such as a challenge, fall to the generic
  // lambda and are refused.
  Answer answer = std::visit(
      MessageVisitor{
          [&](const Begin& m) -> Answer {
            request = "begin";
            return begin(state, context, m, now);
          },
          [&](const pairing::Approve& m) -> Answer {
            request = "approve";
            return device_decision(host, state, context, m.pair_id, DeviceApprove{.digest = m.digest});
          },
          [&](const Reject& m) -> Answer {
            request = "reject";
            return device_decision(host, state, context, m.pair_id, DeviceReject{});
          },
          [&](const Cancel& m) -> Answer {
            request = "cancel";
            return cancel(state, context, m, now);
          },
          [](const auto&) -> Answer { return std::unexpected(VpnError::protocol("message is not a pairing request")); },
      },
      *message);
  const bool changed = expired || state.revision != revision;
  guard.unlock();
  // Signalled even if the answer is an error: an expiry found while handling a refused message is
  // still a change that waiters must see.
  if (changed) notify_changed(host);
  if (!answer) return refused(std::move(answer.error()));
  // The answer owns copies of what it reports, so it can be encoded without the lock.
  auto encoded = encode_frame(*answer);
  if (!encoded) return refused(std::move(encoded.error()));
  activity::record(host, device_identity,
                   activity::Answered{.request = std::string(request), .answer = std::string(message_label(*answer))});
  return std::move(*encoded);
}

}  // namespace mesh_vpn::pairing::host
