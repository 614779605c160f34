// What the Home DNS-over-TCP loops share: a send on a bounded channel that waits for room.
//
//   auto send = send_or(tx, record, VpnError::state("... closed"));   // built before the wait
//   if (auto sent = co_await std::move(send); !sent) ...
//
// Include only in files that use it: it pulls in the channels.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/channel.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {

// Waits for room and sends; `closed` once the receiver is gone (the value is then dropped).
template <typename T>
boost::asio::awaitable<common::Result<void, VpnError>> send_or(common::rt::BoundedSender<T>& tx, T& value,
                                                              VpnError closed) {
  auto slot = co_await tx.reserve();
  if (!slot || !std::move(*slot).send(std::move(value))) co_return std::unexpected(std::move(closed));
  co_return common::Result<void, VpnError>();
}

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
