// The bookkeeping of the outbound flow queue, all sized at construction: the round-robin schedule
// of each traffic class (a new-flows and an old-flows list), the per-destination record of which
// buckets are active and on which list, and the heap that finds the bucket with the largest
// backlog. Buckets are small integers (0 .. 1,023); each structure is a table indexed by them.
//
//   index::ScheduleLists schedule(1024);
//   schedule.push_back(b % 2, index::ListKind::New, b);
//   auto next = schedule.head(0, index::ListKind::New);
//   index::BacklogHeap heap(1024);
//   heap.set(b, bytes);                        // 0 bytes takes b off the heap
//   if (auto top = heap.top()) victim = top->bucket;
//
// None of these lock or wait: the queue's one mutex guards them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/rt/block_pool.h"
#include "common/siphash.h"

namespace mesh_vpn::service::sender::index {

using Bucket = std::uint16_t;
inline constexpr Bucket kNoBucket = 0xFFFF;

enum class ListKind : std::uint8_t { None, New, Old };

// Two ends of one doubly linked list of buckets.
struct ListEnds {
  Bucket head = kNoBucket;
  Bucket tail = kNoBucket;
  bool empty() const { return head == kNoBucket; }
};

// Doubly linked lists of buckets threaded through one table: a bucket stands on at most one list
// of the table at a time, and its entry says which kind of list that is.
class LinkTable {
 public:
  explicit LinkTable(std::size_t buckets) : links_(buckets) {}

  void push_back(ListEnds& list, Bucket b, ListKind kind);
  void unlink(ListEnds& list, Bucket b);
  ListKind kind(Bucket b) const { return links_[b].kind; }
  Bucket next(Bucket b) const { return links_[b].next; }

 private:
  struct Link {
    Bucket prev = kNoBucket;
    Bucket next = kNoBucket;
    ListKind kind = ListKind::None;
  };
  std::vector<Link> links_;
};

// The deficit round robin's lists: per class (bucket index modulo 2) a new-flows and an
// old-flows list.
class ScheduleLists {
 public:
  explicit ScheduleLists(std::size_t buckets) : links_(buckets) {}

  void push_back(std::uint8_t cls, ListKind kind, Bucket b) { links_.push_back(ends(cls, kind), b, kind); }
  // Takes b off whichever list it stands on; nothing when it stands on none.
  void remove(Bucket b);
  bool on_schedule(Bucket b) const { return links_.kind(b) != ListKind::None; }
  ListKind kind(Bucket b) const { return links_.kind(b); }
  Bucket head(std::uint8_t cls, ListKind kind) const { return ends_[cls][kind == ListKind::Old].head; }

 private:
  ListEnds& ends(std::uint8_t cls, ListKind kind) { return ends_[cls][kind == ListKind::Old]; }
  LinkTable links_;
  std::array<std::array<ListEnds, 2>, 2> ends_{};
};

// A destination identity as the queue shares it; compared and hashed by its bytes.
using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

struct BytesHash {
  using is_transparent = void;
  common::siphash::Key key = common::siphash::Key::random();
  std::size_t operator()(std::span<const std::uint8_t> bytes) const {
    return static_cast<std::size_t>(common::siphash::hash13(key, bytes));
  }
  std::size_t operator()(const SharedBytes& bytes) const { return (*this)(std::span<const std::uint8_t>(*bytes)); }
};
struct BytesEqual {
  using is_transparent = void;
  static std::span<const std::uint8_t> view(const SharedBytes& b) { return *b; }
  static std::span<const std::uint8_t> view(std::span<const std::uint8_t> b) { return b; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    auto x = view(a), y = view(b);
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }
};

// Per destination, its active buckets on four lists (class x new/old), threaded through a link
// table of its own. A destination's entry goes away when its four lists are empty.
class DestinationIndex {
 public:
  explicit DestinationIndex(std::size_t buckets) : links_(buckets) {}

  // Appends b (of class cls) to the destination's list of that kind.
  void append(const SharedBytes& destination, std::uint8_t cls, ListKind kind, Bucket b);
  // Takes b off its destination's list; removes the destination when nothing is left of it.
  void unlink(std::span<const std::uint8_t> destination, std::uint8_t cls, Bucket b);
  // Moves b to the tail of its destination's list of `kind`.
  void move_to(std::span<const std::uint8_t> destination, std::uint8_t cls, ListKind kind, Bucket b);
  bool contains(Bucket b) const { return links_.kind(b) != ListKind::None; }
  ListKind kind(Bucket b) const { return links_.kind(b); }
  // The destination's buckets of class cls: its new list, then its old list, in list order.
  void for_each(std::span<const std::uint8_t> destination, std::uint8_t cls, const std::function<void(Bucket)>& f) const;
  // Every bucket on the index, then no destination is left.
  void clear(const std::function<void(Bucket)>& f);
  std::size_t destinations() const { return entries_.size(); }

 private:
  struct Entry {
    std::array<std::array<ListEnds, 2>, 2> lists{};  // [class][old]
    bool empty() const;
  };
  // A destination's entry comes and goes with its first and last active bucket, which a flow of
  // one packet at a time does per packet: its nodes come from the thread's kept blocks.
  std::unordered_map<SharedBytes, Entry, BytesHash, BytesEqual,
                     common::rt::PoolAllocator<std::pair<const SharedBytes, Entry>>>
      entries_;
  LinkTable links_;
};

// An indexed binary max-heap of (queued bytes, bucket): more bytes first, on equal bytes the
// higher bucket index. A position table gives each bucket's place, so updates are O(log n).
class BacklogHeap {
 public:
  explicit BacklogHeap(std::size_t buckets);

  struct Top {
    std::uint64_t bytes;
    Bucket bucket;
  };
  // Inserts, updates or (with 0) removes the bucket's value.
  void set(Bucket b, std::uint64_t bytes);
  std::optional<Top> top() const;
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

 private:
  struct Item {
    std::uint64_t bytes;
    Bucket bucket;
  };
  static bool before(const Item& a, const Item& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.bucket > b.bucket;
  }
  void place(std::size_t at, Item item);
  void sift_up(std::size_t at);
  void sift_down(std::size_t at);
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
  std::vector<Item> items_;
  std::vector<std::size_t> position_;
  std::size_t size_ = 0;
};

}  // namespace mesh_vpn::service::sender::index
