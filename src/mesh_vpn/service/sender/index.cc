/*
 * Threads buckets onto doubly linked lists through a table of links, and orders them by queued
 * bytes in a binary max-heap. The schedule and the destination record each own such a table, so a
 * bucket can stand on one list in both at once. List ends are picked by class and kind: the kind
 * is read back from the bucket's link, but the class is not stored there, so removal must use the
 * same class as insertion.
 */
#include "mesh_vpn/service/sender/index.h"

#include <utility>

namespace mesh_vpn::service::sender::index {

// b must stand on no list of this table: its link is overwritten, and old neighbours would keep
// pointing at it.
void LinkTable::push_back(ListEnds& list, Bucket b, ListKind kind) {
  Link& link = links_[b];
  link.prev = list.tail;
  link.next = kNoBucket;
  link.kind = kind;
  if (list.tail == kNoBucket) {
    list.head = b;
  } else {
    links_[list.tail].next = b;
  }
  list.tail = b;
}

void LinkTable::unlink(ListEnds& list, Bucket b) {
  Link& link = links_[b];
  if (link.prev == kNoBucket) {
    list.head = link.next;
  } else {
    links_[link.prev].next = link.next;
  }
  if (link.next == kNoBucket) {
    list.tail = link.prev;
  } else {
    links_[link.next].prev = link.prev;
  }
  // The kind goes back to None, which turns a second removal of b into a no-op in the callers that
  // check it first.
  link = Link{};
}

void ScheduleLists::remove(Bucket b) {
  ListKind kind = links_.kind(b);
  if (kind == ListKind::None) return;
  // The class is recomputed from the index, so bucket 7 is sought on class 1 and must have been
  // pushed under it.
  links_.unlink(ends(static_cast<std::uint8_t>(b % 2), kind), b);
}

bool DestinationIndex::Entry::empty() const {
  for (const auto& per_class : lists) {
    for (const auto& list : per_class) {
      if (!list.empty()) return false;
    }
  }
  return true;
}

void DestinationIndex::append(const SharedBytes& destination, std::uint8_t cls, ListKind kind, Bucket b) {
  auto it = entries_.find(destination);
  if (it == entries_.end()) it = entries_.emplace(destination, Entry{}).first;
  links_.push_back(it->second.lists[cls][kind == ListKind::Old], b, kind);
}

void DestinationIndex::unlink(std::span<const std::uint8_t> destination, std::uint8_t cls, Bucket b) {
  ListKind kind = links_.kind(b);
  if (kind == ListKind::None) return;
  auto it = entries_.find(destination);
  if (it == entries_.end()) return;
  links_.unlink(it->second.lists[cls][kind == ListKind::Old], b);
  if (it->second.empty()) entries_.erase(it);
}

void DestinationIndex::move_to(std::span<const std::uint8_t> destination, std::uint8_t cls, ListKind kind, Bucket b) {
  ListKind was = links_.kind(b);
  if (was == ListKind::None) return;
  auto it = entries_.find(destination);
  if (it == entries_.end()) return;
  // The entry stays even if this empties it, since the push that follows needs it.
  links_.unlink(it->second.lists[cls][was == ListKind::Old], b);
  links_.push_back(it->second.lists[cls][kind == ListKind::Old], b, kind);
}

void DestinationIndex::for_each(std::span<const std::uint8_t> destination, std::uint8_t cls,
                                const std::function<void(Bucket)>& f) const {
  auto it = entries_.find(destination);
  if (it == entries_.end()) return;
  for (const ListEnds& list : it->second.lists[cls]) {
    // The next link is read after f returns, so f must leave b on its list.
    for (Bucket b = list.head; b != kNoBucket; b = links_.next(b)) f(b);
  }
}

void DestinationIndex::clear(const std::function<void(Bucket)>& f) {
  for (auto& [destination, entry] : entries_) {
    for (auto& per_class : entry.lists) {
      for (ListEnds& list : per_class) {
        while (!list.empty()) {
          Bucket b = list.head;
          // Unlinked before the call, so f already finds b absent; f must not add or remove
          // destinations while the map is being walked.
          links_.unlink(list, b);
          f(b);
        }
      }
    }
  }
  entries_.clear();
}

BacklogHeap::BacklogHeap(std::size_t buckets) : items_(buckets), position_(buckets, kAbsent) {}

void BacklogHeap::place(std::size_t at, Item item) {
  items_[at] = item;
  position_[item.bucket] = at;
}

void BacklogHeap::sift_up(std::size_t at) {
  Item item = items_[at];
  while (at > 0) {
    std::size_t parent = (at - 1) / 2;
    if (!before(item, items_[parent])) break;
    place(at, items_[parent]);
    at = parent;
  }
  place(at, item);
}

void BacklogHeap::sift_down(std::size_t at) {
  Item item = items_[at];
  for (;;) {
    std::size_t child = 2 * at + 1;
    if (child >= size_) break;
    if (child + 1 < size_ && before(items_[child + 1], items_[child])) ++child;
    if (!before(items_[child], item)) break;
    place(at, items_[child]);
    at = child;
  }
  place(at, item);
}

void BacklogHeap::set(Bucket b, std::uint64_t bytes) {
  std::size_t at = position_[b];
  if (at == kAbsent) {
    if (bytes == 0) return;
    place(size_, Item{bytes, b});
    sift_up(size_++);
    return;
  }
  if (bytes == 0) {
    position_[b] = kAbsent;
    --size_;
    if (at == size_) return;
    // The last item fills the hole and may have to rise or sink. With bytes 100, 50, 90, 40, 30,
    // 80, removing the 40 puts 80 under 50, so it rises to slot 1; its position is read again
    // because of such a move.
    Bucket moved = items_[size_].bucket;
    place(at, items_[size_]);
    sift_up(at);
    sift_down(position_[moved]);
    return;
  }
  std::uint64_t old = items_[at].bytes;
  items_[at].bytes = bytes;
  if (bytes > old) {
    sift_up(at);
  } else {
    sift_down(at);
  }
}

std::optional<BacklogHeap::Top> BacklogHeap::top() const {
  if (size_ == 0) return std::nullopt;
  return Top{items_[0].bytes, items_[0].bucket};
}

}  // namespace mesh_vpn::service::sender::index
