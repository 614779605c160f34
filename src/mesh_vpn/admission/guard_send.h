// A phase of a send to one admitted Home device, run only while the device's Home authorization
// holds: it is checked before the phase starts and after it ends, and the phase is dropped where
// it stands (with the payload or the prepared send it owns) the moment the authorization is
// revoked or its bound passes. The bound is the earliest of the authorization's expiry, the bound
// endpoint's deadline and 30 s from the phase's start.
//
//   auto prepared = co_await home_authorization::guard_send(authorization, prepare(payload));
//   if (!prepared) return prepared.error();         // HomeReadmissionRequired, the phase's own error
//   auto sent = co_await home_authorization::guard_send(authorization, send(std::move(*prepared)));
//
// A revocation ready together with the phase's end wins, then the bound; a success that a late
// revalidation refutes is dropped. Nothing is logged or retried.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/select.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::admission::home_authorization {

inline constexpr std::chrono::seconds kGuardedPhaseLimit{30};

// The instant the phase must have ended by: the expiry, the binding's endpoint deadline, now +
// 30 s, whichever comes first. Revalidates first.
common::Result<Instant, VpnError> guarded_phase_deadline(const HomeAuthorization& authorization);

template <typename T>
boost::asio::awaitable<common::Result<T, VpnError>> guard_send(HomeAuthorization authorization,
                                                              boost::asio::awaitable<common::Result<T, VpnError>> phase) {
  auto deadline = guarded_phase_deadline(authorization);
  if (!deadline) co_return std::unexpected(std::move(deadline.error()));
  const auto& inner = *authorization.inner();
  namespace arm = common::rt::arm;
  // One race in this order of preference; the revocation and the bound are callback waits.
  auto raced = common::rt::first_of(common::rt::Race::Fixed, arm::cancelled(inner.revocation()),
                                    arm::timer(*inner.clock(), *deadline), std::move(phase));
  auto first = co_await std::move(raced);
  if (first.index() != 2) co_return std::unexpected(VpnError::home_readmission_required());
  // The phase ended: its outcome counts only while the authorization still holds.
  if (auto valid = authorization.revalidate(); !valid) co_return std::unexpected(std::move(valid.error()));
  co_return std::move(std::get<2>(first));
}

}  // namespace mesh_vpn::admission::home_authorization
