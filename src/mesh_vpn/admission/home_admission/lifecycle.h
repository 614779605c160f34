// The life of admitted Home sessions on top of the lease table: whether a lease is still the
// device's current one, retiring every session, expiring what ran out (idle leases, and the host
// access policy at its deadline), handing out the sessions that still wait for their retirement
// on the packet device, and the wait until the next of these is due.
//
//   for (;;) {
//     co_await lifecycle::wait_until_due(*state);            // a deadline, or a change
//     for (auto& lease : co_await lifecycle::retire_expired(*state)) {
//       if (co_await device.retire_home(lease)) co_await lifecycle::forget_retired(*state, lease);
//     }
//   }
//
// Lock order: the host access policy lock before the lease table lock.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "mesh_vpn/admission/admission_state.h"

namespace mesh_vpn::admission::home_admission::lifecycle {

// `Security` "Home lease is no longer current" unless the identity still maps to this very lease
// and it is not idle; a Home lease's authorization must revalidate (its error as it is).
boost::asio::awaitable<common::Result<void, VpnError>> check_lease_current(AdmissionState& state, LeaseHandle lease);
// Retires every Home session and signals the change.
boost::asio::awaitable<void> retire_all(AdmissionState& state);
// Clears a host access policy at or past its deadline (retiring every session), expires idle
// leases (signalling when one went), and returns every lease still waiting in retired_sessions.
boost::asio::awaitable<std::vector<LeaseHandle>> retire_expired(AdmissionState& state);
// Drops the lease from retired_sessions when its session id still names this very lease.
boost::asio::awaitable<void> forget_retired(AdmissionState& state, LeaseHandle lease);
// Returns at once while retirement work waits; else when the earlier of the policy deadline and
// the first lease deadline comes, or a change is signalled (registered before the deadlines are
// read, so a change meanwhile is not lost).
boost::asio::awaitable<void> wait_until_due(AdmissionState& state);

}  // namespace mesh_vpn::admission::home_admission::lifecycle
