#include "mesh_vpn/admission/classic/address_pool.h"

#include "common/log.h"
#include "common/result.h"

namespace mesh_vpn::admission::classic {
namespace {
constexpr std::string_view kTarget = "mesh_vpn::admission::classic";
}  // namespace

AddressReservation::~AddressReservation() {
  if (pool_) pool_->release(address_);
}

std::shared_ptr<AddressPool> AddressPool::create() {
  std::shared_ptr<AddressPool> pool(new AddressPool());
  for (std::uint32_t last = 2; last <= 254; ++last) pool->state_.free.insert(Ipv4((10u << 24) | (77u << 16) | last));
  return pool;
}

common::Result<std::optional<AddressReservation>, VpnError> AddressPool::take() {
  Ipv4 address;
  {
    Hold state(*this);
    if (state->broken) return std::unexpected(VpnError::state("VPN host address pool is unavailable"));
    if (state->free.empty()) return std::optional<AddressReservation>();
    address = *state->free.begin();
    state->free.erase(state->free.begin());
  }
  return std::optional<AddressReservation>(std::in_place, address, shared_from_this());
}

void AddressPool::release(Ipv4 address) noexcept {
  bool returned = false;
  try {
    Hold state(*this);
    if (!state->broken) {
      state->free.insert(address);
      returned = true;
    }
  } catch (...) {
    // The insertion ran out of memory; the hold has marked the set broken.
  }
  if (returned) return;
  // The lease that held the address is gone, so nobody else will return it: it stays out of the
  // pool for the rest of the run, and this is the only trace of that.
  try {
    common::log::warn(kTarget, "tunnel address lost: the VPN host address pool is unavailable",
                      {{"address", address.to_string()}});
  } catch (...) {
  }
}

}  // namespace mesh_vpn::admission::classic
