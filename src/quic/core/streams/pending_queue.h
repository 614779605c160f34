// PendingQueue: which stream's data goes into the next STREAM frame. Two max-heaps, one for
// fresh data and one for recovery (lost ranges, data replayed after a rejected 0-RTT, a FIN to
// repeat), preferred at equal priority; each stream is queued at most once and can be moved or
// removed by id; with fairness off the stream written last is continued unless overtaken.
//
//   quic::core::streams::PendingQueue q;
//   q.push(a, 0, PendingClass::Fresh);
//   q.push_recovery(b, 0);
//   auto next = q.pop_next();   // b: recovery before fresh of equal priority
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quic/core/stream_id.h"
#include "quic/core/streams/id_map.h"

namespace quic::core::streams {

enum class PendingClass : std::uint8_t { Fresh = 0, Recovery = 1 };

struct PendingEntry {
  std::int32_t priority = 0;
  std::uint64_t recency = 0;
  StreamId id;
  PendingClass cls = PendingClass::Fresh;
  friend bool operator==(const PendingEntry&, const PendingEntry&) = default;
};

// Whether `a` is served before `b`: priority, then recency, then stream id, then class, larger first.
bool ranks_before(const PendingEntry& a, const PendingEntry& b);

class PendingQueue {
 public:
  // Replaces any entry of `id` with a new one (next recency) in the heap of `cls`.
  void push(StreamId id, std::int32_t priority, PendingClass cls);
  // Moves `id` to the recovery heap, keeping an existing entry's recency and priority.
  void push_recovery(StreamId id, std::int32_t priority);
  // Takes out the entry of `id` wherever it is.
  std::optional<PendingEntry> remove(StreamId id);
  // The entry to serve next (taken out of the queue); none when the queue is empty.
  std::optional<PendingEntry> pop_next();
  // With fairness off: queues the stream just written again, continued next unless overtaken.
  void requeue_continuation(StreamId id, std::int32_t priority, PendingClass cls);
  // Empties the queue; the recency counter keeps its value.
  void clear();

  bool empty() const { return fresh_.empty() && recovery_.empty() && !continuation_; }
  bool contains(StreamId id) const;
  const std::optional<PendingEntry>& continuation() const { return continuation_; }
  std::uint64_t recency_counter() const { return recency_counter_; }

 private:
  struct Position {
    std::uint32_t index = 0;
    PendingClass cls = PendingClass::Fresh;
  };
  std::vector<PendingEntry>& heap(PendingClass cls) { return cls == PendingClass::Fresh ? fresh_ : recovery_; }
  void insert(PendingEntry entry);
  PendingEntry take_at(PendingClass cls, std::size_t index);
  void place(std::vector<PendingEntry>& h, std::size_t index, PendingEntry entry);
  void sift_up(std::vector<PendingEntry>& h, std::size_t index);
  void sift_down(std::vector<PendingEntry>& h, std::size_t index);
  std::uint64_t next_recency() { return --recency_counter_; }

  std::vector<PendingEntry> fresh_;
  std::vector<PendingEntry> recovery_;
  std::optional<PendingEntry> continuation_;
  IdMap<Position> positions_;
  std::uint64_t recency_counter_ = ~std::uint64_t{0};
};

}  // namespace quic::core::streams
