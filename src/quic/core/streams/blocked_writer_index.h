// BlockedWriterIndex: the streams whose last write was refused for lack of connection credit,
// send window or pacing budget, in the order they were refused, with a count of those refused by
// the pacing budget alone. Wake-ups take the oldest entry, which stays known (unlinked) until its
// stream writes again, finishes, is reset or released, or is blocked once more.
//
//   index.insert(id, /*pacing_only=*/true);
//   if (auto id = index.pop_oldest()) wake(*id);
#pragma once

#include <cstdint>
#include <optional>

#include "quic/core/stream_id.h"
#include "quic/core/streams/id_map.h"

namespace quic::core::streams {

class BlockedWriterIndex {
 public:
  struct Node {
    std::optional<StreamId> prev;
    std::optional<StreamId> next;
    bool linked = false;
    bool pacing_only = false;
  };

  void insert(StreamId id, bool pacing_only);
  void remove(StreamId id);
  // Unlinks the oldest linked entry (it stays in `entries`) and returns its id.
  std::optional<StreamId> pop_oldest();
  // Removes the newest linked entry entirely and returns its id.
  std::optional<StreamId> pop_newest();
  void clear();

  bool linked_empty() const { return !head_; }
  std::optional<StreamId> head() const { return head_; }
  std::optional<StreamId> tail() const { return tail_; }
  const Node* node(StreamId id) const { return entries_.find(id); }
  std::size_t entry_count() const { return entries_.size(); }
  std::uint64_t pacing_only_total() const { return pacing_only_total_; }
  std::uint64_t pacing_only_linked() const { return pacing_only_linked_; }

 private:
  void unlink(Node& node);

  IdMap<Node> entries_;
  std::optional<StreamId> head_;
  std::optional<StreamId> tail_;
  std::uint64_t pacing_only_total_ = 0;
  std::uint64_t pacing_only_linked_ = 0;
};

}  // namespace quic::core::streams
