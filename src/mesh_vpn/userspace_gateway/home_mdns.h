// The Home mDNS query: an admitted device's question for a name under "local" (A or AAAA),
// answered by asking the home network's multicast DNS responders from the host, one-shot
// (legacy unicast: one query per address family from an ephemeral port, the answer comes back
// by unicast to it), and turned into an ordinary unicast DNS answer for the device.
//
//   HomeMdns context{.scope = scope_source, .accepts_source = sources_check};
//   auto answer = co_await HomeMdns::resolve(&context, query, authorization, cancel);
//   if (answer && !*answer) nothing_found();        // 2 s passed, or no responder answered
//
// The whole query is bounded by 2 s and runs under the device's authorization guard; the scope
// of the home interface is read at the start and again before an answer is handed back (an
// interface that changed meanwhile discards it). A socket reads at most 64 datagrams; answers are
// taken only from port 5353, from no unspecified or multicast source, and only from sources the
// context accepts (the home networks, a link-local source on the home interface). Every socket
// belongs to the query and is closed when it ends.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/io_error.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/userspace_gateway/home_mdns_scope.h"
#include "mesh_vpn/userspace_stack/dns_message.h"

namespace mesh_vpn::userspace_gateway::home_mdns {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::size_t kMdnsDatagramLimit = 64;
inline constexpr std::size_t kMdnsLargestDatagram = 4096;
inline constexpr std::chrono::seconds kMdnsQueryDeadline{2};

// Whether an answer from this source may be used.
using SourceCheck = std::function<bool(const boost::asio::ip::udp::endpoint&)>;

// The Home mDNS context of one admitted device, built when its Home forwarding is prepared.
struct HomeMdns {
  ScopeSource scope;
  SourceCheck accepts_source;

  // `Security` "Home multicast DNS scope is unavailable" without a context; else the answer, no
  // answer (the 2 s passed, every exchange read nothing usable), or the error of the query.
  static boost::asio::awaitable<common::Result<std::optional<userspace_stack::dns_message::Bytes>, VpnError>> resolve(
      const HomeMdns* context, userspace_stack::dns_message::Bytes query,
      admission::home_authorization::HomeAuthorization authorization, common::rt::CancellationToken cancel);

  // A socket with IP_MULTICAST_IF on `address`, IP_MULTICAST_TTL 255, bound to `address` port 0.
  static boost::asio::awaitable<common::Result<boost::asio::ip::udp::socket, common::IoError>> open_ipv4_socket(
      std::array<std::uint8_t, 4> address);
  // An IPv6-only socket with IPV6_MULTICAST_IF on the scope id, hop limit 255, bound to it.
  static boost::asio::awaitable<common::Result<boost::asio::ip::udp::socket, common::IoError>> open_ipv6_socket(
      HomeMdnsScope::Ipv6 address);
};

}  // namespace mesh_vpn::userspace_gateway::home_mdns
