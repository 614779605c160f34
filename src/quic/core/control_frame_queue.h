// ControlFrameQueue: the stream-related control frames a connection owes its peer (RESET_STREAM,
// STOP_SENDING, MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS). The connection keeps one as its queue;
// every sent packet keeps one of the same shape as the record of what it carried, which goes back
// into the queue when the packet is lost.
//
//   quic::core::ControlFrameQueue queue;
//   queue.max_stream_data.insert(id);
//   table.fill_control_frames(packet, queue, record, stats, 1200);
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "quic/core/stream_id.h"
#include "quic/core/varint.h"

namespace quic::core {

// A set of stream ids in ascending order, in one vector (no allocation once it has grown).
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
  // Removes and returns the lowest id; the set must not be empty.
  StreamId pop_first() {
    StreamId id = ids_.front();
    ids_.erase(ids_.begin());
    return id;
  }
  bool empty() const { return ids_.empty(); }
  std::size_t size() const { return ids_.size(); }
  void clear() { ids_.clear(); }
  const std::vector<StreamId>& ids() const { return ids_; }
  friend bool operator==(const StreamIdSet&, const StreamIdSet&) = default;

 private:
  std::vector<StreamId> ids_;
};

struct ControlFrameQueue {
  std::vector<std::pair<StreamId, VarInt>> reset_stream;  // stream, application error code
  std::vector<std::pair<StreamId, VarInt>> stop_sending;  // stream, application error code
  bool max_data = false;
  StreamIdSet max_stream_data;
  std::array<bool, 2> max_streams{};  // indexed by Dir

  bool& max_streams_for(Dir dir) { return max_streams[static_cast<std::size_t>(dir)]; }
  friend bool operator==(const ControlFrameQueue&, const ControlFrameQueue&) = default;
};

}  // namespace quic::core
