/*
 * Keeps the live session map and the expiry index in step when a session is stored or runs out.
 * Both operations expect the caller to hold the registry lock.
 */
#include "relay_lib/transport/peer_authentication/manager.h"

namespace relay_lib::transport::peer_authentication {

PeerSessionManager::PeerSessionManager(std::shared_ptr<const crypto::asymmetric::LocalSigningKey> keys,
                                       common::Duration lifetime, common::MonotonicClock clock)
    : keys_(std::move(keys)),
      owner_text_(keys_ ? crypto::asymmetric::encode_identity(keys_->identity()) : std::string()),
      lifetime_(lifetime),
      clock_(clock ? std::move(clock) : common::MonotonicClock(common::Instant::now)) {}

void PeerSessionManager::store_locked(Registry& registry, const std::string& peer, std::shared_ptr<LiveSession> session) {
  if (!session) return;
  const common::Instant deadline = session->deadline();
  // The old index entry is erased only if the deadlines differ. With equal deadlines the new
  // session needs the very same pair, and the emplace below leaves it in place.
  if (auto old = live_.insert(peer, std::move(session)); old && *old && (*old)->deadline() != deadline) {
    registry.expiry.erase(std::pair((*old)->deadline(), peer));
  }
  registry.expiry.emplace(deadline, peer);
}

void PeerSessionManager::purge_locked(Registry& registry, common::Instant now) {
  // The set is ordered by deadline, so the loop can stop at the first one still ahead.
  while (!registry.expiry.empty() && registry.expiry.begin()->first <= now) {
    auto node = registry.expiry.extract(registry.expiry.begin());
    const auto& [deadline, peer] = node.value();
    (void)live_.remove_if(peer, [&](const std::shared_ptr<LiveSession>& s) { return !s || s->deadline() == deadline; });
  }
}

}  // namespace relay_lib::transport::peer_authentication
