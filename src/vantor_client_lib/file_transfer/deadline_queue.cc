/*
 * Keeps each timer in two maps, one by key and one by deadline and sequence number. Every change
 * must update both, or a cancelled or moved timer would still fire.
 */
#include "vantor_client_lib/file_transfer/deadline_queue.h"

namespace vantor_client_lib::file_transfer {

std::size_t TimerKeyHash::operator()(const TimerKey& k) const {
  // Hashed over what equality compares: the identifier only for the kinds that carry one.
  std::array<std::uint8_t, 17> bytes{};
  // Byte 0 is the kind and bytes 1 to 16 the identifier. Engine keys leave the latter zero, so
  // equal keys hash equally.
  bytes[0] = k.kind;
  if (k.has_transfer())
    for (std::size_t i = 0; i < k.transfer.size(); ++i) bytes[i + 1] = k.transfer[i];
  return static_cast<std::size_t>(common::siphash::hash13(key, bytes));
}

void DeadlineQueue::schedule(const TimerKey& key, common::Instant deadline) {
  // The new sequence number keeps slots with equal deadlines distinct and sorts this one last.
  const Slot slot{deadline, ++sequence_};
  auto [it, fresh] = by_key_.try_emplace(key, slot);
  if (!fresh) {
    // The old slot must be erased before it is overwritten, as it is the only way back to the
    // ordered entry.
    by_deadline_.erase(it->second);
    it->second = slot;
  }
  by_deadline_.emplace(slot, key);
}

void DeadlineQueue::schedule_if_absent(const TimerKey& key, common::Instant deadline) {
  if (!contains(key)) schedule(key, deadline);
}

void DeadlineQueue::cancel(const TimerKey& key) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return;
  by_deadline_.erase(it->second);
  by_key_.erase(it);
}

std::optional<TimerKey> DeadlineQueue::pop_due(common::Instant now) {
  if (by_deadline_.empty()) return std::nullopt;
  auto first = by_deadline_.begin();
  if (first->first.first > now) return std::nullopt;
  // Copied first, because erasing the entry destroys the key it holds.
  TimerKey key = first->second;
  by_deadline_.erase(first);
  by_key_.erase(key);
  return key;
}

std::optional<common::Instant> DeadlineQueue::next_deadline() const {
  if (by_deadline_.empty()) return std::nullopt;
  return by_deadline_.begin()->first.first;
}

}  // namespace vantor_client_lib::file_transfer
