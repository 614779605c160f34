// The peer sessions of one registered local identity: the endpoint that answers peer-session
// control frames (a peer's request for a challenge or its establishment, through the session
// registry; a challenge or confirmation for one of our own setups, handed to its waiter), and the
// live sessions this identity sends with.
//
//   auto endpoint = PeerSessionEndpoint::create(keys).value();
//   auto reply = endpoint->handle_control(sender, frame);          // a frame to send back, or none
//   auto s = co_await peer_authentication::establish(endpoint->manager(), peer_text, transport);
//   if (endpoint->live().is_current(peer_text, session)) send(...);  // before every send
//
// The manager's registry mutex guards the setup waiters (the pending establishments) and the live
// sessions' expiry set; it is held only for lookups and updates, never while an answer is
// delivered or an establishment is verified.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/instant.h"
#include "common/result.h"
#include "common/sharded_map.h"
#include "common/siphash.h"
#include "relay_lib/transport/peer_authentication/manager.h"
#include "vantor_client_lib/network/peer_sessions/registry.h"

namespace vantor_client_lib::network::peer_sessions {

using relay_lib::errors::PeerSessionError;
using registry::Bytes32;
using registry::IdentityKey;
using registry::LiveSession;
using registry::LocalSigningKey;

// An outgoing setup waiting for the peer's answer is the pending record of its establishment:
// a challenge first, then, once the setup has armed it again, the confirmation.
using SetupWaiter = relay_lib::transport::peer_authentication::PendingPeerAuthentication;
using relay_lib::transport::peer_authentication::PeerSessionManager;

// Hands the body of a phase-1 (challenge) or phase-3 (confirmation) frame to the setup that waits
// for it: UnexpectedControl for another request id, the other kind of answer or one already
// answered, Cancelled when the setup has gone away.
common::Result<void, PeerSessionError> deliver_control_response(const std::shared_ptr<SetupWaiter>& waiter,
                                                               const Bytes32& request_id, bool confirmation,
                                                               const Bytes32& body);

// How many sends a peer's current session has carried and when the last one went out: the
// registry's own bookkeeping for the entry, apart from the session's packet numbers. A session
// that replaces the peer's entry starts again from zero.
struct PeerSessionUse {
  std::uint64_t count = 0;  // saturates at its maximum
  common::Instant last_use;
};

// The live sessions this identity sends with, one per peer (by identity text), and the setups
// waiting for a peer's answer: a view over the identity's peer-session manager.
class LiveSessionRegistry {
 public:
  explicit LiveSessionRegistry(std::shared_ptr<PeerSessionManager> manager) : manager_(std::move(manager)) {}

  // True when `session` is the very session stored for the peer, not past its use limit and not
  // expired. Takes only a shard's read lock: called before every send.
  bool is_current(std::string_view peer, const std::shared_ptr<const LiveSession>& session) const;
  // The peer's current session while it is usable (within its use limit and before its expiry);
  // null when the peer has none. Takes only a shard's read lock.
  std::shared_ptr<const LiveSession> current(std::string_view peer) const;
  // Removes the peer's session and its waiting setup (which fails with Cancelled, also when it
  // is between two answers); whether anything was removed.
  common::Result<bool, PeerSessionError> remove_peer(std::string_view peer);

  // The peer's new current session (replacing an older one), as a completed setup stores it.
  void store(const std::string& peer, std::shared_ptr<LiveSession> session);
  // The setup waiting for the peer, if any.
  std::shared_ptr<SetupWaiter> waiter(std::string_view peer) const;
  std::size_t expiry_entries() const;

  // After a send that went out over the peer's session: one more use (saturating) and the
  // last-use time set to now. Nothing when no session is registered for the peer.
  void touch(std::string_view peer);
  // The uses of the peer's registered session; none when it has no session or no use yet.
  std::optional<PeerSessionUse> use(std::string_view peer) const;
  // For tests: sets the use count of the peer's registered session; false without one.
  bool set_use_count_for_testing(std::string_view peer, std::uint64_t count);

 private:
  struct UseEntry {
    std::weak_ptr<const LiveSession> session;  // the registered session these uses belong to
    PeerSessionUse use;
  };
  std::shared_ptr<const LiveSession> registered(std::string_view peer) const;
  // Runs `update` on the uses of the peer's registered session; false without one.
  bool update_use(std::string_view peer, const std::function<void(PeerSessionUse&)>& update);

  std::shared_ptr<PeerSessionManager> manager_;
  // Written only under a shard's write lock, so concurrent touches of one peer all count.
  common::ShardedMap<std::string, UseEntry> uses_;
};

class PeerSessionEndpoint {
 public:
  // The lifetime this identity asks for when it answers a peer's challenge as owner.
  static constexpr common::Duration kOutgoingLifetime = common::Duration::from_secs(590);

  static common::Result<std::shared_ptr<PeerSessionEndpoint>, PeerSessionError> create(
      std::shared_ptr<const LocalSigningKey> keys, common::MonotonicClock clock = common::Instant::now);
  PeerSessionEndpoint(const PeerSessionEndpoint&) = delete;
  PeerSessionEndpoint& operator=(const PeerSessionEndpoint&) = delete;

  // One decrypted control frame from `sender`: a reply frame for phases 0 and 2, none for an
  // answer handed to a waiting setup (phases 1 and 3).
  common::Result<std::optional<std::vector<std::uint8_t>>, PeerSessionError> handle_control(
      const IdentityKey& sender, std::span<const std::uint8_t> frame);

  const std::string& local_identity() const { return manager_->owner_identity(); }
  common::Duration outgoing_lifetime() const { return kOutgoingLifetime; }
  registry::SessionRegistry& sessions() { return *registry_; }
  LiveSessionRegistry& live() { return live_; }
  // After a successful send to `peer` (its identity text): see LiveSessionRegistry::touch.
  void touch(std::string_view peer) { live_.touch(peer); }
  // The initiator side's state, which peer_authentication::establish works on.
  const std::shared_ptr<PeerSessionManager>& manager() const { return manager_; }

 private:
  PeerSessionEndpoint(std::shared_ptr<const LocalSigningKey> keys, std::unique_ptr<registry::SessionRegistry> registry,
                      common::MonotonicClock clock);

  std::shared_ptr<PeerSessionManager> manager_;
  std::unique_ptr<registry::SessionRegistry> registry_;
  std::shared_ptr<const LocalSigningKey> keys_;
  LiveSessionRegistry live_;
};

}  // namespace vantor_client_lib::network::peer_sessions
