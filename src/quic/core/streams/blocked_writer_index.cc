/*
 * Keeps blocked streams in a doubly linked list whose links are stream ids, with the nodes stored
 * in a map. New refusals join at the tail and wake-ups leave from the head. A popped node stays in
 * the map unlinked, so the total pacing-only count can exceed the linked one.
 */
#include "quic/core/streams/blocked_writer_index.h"

namespace quic::core::streams {

void BlockedWriterIndex::insert(StreamId id, bool pacing_only) {
  // A stream that is still linked keeps its place in line; only its reason and the two counts
  // change.
  if (Node* n = entries_.find(id); n && n->linked) {
    if (n->pacing_only != pacing_only) {
      n->pacing_only = pacing_only;
      if (pacing_only) {
        ++pacing_only_total_;
        ++pacing_only_linked_;
      } else {
        --pacing_only_total_;
        --pacing_only_linked_;
      }
    }
    return;
  }
  // Clears a node left behind by pop_oldest, taking its share out of the total before it is
  // counted again at the tail.
  remove(id);
  Node node{tail_, std::nullopt, true, pacing_only};
  if (tail_) {
    entries_.find(*tail_)->next = id;
  } else {
    head_ = id;
  }
  tail_ = id;
  entries_.try_emplace(id, node);
  pacing_only_total_ += pacing_only;
  pacing_only_linked_ += pacing_only;
}

void BlockedWriterIndex::unlink(Node& node) {
  if (node.prev) {
    entries_.find(*node.prev)->next = node.next;
  } else {
    head_ = node.next;
  }
  if (node.next) {
    entries_.find(*node.next)->prev = node.prev;
  } else {
    tail_ = node.prev;
  }
  node.prev.reset();
  node.next.reset();
  node.linked = false;
  pacing_only_linked_ -= node.pacing_only;
}

void BlockedWriterIndex::remove(StreamId id) {
  auto node = entries_.take(id);
  if (!node) return;
  // The total covers unlinked nodes too; the linked count is lowered in unlink alone.
  pacing_only_total_ -= node->pacing_only;
  if (node->linked) unlink(*node);
}

std::optional<StreamId> BlockedWriterIndex::pop_oldest() {
  if (!head_) return std::nullopt;
  const StreamId id = *head_;
  unlink(*entries_.find(id));
  return id;
}

std::optional<StreamId> BlockedWriterIndex::pop_newest() {
  if (!tail_) return std::nullopt;
  const StreamId id = *tail_;
  remove(id);
  return id;
}

void BlockedWriterIndex::clear() {
  entries_.clear();
  head_.reset();
  tail_.reset();
  pacing_only_total_ = 0;
  pacing_only_linked_ = 0;
}

}  // namespace quic::core::streams
