// TcpSocketPool: one budget of TCP sockets shared by several userspace stacks (one per admitted
// Home device); each stack that uses it holds one TcpPoolLease, whose pool's per-lease maximum is
// the stack's socket limit. The lease goes back to the pool when its last reference goes.
//
//   auto pool = socket_pool::TcpSocketPool::create(256, 16, 4, 64);   // elastic capacity 192
//   auto lease = (*pool)->reserve_lease();      // "TCP pool lease capacity exhausted" at 16
//   options.with_shared_tcp_pool(*lease);       // the stack's socket limit becomes 64
//
// Every share (protected_per_lease sockets) is set aside for each lease when the pool is made; a
// lease may go beyond it, up to per_lease_max, into the elastic capacity that all leases share.
// The counters sit under the pool's one mutex, held for a few comparisons only.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "common/io_error.h"
#include "common/result.h"

namespace ipstack_bridge::tcp::socket_pool {

class TcpPoolLease;

class TcpSocketPool : public std::enable_shared_from_this<TcpSocketPool> {
 public:
  // Both counters 0. Invalid input (EINVAL): "TCP protected capacity exceeds pool" when
  // lease_limit × protected_per_lease overflows or exceeds total (checked first), "TCP lease
  // capacity exceeds pool policy" when per_lease_max exceeds total or is below the protected share.
  static common::Result<std::shared_ptr<TcpSocketPool>, common::IoError> create(
      std::size_t total, std::size_t lease_limit, std::size_t protected_per_lease, std::size_t per_lease_max);

  // A new lease, holding the pool; would-block (EAGAIN) "TCP pool lease capacity exhausted" when
  // lease_limit leases exist.
  common::Result<std::shared_ptr<TcpPoolLease>, common::IoError> reserve_lease();

  std::size_t per_lease_max() const { return per_lease_max_; }
  std::size_t lease_limit() const { return lease_limit_; }
  std::size_t protected_per_lease() const { return protected_per_lease_; }
  // total − lease_limit × protected_per_lease.
  std::size_t elastic_capacity() const { return elastic_capacity_; }
  std::size_t leases_in_use() const;

 private:
  friend class TcpPoolLease;
  TcpSocketPool(std::size_t per_lease_max, std::size_t lease_limit, std::size_t protected_per_lease,
                std::size_t elastic_capacity)
      : per_lease_max_(per_lease_max),
        lease_limit_(lease_limit),
        protected_per_lease_(protected_per_lease),
        elastic_capacity_(elastic_capacity) {}
  // Gives a lease back; an underflow is logged and changes nothing.
  void release_shared_lease();

  const std::size_t per_lease_max_;
  const std::size_t lease_limit_;
  const std::size_t protected_per_lease_;
  const std::size_t elastic_capacity_;
  mutable std::mutex mutex_;
  std::size_t leases_in_use_ = 0;
};

// One stack's share of a pool, shared by reference count; the last reference gives it back.
class TcpPoolLease {
 public:
  TcpPoolLease(const TcpPoolLease&) = delete;
  TcpPoolLease& operator=(const TcpPoolLease&) = delete;
  ~TcpPoolLease() { pool_->release_shared_lease(); }

  std::size_t per_lease_max() const { return pool_->per_lease_max(); }
  const std::shared_ptr<TcpSocketPool>& pool() const { return pool_; }

 private:
  friend class TcpSocketPool;
  // Only for a lease the pool has counted.
  explicit TcpPoolLease(std::shared_ptr<TcpSocketPool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<TcpSocketPool> pool_;
};

}  // namespace ipstack_bridge::tcp::socket_pool
