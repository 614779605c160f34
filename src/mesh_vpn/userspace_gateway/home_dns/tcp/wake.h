// What the Home DNS-over-TCP loops share: a wake-up at the first of several waits that take
// nothing (a token, a timer, a channel's readiness), after which the loop looks at its sources in
// its own fixed order; and a send on a bounded channel that waits for room.
//
//   co_await first_of(std::move(arms));            // arms: cancelled(), sleep_until(t), rx.ready()
//   auto send = send_or(tx, record, VpnError::state("... closed"));   // built before the wait
//   if (auto sent = co_await std::move(send); !sent) ...
//
// Include only in files that use it: it pulls in the select helpers.
#pragma once

#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/channel.h"
#include "common/rt/select.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {

// Earlier arms win a tie. A loser is aborted, so only waits that take nothing belong here.
inline boost::asio::awaitable<void> first_of(std::vector<boost::asio::awaitable<void>> arms) {
  if (arms.size() == 1) {
    co_await std::move(arms.front());
    co_return;
  }
  auto head = std::move(arms.front());
  arms.erase(arms.begin());
  (void)co_await common::rt::select_biased(std::move(head), first_of(std::move(arms)));
}

// The wake-up as a result, for the authorization guard.
inline boost::asio::awaitable<common::Result<void, VpnError>> woken(std::vector<boost::asio::awaitable<void>> arms) {
  co_await first_of(std::move(arms));
  co_return common::Result<void, VpnError>();
}

// Waits for room and sends; `closed` once the receiver is gone (the value is then dropped).
template <typename T>
boost::asio::awaitable<common::Result<void, VpnError>> send_or(common::rt::BoundedSender<T>& tx, T& value,
                                                              VpnError closed) {
  auto slot = co_await tx.reserve();
  if (!slot || !std::move(*slot).send(std::move(value))) co_return std::unexpected(std::move(closed));
  co_return common::Result<void, VpnError>();
}

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
