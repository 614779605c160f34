// The per-device admission gates of a run: all admission work of one device (its access checks
// to the end of its commit) holds the device's one permit.
//
//   auto guard = co_await state->gates->enter(identity);
//   if (!guard) return std::unexpected(guard.error());   // the map is broken
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "common/poison_mutex.h"
#include "common/result.h"
#include "common/rt/semaphore.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::admission::home_admission {

// The per-device admission gates: one gate of one permit per identity with work in progress.
class AdmissionGates : public std::enable_shared_from_this<AdmissionGates> {
 public:
  class Guard;
  // Joins the identity's entry (made on first use) and waits for its permit. `State` "Home
  // admission state is unavailable" for a broken map or a user count at its limit.
  boost::asio::awaitable<common::Result<Guard, VpnError>> enter(std::string identity);
  std::size_t entries() const;

 private:
  struct Entry {
    std::shared_ptr<common::rt::Semaphore> gate;
    std::uint64_t users = 0;
  };
  void leave(const std::string& identity);
  mutable common::PoisonMutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// One held gate permit; dropping it gives the permit back, then leaves the entry (removed with
// its last user).
class AdmissionGates::Guard {
 public:
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) = delete;
  ~Guard();

 private:
  friend class AdmissionGates;
  Guard(std::shared_ptr<AdmissionGates> gates, std::string identity, common::rt::Semaphore::Permit permit)
      : gates_(std::move(gates)), identity_(std::move(identity)), permit_(std::move(permit)) {}
  std::shared_ptr<AdmissionGates> gates_;
  std::string identity_;
  common::rt::Semaphore::Permit permit_;
};
using AdmissionGateGuard = AdmissionGates::Guard;

}  // namespace mesh_vpn::admission::home_admission
