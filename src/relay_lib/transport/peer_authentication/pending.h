// PendingPeerAuthentication: the shared record of one peer-session establishment under way with
// one peer. The establishing task runs the exchange; any other sender that wants a session with
// that peer joins by subscribing to the outcome; the receive path hands the peer's challenge and
// confirmation replies to the reply slot.
//
//   auto pending = flights::new_pending();                       // fresh request id, in progress
//   auto challenge = pending->expect_reply(ReplyKind::Challenge);  // armed: the receiving half
//   pending->deliver_reply(id, ReplyKind::Challenge, body);        // from the receive path
//   auto [outcome, version] = pending->outcome().snapshot();       // joiners wait on changes
//
// The reply slot has its own mutex, so a reply can be delivered while the registry is in use. A
// record that was cancelled (its peer removed, or its establishing task gone) refuses every later
// arming with Cancelled: an answer that was due can never be waited for in vain.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/result.h"
#include "common/rt/oneshot.h"
#include "common/rt/watch.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/errors.h"

namespace relay_lib::transport::peer_authentication {

using crypto::asymmetric::session_authentication::Bytes32;
using crypto::asymmetric::session_authentication::LiveSession;
using relay_lib::errors::PeerSessionError;

enum class ReplyKind : std::uint8_t { Challenge = 0, Confirmation = 1 };

using Result = common::Result<std::shared_ptr<LiveSession>, PeerSessionError>;

// In progress (neither set), established (the shared session) or failed (the error).
struct Outcome {
  std::shared_ptr<LiveSession> session;
  std::shared_ptr<const PeerSessionError> error;

  static Outcome in_progress() { return {}; }
  static Outcome of(const Result& result);
  static Outcome failed(PeerSessionError error) { return {nullptr, std::make_shared<const PeerSessionError>(std::move(error))}; }
  bool finished() const { return session || error; }
};

class PendingPeerAuthentication {
 public:
  explicit PendingPeerAuthentication(const Bytes32& request_id) : request_id_(request_id), outcome_(Outcome::in_progress()) {}
  PendingPeerAuthentication(const PendingPeerAuthentication&) = delete;
  PendingPeerAuthentication& operator=(const PendingPeerAuthentication&) = delete;

  const Bytes32& request_id() const { return request_id_; }

  // Arms the slot for one reply and returns its receiving half: UnexpectedControl when the slot is
  // already armed, Cancelled once the record was cancelled.
  common::Result<common::rt::oneshot::Receiver<Bytes32>, PeerSessionError> expect_reply(ReplyKind kind);
  // Hands a reply to the armed slot and empties it: UnexpectedControl for another request id, a
  // slot that is not armed or armed for the other kind; Cancelled when the waiting side is gone.
  common::Result<void, PeerSessionError> deliver_reply(const Bytes32& request_id, ReplyKind kind, const Bytes32& body);
  // Refuses every later arming and closes an armed slot (its waiter sees the channel closed).
  void cancel_replies();

  // The outcome broadcast: in progress until the record is completed or cancelled.
  common::rt::Watch<Outcome>& outcome() { return outcome_; }
  // Set once the outcome has been published; a guard then leaves the record alone.
  bool completed() const { return completed_.load(std::memory_order_acquire); }
  void mark_completed() { completed_.store(true, std::memory_order_release); }

 private:
  struct Slot {
    std::optional<ReplyKind> armed;
    std::optional<common::rt::oneshot::Sender<Bytes32>> sender;
    bool cancelled = false;
  };
  Bytes32 request_id_;
  std::mutex slot_mutex_;
  Slot slot_;
  common::rt::Watch<Outcome> outcome_;
  std::atomic<bool> completed_{false};
};

// The result an outcome stands for; none while it is in progress.
std::optional<Result> result_of(const Outcome& outcome);

}  // namespace relay_lib::transport::peer_authentication
