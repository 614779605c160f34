// ControlFrameQueue: the retransmittable frames a connection owes its peer: the stream-related
// control frames (RESET_STREAM, STOP_SENDING, MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS), CRYPTO data,
// HANDSHAKE_DONE, ACK_FREQUENCY, NEW_CONNECTION_ID, RETIRE_CONNECTION_ID and NEW_TOKEN. Each packet
// space keeps one as its pending frames; every sent packet keeps one of the same shape as the
// record of what it carried, which is merged back into the space's queue when the packet is lost.
//
//   quic::core::ControlFrameQueue queue;
//   queue.max_stream_data.insert(id);
//   table.fill_control_frames(packet, queue, record, stats, 1200);
//   space.pending.merge(std::move(*lost.retransmittable_frames));
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quic/core/frame.h"
#include "quic/core/issued_connection_id.h"
#include "quic/core/socket_address.h"
#include "quic/core/stream_id.h"
#include "quic/core/varint.h"

namespace quic::core {

// A set of stream ids in ascending order. The first two live inside the set: the record of a
// packet that carries a MAX_STREAM_DATA frame or two allocates nothing. A set that once held more
// keeps them in one vector from then on (no allocation once it has grown).
class StreamIdSet {
 public:
  StreamIdSet() = default;
  StreamIdSet(const StreamIdSet& other) { *this = other; }
  StreamIdSet& operator=(const StreamIdSet& other) {
    if (this != &other) {
      clear();
      for (StreamId id : other.ids()) insert(id);
    }
    return *this;
  }
  StreamIdSet(StreamIdSet&& other) noexcept { *this = std::move(other); }
  StreamIdSet& operator=(StreamIdSet&& other) noexcept {
    if (this != &other) {
      inline_ = other.inline_;
      heap_ = std::move(other.heap_);
      size_ = other.size_;
      spilled_ = other.spilled_;
      other.heap_.clear();
      other.size_ = 0;
      other.spilled_ = false;
    }
    return *this;
  }

  bool insert(StreamId id) {
    const std::span<const StreamId> all = ids();
    const auto at = static_cast<std::size_t>(std::lower_bound(all.begin(), all.end(), id) - all.begin());
    if (at < size_ && all[at] == id) return false;
    if (!spilled_ && size_ == kInline) {
      heap_.assign(inline_.begin(), inline_.end());
      spilled_ = true;
    }
    if (spilled_) {
      heap_.insert(heap_.begin() + static_cast<std::ptrdiff_t>(at), id);
    } else {
      std::move_backward(inline_.begin() + at, inline_.begin() + size_, inline_.begin() + size_ + 1);
      inline_[at] = id;
    }
    ++size_;
    return true;
  }
  bool erase(StreamId id) {
    const std::span<const StreamId> all = ids();
    const auto at = static_cast<std::size_t>(std::lower_bound(all.begin(), all.end(), id) - all.begin());
    if (at == size_ || all[at] != id) return false;
    remove_at(at);
    return true;
  }
  bool contains(StreamId id) const {
    const std::span<const StreamId> all = ids();
    return std::binary_search(all.begin(), all.end(), id);
  }
  // Keeps the ids for which `keep` is true.
  template <typename Predicate>
  void retain(Predicate keep) {
    if (spilled_) {
      std::erase_if(heap_, [&](StreamId id) { return !keep(id); });
      size_ = heap_.size();
      return;
    }
    const auto end = std::remove_if(inline_.begin(), inline_.begin() + size_, [&](StreamId id) { return !keep(id); });
    size_ = static_cast<std::size_t>(end - inline_.begin());
  }
  // Removes and returns the lowest id; the set must not be empty.
  StreamId pop_first() {
    const StreamId id = ids().front();
    remove_at(0);
    return id;
  }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void clear() {
    heap_.clear();
    size_ = 0;
  }
  std::span<const StreamId> ids() const { return {spilled_ ? heap_.data() : inline_.data(), size_}; }
  friend bool operator==(const StreamIdSet& a, const StreamIdSet& b) { return std::ranges::equal(a.ids(), b.ids()); }

 private:
  static constexpr std::size_t kInline = 2;

  void remove_at(std::size_t at) {
    if (spilled_) {
      heap_.erase(heap_.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      std::move(inline_.begin() + at + 1, inline_.begin() + size_, inline_.begin() + at);
    }
    --size_;
  }

  std::array<StreamId, kInline> inline_{};
  std::vector<StreamId> heap_;  // every id, once the set held more than kInline
  std::size_t size_ = 0;
  bool spilled_ = false;
};

struct ControlFrameQueue {
  std::vector<std::pair<StreamId, VarInt>> reset_stream;  // stream, application error code
  std::vector<std::pair<StreamId, VarInt>> stop_sending;  // stream, application error code
  bool max_data = false;
  StreamIdSet max_stream_data;
  std::array<bool, 2> max_streams{};  // indexed by Dir
  bool handshake_done = false;
  bool ack_frequency = false;
  std::vector<frame::Crypto> crypto;           // sent in this order (the first first)
  std::vector<IssuedConnectionId> new_cids;    // to announce
  std::vector<std::uint64_t> retire_cids;      // sequence numbers of the peer's IDs to retire
  std::vector<SocketAddress> new_tokens;       // a NEW_TOKEN for each address

  bool& max_streams_for(Dir dir) { return max_streams[static_cast<std::size_t>(dir)]; }
  // Nothing is owed.
  bool is_empty() const;
  // Whether anything other than MAX_STREAM_DATA stream IDs is owed.
  bool holds_more_than_stream_credit() const;
  // Folds what `other` still owes into this record: flags OR-ed, lists appended, the stream sets
  // joined, and `other`'s CRYPTO frames put in front (in their order), since they are older.
  void merge(ControlFrameQueue&& other);
  friend bool operator==(const ControlFrameQueue&, const ControlFrameQueue&) = default;
};

}  // namespace quic::core
