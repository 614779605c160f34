// A Home device's stack worker set: its workers run as one group that stops as a whole when
// any of them ends or the forwarder's token is cancelled; and the group's first worker, the
// device stack's runner, until the token is cancelled or the runner ends.
//
//   co_await HomeStackWorkers::run(std::move(workers), forwarder_token);   // runner, egress, TCP, UDP
//   co_await HomeStackWorkers::run_stack(std::move(part.runner), forwarder_token);
//
// The worker that ends the group is logged, ERROR "Home stack worker failed" with `error`, only
// when it threw or was aborted; what the others do while they drain is not logged. Cancelling
// drops the runner (the stack's TCP part stops) and logs nothing; a runner error is logged once,
// "Home userspace stack stopped" with `error`, and its worker then returns normally.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/rt/cancellation.h"
#include "ipstack_bridge/tcp/runner.h"

namespace mesh_vpn::userspace_gateway::home_forwarder {

struct HomeStackWorkers {
  // Starts the workers in the order given; returns once every one of them has ended.
  static boost::asio::awaitable<void> run(std::vector<boost::asio::awaitable<void>> workers,
                                          common::rt::CancellationToken token);
  static boost::asio::awaitable<void> run_stack(ipstack_bridge::tcp::TcpRunner runner, common::rt::CancellationToken token);
};

}  // namespace mesh_vpn::userspace_gateway::home_forwarder
