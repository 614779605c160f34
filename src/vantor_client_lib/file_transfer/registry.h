// The one structure an engine shares with its handle: the current peer set, one record per
// transfer (what `FileTransferEngine::transfers` lists) and the counters that the handle's
// admission checks read. One mutex guards it all; nobody holds it across a wait.
//
//   auto registry = std::make_shared<file_transfer::TransferRegistry>(peers);
//   {
//     std::lock_guard lock(registry->mutex);
//     registry->records.insert_or_assign(id, snapshot);
//   }
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "common/siphash.h"

namespace vantor_client_lib::file_transfer {

using TransferId = std::array<std::uint8_t, 16>;
// The identity texts of the peers the engine may exchange files with.
using PeerSet = std::shared_ptr<const std::set<std::string, std::less<>>>;

PeerSet make_peer_set(std::initializer_list<std::string> peers);
bool contains(const PeerSet& peers, std::string_view peer);

// A transfer's state as its record shows it (direction 0 outgoing, 1 incoming).
enum class TransferStatus : std::uint8_t {
  Completed = 0,
  Refused = 1,
  Stopped = 2,
  Offered = 3,        // outgoing: Offer sent, no OfferReceived yet
  OfferReceived = 4,  // outgoing: waiting for the decision; incoming: waiting for the local one
  Sending = 5,        // incoming: receiving
  Finishing = 6,      // incoming: verifying
  Verified = 7,       // incoming only: waiting for commit
};

struct TransferSnapshot {
  std::string peer;
  std::string name;
  std::optional<std::string> media_type;
  TransferId id{};
  std::uint64_t size = 0;
  std::uint64_t bytes_done = 0;  // acknowledged (outgoing) or written (incoming)
  std::uint64_t rate = 0;        // bytes per second, smoothed
  TransferStatus status = TransferStatus::Offered;
  std::uint8_t reason = 0;       // of the ending (statuses 0 to 2)
  std::uint8_t direction = 0;    // 0 outgoing, 1 incoming
  friend bool operator==(const TransferSnapshot&, const TransferSnapshot&) = default;
};

struct TransferRegistry {
  explicit TransferRegistry(PeerSet initial) : peers(std::move(initial)) {}

  std::mutex mutex;
  // Behind `mutex`:
  PeerSet peers;
  std::unordered_map<TransferId, TransferSnapshot, common::siphash::Hasher> records{0, common::siphash::Hasher{}};
  std::map<std::string, std::uint64_t, std::less<>> outgoing_per_peer;  // no entry at 0
  std::uint64_t outgoing = 0;
  std::uint64_t accepted = 0;

  // The counter steps, saturating at 0 (behind `mutex`).
  void add_outgoing(const std::string& peer);
  void remove_outgoing(const std::string& peer);
  void remove_accepted() {
    if (accepted > 0) --accepted;
  }
};

}  // namespace vantor_client_lib::file_transfer
