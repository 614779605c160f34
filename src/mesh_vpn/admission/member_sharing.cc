#include "mesh_vpn/admission/member_sharing.h"

#include "mesh_vpn/admission/admission_state.h"

namespace mesh_vpn::admission {

std::optional<std::uint8_t> MemberSharingState::hidden() const {
  auto hidden = lease_->sharing_hidden();
  if (!hidden) return std::nullopt;
  return *hidden ? std::uint8_t{1} : std::uint8_t{0};
}

void MemberSharingState::raise_revision(std::uint64_t revision) const {
  std::uint64_t seen = lease_->directory_revision.load(std::memory_order_acquire);
  while (seen < revision &&
         !lease_->directory_revision.compare_exchange_weak(seen, revision, std::memory_order_acq_rel)) {
  }
}

std::optional<SharingRead> sharing_state(const ClientLease& lease) {
  if (!lease.home || !lease.home->authorization()) return std::nullopt;
  MemberSharingState state(lease.home);
  auto hidden = state.hidden();
  if (!hidden) return std::nullopt;
  return SharingRead{std::move(state), *hidden};
}

boost::asio::awaitable<std::optional<SharingRead>> current_sharing_state(AdmissionState& state, std::string identity,
                                                                         bool refresh) {
  LeaseHandle lease = co_await leases::live_lease(state, std::move(identity));
  if (!lease) co_return std::nullopt;
  if (refresh) {
    if (auto touched = co_await leases::lease_for_sender(state, lease); !touched) co_return std::nullopt;
  }
  co_return sharing_state(*lease);
}

}  // namespace mesh_vpn::admission
