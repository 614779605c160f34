/*
 * Serialises work per identity through a one-permit semaphore kept in a map entry that counts its
 * users. enter joins the entry under the mutex, drops the mutex before waiting, and passes the
 * permit and the count to a Guard, whose destructor gives both back.
 */
#include "mesh_vpn/admission/home_admission/gates.h"

#include <limits>
#include <utility>

namespace mesh_vpn::admission::home_admission {

namespace {

VpnError gates_unavailable() { return VpnError::state("Home admission state is unavailable"); }

}  // namespace

boost::asio::awaitable<common::Result<AdmissionGates::Guard, VpnError>> AdmissionGates::enter(std::string identity) {
  std::shared_ptr<common::rt::Semaphore> gate;
  {
    common::PoisonGuard hold(mutex_);
    if (mutex_.poisoned()) co_return std::unexpected(gates_unavailable());
    auto [entry, fresh] = entries_.try_emplace(identity);
    if (fresh) entry->second.gate = std::make_shared<common::rt::Semaphore>(1);
    if (entry->second.users == std::numeric_limits<std::uint64_t>::max()) co_return std::unexpected(gates_unavailable());
    // Counted before the wait, so the entry outlives every waiter; were it erased earlier, a
    // newcomer would make a second semaphore and run alongside the current holder.
    ++entry->second.users;
    gate = entry->second.gate;
  }
  // The entry is left when the wait is abandoned, whatever ends it.
  struct Leaving {
    AdmissionGates* gates;
    const std::string* identity;
    ~Leaving() {
      if (gates) gates->leave(*identity);
    }
  } leaving{this, &identity};
  auto permit = co_await gate->acquire();
  if (!permit) co_return std::unexpected(gates_unavailable());
  // From here the Guard owns the count; leaving this armed would subtract the same user twice.
  leaving.gates = nullptr;
  co_return Guard(shared_from_this(), std::move(identity), std::move(*permit));
}

void AdmissionGates::leave(const std::string& identity) {
  common::PoisonGuard hold(mutex_);
  if (mutex_.poisoned()) return;
  auto found = entries_.find(identity);
  if (found == entries_.end()) return;
  if (found->second.users <= 1) {
    entries_.erase(found);
  } else {
    --found->second.users;
  }
}

std::size_t AdmissionGates::entries() const {
  common::PoisonGuard hold(mutex_);
  return entries_.size();
}

AdmissionGates::Guard::~Guard() {
  // A moved-from Guard has a null pointer here, so only the final owner gives anything back.
  if (!gates_) return;
  permit_.release();
  gates_->leave(identity_);
}

}  // namespace mesh_vpn::admission::home_admission
