/*
 * Numbers outgoing packets and keeps a record of each until it is taken out or forgotten.
 * PacketNumberSkipper::allocate gives the number, PacketSpace::record_sent counts the packet in
 * flight and stores it in SentPackets, and PacketSpace::take removes it and corrects the space's
 * counts. SentPackets is a sorted vector in which a removed record leaves a hole until a later
 * insert compacts it. When probes are owed, maybe_queue_probe moves the frames of an old record
 * back into pending.
 */
#include "quic/core/connection/spaces.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/log.h"
#include "quic/core/assert.h"

namespace quic::core {
namespace {

namespace log = common::log;
constexpr std::string_view kSpacesTarget = "quic::core::connection::spaces";
constexpr std::uint64_t kPacketNumberLimit = std::uint64_t{1} << 62;
constexpr std::uint64_t kMaxNonAckElicitingTail = 1000;
constexpr const char* kExhausted = "assertion failed: self.next_packet_number < 2u64.pow(62)";

// 2^e, saturating at 2^64 - 1.
std::uint64_t power_of_two(std::uint32_t e) {
  // A shift by 64 or more is undefined, hence the cap.
  return e >= 64 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{1} << e;
}

}  // namespace

// Holes keep their number, so the slots stay sorted for the binary search. The slot found may be a
// hole or hold a higher number; callers check for both.
std::size_t SentPackets::index_of(std::uint64_t packet_number) const {
  auto it = std::lower_bound(slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end(), packet_number,
                             [](const Entry& e, std::uint64_t n) { return e.packet_number < n; });
  return static_cast<std::size_t>(it - slots_.begin());
}

void SentPackets::compact() {
  std::size_t out = 0;
  for (std::size_t i = head_; i < slots_.size(); ++i) {
    if (!slots_[i].present) continue;
    if (out != i) slots_[out] = std::move(slots_[i]);
    ++out;
  }
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(out), slots_.end());
  head_ = 0;
}

// With 10 records kept, 26 holes are tolerated; the 27th makes the next insert compact.
void SentPackets::insert(std::uint64_t packet_number, SentPacketRecord record) {
  // More holes than records: move the records together (amortised over the takes that made them).
  if (slots_.size() - live_ > live_ + 16) compact();
  if (slots_.empty() || packet_number > slots_.back().packet_number) {
    slots_.push_back(Entry{packet_number, true, std::move(record)});
    ++live_;
    return;
  }
  const std::size_t i = index_of(packet_number);
  if (i < slots_.size() && slots_[i].packet_number == packet_number) {
    if (!slots_[i].present) ++live_;
    slots_[i].present = true;
    slots_[i].record = std::move(record);
    return;
  }
  // Below the first slot kept, or between two: rare (numbers are recorded in increasing order).
  if (i == head_ && head_ > 0) {
    // Slots below head_ are outside the search, so the one just before it can be reused without
    // moving the rest.
    --head_;
    slots_[head_] = Entry{packet_number, true, std::move(record)};
  } else {
    slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(i), Entry{packet_number, true, std::move(record)});
  }
  ++live_;
}

std::optional<SentPacketRecord> SentPackets::take(std::uint64_t packet_number) {
  const std::size_t i = index_of(packet_number);
  if (i == slots_.size() || slots_[i].packet_number != packet_number || !slots_[i].present) return std::nullopt;
  // Only the flag changes, so no other record moves. With 5, 6 and 7 stored, taking 6 leaves head_
  // at 5; taking 5 then moves it to 7.
  slots_[i].present = false;
  --live_;
  std::optional<SentPacketRecord> out(std::move(slots_[i].record));
  while (head_ < slots_.size() && !slots_[head_].present) ++head_;
  return out;
}

SentPacketRecord* SentPackets::find(std::uint64_t packet_number) {
  const std::size_t i = index_of(packet_number);
  if (i == slots_.size() || slots_[i].packet_number != packet_number || !slots_[i].present) return nullptr;
  return &slots_[i].record;
}

SentPackets::Iterator SentPackets::lower_bound(std::uint64_t packet_number) {
  return Iterator(&slots_, index_of(packet_number));
}

void PacketSpace::record_sent(PathState& path, std::uint64_t packet_number, SentPacketRecord record) {
  path.add_in_flight(record.size, record.ack_eliciting);
  if (record.size != 0) ++in_flight_count;
  if (!path.first_packet) path.first_packet = packet_number;
  std::optional<SentPacketRecord> forgotten;
  if (record.ack_eliciting) {
    non_ack_eliciting_tail = 0;
    largest_ack_eliciting_sent = packet_number;
  } else if (non_ack_eliciting_tail <= kMaxNonAckElicitingTail) {
    // The tail grows to 1001 here; from then on each further packet pushes out the oldest and the
    // count stays.
    ++non_ack_eliciting_tail;
  } else {
    auto oldest = sent_packets.lower_bound(largest_ack_eliciting_sent + 1);
    check(oldest != sent_packets.end(), "non-ack-eliciting tail without a record");
    // Taken from sent_packets directly: PacketSpace::take would lower the tail count, but the new
    // record fills the freed place.
    forgotten = sent_packets.take(oldest->packet_number);
  }
  sent_packets.insert(packet_number, std::move(record));
  if (forgotten && forgotten->size != 0) --in_flight_count;
  // The packet was counted on the path of its own generation; after a path change the current path
  // never counted it. in_flight_count belongs to the space and drops either way.
  if (forgotten && forgotten->path_generation == path.generation) {
    path.remove_in_flight(forgotten->size, forgotten->ack_eliciting);
  }
}

std::optional<SentPacketRecord> PacketSpace::take(std::uint64_t packet_number) {
  auto record = sent_packets.take(packet_number);
  if (!record) return record;
  // With 7 ack-eliciting and 8 and 9 not, the tail is 2 and taking 8 makes it 1; taking a number
  // below 7 leaves it. Path accounting is left to the caller.
  if (!record->ack_eliciting && packet_number > largest_ack_eliciting_sent) --non_ack_eliciting_tail;
  if (record->size != 0) --in_flight_count;
  return record;
}

void retain_wanted_stream_credit(ControlFrameQueue& frames, const streams::StreamTable& streams) {
  frames.max_stream_data.retain([&](StreamId id) { return streams.wants_stream_credit(id); });
}

void PacketSpace::maybe_queue_probe(bool request_immediate_ack, const streams::StreamTable& streams) {
  if (loss_probes == 0) return;
  if (request_immediate_ack) immediate_ack_pending = true;
  if (!pending.is_empty()) return;
  for (auto& entry : sent_packets) {
    auto& frames = entry.record.frames.retransmittable_frames;
    if (!frames) continue;
    const auto& credit = frames->max_stream_data.ids();
    const bool qualifies =
        frames->holds_more_than_stream_credit() ||
        std::any_of(credit.begin(), credit.end(), [&](StreamId id) { return streams.wants_stream_credit(id); });
    if (!qualifies) continue;
    ControlFrameQueue owed = std::move(*frames);
    // A moved-from optional is still engaged; without the reset a later probe would consider this
    // record again.
    frames.reset();
    retain_wanted_stream_credit(owed, streams);
    pending.merge(std::move(owed));
    return;
  }
  // An IMMEDIATE_ACK elicits an acknowledgement by itself.
  if (!immediate_ack_pending) ping_pending = true;
}

PacketNumberSkipper::PacketNumberSkipper(ChaChaRng& rng) : next_skipped(rng.next_u32() >> 26) {}

std::uint64_t PacketNumberSkipper::allocate(ChaChaRng& rng, PacketSpace& data) {
  const std::uint64_t n = data.next_packet_number;
  check(n < kPacketNumberLimit, kExhausted);
  data.next_packet_number = n + 1;
  ++data.sent_with_keys;
  if (n != next_skipped) return n;

  if (log::enabled(log::Level::Trace, kSpacesTarget)) log::trace(kSpacesTarget, fmt::format("skipping pn {}", n));
  prev_skipped = n;
  const std::uint64_t low = power_of_two(exponent);
  const std::uint64_t high = power_of_two(exponent + 1);
  // The first skip lies below 64, the next is drawn between 64 and 128, then between 128 and 256.
  // From exponent 64 on both bounds saturate to the same value, and low is used.
  next_skipped = low < high ? rng.uniform(low, high) : low;
  if (exponent != std::numeric_limits<std::uint32_t>::max()) ++exponent;
  // The number after the skipped one must lie below 2^62 as well.
  check(n != kPacketNumberLimit - 1, kExhausted);
  data.next_packet_number = n + 2;
  ++data.sent_with_keys;
  return n + 1;
}

}  // namespace quic::core
