// The owned send of a Home control payload bound to the device's authorization: the send runs
// against the caller's cancellation and deadline, and only while the device's Home authorization
// stays valid (checked before the send starts, watched while it runs and checked again after
// it). A revocation, a lapsed authorization or a changed endpoint drops the send where it stands:
// its stream is reset and its reservation goes back, so nothing of it reaches the device.
//
//   auto outcome = co_await home_authorization::race_owned_send(token, clock->sleep_until(at), authorization,
//                                                               mesh::send_owned_payload(*engine, prepared, payload));
//   if (outcome.kind != OwnedSendOutcome::Kind::Finished) ...     // the caller's own error
//   else if (!outcome.result) fail(outcome.result.error());       // the authorization's or the send's
//
// Ties go to the caller: a token already cancelled ends the race as Cancelled before the send
// may progress, and an elapsed deadline before the send's result is looked at.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::admission::home_authorization {

struct OwnedSendOutcome {
  enum class Kind { Cancelled, DeadlineReached, Finished };
  Kind kind = Kind::Finished;
  // Finished: the send's result, or the authorization's error that ended it (the send dropped).
  common::Result<void, VpnError> result{};
};

boost::asio::awaitable<OwnedSendOutcome> race_owned_send(common::rt::CancellationToken token,
                                                         boost::asio::awaitable<void> deadline,
                                                         HomeAuthorization authorization,
                                                         boost::asio::awaitable<common::Result<void, VpnError>> send);

}  // namespace mesh_vpn::admission::home_authorization
