// AddressPool: the classic host's free tunnel IPv4 addresses (10.77.0.2 to 10.77.0.254; the host
// keeps 10.77.0.1), handed out lowest first and shared by handle between classic admission, which
// takes them, and session retirement, which gives them back.
//
//   auto pool = classic::AddressPool::create();
//   auto taken = pool->take();                        // `State` error when the pool is broken
//   if (taken && *taken) { lease.ipv4 = (*taken)->address(); (*taken)->consume(); }
//   pool->release(lease.ipv4);                        // at retirement; never fails
//
// The free set and its broken mark sit under one mutex. The set is broken when a holder let an
// exception out while it held the lock (the set may then be half changed); from then on a take
// fails and a release drops its address, which is logged once per address.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/ip/address_v4.hpp>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::admission::classic {

using Ipv4 = boost::asio::ip::address_v4;

class AddressPool;

// A taken address. Dropping it while it still holds its pool gives the address back; consuming
// it lets go of the pool, so the address stays taken (the classic lease owns it from then on).
class AddressReservation {
 public:
  AddressReservation(Ipv4 address, std::shared_ptr<AddressPool> pool) : address_(address), pool_(std::move(pool)) {}
  AddressReservation(AddressReservation&&) noexcept = default;
  AddressReservation& operator=(AddressReservation&&) = delete;
  AddressReservation(const AddressReservation&) = delete;
  AddressReservation& operator=(const AddressReservation&) = delete;
  ~AddressReservation();

  Ipv4 address() const { return address_; }
  void consume() { pool_.reset(); }

 private:
  Ipv4 address_;
  std::shared_ptr<AddressPool> pool_;
};

class AddressPool : public std::enable_shared_from_this<AddressPool> {
 public:
  // The 253 addresses 10.77.0.2 to 10.77.0.254, all free.
  static std::shared_ptr<AddressPool> create();

  // The lowest free address, none when every address is taken; `State` "VPN host address pool is
  // unavailable" when the pool is broken.
  common::Result<std::optional<AddressReservation>, VpnError> take();

  // Puts the address back (an address already free stays once). Into a broken pool the address
  // is not returned: one warning names it, and the caller sees no failure.
  void release(Ipv4 address) noexcept;

 private:
  friend struct AddressPoolTestAccess;
  AddressPool() = default;

  struct Guarded {
    std::set<Ipv4> free;  // ordered by the address as a number
    bool broken = false;
  };
  // Holds the lock; marks the set broken when the holder's scope is left by an exception.
  class Hold {
   public:
    explicit Hold(AddressPool& pool) : lock_(pool.mutex_), state_(pool.state_), exceptions_(std::uncaught_exceptions()) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (std::uncaught_exceptions() > exceptions_) state_.broken = true;
    }
    Guarded& operator*() const { return state_; }
    Guarded* operator->() const { return &state_; }

   private:
    std::lock_guard<std::mutex> lock_;
    Guarded& state_;
    int exceptions_;
  };

  std::mutex mutex_;
  Guarded state_;
};

}  // namespace mesh_vpn::admission::classic
