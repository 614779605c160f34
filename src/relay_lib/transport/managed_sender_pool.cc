/*
 * Hands out preparation permits without waiting, or an empty optional while the pool is unlimited.
 * The mutex guards just the `limited_` flag and is released before the semaphore is touched.
 */
#include "relay_lib/transport/managed_sender_pool.h"

#include "common/result.h"

namespace relay_lib::transport {

common::Result<std::optional<common::rt::Semaphore::Permit>, SendError> ManagedSenderPool::prepare() const {
  {
    std::lock_guard lock(mutex_);
    if (!limited_) return std::optional<common::rt::Semaphore::Permit>();
  }
  if (auto permit = permits().try_acquire()) return std::optional(std::move(*permit));
  return std::unexpected(
      SendError::of(SendError::Kind::PreparationCapacity, "managed sender preparation capacity exhausted"));
}

common::rt::Semaphore& ManagedSenderPool::permits() const {
  return *permits_.get_or_init([this] { return std::make_shared<common::rt::Semaphore>(capacity_); });
}

// Preparations begun while the pool was unlimited hold no permit, so they do not count once the
// limit is on.
void ManagedSenderPool::set_limited(bool limited) {
  std::lock_guard lock(mutex_);
  limited_ = limited;
}

}  // namespace relay_lib::transport
