/*
 * Keeps the losses of the current epoch in two parallel indexes, by space and number for matching
 * ACK ranges and by send time for expiry, so an entry enters or leaves both together. record_loss
 * adds entries, and on_spurious_loss takes them out as ACK ranges cover them. A range reports all
 * losses spurious when it removes the last entry while evidence_incomplete_ is still false.
 */
#include "quic/core/connection/lost_packets.h"

#include <algorithm>
#include <chrono>

#include "common/log.h"

namespace quic::core {
namespace {

namespace log = common::log;
constexpr std::string_view kLostPacketsTarget = "quic::core::connection::loss_evidence";

}  // namespace

void SpuriousLossSummary::fold(const SpuriousLossSummary& other) {
  if (other.smallest_packet_number) {
    smallest_packet_number = smallest_packet_number ? std::min(*smallest_packet_number, *other.smallest_packet_number)
                                                    : *other.smallest_packet_number;
  }
  if (other.earliest_sent) {
    earliest_sent = earliest_sent ? std::min(*earliest_sent, *other.earliest_sent) : *other.earliest_sent;
  }
  // Only the range that empties the ledger sets this flag; further ranges of the frame find
  // nothing and report false, so the values are or-ed.
  all_spurious = all_spurious || other.all_spurious;
}

// The pool is declared ahead of both containers, so it is built before them and destroyed after
// they have returned their nodes.
LostPacketLedger::LostPacketLedger()
    : pool_(std::make_unique<std::pmr::unsynchronized_pool_resource>()),
      by_number_(pool_.get()),
      by_time_(pool_.get()) {}

void LostPacketLedger::clear_entries() {
  by_number_.clear();
  by_time_.clear();
}

void LostPacketLedger::record_loss(SpaceId space, std::uint64_t packet_number, Instant sent, Instant now) {
  // A packet sent after the current response began is a new congestion event; only the latest
  // epoch can ever be undone.
  if (!epoch_start_ || sent > *epoch_start_) {
    clear_entries();
    evidence_incomplete_ = false;
    // The epoch begins at detection, not at sending: a loss noticed at 100 ms opens an epoch that
    // a lost packet sent at 90 still joins, while one sent at 101 opens the next.
    epoch_start_ = now;
  } else if (by_number_.contains({space, packet_number})) {
    return;
  }
  if (by_number_.size() >= kMaxEntries) {
    evidence_incomplete_ = true;
    return;
  }
  by_number_.emplace(Key{space, packet_number}, sent);
  by_time_.emplace(sent, space, packet_number);
}

void LostPacketLedger::new_epoch_with_incomplete_evidence(Instant now) {
  clear_entries();
  epoch_start_ = now;
  evidence_incomplete_ = true;
}

void LostPacketLedger::expire(Instant now, Duration max_age) {
  while (!by_time_.empty()) {
    const auto& [sent, space, pn] = *by_time_.begin();
    if (!(now - sent > max_age)) break;
    // sent, space and pn refer into the by_time_ node, so that node has to be erased last.
    by_number_.erase({space, pn});
    by_time_.erase(by_time_.begin());
    evidence_incomplete_ = true;
  }
}

void LostPacketLedger::reset() {
  clear_entries();
  epoch_start_.reset();
  evidence_incomplete_ = false;
}

namespace lost_packets {

SpuriousLossSummary on_spurious_loss(LostPacketLedger& ledger, SpaceId space, std::uint64_t smallest,
                                     std::uint64_t largest, Instant now, Side local_side) {
  SpuriousLossSummary summary;
  if (smallest > largest) return summary;
  const bool logging = log::enabled(log::Level::Debug, kLostPacketsTarget);
  auto it = ledger.by_number_.lower_bound({space, smallest});
  while (it != ledger.by_number_.end() && it->first.first == space && it->first.second <= largest) {
    const std::uint64_t pn = it->first.second;
    const Instant sent = it->second;
    if (logging) {
      const auto age = std::chrono::duration_cast<std::chrono::microseconds>(now - sent).count();
      log::debug(kLostPacketsTarget, "Previously lost packet acknowledged",
                 {{"local_side", debug_string(local_side)},
                  {"space", debug_string(space)},
                  {"packet_number", pn},
                  {"sent_age_us", age}});
    }
    // Numbers ascend within a space, so the first hit is the smallest; send times still need
    // comparing.
    if (!summary.smallest_packet_number) summary.smallest_packet_number = pn;
    summary.earliest_sent = summary.earliest_sent ? std::min(*summary.earliest_sent, sent) : sent;
    ledger.by_time_.erase({sent, space, pn});
    it = ledger.by_number_.erase(it);
  }
  summary.all_spurious = summary.smallest_packet_number && ledger.empty() && !ledger.evidence_incomplete();
  return summary;
}

}  // namespace lost_packets
}  // namespace quic::core
