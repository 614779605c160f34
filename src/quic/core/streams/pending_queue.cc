/*
 * Keeps two binary max-heaps and one continuation slot, plus a map from stream id to heap index so
 * that an entry can be taken out of the middle of a heap without a search. Each way of adding a
 * stream first removes its old entry, so a stream sits in at most one of the three places. Entries
 * change index only through place, which keeps the map in step with the heaps.
 */
#include "quic/core/streams/pending_queue.h"

#include <tuple>
#include <utility>

namespace quic::core::streams {

// Recency values are handed out counting down, so a larger one belongs to an older entry, and
// streams of equal priority are served in the order they were pushed.
bool ranks_before(const PendingEntry& a, const PendingEntry& b) {
  return std::tuple(a.priority, a.recency, a.id.value, static_cast<int>(a.cls)) >
         std::tuple(b.priority, b.recency, b.id.value, static_cast<int>(b.cls));
}

void PendingQueue::push(StreamId id, std::int32_t priority, PendingClass cls) {
  remove(id);
  insert({priority, next_recency(), id, cls});
}

void PendingQueue::push_recovery(StreamId id, std::int32_t priority) {
  // The removed entry brings its own priority, so the argument counts only for a stream that was
  // not queued. A continuation moved this way leaves its slot empty.
  if (auto old = remove(id)) {
    old->cls = PendingClass::Recovery;
    insert(*old);
  } else {
    insert({priority, next_recency(), id, PendingClass::Recovery});
  }
}

std::optional<PendingEntry> PendingQueue::remove(StreamId id) {
  // The continuation has no entry in positions_, so it has to be checked separately.
  if (continuation_ && continuation_->id == id) return std::exchange(continuation_, std::nullopt);
  const Position* p = positions_.find(id);
  if (!p) return std::nullopt;
  return take_at(p->cls, p->index);
}

std::optional<PendingEntry> PendingQueue::pop_next() {
  if (continuation_) {
    const PendingEntry& c = *continuation_;
    const bool overtaken =
        c.cls == PendingClass::Fresh
            ? !recovery_.empty() && recovery_.front().priority >= c.priority
            : (!recovery_.empty() && recovery_.front().priority > c.priority) ||
                  (!fresh_.empty() && fresh_.front().priority > c.priority);
    // An overtaken continuation keeps its slot and is weighed again at the next call.
    if (!overtaken) return std::exchange(continuation_, std::nullopt);
  }
  if (recovery_.empty() && fresh_.empty()) return std::nullopt;
  // Fresh data needs a strictly higher priority: 2 against 1 goes first, 1 against 1 lets recovery
  // go.
  if (recovery_.empty() || (!fresh_.empty() && fresh_.front().priority > recovery_.front().priority)) {
    return take_at(PendingClass::Fresh, 0);
  }
  return take_at(PendingClass::Recovery, 0);
}

void PendingQueue::requeue_continuation(StreamId id, std::int32_t priority, PendingClass cls) {
  remove(id);
  // The counter is read without being stepped, so in a heap this entry ties with the latest push
  // on recency and the larger stream id decides.
  const PendingEntry entry{priority, recency_counter_, id, cls};
  // The slot may still hold another stream that was overtaken; this one then waits in the heap of
  // its class.
  if (!continuation_) {
    continuation_ = entry;
  } else {
    insert(entry);
  }
}

void PendingQueue::clear() {
  fresh_.clear();
  recovery_.clear();
  continuation_.reset();
  positions_.clear();
}

bool PendingQueue::contains(StreamId id) const {
  return (continuation_ && continuation_->id == id) || positions_.contains(id);
}

void PendingQueue::insert(PendingEntry entry) {
  auto& h = heap(entry.cls);
  h.push_back(entry);
  // try_emplace leaves an existing position untouched, so callers remove the id first. The
  // position must exist before sifting, because place updates only ids it finds.
  positions_.try_emplace(entry.id, {static_cast<std::uint32_t>(h.size() - 1), entry.cls});
  sift_up(h, h.size() - 1);
}

PendingEntry PendingQueue::take_at(PendingClass cls, std::size_t index) {
  auto& h = heap(cls);
  const PendingEntry out = h[index];
  positions_.erase(out.id);
  const PendingEntry last = h.back();
  h.pop_back();
  if (index < h.size()) {
    // The former last entry can come from another subtree and rank before the parent of the hole,
    // so both directions are tried; at most one of them moves it.
    place(h, index, last);
    sift_up(h, index);
    sift_down(h, index);
  }
  return out;
}

void PendingQueue::place(std::vector<PendingEntry>& h, std::size_t index, PendingEntry entry) {
  h[index] = entry;
  if (Position* p = positions_.find(entry.id)) p->index = static_cast<std::uint32_t>(index);
}

void PendingQueue::sift_up(std::vector<PendingEntry>& h, std::size_t index) {
  const PendingEntry moving = h[index];
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (!ranks_before(moving, h[parent])) break;
    place(h, index, h[parent]);
    index = parent;
  }
  place(h, index, moving);
}

void PendingQueue::sift_down(std::vector<PendingEntry>& h, std::size_t index) {
  const PendingEntry moving = h[index];
  const std::size_t n = h.size();
  for (;;) {
    const std::size_t l = 2 * index + 1, r = l + 1;
    // The higher ranking child must rise, or it would end up below a sibling that it should
    // precede.
    std::size_t best = index;
    const PendingEntry* best_entry = &moving;
    if (l < n && ranks_before(h[l], *best_entry)) {
      best = l;
      best_entry = &h[l];
    }
    if (r < n && ranks_before(h[r], *best_entry)) best = r;
    if (best == index) break;
    place(h, index, h[best]);
    index = best;
  }
  place(h, index, moving);
}

}  // namespace quic::core::streams
