// The delivery of one Home directory frame to one member: only under the member's Home
// authorization, held confirmed for the whole delivery, so that a revocation of the member waits
// until the delivery has ended (or been dropped) and a revocation that came first fails it at once.
//
//   auto sent = co_await directory::deliver_to_member(identity, frame, lease->home, send);
//   if (!sent) log::warn(target, "Home directory frame was not delivered", {{"error", sent.error().text()}});
//
// The caller may drop a delivery unfinished (its send bound): that releases everything it holds.
// Nothing is logged or retried here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "mesh_vpn/admission/client_leases.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::home_runtime::directory {

// The guarded send of a payload to one Home device under its authorization.
using HomeDeviceSend = std::function<boost::asio::awaitable<common::Result<void, VpnError>>(
    std::vector<std::uint8_t> payload, std::string target, admission::home_authorization::HomeAuthorization authorization)>;

// The confirmation's error (`HomeReadmissionRequired`, "Home authorization state is unavailable",
// the relay lookup's), or the send's, unchanged.
boost::asio::awaitable<common::Result<void, VpnError>> deliver_to_member(std::string recipient,
                                                                        std::shared_ptr<const std::vector<std::uint8_t>> frame,
                                                                        std::shared_ptr<admission::HomeLease> member,
                                                                        HomeDeviceSend send);

}  // namespace mesh_vpn::home_runtime::directory
