// The shared pieces of the batched unidirectional sender: the queued members and the queue that
// cuts them into batches (at most 32 members, a member above 31,790 bytes alone, an optional
// byte budget), the send checks every batch and direct send runs, the sender's member counter,
// and the pruning of members whose requester stopped waiting.
//
//   MemberQueue queue;                               // used under its owner's lock only
//   queue.enqueue(std::move(member));
//   if (auto batch = queue.next_batch(true, budget)) write(std::move(*batch));
//   ... queue.finish(batch->destination);
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/rt/oneshot.h"
#include "common/rt/semaphore.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/transport/send_error.h"

namespace relay_lib::transport::batched_uni_sender {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kReceiveLimit = 1'049'088;
inline constexpr std::size_t kMaxBatchMembers = 32;
inline constexpr std::size_t kAloneAbove = 31'790;

// A destination of queued members: an optional handle identity, compared by value.
struct DestinationKey {
  std::optional<std::array<std::uint64_t, 2>> handle;
  friend auto operator<=>(const DestinationKey&, const DestinationKey&) = default;
};

// The outcome a requester learns for its member.
using MemberResult = common::Result<void, SendError>;

// A member's payload: a readable range [head, size) of a shared finished buffer.
struct PayloadBuffer {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::size_t head = 0;
  std::size_t readable() const { return bytes ? bytes->size() - head : 0; }
};

namespace buffer {
// The bytes of the payload not yet written: its readable range less the write position (none once
// the position has reached the range's end).
inline std::size_t unsent_len(const PayloadBuffer& payload, std::size_t written) {
  const std::size_t readable = payload.readable();
  return written < readable ? readable - written : 0;
}
}  // namespace buffer

struct ResidenceTiming {
  metrics::PhaseCell* cell;
  Instant queued;
};

struct QueuedMember {
  PayloadBuffer payload;
  std::size_t written = 0;
  std::optional<ResidenceTiming> residence;
  common::rt::oneshot::Sender<MemberResult> completion;
  DestinationKey destination;
  // The sender's member permit, given back when the member is dropped; none for a member that
  // holds no place of a sender.
  std::optional<common::rt::Semaphore::Permit> permit = std::nullopt;

  std::size_t remaining() const { return buffer::unsent_len(payload, written); }
  bool abandoned() const { return !completion.receiver_alive(); }
};

// The member's bytes from `written` to the end of its readable range.
std::span<const std::uint8_t> unsent_bytes(const QueuedMember& member);

struct Batch {
  DestinationKey destination;
  std::vector<QueuedMember> members;  // queue order, room for 32
};

class MemberQueue {
 public:
  void enqueue(QueuedMember member);
  // The next ready destination's batch, or none; members abandoned at the front are dropped.
  std::optional<Batch> next_batch(bool budgeted, std::uint64_t budget, Instant now = std::chrono::steady_clock::now());
  void finish(const DestinationKey& destination);

  std::size_t ready_count() const { return ready_ring_.size(); }
  bool in_flight(const DestinationKey& destination) const { return in_flight_.contains(destination); }

 private:
  std::deque<DestinationKey> ready_ring_;
  std::set<DestinationKey> ready_set_;
  std::map<DestinationKey, std::deque<QueuedMember>> queues_;
  std::set<DestinationKey> in_flight_;
};

// Removes, keeping the order of the rest, every member whose requester stopped waiting; a removed
// member's running residence timing records a cancelled observation.
void expire_queued_packets(std::vector<QueuedMember>& members, Instant now = std::chrono::steady_clock::now());

// ---- send checks ----------------------------------------------------------------------------
common::Result<void, SendError> check_payload_size(std::size_t length);
// An expiry at or before `now` has passed.
common::Result<void, SendError> check_not_expired(std::optional<Instant> expiry,
                                                               Instant now = std::chrono::steady_clock::now());
Instant earliest_expiry(Instant deadline, std::optional<Instant> expiry);
// The error for a timeout that fired: expired when the expiry has passed, else `message`.
SendError check_expiry_or(std::optional<Instant> expiry, std::string_view message,
                          Instant now = std::chrono::steady_clock::now());

// The sender's count of sends in progress. A guard holds one until it is dropped.
class MemberGuard {
 public:
  MemberGuard(MemberGuard&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)), before_(other.before_) {}
  MemberGuard& operator=(MemberGuard&&) = delete;
  ~MemberGuard();
  // The sends already in progress when this one was counted.
  std::uint64_t before() const { return before_; }

 private:
  friend common::Result<MemberGuard, SendError> reserve_member(std::atomic<std::uint64_t>& counter);
  MemberGuard(std::atomic<std::uint64_t>* counter, std::uint64_t before) : counter_(counter), before_(before) {}
  std::atomic<std::uint64_t>* counter_;
  std::uint64_t before_;
};

// "batch sender capacity exhausted" when the counter is at its largest value (unchanged then).
common::Result<MemberGuard, SendError> reserve_member(std::atomic<std::uint64_t>& counter);

}  // namespace relay_lib::transport::batched_uni_sender
