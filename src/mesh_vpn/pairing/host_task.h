// The host pairing task of a run: it keeps a device in the middle of pairing over its secure
// session up to date between the device's own requests. This host does not yet pair devices over
// a secure session (pairing::host::handle_message answers nothing), so there is never a pairing
// to follow: the task holds its place among the run's workers until the run is stopped.
//
//   workers.spawn(pairing::host::run(admission->pairing, workers_token));
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::pairing::host {

// Ends, with success, only once `token` is cancelled.
boost::asio::awaitable<common::Result<void, VpnError>> run(std::shared_ptr<const void> pairing_state,
                                                           common::rt::CancellationToken token);

}  // namespace mesh_vpn::pairing::host
