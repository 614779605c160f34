#include "relay_lib/transport/batched_uni_sender/members.h"

#include <algorithm>

#include "common/result.h"

namespace relay_lib::transport::batched_uni_sender {

namespace {
constexpr std::uint64_t kBudgetCeiling = UINT64_MAX - 128;  // 2^64 - 129
}

std::span<const std::uint8_t> unsent_bytes(const QueuedMember& member) {
  return std::span(*member.payload.bytes).subspan(member.payload.head + member.written);
}

void MemberQueue::enqueue(QueuedMember member) {
  auto key = member.destination;
  queues_[key].push_back(std::move(member));
  if (!in_flight_.contains(key) && ready_set_.insert(key).second) ready_ring_.push_back(key);
}

std::optional<Batch> MemberQueue::next_batch(bool budgeted, std::uint64_t budget, Instant now) {
  while (!ready_ring_.empty()) {
    auto key = ready_ring_.front();
    ready_ring_.pop_front();
    ready_set_.erase(key);
    Batch batch{key, {}};
    batch.members.reserve(kMaxBatchMembers);
    std::uint64_t total = 0;
    bool total_valid = true;
    auto found = queues_.find(key);
    if (found == queues_.end()) continue;
    auto& queue = found->second;
    while (batch.members.size() < kMaxBatchMembers && !queue.empty()) {
      auto& front = queue.front();
      std::uint64_t size = front.remaining();
      bool candidate_valid = total_valid && total <= UINT64_MAX - size;
      std::uint64_t candidate = candidate_valid ? total + size : 0;
      if (front.abandoned()) {
        queue.pop_front();
        continue;
      }
      if (!batch.members.empty()) {
        if (batch.members.front().remaining() > kAloneAbove || size > kAloneAbove) break;
      }
      if (budgeted && !batch.members.empty()) {
        if (!candidate_valid) break;
        std::uint64_t n = batch.members.size();
        std::uint64_t framing = 64 * n + 64;
        if (candidate > kBudgetCeiling - std::min(framing, kBudgetCeiling)) break;
        if (candidate + framing + 128 > budget) break;  // cannot wrap: candidate + framing <= 2^64 - 129
      }
      QueuedMember member = std::move(front);
      queue.pop_front();
      if (auto residence = std::exchange(member.residence, std::nullopt)) {
        residence->cell->record(metrics::Outcome::Succeeded, now - residence->queued);
      }
      batch.members.push_back(std::move(member));
      total = candidate;
      total_valid = candidate_valid;
    }
    if (queue.empty()) {
      queues_.erase(found);
      if (batch.members.empty()) continue;  // every member of this destination was abandoned
    }
    in_flight_.insert(key);
    return batch;
  }
  return std::nullopt;
}

void MemberQueue::finish(const DestinationKey& destination) {
  in_flight_.erase(destination);
  auto found = queues_.find(destination);
  if (found != queues_.end() && !found->second.empty() && ready_set_.insert(destination).second) {
    ready_ring_.push_back(destination);
  }
}

void expire_queued_packets(std::vector<QueuedMember>& members, Instant now) {
  std::erase_if(members, [now](QueuedMember& member) {
    if (!member.abandoned()) return false;
    if (auto residence = std::exchange(member.residence, std::nullopt)) {
      residence->cell->record(metrics::Outcome::Cancelled, now - residence->queued);
    }
    return true;  // dropping the member closes its result channel
  });
}

common::Result<void, SendError> check_payload_size(std::size_t length) {
  if (length == 0) return std::unexpected(SendError::of(SendError::Kind::EmptyPayload, "empty batch sender payload"));
  if (length > kReceiveLimit) {
    return std::unexpected(SendError::of(SendError::Kind::PayloadTooLarge, "batch sender payload exceeds receive limit"));
  }
  return {};
}

namespace {
SendError expired() {
  return SendError::of(SendError::Kind::Expired, "signed packet expired before transport emission");
}
}  // namespace

common::Result<void, SendError> check_not_expired(std::optional<Instant> expiry, Instant now) {
  if (expiry && now >= *expiry) return std::unexpected(expired());
  return {};
}

Instant earliest_expiry(Instant deadline, std::optional<Instant> expiry) {
  return expiry && *expiry < deadline ? *expiry : deadline;
}

SendError check_expiry_or(std::optional<Instant> expiry, std::string_view message, Instant now) {
  if (expiry && now >= *expiry) return expired();
  return SendError::of(SendError::Kind::TimedOut, message);
}

MemberGuard::~MemberGuard() {
  if (counter_) counter_->fetch_sub(1, std::memory_order_acq_rel);
}

common::Result<MemberGuard, SendError> reserve_member(std::atomic<std::uint64_t>& counter) {
  auto before = counter.load(std::memory_order_relaxed);
  do {
    if (before == UINT64_MAX) {
      return std::unexpected(SendError::of(SendError::Kind::SenderCapacity, "batch sender capacity exhausted"));
    }
  } while (!counter.compare_exchange_weak(before, before + 1, std::memory_order_acq_rel));
  return MemberGuard(&counter, before);
}

}  // namespace relay_lib::transport::batched_uni_sender
