// The outbound flow queue: IP packets that the packet device emits toward paired devices wait here,
// sorted into flow buckets by their flow key, until the batch sender takes them in batches of one
// destination and traffic class. Buckets are served by deficit round robin (a new-flows and an
// old-flows list per class), each bucket runs CoDel at dequeue and marks ECN-capable packets
// instead of dropping them, and a full queue drops from the bucket with the largest backlog. Per
// destination and class one batch is out at a time; dropping a SelectedBatch gives its slots back.
//
//   auto queue = VpnOutboundQueue::create(1500, clock).value();
//   auto dropped = flow_queue::insert(*queue, std::move(packet));      // packets lost by this call
//   if (auto batch = flow_queue::select_batch(queue, 0, runtime).value()) {
//     send(batch->packets);
//     batch->delivered = true;
//   }                                                                   // the batch retires here
//
// All storage is made at construction (1,024 buckets, 512 packet slots, the link tables and the
// heap); one mutex in the queue guards everything and is never held across a wait.
#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "common/rt/block_pool.h"
#include "mesh_vpn/admission/home_authorization_view.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/service/sender/flow_key.h"
#include "mesh_vpn/service/sender/index.h"

namespace mesh_vpn::status {
class VpnRuntimeState;
}

namespace mesh_vpn::service::sender {

class VpnOutboundQueue;

using Instant = std::chrono::steady_clock::time_point;
using index::Bytes;
using index::SharedBytes;
using AuthorizationHandle = std::shared_ptr<admission::home_authorization::HomeAuthorizationView>;

// One packet offered to the queue.
struct QueuedPacket {
  Bytes data;                 // its length is the packet length
  Instant enqueued_at{};      // when it was read from the packet device
  SharedBytes destination;    // the destination Home identity
  AuthorizationHandle context;                 // the destination device's Home authorization
  std::shared_ptr<const void> context_extra;   // its live relay session; only with `context`
  PacketFlowKey flow;
  std::uint8_t traffic_class = 0;              // 1 for DNS, 0 for everything else
};

// Durations in nanoseconds: a count, a saturating sum, the largest, and 65 power-of-two counters
// (counter 0 for 0 ns, counter k for 2^(k-1) <= d < 2^k).
struct ResidenceSnapshot {
  std::uint64_t count = 0;
  std::uint64_t nanoseconds = 0;
  std::uint64_t max_nanoseconds = 0;
  std::array<std::uint64_t, 65> logarithmic_nanoseconds{};

  void record(std::chrono::nanoseconds d);
  std::string debug() const;
  friend bool operator==(const ResidenceSnapshot&, const ResidenceSnapshot&) = default;
};

struct QueueSnapshot {
  std::uint64_t queued_packets = 0;
  std::uint64_t queued_bytes = 0;
  std::uint64_t selected_packets = 0;
  std::uint64_t selected_bytes = 0;
  std::uint64_t active_buckets = 0;
  std::uint64_t peak_packets = 0;
  std::uint64_t peak_bytes = 0;
  std::uint64_t peak_active_buckets = 0;
  std::uint64_t peak_selected_packets = 0;
  std::uint64_t overlimit_drops = 0;
  std::uint64_t codel_drops = 0;
  std::uint64_t ecn_marks = 0;
  std::uint64_t selected_drops = 0;
  std::uint64_t cancelled_packets = 0;
  std::uint64_t notifications = 0;
  std::uint64_t batches = 0;
  ResidenceSnapshot queue_residence;
  ResidenceSnapshot selected_residence;
  ResidenceSnapshot offer_to_completion;

  // "QueueSnapshot { queued_packets: 0, ... }", the fields in this order.
  std::string debug() const;
};

inline constexpr std::size_t kBuckets = 1024;
inline constexpr std::size_t kSlots = 512;
inline constexpr std::size_t kBatchPackets = 32;
inline constexpr std::uint64_t kBatchBytes = 49152;
inline constexpr auto kCodelTarget = std::chrono::milliseconds(5);
inline constexpr auto kCodelInterval = std::chrono::milliseconds(100);

// Up to 32 packets (at most 49,152 bytes, the first whatever its size) of one destination and
// class, taken by the sender. Dropping it retires it: its slots go back to the queue, and unless
// `delivered` was set its packets count as dropped.
class SelectedBatch {
 public:
  // One is made a batch: from the thread's kept blocks.
  static void* operator new(std::size_t size) { return common::rt::pool_allocate(size); }
  static void operator delete(void* block, std::size_t size) noexcept { common::rt::pool_deallocate(block, size); }

  SelectedBatch(const SelectedBatch&) = delete;
  SelectedBatch& operator=(const SelectedBatch&) = delete;
  SelectedBatch(SelectedBatch&&) = delete;
  SelectedBatch& operator=(SelectedBatch&&) = delete;
  ~SelectedBatch();

  std::vector<Bytes> packets;  // in selection order
  SharedBytes destination;
  AuthorizationHandle context;
  std::shared_ptr<const void> context_extra;
  std::vector<index::Bucket> slots;
  Instant oldest_enqueued_at = Instant::max();
  Instant selected_at{};
  std::shared_ptr<VpnOutboundQueue> queue;
  std::shared_ptr<status::VpnRuntimeState> runtime;
  std::uint8_t traffic_class = 0;
  std::uint64_t ip_bytes = 0;
  bool delivered = false;

 private:
  friend class FlowQueue;
  SelectedBatch() = default;
};

// The queue's state, guarded by the mutex of its VpnOutboundQueue. Its operations are the steps
// of insert, selection, retirement and stop with the lock held; they never wait.
class FlowQueue {
 public:
  FlowQueue(std::uint16_t mtu, std::size_t max_packet);

  // The number of packets dropped by this insert (victims and a refused offer).
  std::uint64_t insert(QueuedPacket packet, bool& wake);
  struct Selection {
    std::unique_ptr<SelectedBatch> batch;
    std::uint64_t codel_drops = 0;
  };
  Selection select(std::uint8_t cls, Instant now);
  // Takes the batch's slots and counters back; true when the class should be woken.
  bool retire(SelectedBatch& batch, Instant now);
  // Stops the queue and discards what is queued; the number discarded.
  std::uint64_t stop();
  bool stopped() const { return stopped_; }
  const QueueSnapshot& snapshot() const { return stats_; }
  std::uint64_t byte_bound() const { return byte_bound_; }

 private:
  struct FlowKey {
    SharedBytes destination;
    std::optional<std::array<std::uint8_t, 16>> authorization;
    PacketFlowKey flow;
    std::uint8_t cls = 0;
    friend bool operator==(const FlowKey& a, const FlowKey& b) {
      return a.cls == b.cls && a.authorization == b.authorization && a.flow == b.flow &&
             index::BytesEqual{}(a.destination, b.destination);
    }
  };
  struct FlowKeyHash {
    FlowKeyHash() : key(common::siphash::Key::random()) {}
    common::siphash::Key key;
    std::size_t operator()(const FlowKey& k) const;
  };
  struct FlowBucket {
    std::optional<index::Bucket> head, tail;
    std::optional<Instant> first_above_time, drop_next;
    std::uint32_t count = 0, lastcount = 0;
    bool dropping = false;
    std::optional<FlowKey> key;
    std::uint64_t packets = 0, bytes = 0;
    std::int64_t deficit = 0;
  };
  struct PacketSlot {
    std::optional<index::Bucket> next;
    std::optional<QueuedPacket> packet;
  };
  // Nodes from the thread's kept blocks: a destination is parked and let go about once a batch.
  using DestinationSet = std::unordered_set<SharedBytes, index::BytesHash, index::BytesEqual,
                                            common::rt::PoolAllocator<SharedBytes>>;
  // A set of bucket indices, lowest first, in place: a bucket goes in and out about once a batch.
  class BucketSet {
   public:
    void insert(index::Bucket b) {
      std::uint64_t& word = words_[b / 64];
      const std::uint64_t bit = std::uint64_t{1} << (b % 64);
      if ((word & bit) == 0) ++size_;
      word |= bit;
    }
    void erase(index::Bucket b) {
      std::uint64_t& word = words_[b / 64];
      const std::uint64_t bit = std::uint64_t{1} << (b % 64);
      if ((word & bit) != 0) --size_;
      word &= ~bit;
    }
    bool empty() const { return size_ == 0; }
    // The lowest index held; the set must not be empty.
    index::Bucket first() const {
      std::size_t at = 0;
      while (words_[at] == 0) ++at;
      return static_cast<index::Bucket>(at * 64 + static_cast<std::size_t>(std::countr_zero(words_[at])));
    }

   private:
    std::array<std::uint64_t, kBuckets / 64> words_{};
    std::size_t size_ = 0;
  };

  QueuedPacket remove_head(index::Bucket b, index::Bucket& slot);
  void deactivate(index::Bucket b);
  void free_bucket(index::Bucket b) { free_buckets_[b % 2].insert(b); }
  void to_old_lists(index::Bucket b);
  bool ok_to_drop(FlowBucket& bucket, const QueuedPacket& p, Instant now);
  std::optional<index::Bucket> take_bucket(std::uint8_t cls);
  void append(index::Bucket b, index::Bucket slot, QueuedPacket packet);
  bool is_in_flight(std::uint8_t cls, const SharedBytes& destination) const;

  const std::uint16_t mtu_;
  const std::size_t max_packet_;
  const std::uint64_t byte_bound_;
  std::vector<FlowBucket> buckets_;
  std::vector<PacketSlot> slots_;
  std::vector<index::Bucket> free_slots_;
  std::array<BucketSet, 2> free_buckets_;
  std::array<BucketSet, 2> emptied_buckets_;
  std::unordered_map<FlowKey, index::Bucket, FlowKeyHash> flows_;
  index::ScheduleLists schedule_;
  index::DestinationIndex by_destination_;
  index::BacklogHeap backlog_;
  // The destinations with a batch out, per class: at most 16, looked through in place.
  std::array<std::vector<SharedBytes>, 2> in_flight_;
  std::array<DestinationSet, 2> parked_;
  // The packet and slot lists of retired batches, for the next batches to fill.
  std::vector<std::vector<Bytes>> spare_packets_;
  std::vector<std::vector<index::Bucket>> spare_slots_;
  std::array<std::uint64_t, 2> scheduled_{};
  std::array<std::uint64_t, 2> queued_by_class_{};
  std::array<std::uint64_t, 2> outstanding_{};
  bool stopped_ = false;
  QueueSnapshot stats_;
};

namespace flow_queue {

// base + interval / sqrt(max(count, 1)), to the nearest nanosecond.
std::chrono::steady_clock::time_point scale_duration_by_inverse_sqrt(std::chrono::steady_clock::time_point base,
                                                                     std::chrono::nanoseconds interval,
                                                                     std::uint64_t count);

// Offers one packet; the result counts the packets this call dropped (0: accepted without loss).
// The caller records one unit of traffic activity per dropped packet. "VPN outbound queue state
// is poisoned" when the queue's lock is broken (the packet is dropped).
common::Result<std::uint64_t, VpnError> insert(VpnOutboundQueue& queue, QueuedPacket packet);

// The next batch of the class (0 or 1), or none. Records one unit of traffic activity on
// `runtime` per CoDel drop of this call.
common::Result<std::unique_ptr<SelectedBatch>, VpnError> select_batch(const std::shared_ptr<VpnOutboundQueue>& queue,
                                                                      std::uint8_t cls,
                                                                      std::shared_ptr<status::VpnRuntimeState> runtime);

// Sets both ECN bits of an ECN-capable IPv4 or IPv6 packet (updating the IPv4 header checksum);
// false, and nothing changed, for a packet that is not ECN-capable.
bool mark_congestion(std::span<std::uint8_t> packet);

}  // namespace flow_queue

}  // namespace mesh_vpn::service::sender
