// Home TCP forwarding: the worker that takes the streams a device's stack accepted, keeps those
// from the device's own tunnel address and forwards each in a task of its own; and the guarded
// steps of one forwarding, a connect bounded by 15 s and a two-way copy, both ended by the
// session's cancellation and, through the authorization guard, by the device's authorization.
//
//   co_await tcp::worker({.listener = ..., .authorization = a, .session = token, ...});
//   auto host = co_await tcp::connect_guarded(a, token, destination);   // "connection to ... timed out"
//   auto copied = co_await tcp::copy_guarded(a, token, std::move(stream), std::move(*host));
//
// The host's own services are never a destination: the gateway tunnel address 10.77.0.1 (but its
// DNS port), loopback, IPv4-mapped IPv6 and every address of the host's interfaces are refused,
// the stream closed at once. A forwarding that fails logs DEBUG "Home TCP forwarding ended" with
// `source`, `destination` and `error` (for a refused destination "security validation failed:
// Home host access at the gateway tunnel address needs native host forwarding"); one that both
// sides close normally logs nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "ipstack_bridge/tcp/stream.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.h"
#include "mesh_vpn/userspace_gateway/host_addresses.h"

namespace mesh_vpn::userspace_gateway::home_forwarder::tcp {

inline constexpr std::chrono::seconds kHomeTcpConnectTimeout{15};

struct WorkerInputs {
  HostDnsPolicy dns;
  ipstack_bridge::tcp::TcpListener listener;
  HomeAuthorization authorization;
  common::rt::CancellationToken session;
  std::array<std::uint8_t, 16> tunnel_ipv6{};
  std::array<std::uint8_t, 4> tunnel_ipv4{};
  // For the device's DNS over TCP at the virtual DNS endpoint.
  std::shared_ptr<home_budget::HomeBudget> budget;
  std::shared_ptr<home_budget::HomeDeviceShare> share;
  std::shared_ptr<const home_mdns::HomeMdns> mdns;
};

// What a device's DNS-over-TCP connection is given beside its authorization and session.
struct DnsInputs {
  std::shared_ptr<home_budget::HomeBudget> budget;
  std::shared_ptr<home_budget::HomeDeviceShare> share;
  std::shared_ptr<const home_mdns::HomeMdns> mdns;
};

// Ends on the session's or the authorization's cancellation or the listener's end, and then
// cancels the session token and waits for its forwarding tasks.
boost::asio::awaitable<void> worker(WorkerInputs inputs);

// One device connection; its failure is DEBUG "Home TCP forwarding ended". A connection to the
// virtual DNS endpoint (10.77.0.1 or fd77:a7c1:5e3b::1, port 53) is served as DNS over TCP when
// the device's policy permits that address (`Security` "Home policy does not permit virtual DNS")
// and its DNS is not the current network's (`Security` "current-network DNS cannot enter Home
// virtual DNS").
boost::asio::awaitable<void> forward_stream(ipstack_bridge::tcp::TcpStream stream, HostDnsPolicy dns,
                                            HomeAuthorization authorization, common::rt::CancellationToken session,
                                            DnsInputs dns_inputs = {});

// `State` "Home forwarder was cancelled"; `ConnectionTimeout` with the destination; `Io`; and the
// guard's outcomes.
boost::asio::awaitable<common::Result<boost::asio::ip::tcp::socket, VpnError>> connect_guarded(
    const HomeAuthorization& authorization, common::rt::CancellationToken session,
    boost::asio::ip::tcp::endpoint destination);
// `State` "Home forwarder was cancelled"; `Io` with the first error of either direction; and the
// guard's outcomes.
boost::asio::awaitable<common::Result<void, VpnError>> copy_guarded(const HomeAuthorization& authorization,
                                                                   common::rt::CancellationToken session,
                                                                   ipstack_bridge::tcp::TcpStream stream,
                                                                   boost::asio::ip::tcp::socket host);

// 10.77.0.1 but port 53, host loopback, IPv4-mapped IPv6, or an address of the host's own
// interfaces (as `addresses` has them at the call; without it, as the calling thread's namespace
// has them).
bool host_access_refused(const boost::asio::ip::address& destination, std::uint16_t port,
                         host_addresses::HostAddresses* addresses);
bool host_access_refused(const boost::asio::ip::address& destination, std::uint16_t port);

// One flow's host access, kept with the flow: decided when the flow is made and decided again at
// the first look after the host's addresses changed, so a destination that becomes the host's
// own is refused from then on and one that stops being is let through. A look while nothing
// changed is one atomic load. Without a watch (`addresses` null) every look decides anew.
class HostAccess {
 public:
  HostAccess(std::shared_ptr<host_addresses::HostAddresses> addresses, boost::asio::ip::address destination,
             std::uint16_t port);
  bool refused();

 private:
  void decide();

  std::shared_ptr<host_addresses::HostAddresses> addresses_;
  boost::asio::ip::address destination_;
  std::uint16_t port_ = 0;
  std::uint64_t generation_ = 0;
  bool refused_ = false;
};
// "[address]:port" for IPv6, "address:port" for IPv4.
std::string endpoint_text(const boost::asio::ip::address& address, std::uint16_t port);

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::tcp
