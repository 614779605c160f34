// The pairing host task of a run: it keeps a device in the middle of pairing up to date between
// its own requests. At every change of the pairing and at the active pairing's deadline it pushes
// the pairing as it stands, as a state frame, to the device whose secure session is bound to it
// (a decline or cancel in the administration, a code that expired while the device waits).
//
//   workers.spawn(pairing::host::run(runtime->pairing, workers_token));
//
// A push is best effort: a session that ended, a stopped engine or a failed send is dropped
// without a word, and the next change or deadline pushes again.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/pairing/host.h"

namespace mesh_vpn::pairing::host {

// Ends, with success, only once `token` is cancelled (also in the middle of a push). The first
// push follows the first change or deadline, none at the start.
boost::asio::awaitable<common::Result<void, VpnError>> run(std::shared_ptr<PairingHost> pairing,
                                                           common::rt::CancellationToken token);

// One push: the state after the expiry check (which signals nothing) to the bound device, when
// there is one and its engine still runs; the endpoint check's, the encoding's or the send's
// error otherwise.
boost::asio::awaitable<common::Result<void, VpnError>> publish_state(std::shared_ptr<PairingHost> pairing);

}  // namespace mesh_vpn::pairing::host
