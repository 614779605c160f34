/*
 * Builds the shared peer sets and steps the outgoing counters, moving the total and the per-peer
 * count together.
 */
#include "vantor_client_lib/file_transfer/registry.h"

namespace vantor_client_lib::file_transfer {

PeerSet make_peer_set(std::initializer_list<std::string> peers) {
  return std::make_shared<const std::set<std::string, std::less<>>>(peers);
}

// A null set counts as empty, so nobody is in it.
bool contains(const PeerSet& peers, std::string_view peer) { return peers && peers->contains(peer); }

void TransferRegistry::add_outgoing(const std::string& peer) {
  ++outgoing;
  ++outgoing_per_peer[peer];
}

void TransferRegistry::remove_outgoing(const std::string& peer) {
  if (outgoing > 0) --outgoing;
  auto found = outgoing_per_peer.find(peer);
  if (found == outgoing_per_peer.end()) return;
  // Erasing at 1 keeps the map free of zero entries.
  if (found->second <= 1) outgoing_per_peer.erase(found);
  else --found->second;
}

}  // namespace vantor_client_lib::file_transfer
