// One device TCP connection to the Home DNS virtual endpoint: the device side and the resolver
// side of the connection driven together until both have ended.
//
//   home_dns::tcp::ServeInputs inputs{.authorization = a, .budget = b, .share = s, .cancel = session,
//                                     .upstream = {{resolver}, false}};
//   auto ended = co_await home_dns::tcp::serve(stream, std::move(inputs));   // never a braced temporary
//   if (!ended) close_stream(std::move(stream));   // else the stream closes in order when dropped
//
// The first side to fail ends the other (through a connection token under `cancel`); the result
// is that first failure, or nothing when the device closed its input and every query has its
// answer. A DNS observer, when the device's share allows one, watches both streams of the
// connection and records each query's outcome in the device's authorization.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "ipstack_bridge/tcp/stream.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/userspace_gateway/home_budget.h"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/resolver.h"
#include "mesh_vpn/userspace_gateway/home_mdns.h"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {

struct ServeInputs {
  admission::home_authorization::HomeAuthorization authorization;
  std::shared_ptr<home_budget::HomeBudget> budget;
  std::shared_ptr<home_budget::HomeDeviceShare> share;
  common::rt::CancellationToken cancel;
  HomeDnsUpstreamConfig upstream;
  std::shared_ptr<const home_mdns::HomeMdns> mdns;
  bool observe = true;  // attach a DNS observer when the device's share allows one
};

boost::asio::awaitable<common::Result<void, VpnError>> serve(ipstack_bridge::tcp::TcpStream& stream, ServeInputs inputs);

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
