// ManagedSenderPool: bounds how many managed payloads are being prepared at once. While the pool
// is limited, a preparation takes one of its permits without waiting, or fails at once; while it
// is not, no permit is needed. The permits are created by the first use that needs them.
//
//   ManagedSenderPool pool(32);
//   auto permit = pool.prepare();          // std::nullopt inside: the pool is not limited
//   if (!permit) return permit.error();    // "managed sender preparation capacity exhausted"
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "common/once_cell.h"
#include "common/result.h"
#include "common/rt/semaphore.h"
#include "relay_lib/transport/send_error.h"

namespace relay_lib::transport {

class ManagedSenderPool {
 public:
  static constexpr std::size_t kDefaultPermits = 32;

  explicit ManagedSenderPool(std::size_t permits = kDefaultPermits, bool limited = true)
      : capacity_(permits), limited_(limited) {}

  common::Result<std::optional<common::rt::Semaphore::Permit>, SendError> prepare() const;
  void set_limited(bool limited);
  // No permit is handed out afterwards; those out stay valid.
  void close() { permits().close(); }

 private:
  common::rt::Semaphore& permits() const;

  std::size_t capacity_;
  // Shared, so that a permit handed out may outlive the pool.
  mutable common::OnceCell<std::shared_ptr<common::rt::Semaphore>> permits_;
  mutable std::mutex mutex_;
  bool limited_;
};

}  // namespace relay_lib::transport
