// PeerSessionManager: the peer-session state of one registered local identity as its senders use
// it: the live session with each peer (read without a lock on every send), and, behind one
// mutex, the establishments under way (one pending record per peer) and the expiry index of the
// live sessions. The relay client's peer-session endpoint owns one and answers control frames
// over it; peer_authentication::establish fills it.
//
//   auto manager = std::make_shared<PeerSessionManager>(keys, Duration::from_secs(590));
//   auto session = manager->live_sessions().get(peer_text);          // no registry lock
//   manager->with_registry([&](PeerSessionManager::Registry& r) { r.pending.contains(peer_text); });
//
// The registry mutex is held only for lookups and updates, never across a wait. There is no lock
// poisoning in C++: an exception that escapes while the registry is held leaves it marked
// unusable, and every later registry operation reports "Peer session state is unavailable".
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/duration.h"
#include "common/instant.h"
#include "common/result.h"
#include "common/sharded_map.h"
#include "common/siphash.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/transport/peer_authentication/pending.h"

namespace relay_lib::transport::peer_authentication {

using LiveSessionMap = common::ShardedMap<std::string, std::shared_ptr<LiveSession>>;

class PeerSessionManager {
 public:
  struct Registry {
    std::unordered_map<std::string, std::shared_ptr<PendingPeerAuthentication>, common::siphash::Hasher, std::equal_to<>>
        pending;
    std::set<std::pair<common::Instant, std::string>> expiry;  // (deadline, peer), one per live session
  };

  // `lifetime`: what this identity asks for when it answers a peer's challenge as owner.
  PeerSessionManager(std::shared_ptr<const crypto::asymmetric::LocalSigningKey> keys, common::Duration lifetime,
                     common::MonotonicClock clock = common::Instant::now);
  PeerSessionManager(const PeerSessionManager&) = delete;
  PeerSessionManager& operator=(const PeerSessionManager&) = delete;

  const std::string& owner_identity() const { return owner_text_; }
  const std::shared_ptr<const crypto::asymmetric::LocalSigningKey>& keys() const { return keys_; }
  common::Duration session_lifetime() const { return lifetime_; }
  const common::MonotonicClock& clock() const { return clock_; }
  common::Instant now() const { return clock_(); }

  LiveSessionMap& live_sessions() { return live_; }
  const LiveSessionMap& live_sessions() const { return live_; }

  // Runs `f(registry)` with the registry locked; StateUnavailable when the registry is unusable.
  template <typename F>
  auto with_registry(F&& f) -> common::Result<std::invoke_result_t<F, Registry&>, PeerSessionError> {
    using R = std::invoke_result_t<F, Registry&>;
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(PeerSessionError{PeerSessionError::Kind::StateUnavailable});
    try {
      if constexpr (std::is_void_v<R>) {
        f(registry_);
        return {};
      } else {
        return f(registry_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // Inserts `session` as the peer's current one (an older session of the peer is replaced) and
  // indexes its deadline. Called with the registry held.
  void store_locked(Registry& registry, const std::string& peer, std::shared_ptr<LiveSession> session);
  // Drops every entry of the expiry index whose deadline is at or before `now`, with the peer's
  // session when its deadline is that same instant (a newer session of the peer stays).
  void purge_locked(Registry& registry, common::Instant now);

  // For tests: makes the registry unusable, as an exception escaping under its lock would.
  void poison_for_testing() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  std::shared_ptr<const crypto::asymmetric::LocalSigningKey> keys_;
  std::string owner_text_;
  common::Duration lifetime_;
  common::MonotonicClock clock_;
  LiveSessionMap live_;
  std::mutex mutex_;
  bool poisoned_ = false;
  Registry registry_;
};

}  // namespace relay_lib::transport::peer_authentication
