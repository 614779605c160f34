// The first worker of a Home device's stack worker set: the device stack's runner, until the
// forwarder's token is cancelled or the runner ends. Its return ends the worker, which stops the
// group.
//
//   co_await HomeStackWorkers::run_stack(std::move(part.runner), forwarder_token);
//
// Cancelling drops the runner (the stack's TCP part stops) and logs nothing; a runner error is
// logged once, "Home userspace stack stopped" with `error`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/rt/cancellation.h"
#include "ipstack_bridge/tcp/runner.h"

namespace mesh_vpn::userspace_gateway::home_forwarder {

struct HomeStackWorkers {
  static boost::asio::awaitable<void> run_stack(ipstack_bridge::tcp::TcpRunner runner, common::rt::CancellationToken token);
};

}  // namespace mesh_vpn::userspace_gateway::home_forwarder
