/*
 * Establishes an authenticated session with a peer and shares one attempt among callers that ask
 * for the same peer meanwhile. A caller without a fresh session takes the registry lock and there
 * joins the pending record, is refused, or adds a record and runs the exchange. The exchange sends
 * an offer, answers the challenge with a signed establishment and checks the confirmation. The
 * result then reaches the registry and the joiners in one locked step, and a guard cancels the
 * record if the task ends before that. The registry lock is not held across a wait.
 */
#include "relay_lib/transport/peer_authentication/peer_authentication.h"

#include <limits>
#include <optional>
#include <utility>

#include "common/log.h"
#include "common/result.h"
#include "common/rt/deadline.h"
#include "common/rt/select.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/schema/peer_session.h"
#include "relay_lib/transport/peer_authentication/flights.h"

namespace relay_lib::transport::peer_authentication {

namespace asio = boost::asio;
namespace rt = common::rt;
namespace sa = crypto::asymmetric::session_authentication;
namespace frames = schema::peer_session;

namespace {

constexpr std::string_view kTarget = "relay_lib::transport::peer_authentication";
using Kind = PeerSessionError::Kind;
using Registry = PeerSessionManager::Registry;

Result failed(Kind kind) { return std::unexpected(PeerSessionError{kind}); }

Result authentication_failed(relay_lib::crypto::errors::SessionEstablishmentError error) {
  return std::unexpected(PeerSessionError{
      .kind = Kind::Authentication,
      .authentication = std::make_shared<const relay_lib::crypto::errors::SessionEstablishmentError>(std::move(error))});
}

// Cancels the record unless it was completed, however the establishing task ends: the pending
// entry goes if it is still this record, and joiners learn Cancelled (StateUnavailable when the
// registry is unusable). Made after the registry was released, so it never runs under its lock.
class PendingGuard {
 public:
  PendingGuard(std::shared_ptr<PeerSessionManager> manager, std::string peer,
               std::shared_ptr<PendingPeerAuthentication> pending)
      : manager_(std::move(manager)), peer_(std::move(peer)), pending_(std::move(pending)) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() {
    // On the normal path complete() has already marked the record, and nothing is left to do.
    if (pending_->completed()) return;
    pending_->cancel_replies();
    try {
      auto cancelled = manager_->with_registry([this](Registry& registry) {
        // Compared by pointer, because another attempt may by now have its own record under the
        // same peer.
        if (auto it = registry.pending.find(peer_); it != registry.pending.end() && it->second == pending_)
          registry.pending.erase(it);
        pending_->outcome().store(Outcome::failed(PeerSessionError{Kind::Cancelled}));
        pending_->mark_completed();
      });
      if (cancelled) return;
    } catch (...) {
    }
    // Reached when the registry is unusable or the locked step threw. Without an outcome here the
    // joiners would go on waiting, and the exception must not leave a destructor.
    pending_->outcome().store(Outcome::failed(PeerSessionError{Kind::StateUnavailable}));
    pending_->mark_completed();
  }

 private:
  std::shared_ptr<PeerSessionManager> manager_;
  std::string peer_;
  std::shared_ptr<PendingPeerAuthentication> pending_;
};

// What the registry step of an establishment found.
struct Admission {
  // admit() sets one of these four and leaves the others empty.
  std::shared_ptr<LiveSession> fresh = nullptr;
  std::shared_ptr<PendingPeerAuthentication> join = nullptr;
  std::shared_ptr<PendingPeerAuthentication> mine = nullptr;
  std::optional<Kind> refused = std::nullopt;
};

Admission admit(PeerSessionManager& manager, Registry& registry, const std::string& peer) {
  const common::Instant now = manager.now();
  // Done first, so that expired sessions do not count towards the session limit below.
  manager.purge_locked(registry, now);
  auto& live = manager.live_sessions();
  if (auto found = live.get(peer); found && *found) {
    if ((*found)->is_fresh(now)) return {.fresh = std::move(*found)};
    // Used up or expired: it goes now, with its index entry.
    const auto& stale = *found;
    (void)live.remove_if(peer, [&](const std::shared_ptr<LiveSession>& s) { return s == stale; });
    registry.expiry.erase(std::pair(stale->deadline(), peer));
  }
  if (auto it = registry.pending.find(peer); it != registry.pending.end()) return {.join = it->second};
  // Joining adds no record, so it is still possible above when the pending table is full.
  if (registry.pending.size() >= kMaxPending) return {.refused = Kind::SetupBusy};
  const std::size_t sessions = live.size();
  // Each pending attempt may become a session, so both are counted: 10 live and 3 pending make 13.
  // The sum stops at the largest size_t, as a wrapped total would be small and pass the limit.
  const std::size_t total = sessions > std::numeric_limits<std::size_t>::max() - registry.pending.size()
                                ? std::numeric_limits<std::size_t>::max()
                                : sessions + registry.pending.size();
  if (total >= kMaxSessions) return {.refused = Kind::Capacity};
  auto pending = flights::new_pending();
  // Lookup and insertion share one lock, so the next caller for this peer finds the record and
  // joins it.
  registry.pending.insert_or_assign(peer, pending);
  return {.mine = std::move(pending)};
}

// The reply of an armed slot once it is there: the body, or Cancelled for a closed channel.
common::Result<Bytes32, PeerSessionError> taken(rt::oneshot::Receiver<Bytes32>& reply) {
  // Does not wait, and an empty slot also reads as Cancelled, so it must be called only after
  // ready() has completed.
  auto got = reply.try_receive();
  if (!got || !*got) return std::unexpected(PeerSessionError{Kind::Cancelled});
  return **got;
}

rt::Clock::Duration doubled(rt::Clock::Duration d) {
  // Stops at the largest duration, since doubling past it would overflow a signed count.
  if (d.count() > std::numeric_limits<rt::Clock::Duration::rep>::max() / 2) return rt::Clock::Duration::max();
  return d * 2;
}

using Sent = common::Result<void, PeerSessionError>;

// The race of one request against its reply, in a fixed order: the reply first, so that a reply
// that came while the request was still being sent wins and the unfinished send is dropped
// (whatever it would have given). The reply, once there (Cancelled for a closed channel), or the
// send's result while no reply has come.
struct RaceOutcome {
  std::optional<common::Result<Bytes32, PeerSessionError>> reply = std::nullopt;
  std::optional<Sent> sent = std::nullopt;
};

asio::awaitable<RaceOutcome> exchange_race(rt::oneshot::Receiver<Bytes32>& reply, asio::awaitable<Sent> send) {
  auto first = co_await rt::select_biased(reply.ready(), std::move(send));
  // Looked at whichever side won, so a reply that lands just as the send finishes is taken ahead
  // of the send's result.
  if (auto got = reply.try_receive()) {
    if (!*got) co_return RaceOutcome{.reply = std::unexpected(PeerSessionError{Kind::Cancelled})};
    co_return RaceOutcome{.reply = **got};
  }
  if (auto* sent = std::get_if<1>(&first)) co_return RaceOutcome{.sent = std::move(*sent)};
  // The reply won yet holds nothing: only this exchange takes from it, so it closed.
  co_return RaceOutcome{.reply = std::unexpected(PeerSessionError{Kind::Cancelled})};
}

// Sends the offer while waiting for the challenge, re-sending it after 0.5, 1 and 2 s without
// one; then waits for the challenge alone (the establishment's deadline still applies).
asio::awaitable<common::Result<Bytes32, PeerSessionError>> offer_until_challenged(
    const std::string& peer, ControlTransport& transport, const std::vector<std::uint8_t>& offer,
    rt::oneshot::Receiver<Bytes32>& reply, rt::Clock& clock) {
  // Counts resends, not sends. With three resends and a first interval of 0.5 s, the offer goes
  // out four times, at about 0, 0.5, 1.5 and 3.5 s plus the time the sends themselves take.
  int allowance = kRetransmissions;
  rt::Clock::Duration interval = kFirstRetransmission;
  for (;;) {
    auto sending = transport.send(peer, offer);
    auto raced = co_await exchange_race(reply, std::move(sending));
    if (raced.reply) co_return std::move(*raced.reply);
    // A failed send ends the attempt at once; resending is only for an offer that went out and got
    // no challenge.
    if (raced.sent && !*raced.sent) co_return std::unexpected(raced.sent->error());
    if (allowance == 0) {
      co_await reply.ready();
      co_return taken(reply);
    }
    // The interval runs from the end of the send, so a slow transport does not eat into the time
    // the peer has to answer.
    auto waited = co_await rt::select_random(reply.ready(), clock.sleep_until(clock.now() + interval));
    if (waited.index() == 0) co_return taken(reply);
    --allowance;
    interval = doubled(interval);
  }
}

}  // namespace

asio::awaitable<Result> exchange_flights(std::shared_ptr<PeerSessionManager> manager, std::string peer,
                                         ControlTransport& transport,
                                         std::shared_ptr<PendingPeerAuthentication> pending, rt::Clock& clock) {
  auto recipient = crypto::asymmetric::parse_verifying_key(peer);
  if (!recipient) co_return failed(Kind::InvalidPeer);
  // The slot is armed before the offer goes out, so that a quick challenge has somewhere to
  // arrive.
  auto challenge_reply = pending->expect_reply(ReplyKind::Challenge);
  if (!challenge_reply) co_return std::unexpected(challenge_reply.error());
  // Encoded once, so the resends carry the same request id and the same bytes.
  const auto offer = frames::encode(pending->request_id(), frames::Open{});
  auto challenge = co_await offer_until_challenged(peer, transport, offer, *challenge_reply, clock);
  if (!challenge) co_return std::unexpected(challenge.error());

  auto built = sa::build_signed_challenge(manager->keys(), *recipient, sa::peer_session_binding(), *challenge,
                                          manager->session_lifetime(), manager->clock());
  if (!built) co_return authentication_failed(built.error());
  // Armed before the establishment is sent, for the same reason as the challenge slot.
  auto confirmation_reply = pending->expect_reply(ReplyKind::Confirmation);
  if (!confirmation_reply) co_return std::unexpected(confirmation_reply.error());
  // The confirmation may come while the establishment is still being sent: it wins the race.
  auto sending = transport.send(peer, frames::encode(pending->request_id(), frames::Establishment{built->establishment}));
  auto raced = co_await exchange_race(*confirmation_reply, std::move(sending));
  // No reply yet means that the send has ended. After a good send only the confirmation is
  // awaited, with no resend and no time limit at this level; establish() bounds the whole
  // exchange.
  if (!raced.reply) {
    if (raced.sent && !*raced.sent) co_return std::unexpected(raced.sent->error());
    auto confirmation = co_await confirmation_reply->receive();
    if (!confirmation) co_return failed(Kind::Cancelled);
    raced.reply = *confirmation;
  }
  if (!*raced.reply) co_return std::unexpected(raced.reply->error());
  // Consumes the state built for the challenge, so one establishment can be checked against one
  // confirmation only.
  auto live = sa::check_state(std::move(*built), **raced.reply, manager->clock());
  if (!live) co_return authentication_failed(live.error());
  co_return std::move(*live);
}

asio::awaitable<Result> await_outcome(std::shared_ptr<PendingPeerAuthentication> pending) {
  // Value and version are read together, and the version is handed to changed(), so an outcome
  // published between the two calls is not missed.
  auto [value, version] = pending->outcome().snapshot();
  for (;;) {
    if (auto result = result_of(value)) co_return std::move(*result);
    std::tie(value, version) = co_await pending->outcome().changed(version);
  }
}

Result complete(PeerSessionManager& manager, const std::string& peer, PendingPeerAuthentication& pending, Result result) {
  pending.cancel_replies();
  auto completed = manager.with_registry([&](Registry& registry) -> Result {
    auto it = registry.pending.find(peer);
    // The entry must be this very record. If it is not, the result is dropped, even a successful
    // one, and the caller gets Cancelled.
    if (it == registry.pending.end() || it->second.get() != &pending) {
      // Removed or replaced meanwhile: whoever removed it told the joiners.
      pending.mark_completed();
      return failed(Kind::Cancelled);
    }
    registry.pending.erase(it);
    // The pending entry goes, the session is stored and the joiners are told under one lock. A
    // later caller in admit() therefore sees either the record or its result, never a gap in which
    // it would start a second exchange.
    if (result) manager.store_locked(registry, peer, *result);
    pending.outcome().store(Outcome::of(result));
    pending.mark_completed();
    return result;
  });
  if (completed) return std::move(*completed);
  // The registry is unusable, so a good session is not stored either, and the joiners get the same
  // error as the caller.
  pending.outcome().store(Outcome::failed(completed.error()));
  pending.mark_completed();
  return std::unexpected(completed.error());
}

std::shared_ptr<LiveSession> fresh_live_session(const PeerSessionManager& manager, std::string_view peer) {
  // Text of another length is turned away without a map lookup. A stale session is only passed
  // over here; admit() is what removes it.
  if (peer.size() != 43) return nullptr;
  auto found = manager.live_sessions().get(peer);
  if (!found || !*found || !(*found)->is_fresh(manager.now())) return nullptr;
  return std::move(*found);
}

asio::awaitable<Result> establish(std::shared_ptr<PeerSessionManager> manager, std::string peer,
                                  ControlTransport& transport, std::shared_ptr<rt::Clock> clock) {
  if (auto found = fresh_live_session(*manager, peer)) co_return std::move(found);
  if (peer == manager->owner_identity()) co_return failed(Kind::SelfPeer);
  auto key = crypto::asymmetric::parse_verifying_key(peer);
  // The key must encode back to the same text. Otherwise two spellings of one key could each have
  // their own record and session.
  if (!key || crypto::asymmetric::encode_identity(*key) != peer) co_return failed(Kind::InvalidPeer);

  // admit() looks for a fresh session again, as one may have been stored between the first look
  // and the lock.
  auto admission = manager->with_registry([&](Registry& registry) { return admit(*manager, registry, peer); });
  if (!admission) co_return std::unexpected(admission.error());
  if (admission->fresh) co_return std::move(admission->fresh);
  if (admission->refused) co_return failed(*admission->refused);
  // A joiner sends nothing and sets no deadline of its own. It ends when the running attempt
  // publishes an outcome, through complete() or the guard.
  if (admission->join) co_return co_await await_outcome(std::move(admission->join));

  auto pending = std::move(admission->mine);
  // Must exist before the first wait, so that dropping this coroutine in mid-exchange still
  // removes the record and wakes the joiners.
  PendingGuard guard(manager, peer, pending);
  // The version is read before the race starts, so an outcome that other code publishes on the
  // record ends the exchange early.
  const auto seen = pending->outcome().snapshot().second;
  const auto start = clock->now();
  auto first = co_await rt::select_random(
      rt::with_timer(exchange_flights(manager, peer, transport, pending, *clock), clock->sleep_until(start + kSetupDeadline)),
      pending->outcome().changed(seen));
  // Stands when the record changed but holds no final outcome.
  Result result = failed(Kind::Cancelled);
  if (auto* exchanged = std::get_if<0>(&first)) {
    // An empty value means that the setup deadline came before the end of the exchange.
    result = *exchanged ? std::move(**exchanged) : failed(Kind::Timeout);
  } else if (auto published = result_of(std::get<1>(first).first)) {
    result = std::move(*published);
  }
  const auto elapsed = clock->now() - start;
  // An exchange can still win its race at the last instant. Finishing exactly at the deadline
  // counts as a timeout, and the session is then not stored.
  if (result && elapsed >= kSetupDeadline) result = failed(Kind::Timeout);
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (result) {
    common::log::info(kTarget, "peer session established", {{"peer", peer}, {"elapsed_ms", elapsed_ms}});
  } else {
    common::log::warn(kTarget, "peer session establishment failed",
                      {{"peer", peer}, {"elapsed_ms", elapsed_ms}, {"error", result.error().text()}});
  }
  // complete() has the last word: its answer replaces this result if the record was removed or the
  // registry is unusable. It also marks the record completed, which leaves the guard nothing to
  // do.
  co_return complete(*manager, peer, *pending, std::move(result));
}

}  // namespace relay_lib::transport::peer_authentication
