// TcpSocketPool: one budget of TCP sockets shared by several userspace stacks (one per admitted
// Home device); each stack that uses it holds one TcpPoolLease, whose pool's per-lease maximum is
// the stack's socket limit. The lease goes back to the pool when its last reference goes.
//
//   auto pool = socket_pool::TcpSocketPool::create(256, 16, 4, 64);   // elastic capacity 192
//   auto lease = (*pool)->reserve_lease();      // "TCP pool lease capacity exhausted" at 16
//   options.with_shared_tcp_pool(*lease);       // the stack's socket limit becomes 64
//   auto socket = (*lease)->reserve_socket();   // a TcpPoolReservation, or the refusing limit
//
// A reservation counts one socket under its lease until it is dropped (refund_permit). The first
// protected_per_lease sockets of a lease are its protected share; every further one is elastic.
// Every share (protected_per_lease sockets) is set aside for each lease when the pool is made; a
// lease may go beyond it, up to per_lease_max, into the elastic capacity that all leases share.
// The counters (and each lease's socket count) sit under the pool's one mutex, held for a few
// comparisons only. Once that mutex is poisoned every operation fails or logs, and no counter
// changes again.
#pragma once

#include <cstddef>
#include <memory>
#include <variant>

#include "common/io_error.h"
#include "common/poison_mutex.h"
#include "common/result.h"
#include "ipstack_bridge/tcp/packet_input/admission_queue.h"

namespace ipstack_bridge::tcp::socket_pool {

class TcpPoolLease;
class TcpPoolReservation;

// Gives one reserved socket back to its lease (the elastic count too when the socket was
// elastic). Reports nothing: a poisoned pool or an underflow is logged and changes nothing.
// A TcpPoolReservation calls it when dropped.
void refund_permit(TcpPoolLease& lease);

class TcpSocketPool : public std::enable_shared_from_this<TcpSocketPool> {
 public:
  // Both counters 0. Invalid input (EINVAL): "TCP protected capacity exceeds pool" when
  // lease_limit × protected_per_lease overflows or exceeds total (checked first), "TCP lease
  // capacity exceeds pool policy" when per_lease_max exceeds total or is below the protected share.
  static common::Result<std::shared_ptr<TcpSocketPool>, common::IoError> create(
      std::size_t total, std::size_t lease_limit, std::size_t protected_per_lease, std::size_t per_lease_max);

  // A new lease, holding the pool; would-block (EAGAIN) "TCP pool lease capacity exhausted" when
  // lease_limit leases exist, EIO "TCP pool accounting poisoned".
  common::Result<std::shared_ptr<TcpPoolLease>, common::IoError> reserve_lease();

  std::size_t per_lease_max() const { return per_lease_max_; }
  std::size_t lease_limit() const { return lease_limit_; }
  std::size_t protected_per_lease() const { return protected_per_lease_; }
  // total − lease_limit × protected_per_lease.
  std::size_t elastic_capacity() const { return elastic_capacity_; }
  std::size_t leases_in_use() const;
  // Elastic sockets held over all leases.
  std::size_t elastic_in_use() const;

  // Marks the accounting broken, as a holder that failed half-way would.
  void poison_for_test() { mutex_.poison(); }

 private:
  friend class TcpPoolLease;
  friend void refund_permit(TcpPoolLease& lease);
class TcpPoolReservation;

// Gives one reserved socket back to its lease (the elastic count too when the socket was
// elastic). Reports nothing: a poisoned pool or an underflow is logged and changes nothing.
// A TcpPoolReservation calls it when dropped.
void refund_permit(TcpPoolLease& lease);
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
  mutable common::PoisonMutex mutex_;
  std::size_t leases_in_use_ = 0;
  std::size_t elastic_in_use_ = 0;
};

// Why reserve_socket refused, with the capacity to report: SharedLeaseCapacity with the
// pool's per_lease_max, or SharedElasticCapacity with its elastic capacity.
struct TcpPoolRefusal {
  packet_input::TcpAdmissionQueue limit;
  std::size_t capacity;
  bool operator==(const TcpPoolRefusal&) const = default;
};

// One stack's share of a pool, shared by reference count; the last reference gives it back.
class TcpPoolLease : public std::enable_shared_from_this<TcpPoolLease> {
 public:
  TcpPoolLease(const TcpPoolLease&) = delete;
  TcpPoolLease& operator=(const TcpPoolLease&) = delete;
  ~TcpPoolLease() { pool_->release_shared_lease(); }

  std::size_t per_lease_max() const { return pool_->per_lease_max(); }
  const std::shared_ptr<TcpSocketPool>& pool() const { return pool_; }

  // One more socket under this lease, or the limit that refuses it; EIO "TCP pool accounting
  // poisoned". Allocates nothing: the reservation is one more reference to the lease.
  common::Result<std::variant<TcpPoolReservation, TcpPoolRefusal>, common::IoError> reserve_socket();
  // Sockets reserved under this lease now.
  std::size_t sockets() const;

 private:
  friend class TcpSocketPool;
  friend void refund_permit(TcpPoolLease& lease);
  // Only for a lease the pool has counted.
  explicit TcpPoolLease(std::shared_ptr<TcpSocketPool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<TcpSocketPool> pool_;
  std::size_t sockets_ = 0;  // guarded by the pool's mutex
};

// One socket reserved under a lease; holds the lease and refunds the socket when dropped.
class TcpPoolReservation {
 public:
  TcpPoolReservation(TcpPoolReservation&&) noexcept = default;
  TcpPoolReservation& operator=(TcpPoolReservation&& other) noexcept {
    if (this != &other) {
      reset();
      lease_ = std::move(other.lease_);
    }
    return *this;
  }
  ~TcpPoolReservation() { reset(); }

  const std::shared_ptr<TcpPoolLease>& lease() const { return lease_; }
  // Refunds now (the reservation is then empty).
  void reset() {
    if (auto lease = std::move(lease_)) refund_permit(*lease);
  }

 private:
  friend class TcpPoolLease;
  explicit TcpPoolReservation(std::shared_ptr<TcpPoolLease> lease) : lease_(std::move(lease)) {}
  std::shared_ptr<TcpPoolLease> lease_;
};

}  // namespace ipstack_bridge::tcp::socket_pool
