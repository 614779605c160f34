#include "mesh_vpn/service/sender/flow_queue.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/internet_checksum.h"
#include "common/log.h"
#include "mesh_vpn/service/sender/queue.h"
#include "mesh_vpn/status.h"
#include "relay_lib/metrics/send_phase_metrics.h"

namespace mesh_vpn::service::sender {
namespace {

using index::Bucket;
using index::ListKind;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMinPacket = 20;
constexpr std::uint64_t kMaxVictimDrops = 64;

void add(std::uint64_t& counter, std::uint64_t n) { counter = n > kMax - counter ? kMax : counter + n; }
void raise(std::uint64_t& peak, std::uint64_t value) { peak = std::max(peak, value); }

std::uint64_t saturating_ns(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count());
}
std::chrono::nanoseconds since(Instant later, Instant earlier) {
  return later > earlier ? std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier)
                         : std::chrono::nanoseconds(0);
}

Instant control_law(Instant t, std::uint32_t count) {
  return flow_queue::scale_duration_by_inverse_sqrt(t, kCodelInterval, count);
}

}  // namespace

// --- statistics -------------------------------------------------------------------------------

void ResidenceSnapshot::record(std::chrono::nanoseconds d) {
  std::uint64_t ns = saturating_ns(d);
  add(count, 1);
  add(nanoseconds, ns);
  max_nanoseconds = std::max(max_nanoseconds, ns);
  add(logarithmic_nanoseconds[static_cast<std::size_t>(std::bit_width(ns))], 1);
}

std::string ResidenceSnapshot::debug() const {
  return fmt::format("ResidenceSnapshot {{ count: {}, nanoseconds: {}, max_nanoseconds: {}, logarithmic_nanoseconds: [{}] }}",
                     count, nanoseconds, max_nanoseconds, fmt::join(logarithmic_nanoseconds, ", "));
}

std::string QueueSnapshot::debug() const {
  return fmt::format(
      "QueueSnapshot {{ queued_packets: {}, queued_bytes: {}, selected_packets: {}, selected_bytes: {}, "
      "active_buckets: {}, peak_packets: {}, peak_bytes: {}, peak_active_buckets: {}, peak_selected_packets: {}, "
      "overlimit_drops: {}, codel_drops: {}, ecn_marks: {}, selected_drops: {}, cancelled_packets: {}, "
      "notifications: {}, batches: {}, queue_residence: {}, selected_residence: {}, offer_to_completion: {} }}",
      queued_packets, queued_bytes, selected_packets, selected_bytes, active_buckets, peak_packets, peak_bytes,
      peak_active_buckets, peak_selected_packets, overlimit_drops, codel_drops, ecn_marks, selected_drops,
      cancelled_packets, notifications, batches, queue_residence.debug(), selected_residence.debug(),
      offer_to_completion.debug());
}

// --- flow keys --------------------------------------------------------------------------------

std::size_t FlowQueue::FlowKeyHash::operator()(const FlowKey& k) const {
  // The packet's own fields at fixed places, then the destination's bytes, hashed in one pass
  // (a destination longer than the room left is hashed on its own).
  std::array<std::uint8_t, 128> fields{};
  std::size_t at = 0;
  fields[at++] = k.cls;
  fields[at++] = k.authorization.has_value();
  if (k.authorization) std::copy(k.authorization->begin(), k.authorization->end(), fields.begin() + at);
  at += 16;
  fields[at++] = k.flow.ports.has_value();
  if (k.flow.ports) {
    fields[at] = static_cast<std::uint8_t>(k.flow.ports->first >> 8);
    fields[at + 1] = static_cast<std::uint8_t>(k.flow.ports->first);
    fields[at + 2] = static_cast<std::uint8_t>(k.flow.ports->second >> 8);
    fields[at + 3] = static_cast<std::uint8_t>(k.flow.ports->second);
  }
  at += 4;
  fields[at++] = k.flow.protocol.has_value();
  fields[at++] = k.flow.protocol.value_or(0);
  fields[at++] = k.flow.source.is_v6();
  fields[at++] = k.flow.destination.is_v6();
  const auto src = common::ip_network::address_bytes16(k.flow.source);
  const auto dst = common::ip_network::address_bytes16(k.flow.destination);
  std::copy(src.begin(), src.end(), fields.begin() + at);
  at += src.size();
  std::copy(dst.begin(), dst.end(), fields.begin() + at);
  at += dst.size();
  const std::vector<std::uint8_t>& destination = *k.destination;
  if (destination.size() <= fields.size() - at) {
    std::copy(destination.begin(), destination.end(), fields.begin() + at);
    return static_cast<std::size_t>(common::siphash::hash13(key, std::span(fields).first(at + destination.size())));
  }
  const std::uint64_t h = common::siphash::hash13(key, std::span(fields).first(at));
  return static_cast<std::size_t>(h ^ std::rotl(common::siphash::hash13(key, destination), 47));
}

// --- the flow queue ---------------------------------------------------------------------------

FlowQueue::FlowQueue(std::uint16_t mtu, std::size_t max_packet)
    : mtu_(mtu),
      max_packet_(max_packet),
      byte_bound_(512ull * mtu),
      buckets_(kBuckets),
      slots_(kSlots),
      schedule_(kBuckets),
      by_destination_(kBuckets),
      backlog_(kBuckets) {
  free_slots_.reserve(kSlots);
  for (std::size_t i = kSlots; i-- > 0;) free_slots_.push_back(static_cast<Bucket>(i));
  for (std::size_t b = 0; b < kBuckets; ++b) free_buckets_[b % 2].insert(static_cast<Bucket>(b));
  flows_.reserve(kBuckets);
}

bool FlowQueue::is_in_flight(std::uint8_t cls, const SharedBytes& destination) const {
  return std::ranges::any_of(in_flight_[cls], [&](const SharedBytes& d) { return index::BytesEqual{}(d, destination); });
}

QueuedPacket FlowQueue::remove_head(Bucket b, Bucket& slot) {
  FlowBucket& bucket = buckets_[b];
  slot = *bucket.head;
  PacketSlot& s = slots_[slot];
  QueuedPacket packet = std::move(*s.packet);
  s.packet.reset();
  bucket.head = s.next;
  s.next.reset();
  if (!bucket.head) bucket.tail.reset();
  std::uint64_t length = packet.data.size();
  bucket.packets -= 1;
  bucket.bytes -= length;
  backlog_.set(b, bucket.bytes);
  stats_.queued_packets -= 1;
  stats_.queued_bytes -= length;
  std::uint8_t cls = static_cast<std::uint8_t>(b % 2);
  queued_by_class_[cls] -= 1;
  if (bucket.packets == 0) {
    emptied_buckets_[cls].insert(b);
    if (schedule_.on_schedule(b)) scheduled_[cls] -= 1;
    bucket.first_above_time.reset();
    bucket.dropping = false;
  }
  return packet;
}

void FlowQueue::deactivate(Bucket b) {
  std::uint8_t cls = static_cast<std::uint8_t>(b % 2);
  emptied_buckets_[cls].erase(b);
  if (!by_destination_.contains(b)) return;
  FlowBucket& bucket = buckets_[b];
  if (schedule_.on_schedule(b)) {
    if (bucket.packets > 0) scheduled_[cls] -= 1;
    schedule_.remove(b);
  }
  by_destination_.unlink(*bucket.key->destination, cls, b);
  stats_.active_buckets -= 1;
}

void FlowQueue::to_old_lists(Bucket b) {
  std::uint8_t cls = static_cast<std::uint8_t>(b % 2);
  schedule_.remove(b);
  schedule_.push_back(cls, ListKind::Old, b);
  by_destination_.move_to(*buckets_[b].key->destination, cls, ListKind::Old, b);
}

std::optional<Bucket> FlowQueue::take_bucket(std::uint8_t cls) {
  if (!free_buckets_[cls].empty()) {
    Bucket b = free_buckets_[cls].first();
    free_buckets_[cls].erase(b);
    return b;
  }
  if (!emptied_buckets_[cls].empty()) {
    Bucket b = emptied_buckets_[cls].first();
    deactivate(b);
    return b;
  }
  return std::nullopt;
}

void FlowQueue::append(Bucket b, Bucket slot, QueuedPacket packet) {
  FlowBucket& bucket = buckets_[b];
  std::uint64_t length = packet.data.size();
  slots_[slot].packet.emplace(std::move(packet));
  slots_[slot].next.reset();
  if (bucket.tail) {
    slots_[*bucket.tail].next = slot;
  } else {
    bucket.head = slot;
  }
  bucket.tail = slot;
  bucket.packets += 1;
  bucket.bytes += length;
  backlog_.set(b, bucket.bytes);
}

std::uint64_t FlowQueue::insert(QueuedPacket packet, bool& wake) {
  wake = false;
  if (stopped_) {
    add(stats_.cancelled_packets, 1);
    return 1;
  }
  const std::uint64_t length = packet.data.size();
  const std::uint8_t cls = packet.traffic_class;
  if (length > mtu_ || length > max_packet_ || length < kMinPacket || cls > 1 || !packet.destination) {
    add(stats_.overlimit_drops, 1);
    return 1;
  }
  const std::uint64_t scheduled_before = scheduled_[cls];
  std::uint64_t dropped = 0;

  FlowKey key{.destination = packet.destination,
              .authorization = packet.context ? std::optional(packet.context->session_id()) : std::nullopt,
              .flow = packet.flow,
              .cls = cls};
  auto known = flows_.find(key);
  const std::optional<Bucket> own = known == flows_.end() ? std::nullopt : std::optional(known->second);

  auto refuse = [&] {
    add(stats_.overlimit_drops, 1);
    return dropped + 1;
  };

  // Room: a free slot within the byte bound, else drop from the fattest flow (or this one).
  Bucket slot = 0;
  for (;;) {
    if (!free_slots_.empty() && stats_.queued_bytes + length + stats_.selected_bytes <= byte_bound_) {
      slot = free_slots_.back();
      free_slots_.pop_back();
      break;
    }
    auto top = backlog_.top();
    Bucket victim;
    bool victim_is_own;
    if (own) {
      if (!top || top->bytes < buckets_[*own].bytes + length) {
        victim = *own;
      } else {
        victim = top->bucket;
      }
      victim_is_own = victim == *own;
    } else {
      if (!top || top->bytes < length) return refuse();
      victim = top->bucket;
      victim_is_own = false;
    }
    FlowBucket& v = buckets_[victim];
    std::uint64_t n = std::clamp<std::uint64_t>((v.packets + (victim_is_own ? 1 : 0)) / 2, 1, kMaxVictimDrops);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (v.packets == 0) return refuse();
      Bucket freed;
      QueuedPacket gone = remove_head(victim, freed);
      free_slots_.push_back(freed);
      add(stats_.overlimit_drops, 1);
      dropped += 1;
      if (v.packets == 0) {
        deactivate(victim);
        free_bucket(victim);
      }
    }
  }

  // Place the packet in its flow's bucket, or in a bucket taken for a new flow.
  Bucket b;
  if (own) {
    b = *own;
    if (buckets_[b].packets == 0) {
      free_buckets_[cls].erase(b);
      emptied_buckets_[cls].erase(b);
    }
  } else {
    auto taken = take_bucket(cls);
    if (!taken) {
      free_slots_.push_back(slot);
      return refuse();
    }
    b = *taken;
    FlowBucket& bucket = buckets_[b];
    if (bucket.key) flows_.erase(*bucket.key);
    bucket = FlowBucket{};
    bucket.key = key;
    flows_.emplace(std::move(key), b);
  }
  SharedBytes destination = packet.destination;
  append(b, slot, std::move(packet));
  FlowBucket& bucket = buckets_[b];
  if (!by_destination_.contains(b)) {
    by_destination_.append(destination, cls, ListKind::New, b);
    if (is_in_flight(cls, destination)) {
      parked_[cls].insert(destination);
    } else {
      schedule_.push_back(cls, ListKind::New, b);
    }
    bucket.deficit = mtu_;
    stats_.active_buckets += 1;
  }
  if (bucket.packets == 1 && schedule_.on_schedule(b)) scheduled_[cls] += 1;
  stats_.queued_packets += 1;
  stats_.queued_bytes += length;
  queued_by_class_[cls] += 1;
  raise(stats_.peak_packets, stats_.queued_packets + stats_.selected_packets);
  raise(stats_.peak_bytes, stats_.queued_bytes + stats_.selected_bytes);
  raise(stats_.peak_active_buckets, stats_.active_buckets);

  if (scheduled_before == 0 && scheduled_[cls] > 0) {
    add(stats_.notifications, 1);
    wake = true;
  }
  return dropped;
}

bool FlowQueue::ok_to_drop(FlowBucket& bucket, const QueuedPacket& p, Instant now) {
  // The dequeue test of RFC 8289, over the bytes of the whole queue.
  auto sojourn = since(now, p.enqueued_at);
  if (stats_.queued_bytes - p.data.size() <= mtu_ || sojourn < kCodelTarget) {
    bucket.first_above_time.reset();
    return false;
  }
  if (!bucket.first_above_time) {
    bucket.first_above_time = now + kCodelInterval;
    return false;
  }
  return now >= *bucket.first_above_time;
}

FlowQueue::Selection FlowQueue::select(std::uint8_t cls, Instant now) {
  Selection out;
  std::size_t in_flight = in_flight_[cls].size();
  if (in_flight > 15) return out;
  std::uint64_t reserved = outstanding_[cls] + 15 - in_flight;
  if (reserved > 47 || stopped_) return out;
  const std::size_t limit = std::min<std::uint64_t>(kBatchPackets, 48 - reserved);

  std::unique_ptr<SelectedBatch>& batch = out.batch;
  for (;;) {
    Bucket b = schedule_.head(cls, ListKind::New);
    if (b == index::kNoBucket) b = schedule_.head(cls, ListKind::Old);
    if (b == index::kNoBucket) break;
    FlowBucket& bucket = buckets_[b];
    if (bucket.deficit <= 0) {
      bucket.deficit += mtu_;
      if (bucket.key) to_old_lists(b);
      continue;
    }
    if (bucket.packets == 0) {
      bucket.first_above_time.reset();
      bucket.dropping = false;
      if (schedule_.kind(b) == ListKind::New) {
        to_old_lists(b);
      } else {
        deactivate(b);
        free_bucket(b);
      }
      continue;
    }
    if (is_in_flight(cls, bucket.key->destination)) {
      parked_[cls].insert(bucket.key->destination);
      scheduled_[cls] -= 1;
      schedule_.remove(b);
      continue;
    }

    // Serve b: CoDel over its head packets until one is taken, the batch cannot take it, or the
    // bucket runs empty.
    bool dropped_entering = false;
    bool dropped_in_loop = false;
    bool take = false;
    while (bucket.packets > 0) {
      const QueuedPacket& p = *slots_[*bucket.head].packet;
      const std::uint64_t length = p.data.size();
      bool fits = !batch || (index::BytesEqual{}(p.destination, batch->destination) &&
                             p.context == batch->context && batch->ip_bytes + length <= kBatchBytes);
      if (!fits && !dropped_entering && !dropped_in_loop) break;
      bool ok = ok_to_drop(bucket, p, now);
      if (dropped_in_loop) {
        if (ok) {
          if (bucket.drop_next) bucket.drop_next = control_law(*bucket.drop_next, bucket.count);
        } else {
          bucket.dropping = false;
        }
      }
      if (!fits) break;
      if (dropped_entering) {
        take = true;
        break;
      }
      bool loop_drop = false;
      if (bucket.dropping && !ok) {
        bucket.dropping = false;
        take = true;
        break;
      }
      if (bucket.dropping) {
        if (!bucket.drop_next || now < *bucket.drop_next) {
          take = true;
          break;
        }
        if (bucket.count < std::numeric_limits<std::uint32_t>::max()) bucket.count += 1;
        dropped_in_loop = true;
        loop_drop = true;
      } else {
        if (!ok) {
          take = true;
          break;
        }
        std::uint32_t delta = bucket.count > bucket.lastcount ? bucket.count - bucket.lastcount : 0;
        std::uint32_t count = 1;
        if (delta >= 2 && bucket.drop_next && now - *bucket.drop_next < 16 * kCodelInterval) count = delta;
        bucket.count = bucket.lastcount = count;
        bucket.dropping = true;
        bucket.drop_next = control_law(now, bucket.count);
        loop_drop = false;
      }
      // Mark or drop the head packet.
      auto& head = slots_[*bucket.head].packet->data;
      if (flow_queue::mark_congestion(head)) {
        add(stats_.ecn_marks, 1);
        if (loop_drop && bucket.drop_next) bucket.drop_next = control_law(*bucket.drop_next, bucket.count);
        take = true;
        break;
      }
      Bucket freed;
      QueuedPacket gone = remove_head(b, freed);
      free_slots_.push_back(freed);
      add(stats_.codel_drops, 1);
      out.codel_drops += 1;
      dropped_entering = !loop_drop;
      dropped_in_loop = loop_drop;
    }
    if (!take) {
      if (bucket.packets > 0) break;
      continue;
    }

    // Take the head packet into the batch.
    Bucket slot;
    QueuedPacket p = remove_head(b, slot);
    const std::uint64_t length = p.data.size();
    bucket.deficit -= static_cast<std::int64_t>(length);
    stats_.selected_packets += 1;
    stats_.selected_bytes += length;
    raise(stats_.peak_selected_packets, stats_.selected_packets);
    stats_.queue_residence.record(since(now, p.enqueued_at));
    if (!batch) {
      batch.reset(new SelectedBatch());
      if (!spare_packets_.empty()) {
        batch->packets = std::move(spare_packets_.back());
        spare_packets_.pop_back();
      } else {
        batch->packets.reserve(kBatchPackets);
      }
      if (!spare_slots_.empty()) {
        batch->slots = std::move(spare_slots_.back());
        spare_slots_.pop_back();
      } else {
        batch->slots.reserve(kBatchPackets);
      }
      batch->destination = p.destination;
      batch->context = p.context;
      batch->context_extra = p.context_extra;
      batch->selected_at = now;
      batch->traffic_class = cls;
    }
    batch->packets.push_back(std::move(p.data));
    batch->slots.push_back(slot);
    batch->ip_bytes += length;
    batch->oldest_enqueued_at = std::min(batch->oldest_enqueued_at, p.enqueued_at);
    if (batch->packets.size() >= limit) break;
  }

  if (batch) {
    in_flight_[cls].push_back(batch->destination);
    outstanding_[cls] += batch->packets.size();
    add(stats_.batches, 1);
  }
  return out;
}

bool FlowQueue::retire(SelectedBatch& batch, Instant now) {
  const std::uint8_t cls = batch.traffic_class;
  const std::uint64_t n = batch.slots.size();
  for (Bucket slot : batch.slots) free_slots_.push_back(slot);
  stats_.selected_packets -= n;
  stats_.selected_bytes -= batch.ip_bytes;
  outstanding_[cls] -= n;
  auto& in_flight = in_flight_[cls];
  if (auto it = std::ranges::find_if(in_flight, [&](const SharedBytes& d) { return index::BytesEqual{}(d, batch.destination); });
      it != in_flight.end()) {
    *it = std::move(in_flight.back());
    in_flight.pop_back();
  }
  if (parked_[cls].erase(batch.destination) > 0) {
    by_destination_.for_each(*batch.destination, cls, [&](Bucket b) {
      if (!schedule_.on_schedule(b) && buckets_[b].packets > 0) scheduled_[cls] += 1;
      ListKind kind = by_destination_.kind(b);
      schedule_.remove(b);
      schedule_.push_back(cls, kind, b);
    });
  }
  stats_.selected_residence.record(since(now, batch.selected_at));
  stats_.offer_to_completion.record(since(now, batch.oldest_enqueued_at));
  if (!batch.delivered) add(stats_.selected_drops, n);
  // Its lists serve the next batches (a batch that went undelivered drops its packets here).
  constexpr std::size_t kSpareLists = 32;
  if (spare_slots_.size() < kSpareLists) {
    batch.slots.clear();
    spare_slots_.push_back(std::move(batch.slots));
  }
  if (spare_packets_.size() < kSpareLists && batch.packets.capacity() > 0) {
    batch.packets.clear();
    spare_packets_.push_back(std::move(batch.packets));
  }
  if (queued_by_class_[cls] > 0 && !stopped_) {
    add(stats_.notifications, 1);
    return true;
  }
  return false;
}

std::uint64_t FlowQueue::stop() {
  stopped_ = true;
  std::uint64_t discarded = stats_.queued_packets;
  while (auto top = backlog_.top()) {
    Bucket freed;
    QueuedPacket gone = remove_head(top->bucket, freed);
    free_slots_.push_back(freed);
  }
  by_destination_.clear([&](Bucket b) {
    schedule_.remove(b);
    emptied_buckets_[b % 2].erase(b);
    free_bucket(b);
    stats_.active_buckets -= 1;
  });
  add(stats_.cancelled_packets, discarded);
  return discarded;
}

SelectedBatch::~SelectedBatch() {
  if (queue) queue->retire(*this);
}

// --- the operations with their lock -----------------------------------------------------------

namespace flow_queue {

std::chrono::steady_clock::time_point scale_duration_by_inverse_sqrt(std::chrono::steady_clock::time_point base,
                                                                     std::chrono::nanoseconds interval,
                                                                     std::uint64_t count) {
  double n = static_cast<double>(count == 0 ? 1 : count);
  double seconds = static_cast<double>(interval.count()) / 1e9 / std::sqrt(n);
  auto d = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
  return base + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

bool mark_congestion(std::span<std::uint8_t> packet) {
  if (packet.empty()) return false;
  std::uint8_t version = packet[0] >> 4;
  if (version == 6 && packet.size() >= 40) {
    if ((packet[1] & 0x30) == 0) return false;
    packet[1] |= 0x30;
    return true;
  }
  if (version == 4 && packet.size() >= 20) {
    std::size_t header = 4u * (packet[0] & 0x0F);
    if (header < 20 || packet.size() < header || (packet[1] & 0x03) == 0) return false;
    // Only the first header word changes: the checksum follows it without summing the header again.
    const auto old_word = static_cast<std::uint16_t>(packet[0] << 8 | packet[1]);
    packet[1] |= 0x03;
    const auto new_word = static_cast<std::uint16_t>(packet[0] << 8 | packet[1]);
    const std::uint16_t checksum = common::update_internet_checksum(
        static_cast<std::uint16_t>(packet[10] << 8 | packet[11]), old_word, new_word);
    packet[10] = static_cast<std::uint8_t>(checksum >> 8);
    packet[11] = static_cast<std::uint8_t>(checksum);
    return true;
  }
  return false;
}

common::Result<std::uint64_t, VpnError> insert(VpnOutboundQueue& queue, QueuedPacket packet) {
  bool wake = false;
  std::uint64_t dropped;
  {
    common::PoisonGuard hold(queue.mutex_);
    if (hold.poisoned()) return std::unexpected(VpnError::message("VPN outbound queue state is poisoned"));
    std::uint8_t cls = packet.traffic_class;
    dropped = queue.state_.insert(std::move(packet), wake);
    if (wake) queue.notify_[cls & 1].notify_one();
  }
  return dropped;
}

common::Result<std::unique_ptr<SelectedBatch>, VpnError> select_batch(const std::shared_ptr<VpnOutboundQueue>& queue,
                                                                      std::uint8_t cls,
                                                                      std::shared_ptr<status::VpnRuntimeState> runtime) {
  if (cls > 1) return std::unique_ptr<SelectedBatch>();
  FlowQueue::Selection selection;
  Instant now = queue->clock_->now();
  {
    common::PoisonGuard hold(queue->mutex_);
    if (hold.poisoned()) return std::unexpected(VpnError::message("VPN outbound queue state is poisoned"));
    selection = queue->state_.select(cls, now);
    // Set under the lock, so that a batch never retires against a queue that did not count it.
    if (selection.batch) {
      selection.batch->queue = queue;
      selection.batch->runtime = runtime;
    }
  }
  if (runtime) {
    for (std::uint64_t i = 0; i < selection.codel_drops; ++i) runtime->record_activity();
  }
  if (selection.batch) {
    relay_lib::metrics::send_phases::record_success(relay_lib::metrics::SendPhaseMetrics::global(),
                                                    relay_lib::metrics::Scope::ReservedLiveSession,
                                                    relay_lib::metrics::Phase::SelectedQueueOldest,
                                                    selection.batch->oldest_enqueued_at, now);
  }
  return std::move(selection.batch);
}

}  // namespace flow_queue

}  // namespace mesh_vpn::service::sender
