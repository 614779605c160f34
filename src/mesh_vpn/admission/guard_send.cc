/*
 * Computes the latest instant a guarded send phase may run to, or fails when the authorization no
 * longer revalidates.
 */
#include "mesh_vpn/admission/guard_send.h"

namespace mesh_vpn::admission::home_authorization {

common::Result<Instant, VpnError> guarded_phase_deadline(const HomeAuthorization& authorization) {
  // Revalidates, then reads the expiry under the state lock.
  auto expires_at = authorization.revalidate_for_renewal();
  if (!expires_at) return std::unexpected(std::move(expires_at.error()));
  // With 45 s of authorization left the bound is 30 s; with 12 s left it is 12.
  Instant deadline = std::min(*expires_at, authorization.inner()->clock()->now() + kGuardedPhaseLimit);
  if (const auto& binding = authorization.binding()) deadline = std::min(deadline, binding->endpoint.deadline);
  return deadline;
}

}  // namespace mesh_vpn::admission::home_authorization
