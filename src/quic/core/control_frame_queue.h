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
#include "quic/core/inline_vector.h"
#include "quic/core/issued_connection_id.h"
#include "quic/core/socket_address.h"
#include "quic/core/stream_id.h"
#include "quic/core/varint.h"

namespace quic::core {

// A set of stream ids in ascending order. The first two live inside the set: the record of a
// packet that carries a MAX_STREAM_DATA frame or two allocates nothing (no allocation either once
// a larger set has grown).
class StreamIdSet {
 public:
  bool insert(StreamId id) {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it != ids_.end() && *it == id) return false;
    ids_.insert(it, id);
    return true;
  }
  bool erase(StreamId id) {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it == ids_.end() || *it != id) return false;
    ids_.erase(it);
    return true;
  }
  bool contains(StreamId id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
  // Keeps the ids for which `keep` is true.
  template <typename Predicate>
  void retain(Predicate keep) {
    ids_.retain(keep);
  }
  // Removes and returns the lowest id; the set must not be empty.
  StreamId pop_first() {
    const StreamId id = ids_.front();
    ids_.erase(ids_.begin());
    return id;
  }
  bool empty() const { return ids_.empty(); }
  std::size_t size() const { return ids_.size(); }
  void clear() { ids_.clear(); }
  std::span<const StreamId> ids() const { return {ids_.data(), ids_.size()}; }
  friend bool operator==(const StreamIdSet&, const StreamIdSet&) = default;

 private:
  InlineVector<StreamId, 2> ids_;
};

// What a RESET_STREAM or STOP_SENDING frame names: the stream and the application's error code.
using StreamCodes = InlineVector<std::pair<StreamId, VarInt>, 1>;

struct ControlFrameQueue {
  StreamCodes reset_stream;  // a record of one allocates nothing
  StreamCodes stop_sending;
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
  // Whether raised stream limits (MAX_STREAMS) are all that is owed.
  bool holds_only_stream_limits() const;
  // Folds what `other` still owes into this record: flags OR-ed, lists appended, the stream sets
  // joined, and `other`'s CRYPTO frames put in front (in their order), since they are older.
  void merge(ControlFrameQueue&& other);
  friend bool operator==(const ControlFrameQueue&, const ControlFrameQueue&) = default;
};

}  // namespace quic::core
