// The gateway's answers to DNS queries sent to its own DNS address: a name under "local" by the
// host's own resolver, else every configured server is asked at once over UDP and the most useful
// response wins.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/log.h"
#include "common/rt/deadline.h"
#include "common/rt/task_set.h"
#include "mesh_vpn/userspace_gateway/dns.h"
#include "mesh_vpn/userspace_gateway/gateway.h"
#include "mesh_vpn/userspace_gateway/mdns.h"
#include "mesh_vpn/userspace_stack/dns_message.h"

namespace mesh_vpn::userspace_gateway {

namespace asio = boost::asio;
namespace dns_message = userspace_stack::dns_message;
using Exchanged = common::Result<std::vector<std::uint8_t>, common::IoError>;

namespace {

// An IPv6 and UDP header beside the DNS message in one tunnel packet.
constexpr std::size_t kHeaderAllowance = 48;
constexpr std::size_t kSmallestBuffer = 12;

}  // namespace

asio::awaitable<Exchanged> UserspaceGateway::dns_udp_exchange(asio::ip::udp::endpoint server,
                                                              std::vector<std::uint8_t> query, std::uint16_t tunnel_mtu,
                                                              common::rt::CancellationToken cancel) {
  auto socket = co_await connect_udp_socket(server);
  if (!socket) co_return std::unexpected(socket.error());
  auto [sent_error, sent] = co_await socket->async_send(asio::buffer(query), asio::as_tuple(asio::use_awaitable));
  if (sent_error) co_return std::unexpected(common::IoError(sent_error.value()));
  std::vector<std::uint8_t> buffer(std::max(tunnel_mtu > kHeaderAllowance ? tunnel_mtu - kHeaderAllowance : 0,
                                            kSmallestBuffer));
  auto receive = [](asio::ip::udp::socket& from,
                    std::vector<std::uint8_t>& into) -> asio::awaitable<common::Result<std::size_t, common::IoError>> {
    auto [ec, n] = co_await from.async_receive(asio::buffer(into), asio::as_tuple(asio::use_awaitable));
    // An abort is the deadline's or the token's: thrown, so that the wait reports which.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(common::IoError(ec.value()));
    co_return n;
  };
  auto timed = common::rt::with_deadline(receive(*socket, buffer), kDnsExchangeDeadline);
  auto got = co_await common::rt::until_cancelled(std::move(timed), cancel);
  if (!got) co_return std::unexpected(common::IoError(ECANCELED, "DNS exchange cancelled"));
  if (!*got) co_return std::unexpected(common::IoError(ETIMEDOUT, "DNS exchange timed out"));
  if (!**got) co_return std::unexpected((**got).error());
  buffer.resize(***got);
  co_return buffer;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> UserspaceGateway::query_dns_servers(
    std::vector<common::ip_network::IpAddress> servers, std::vector<std::uint8_t> query, std::uint16_t tunnel_mtu,
    common::rt::CancellationToken cancel) {
  std::vector<asio::ip::udp::endpoint> endpoints;
  endpoints.reserve(servers.size());
  for (const auto& server : servers) endpoints.emplace_back(dns_server_address(server), 53);
  co_return co_await query_dns_endpoints(std::move(endpoints), std::move(query), tunnel_mtu, std::move(cancel));
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> UserspaceGateway::query_dns_endpoints(
    std::vector<asio::ip::udp::endpoint> servers, std::vector<std::uint8_t> query, std::uint16_t tunnel_mtu,
    common::rt::CancellationToken cancel) {
  if (servers.empty()) co_return std::nullopt;
  common::rt::TaskSet<Exchanged> exchanges(co_await asio::this_coro::executor);
  for (const auto& server : servers) exchanges.spawn(dns_udp_exchange(server, query, tunnel_mtu, cancel));
  // An unparsable query matches no response: every exchange is then let finish for nothing.
  const auto parsed = dns_message::parse(query);
  std::optional<std::vector<std::uint8_t>> negative;
  std::optional<std::vector<std::uint8_t>> unusable;
  for (;;) {
    auto ended = co_await exchanges.join_next();
    if (!ended) break;
    if (!*ended || !**ended || !parsed) continue;  // a failed exchange is skipped
    auto& response = ***ended;
    switch (dns_message::classify_response(*parsed, response)) {
      case dns_message::kPositiveAnswer:
        exchanges.abort_all();
        co_return std::move(response);
      case dns_message::kNegativeAnswer:
        if (!negative) negative = std::move(response);
        break;
      case dns_message::kUnusableResponse:
        if (!unusable) unusable = std::move(response);
        break;
      default:
        break;
    }
  }
  if (unusable) co_return unusable;
  co_return negative;
}

asio::awaitable<void> UserspaceGateway::resolve_mdns_or_dns(GatewayDnsQuery query) {
  const auto& datagram = query.datagram;
  std::optional<std::vector<std::uint8_t>> reply;
  bool failed_locally = false;
  mdns::LocalLookup lookup = query.local_lookup ? query.local_lookup : mdns::host_lookup();
  auto local = co_await mdns::resolve_local(datagram.payload, query.tunnel_mtu, std::move(lookup));
  if (!local) {
    common::log::debug("mesh_vpn::userspace_gateway", "mDNS resolution failed; using configured DNS",
                       {{"error", local.error().text()}});
    failed_locally = true;
  } else if (*local) {
    reply = std::move(**local);
  }
  if (!reply && !failed_locally && query.ipv6_egress && !query.ipv6_egress->load()) {
    reply = dns::empty_aaaa_answer(datagram.payload);
  }
  if (!reply) reply = co_await query_dns_servers(query.servers, datagram.payload, query.tunnel_mtu, query.cancel);
  if (!reply) co_return;
  const auto destination = to_socket_address(datagram.destination);
  auto lease = co_await query.leases(to_socket_address(datagram.source).address(), internet_destination(destination));
  if (!lease) co_return;
  UdpReply answer{.payload = std::move(*reply), .source = datagram.destination, .destination = datagram.source};
  (void)co_await query.responses.send(std::move(answer));  // a closed channel drops the answer
}

}  // namespace mesh_vpn::userspace_gateway

namespace mesh_vpn::userspace_gateway::mdns {

namespace {

using Addresses = std::vector<common::ip_network::IpAddress>;

// The system resolver's addresses of `name`; EAI errors as EIO with the resolver's text.
common::Result<Addresses, common::IoError> system_lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc == EAI_NONAME || rc == EAI_NODATA) return Addresses{};
  if (rc == EAI_SYSTEM) return std::unexpected(common::IoError::last());
  if (rc != 0) return std::unexpected(common::IoError(EIO, ::gai_strerror(rc)));
  Addresses found;
  for (auto* at = list; at; at = at->ai_next) {
    if (at->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, 4);
      found.emplace_back(asio::ip::address_v4(bytes));
    } else if (at->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, 16);
      found.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  return found;
}

}  // namespace

LocalLookup host_lookup() {
  return [](std::string name) -> asio::awaitable<common::Result<Addresses, common::IoError>> {
    // A lookup blocks its thread for as long as the resolver's own time-outs last: never a
    // runtime worker.
    static asio::thread_pool pool(2);
    auto job = [](std::string name) -> asio::awaitable<common::Result<Addresses, common::IoError>> {
      co_return system_lookup(name);
    };
    try {
      co_return co_await asio::co_spawn(pool, job(std::move(name)), asio::use_awaitable);
    } catch (const std::exception& e) {
      co_return std::unexpected(common::IoError(EIO, std::string("local resolver worker failed: ") + e.what()));
    }
  };
}

asio::awaitable<common::Result<std::optional<std::vector<std::uint8_t>>, common::IoError>> resolve_local(
    std::vector<std::uint8_t> query, std::uint16_t mtu, LocalLookup lookup) {
  auto question = parse_local_question(query);
  if (!question) co_return std::nullopt;
  auto lookup_name = lookup(question->name);
  auto addresses = co_await std::move(lookup_name);
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  if (addresses->empty()) co_return std::nullopt;
  co_return build_local_answer(*question, query, std::move(*addresses), mtu);
}

}  // namespace mesh_vpn::userspace_gateway::mdns
