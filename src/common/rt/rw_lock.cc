#include "common/rt/rw_lock.h"

namespace common::rt::rw_lock_detail {

// The permits are never closed, so a wait ends only with them (or by its abort). Free permits
// are taken at once, with no frame of the semaphore's wait.
boost::asio::awaitable<RawRwLock::Held> RawRwLock::read() {
  if (auto free = try_read()) co_return std::move(*free);
  auto held = co_await permits_.acquire();
  co_return std::move(*held);
}

boost::asio::awaitable<RawRwLock::Held> RawRwLock::write() {
  if (auto free = try_write()) co_return std::move(*free);
  auto held = co_await permits_.acquire_many(kRwLockMaxReaders);
  co_return std::move(*held);
}

}  // namespace common::rt::rw_lock_detail
