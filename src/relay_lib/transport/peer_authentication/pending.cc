/*
 * Passes one awaited reply at a time from the receive path to the establishing task, and converts
 * between results and broadcast outcomes. Arming puts a one-shot sender in the slot and gives the
 * caller its receiver; delivery or cancellation takes that sender out under the slot mutex and
 * uses or drops it after unlocking. A delivered slot can be armed again for the next reply, while
 * a cancelled one stays cancelled.
 */
#include "relay_lib/transport/peer_authentication/pending.h"

#include "common/result.h"

namespace relay_lib::transport::peer_authentication {

namespace {
using Kind = PeerSessionError::Kind;
std::unexpected<PeerSessionError> fail(Kind kind) { return std::unexpected(PeerSessionError{kind}); }
}  // namespace

common::Result<common::rt::oneshot::Receiver<Bytes32>, PeerSessionError> PendingPeerAuthentication::expect_reply(
    ReplyKind kind) {
  std::lock_guard lock(slot_mutex_);
  if (slot_.cancelled) return fail(Kind::Cancelled);
  if (slot_.armed) return fail(Kind::UnexpectedControl);
  auto [tx, rx] = common::rt::oneshot::channel<Bytes32>();
  slot_.armed = kind;
  slot_.sender.emplace(std::move(tx));
  return std::move(rx);
}

common::Result<void, PeerSessionError> PendingPeerAuthentication::deliver_reply(const Bytes32& request_id, ReplyKind kind,
                                                                              const Bytes32& body) {
  std::optional<common::rt::oneshot::Sender<Bytes32>> sender;
  {
    std::lock_guard lock(slot_mutex_);
    if (request_id != request_id_) return fail(Kind::UnexpectedControl);
    // Cancellation also disarms the slot, so the flag is what tells a cancelled record from a
    // reply that came early or twice.
    if (!slot_.armed) return fail(slot_.cancelled ? Kind::Cancelled : Kind::UnexpectedControl);
    if (*slot_.armed != kind) return fail(Kind::UnexpectedControl);
    slot_.armed.reset();
    sender = std::move(slot_.sender);
    // A moved-from optional still holds a value, so the reset is what empties the slot.
    slot_.sender.reset();
  }
  // Sent outside the slot's lock: the send wakes the waiting exchange.
  if (!sender || !sender->send(body)) return fail(Kind::Cancelled);
  return {};
}

void PendingPeerAuthentication::cancel_replies() {
  std::optional<common::rt::oneshot::Sender<Bytes32>> sender;
  {
    std::lock_guard lock(slot_mutex_);
    slot_.cancelled = true;
    slot_.armed.reset();
    sender = std::move(slot_.sender);
    slot_.sender.reset();
  }
  // Dropped here, outside the lock: the waiting receiver sees the channel closed.
}

Outcome Outcome::of(const Result& result) {
  // A success must carry a non-null session: with both pointers null the outcome would read as
  // still in progress.
  if (result) return {*result, nullptr};
  return failed(result.error());
}

std::optional<Result> result_of(const Outcome& outcome) {
  if (outcome.session) return Result(outcome.session);
  if (outcome.error) return Result(std::unexpected(*outcome.error));
  return std::nullopt;
}

}  // namespace relay_lib::transport::peer_authentication
