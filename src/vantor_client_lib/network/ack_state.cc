/*
 * Counts registrations per sender key under one mutex and hands each count back when its
 * Registration is destroyed, so early returns and exceptions release it too. A Registration shares
 * ownership of the table, which therefore outlives it; the table itself must be owned by a
 * shared_ptr.
 */
#include "vantor_client_lib/network/ack_state.h"

namespace vantor_client_lib::network {

AckSenders::Registration::~Registration() {
  // A moved-from Registration has a null table, so a count is released once however often the
  // object moved.
  if (table_) table_->release(sender_);
}

AckSenders::Registration AckSenders::register_sender(std::string sender_key) {
  {
    std::lock_guard lock(mutex_);
    ++counts_[sender_key];
  }
  return Registration(shared_from_this(), std::move(sender_key));
}

std::optional<AckSenders::Registration> AckSenders::try_register(std::string sender_key, std::uint64_t limit) {
  {
    std::lock_guard lock(mutex_);
    auto& count = counts_[sender_key];
    if (count >= limit) {
      // The lookup above inserted a zero entry for an unknown key; with a limit of 0 it would stay
      // and inflate senders().
      if (count == 0) counts_.erase(sender_key);
      return std::nullopt;
    }
    ++count;
  }
  return Registration(shared_from_this(), std::move(sender_key));
}

void AckSenders::release(const std::string& sender_key) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(sender_key);
  if (it == counts_.end()) return;
  if (it->second <= 1) {
    counts_.erase(it);
  } else {
    --it->second;
  }
}

std::uint64_t AckSenders::count(const std::string& sender_key) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(sender_key);
  return it == counts_.end() ? 0 : it->second;
}

std::size_t AckSenders::senders() const {
  std::lock_guard lock(mutex_);
  return counts_.size();
}

}  // namespace vantor_client_lib::network
