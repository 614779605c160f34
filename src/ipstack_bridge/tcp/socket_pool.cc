/*
 * Keeps the counts of leases and sockets within a pool's fixed limits, each change made under the
 * pool's one mutex. A lease points to its pool and a reservation to its lease, so an owner
 * outlives what it has counted and the refund on destruction still finds its counters. Whether a
 * socket is protected or elastic is stored nowhere: reserving and refunding both work it out from
 * the lease's current count, so their two comparisons must stay in step.
 */
#include "ipstack_bridge/tcp/socket_pool.h"

#include <cerrno>
#include <string>

#include "common/log.h"
#include "common/result.h"

namespace ipstack_bridge::tcp::socket_pool {
namespace {
constexpr std::string_view kTarget = "ipstack_bridge::tcp::socket_pool";
constexpr std::string_view kPoisoned = "TCP pool accounting poisoned";

common::IoError poisoned() { return common::IoError(EIO, std::string(kPoisoned)); }
}  // namespace

common::Result<std::shared_ptr<TcpSocketPool>, common::IoError> TcpSocketPool::create(std::size_t total,
                                                                                      std::size_t lease_limit,
                                                                                      std::size_t protected_per_lease,
                                                                                      std::size_t per_lease_max) {
  std::size_t protected_total = 0;
  // The overflow test comes first, so a wrapped product is never compared. Passing it also keeps
  // the subtraction below from wrapping: total 10 with 3 leases of 2 leaves 10 − 6 = 4 elastic.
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
    common::PoisonGuard lock(mutex_);
    if (lock.poisoned()) return std::unexpected(poisoned());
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

std::size_t TcpSocketPool::elastic_in_use() const {
  std::lock_guard lock(mutex_);
  return elastic_in_use_;
}

// Runs from a lease's destructor, which has nobody to return an error to, hence the log. It takes
// the mutex itself, so the caller must not hold it.
void TcpSocketPool::release_shared_lease() {
  common::PoisonGuard lock(mutex_);
  if (lock.poisoned()) {
    common::log::error(kTarget, "TCP pool lease refund failed", {{"error", kPoisoned}});
    return;
  }
  if (leases_in_use_ == 0) {
    common::log::error(kTarget, "TCP pool lease accounting underflow");
    return;
  }
  --leases_in_use_;
}

common::Result<std::variant<TcpPoolReservation, TcpPoolRefusal>, common::IoError> TcpPoolLease::reserve_socket() {
  TcpSocketPool& pool = *pool_;
  {
    common::PoisonGuard lock(pool.mutex_);
    if (lock.poisoned()) return std::unexpected(poisoned());
    const std::size_t held = sockets_;
    // Checked before the elastic capacity, so a lease at its maximum reports that limit even when
    // the elastic sockets are used up too. A refusal is a normal result and leaves both counters
    // as they were.
    if (held >= pool.per_lease_max_) {
      return TcpPoolRefusal{packet_input::TcpAdmissionQueue::SharedLeaseCapacity, pool.per_lease_max_};
    }
    // `held` excludes the new socket: with a share of 4, held 3 makes the fourth, still protected,
    // and held 4 makes the fifth, the first elastic one.
    if (held >= pool.protected_per_lease_) {  // the new socket is elastic
      if (pool.elastic_in_use_ >= pool.elastic_capacity_) {
        return TcpPoolRefusal{packet_input::TcpAdmissionQueue::SharedElasticCapacity, pool.elastic_capacity_};
      }
      ++pool.elastic_in_use_;
    }
    sockets_ = held + 1;
  }
  // Only a reference count moves here; the socket counted above is refunded when it goes.
  return TcpPoolReservation(shared_from_this());
}

std::size_t TcpPoolLease::sockets() const {
  std::lock_guard lock(pool_->mutex_);
  return sockets_;
}

void refund_permit(TcpPoolLease& lease) {
  TcpSocketPool& pool = *lease.pool_;
  common::PoisonGuard lock(pool.mutex_);
  if (lock.poisoned()) {
    common::log::error(kTarget, "TCP pool permit refund failed", {{"error", kPoisoned}});
    return;
  }
  const std::size_t held = lease.sockets_;
  if (held == 0) {
    common::log::error(kTarget, "TCP pool socket accounting underflow");
    return;
  }
  // Here `held` still includes the socket, hence > where reserving has >=: with a share of 4,
  // going from 5 to 4 returns an elastic socket, from 4 to 3 a protected one. The order of refunds
  // does not matter, since only the count decides.
  if (held > pool.protected_per_lease_) {  // the socket going back is elastic
    if (pool.elastic_in_use_ == 0) {
      common::log::error(kTarget, "TCP pool elastic accounting underflow");
      return;
    }
    --pool.elastic_in_use_;
  }
  lease.sockets_ = held - 1;
}

}  // namespace ipstack_bridge::tcp::socket_pool
