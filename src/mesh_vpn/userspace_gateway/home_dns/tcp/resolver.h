// The resolver side of one device's Home DNS-over-TCP connection: it takes the device's framed
// queries from the query channel, sends each to the home resolver over one TCP connection of its
// own (or, for a local name or a datagram-only resolver, by datagram), matches every upstream
// answer to its pending query by question key and hands back, one record at a time on the
// response channel, the answer or a SERVFAIL built from the query.
//
//   auto side = tcp::serve_connection({.authorization = a, .cancel = token,
//                                      .queries = std::move(query_rx), .responses = response_tx,
//                                      .upstream = {{resolver}, false}, .mdns = mdns});
//   auto ended = co_await std::move(side);
//
// Every pending query ends exactly once: its answer, its datagram result, its 5 s deadline, an
// upstream failure (every query sent upstream gets a SERVFAIL, lower message ID first, and the
// next query connects again with a generation one higher) or the end of the connection. Upstream
// frames are read only when asked for; 16 unmatched frames in a row end the connection. It logs
// nothing: the error that ended it is its result.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/pending.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/dns_observer.h"
#include "mesh_vpn/userspace_gateway/home_mdns.h"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {

inline constexpr std::size_t kQueryChannelCapacity = 16;
inline constexpr std::uint64_t kUnmatchedResponseLimit = 15;

// The pending entry of an answered query and the answer (or SERVFAIL) bytes; dropping it gives
// the query's capacity back.
struct HomeDnsTcpResponse {
  PendingEntry entry;
  std::vector<std::uint8_t> answer;
};

struct HomeDnsUpstreamConfig {
  std::vector<boost::asio::ip::tcp::endpoint> resolvers;  // tried in order
  bool datagram = false;                                  // every query by datagram
};

struct ResolverInputs {
  admission::home_authorization::HomeAuthorization authorization;
  common::rt::CancellationToken cancel;
  common::rt::Receiver<HomeDnsTcpQuery> queries;
  common::rt::BoundedSender<HomeDnsTcpResponse> responses;
  HomeDnsUpstreamConfig upstream;
  std::shared_ptr<const home_mdns::HomeMdns> mdns;
  std::shared_ptr<home_forwarder::dns_observer::DnsObserver> observer;  // told of the host's own SERVFAILs
};

// Runs the resolver to its end, then shuts the upstream connection down; nothing once the query
// channel has closed and no query is pending, else the error that ended it. Run it on a strand.
boost::asio::awaitable<common::Result<void, VpnError>> serve_connection(ResolverInputs inputs);

// The failure class of a query's error: 0 timeout, 1 transport (Io), 2 protocol; nothing for
// another kind, which ends the connection instead of failing one query.
std::optional<std::uint8_t> failure_class(const VpnError& error);

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
