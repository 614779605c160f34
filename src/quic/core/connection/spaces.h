// PacketSpace: one packet-number space of a connection (Initial, Handshake or Data): its keys, the
// numbers it hands out, the packets in flight (SentPacketRecord by number), the frames owed again,
// the loss probes owed and the acknowledgement state. PacketNumberSkipper numbers the Data space
// and leaves out one number per doubling, so that a peer acknowledging a packet never sent (an
// optimistic ACK, RFC 9000 section 21.4) is caught.
//
//   auto pn = skipper.allocate(rng, spaces[Data]);
//   spaces[Data].record_sent(path, pn, std::move(record));
//   if (auto acked = spaces[Data].take(pn)) { ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "quic/core/ack_tracker.h"
#include "quic/core/chacha_rng.h"
#include "quic/core/congestion/controller.h"
#include "quic/core/connection/paths.h"
#include "quic/core/control_frame_queue.h"
#include "quic/core/crypto/keys.h"
#include "quic/core/frame.h"
#include "quic/core/receive_assembler.h"
#include "quic/core/streams/stream_table.h"
#include "quic/core/time.h"

namespace quic::core {

// What a sent packet carried, kept with it until it is acknowledged or lost.
struct PacketContents {
  std::optional<std::uint64_t> acked_up_to;  // largest number its ACK frame acknowledged
  std::optional<ControlFrameQueue> retransmittable_frames;  // created on first use
  streams::StreamFrameMetas stream_frames;
  bool unretransmittable = false;  // PING, IMMEDIATE_ACK, PATH_CHALLENGE, PATH_RESPONSE or DATAGRAM
  bool needs_padding = false;      // PATH_CHALLENGE or PATH_RESPONSE: the datagram is padded
};

struct SentPacketRecord {
  Instant time_sent;
  std::uint16_t size = 0;  // 0 when neither ack-eliciting nor padded: then it is not in flight
  bool ack_eliciting = false;
  std::optional<congestion::PacketSendSnapshot> delivery_state;
  std::uint64_t path_generation = 0;
  PacketContents frames;
};

// The sent packets of one space by packet number. Numbers are recorded in increasing order, so
// the records sit in one vector in that order; taking a record leaves a hole that later
// recording compacts. Steady sending and acknowledging allocates nothing.
class SentPackets {
 public:
  struct Entry {
    std::uint64_t packet_number = 0;
    bool present = false;
    SentPacketRecord record;
  };

  // Visits the present entries in increasing number order.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = Entry*;
    using reference = Entry&;
    Iterator() = default;
    Entry& operator*() const { return (*slots_)[i_]; }
    Entry* operator->() const { return &(*slots_)[i_]; }
    Iterator& operator++() {
      ++i_;
      skip();
      return *this;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }

   private:
    friend class SentPackets;
    Iterator(std::vector<Entry>* slots, std::size_t i) : slots_(slots), i_(i) { skip(); }
    void skip() {
      while (i_ < slots_->size() && !(*slots_)[i_].present) ++i_;
    }
    std::vector<Entry>* slots_ = nullptr;
    std::size_t i_ = 0;
  };

  // Stores `record` under `packet_number`; a record already stored under it is discarded.
  void insert(std::uint64_t packet_number, SentPacketRecord record);
  // Removes and returns the record of `packet_number`; recording may move the others, iterating
  // and taking may not.
  std::optional<SentPacketRecord> take(std::uint64_t packet_number);
  SentPacketRecord* find(std::uint64_t packet_number);
  // The first present entry whose number is at least `packet_number`.
  Iterator lower_bound(std::uint64_t packet_number);
  Iterator begin() { return Iterator(&slots_, head_); }
  Iterator end() { return Iterator(&slots_, slots_.size()); }
  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

 private:
  std::size_t index_of(std::uint64_t packet_number) const;  // first slot at or above the number
  void compact();

  std::vector<Entry> slots_;
  std::size_t head_ = 0;  // slots below it are holes
  std::size_t live_ = 0;
};

struct PacketSpace {
  explicit PacketSpace(Instant now) : largest_acked_packet_sent(now) {}

  // Called once per sent packet, in increasing number order: accounts the packet in flight on
  // `path` and keeps its record. At most 1001 non-ack-eliciting packets are kept after the last
  // ack-eliciting one; the oldest of them is then forgotten without being declared lost.
  void record_sent(PathState& path, std::uint64_t packet_number, SentPacketRecord record);
  // Removes the record of `packet_number`, keeping the space's counts of it.
  std::optional<SentPacketRecord> take(std::uint64_t packet_number);
  // Removes every record (the space is discarded); `visit` sees each in increasing number order.
  template <typename Visit>
  void take_all(Visit visit) {
    for (auto& entry : sent_packets) visit(entry.packet_number, entry.record);
    sent_packets = SentPackets{};
    non_ack_eliciting_tail = 0;
    in_flight_count = 0;
  }
  // After a probe timeout: make sure the next packet of this space elicits an acknowledgement,
  // by sending the oldest retransmittable frames in flight again, else a PING.
  void maybe_queue_probe(bool request_immediate_ack, const streams::StreamTable& streams);

  std::optional<crypto::Keys> keys;
  std::uint64_t next_packet_number = 0;  // always below 2^62
  std::uint64_t sent_with_keys = 0;      // packets sent with the current packet keys
  SentPackets sent_packets;
  std::uint64_t in_flight_count = 0;  // records with a size: packets that count in flight
  std::uint64_t largest_ack_eliciting_sent = 0;
  std::uint64_t non_ack_eliciting_tail = 0;  // non-ack-eliciting records above it; at most 1001
  ControlFrameQueue pending;
  std::uint32_t loss_probes = 0;
  bool ping_pending = false;
  bool immediate_ack_pending = false;
  AckTracker pending_acks;
  ReceivedWindow dedup;  // the packet numbers received lately, to drop duplicates
  std::optional<std::uint64_t> largest_acked_packet;
  Instant largest_acked_packet_sent;
  std::uint64_t rx_packet = 0;  // largest packet number received
  std::optional<Instant> time_of_last_ack_eliciting_packet;
  std::optional<LossThresholds> loss_thresholds;  // present with adaptive loss thresholds
  std::optional<Instant> loss_time;  // when the oldest unacknowledged packet passes the time threshold
  // Packets numbered below it were sent before the path's recovery state was reset: they no
  // longer count for the controller, loss events or loss evidence.
  std::uint64_t first_counted_packet = 0;
  EcnCounts ecn_counters;  // ECN codepoints of the packets received
  EcnCounts ecn_feedback;  // the peer's last accepted counts of ours
  std::uint64_t crypto_offset = 0;  // CRYPTO bytes queued so far
  ReceiveAssembler crypto_stream;   // CRYPTO data received, read in order
};

// Drops from `frames` the MAX_STREAM_DATA entries of streams that no longer want credit.
void retain_wanted_stream_credit(ControlFrameQueue& frames, const streams::StreamTable& streams);

class PacketNumberSkipper {
 public:
  PacketNumberSkipper() = default;
  // The first number to skip is drawn from [0, 64).
  explicit PacketNumberSkipper(ChaChaRng& rng);

  // The next Data-space packet number; advances the space's next number and its count of packets
  // sent with the current keys, by 2 when a number is skipped.
  std::uint64_t allocate(ChaChaRng& rng, PacketSpace& data);

  std::optional<std::uint64_t> prev_skipped;
  std::uint64_t next_skipped = 0;
  std::uint32_t exponent = 6;
};

}  // namespace quic::core
