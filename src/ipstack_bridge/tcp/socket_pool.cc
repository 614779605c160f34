#include "ipstack_bridge/tcp/socket_pool.h"

#include <cerrno>

#include "common/log.h"
#include "common/result.h"

namespace ipstack_bridge::tcp::socket_pool {
namespace {
constexpr std::string_view kTarget = "ipstack_bridge::tcp::socket_pool";
}  // namespace

common::Result<std::shared_ptr<TcpSocketPool>, common::IoError> TcpSocketPool::create(std::size_t total,
                                                                                      std::size_t lease_limit,
                                                                                      std::size_t protected_per_lease,
                                                                                      std::size_t per_lease_max) {
  std::size_t protected_total = 0;
  if (__builtin_mul_overflow(lease_limit, protected_per_lease, &protected_total) || protected_total > total) {
    return std::unexpected(common::IoError(EINVAL, "TCP protected capacity exceeds pool"));
  }
  if (per_lease_max > total || per_lease_max < protected_per_lease) {
    return std::unexpected(common::IoError(EINVAL, "TCP lease capacity exceeds pool policy"));
  }
  return std::shared_ptr<TcpSocketPool>(
      new TcpSocketPool(per_lease_max, lease_limit, protected_per_lease, total - protected_total));
}

common::Result<std::shared_ptr<TcpPoolLease>, common::IoError> TcpSocketPool::reserve_lease() {
  {
    std::lock_guard lock(mutex_);
    if (leases_in_use_ >= lease_limit_) {
      return std::unexpected(common::IoError(EAGAIN, "TCP pool lease capacity exhausted"));
    }
    ++leases_in_use_;
  }
  try {
    return std::shared_ptr<TcpPoolLease>(new TcpPoolLease(shared_from_this()));
  } catch (...) {
    release_shared_lease();  // the lease counted above never came to be
    throw;
  }
}

std::size_t TcpSocketPool::leases_in_use() const {
  std::lock_guard lock(mutex_);
  return leases_in_use_;
}

void TcpSocketPool::release_shared_lease() {
  std::lock_guard lock(mutex_);
  if (leases_in_use_ == 0) {
    common::log::error(kTarget, "TCP pool lease accounting underflow");
    return;
  }
  --leases_in_use_;
}

}  // namespace ipstack_bridge::tcp::socket_pool
