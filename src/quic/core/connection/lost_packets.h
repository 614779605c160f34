// LostPacketLedger: the packets a connection declared lost in its current loss epoch, as
// evidence for undoing a congestion response. When every one of them is acknowledged after all
// (the losses were spurious: reordering or delay) and no evidence was dropped on the way, the
// controller may undo its response. Evidence is incomplete once entries expired, overflowed, or
// a loss was known to be real.
//
//   ledger.record_loss(SpaceId::Data, pn, sent, now);          // the controller called it undoable
//   auto s = quic::core::lost_packets::on_spurious_loss(ledger, SpaceId::Data, 10, 20, now, Side::Client);
//   if (s.all_spurious) controller.on_spurious_congestion();
//
// The two orderings draw their nodes from a pool the ledger owns, so steady loss and recovery
// allocate nothing once the pool has grown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "quic/core/space_id.h"
#include "quic/core/stream_id.h"
#include "quic/core/time.h"

namespace quic::core {

// What one ACK range showed about the ledger's entries.
struct SpuriousLossSummary {
  std::optional<std::uint64_t> smallest_packet_number;  // of the entries found
  std::optional<Instant> earliest_sent;                 // of the entries found
  bool all_spurious = false;  // entries were found, and none is left while the evidence is complete

  // Folds the summary of another range of the same frame into this one.
  void fold(const SpuriousLossSummary& other);
};

class LostPacketLedger;

namespace lost_packets {
// One ACK range [smallest, largest] of `space`: removes the ledger's entries in it, logging each
// as acknowledged after all. `local_side` names this side in the events.
SpuriousLossSummary on_spurious_loss(LostPacketLedger& ledger, SpaceId space, std::uint64_t smallest,
                                     std::uint64_t largest, Instant now, Side local_side);
}  // namespace lost_packets

class LostPacketLedger {
 public:
  static constexpr std::size_t kMaxEntries = 16384;

  LostPacketLedger();
  LostPacketLedger(const LostPacketLedger&) = delete;
  LostPacketLedger& operator=(const LostPacketLedger&) = delete;

  // A counted lost packet of non-zero size whose loss the controller reported as undoable. A
  // packet sent after the epoch began starts a new epoch.
  void record_loss(SpaceId space, std::uint64_t packet_number, Instant sent, Instant now);
  // The congestion is known to be real: a new epoch that can never be undone.
  void new_epoch_with_incomplete_evidence(Instant now);
  // Drops the entries sent more than `max_age` before `now` (the connection passes twice its RTT
  // plus variation term); dropping any makes the evidence incomplete.
  void expire(Instant now, Duration max_age);
  // The path changed: no epoch, no entries, complete evidence.
  void reset();

  std::optional<Instant> epoch_start() const { return epoch_start_; }
  bool evidence_incomplete() const { return evidence_incomplete_; }
  std::size_t size() const { return by_number_.size(); }
  bool empty() const { return by_number_.empty(); }
  bool contains(SpaceId space, std::uint64_t packet_number) const {
    return by_number_.contains({space, packet_number});
  }

 private:
  friend SpuriousLossSummary lost_packets::on_spurious_loss(LostPacketLedger&, SpaceId, std::uint64_t,
                                                            std::uint64_t, Instant, Side);
  using Key = std::pair<SpaceId, std::uint64_t>;
  using TimeKey = std::tuple<Instant, SpaceId, std::uint64_t>;
  void clear_entries();

  std::unique_ptr<std::pmr::unsynchronized_pool_resource> pool_;
  std::optional<Instant> epoch_start_;
  std::pmr::map<Key, Instant> by_number_;
  std::pmr::set<TimeKey> by_time_;
  bool evidence_incomplete_ = false;
};

}  // namespace quic::core
