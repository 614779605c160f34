#include "mesh_vpn/userspace_gateway/home_forwarder/tcp.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "common/rt/deadline.h"
#include "common/rt/select.h"
#include "common/rt/task_set.h"
#include "mesh_vpn/userspace_gateway/gateway.h"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/serve.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/stack.h"
#include "mesh_vpn/userspace_gateway/host_addresses.h"
#include "mesh_vpn/userspace_gateway/tcp_copy.h"

namespace mesh_vpn::userspace_gateway::home_forwarder::tcp {

namespace asio = boost::asio;
using ipstack_bridge::tcp::TcpStream;

namespace {

constexpr const char* kTcpLog = "mesh_vpn::userspace_gateway::home_forwarder::tcp";

VpnError forwarder_cancelled() { return VpnError::state("Home forwarder was cancelled"); }

bool from_device(const ipstack::wire::IpEndpoint& source, const std::array<std::uint8_t, 16>& ipv6,
                 const std::array<std::uint8_t, 4>& ipv4) {
  if (const auto* v4 = std::get_if<ipstack::wire::Ipv4Address>(&source.addr)) return v4->octets == ipv4;
  return std::get<ipstack::wire::Ipv6Address>(source.addr).octets == ipv6;
}

// The device's DNS over TCP, with the resolvers its DNS policy names.
asio::awaitable<common::Result<void, VpnError>> serve_dns(TcpStream& stream, const HostDnsPolicy& dns,
                                                         const HomeAuthorization& authorization,
                                                         common::rt::CancellationToken session, DnsInputs inputs,
                                                         const asio::ip::tcp::endpoint& destination) {
  if (dns.kind == HomeDnsPolicy::CurrentNetwork) {
    co_return std::unexpected(VpnError::security("current-network DNS cannot enter Home virtual DNS"));
  }
  const auto& permitted = authorization.inner()->grant().route_set.virtual_dns;
  const bool allowed = std::any_of(permitted.begin(), permitted.end(), [&](const auto& address) {
    return address == destination.address();
  });
  if (!allowed) co_return std::unexpected(VpnError::security("Home policy does not permit virtual DNS"));
  home_dns::tcp::HomeDnsUpstreamConfig upstream;
  for (const auto& server : dns.servers) {
    upstream.resolvers.emplace_back(server.address(), server.port());
    if (dns.kind == HomeDnsPolicy::StrictHome) break;  // one home resolver
  }
  // Named: g++ 12 destroys a braced temporary of an awaited call twice.
  home_dns::tcp::ServeInputs serve_inputs{.authorization = authorization,
                                          .budget = std::move(inputs.budget),
                                          .share = std::move(inputs.share),
                                          .cancel = std::move(session),
                                          .upstream = std::move(upstream),
                                          .mdns = std::move(inputs.mdns)};
  co_return co_await home_dns::tcp::serve(stream, std::move(serve_inputs));
}

}  // namespace

std::string endpoint_text(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

bool host_access_refused(const asio::ip::address& destination, std::uint16_t port,
                         host_addresses::HostAddresses* addresses) {
  static const auto gateway = asio::ip::make_address_v4("10.77.0.1");
  if (destination.is_v4() && destination.to_v4() == gateway) return port != 53;
  if (is_host_loopback(destination) || destination.is_unspecified()) return true;
  return addresses ? addresses->holds(destination) : host_addresses::host_holds(destination);
}

bool host_access_refused(const asio::ip::address& destination, std::uint16_t port) {
  return host_access_refused(destination, port, nullptr);
}

HostAccess::HostAccess(std::shared_ptr<host_addresses::HostAddresses> addresses, asio::ip::address destination,
                       std::uint16_t port)
    : addresses_(std::move(addresses)), destination_(destination), port_(port) {
  decide();
}

void HostAccess::decide() {
  // The generation first: a change during the decision moves it, and the next look decides again.
  if (addresses_) generation_ = addresses_->generation();
  refused_ = host_access_refused(destination_, port_, addresses_.get());
}

bool HostAccess::refused() {
  if (!addresses_ || addresses_->generation() != generation_) decide();
  return refused_;
}

asio::awaitable<common::Result<asio::ip::tcp::socket, VpnError>> connect_guarded(const HomeAuthorization& authorization,
                                                                                common::rt::CancellationToken session,
                                                                                asio::ip::tcp::endpoint destination) {
  auto clock = authorization.inner()->clock();
  auto body = [](std::shared_ptr<common::rt::Clock> clock, common::rt::CancellationToken session,
                 asio::ip::tcp::endpoint destination) -> asio::awaitable<common::Result<asio::ip::tcp::socket, VpnError>> {
    if (session.is_cancelled()) co_return std::unexpected(forwarder_cancelled());
    // An aborted connect ends with a value of its own (the abort's error), so whether the limit
    // ran out is told by the timer itself; a connect that succeeded at that moment still stands.
    bool expired = false;
    auto timer = [](std::shared_ptr<common::rt::Clock> clock, common::rt::Clock::Instant until,
                    bool& expired) -> asio::awaitable<void> {
      co_await clock->sleep_until(until);
      expired = true;
    };
    const auto until = clock->now() + kHomeTcpConnectTimeout;
    auto timed = common::rt::with_timer(UserspaceGateway::connect_tcp(destination), timer(clock, until, expired));
    auto outcome = co_await common::rt::until_cancelled(std::move(timed), session);
    if (!outcome || session.is_cancelled()) co_return std::unexpected(forwarder_cancelled());
    if (*outcome && **outcome) co_return std::move(***outcome);
    if (!*outcome || expired)
      co_return std::unexpected(VpnError::connection_timeout(endpoint_text(destination.address(), destination.port())));
    co_return std::unexpected(VpnError::io(std::move((**outcome).error())));
  };
  co_return co_await admission::home_authorization::run_while_valid<asio::ip::tcp::socket>(
      authorization, body(std::move(clock), std::move(session), destination));
}

asio::awaitable<common::Result<void, VpnError>> copy_guarded(const HomeAuthorization& authorization,
                                                            common::rt::CancellationToken session, TcpStream stream,
                                                            asio::ip::tcp::socket host) {
  auto pair = std::make_shared<TcpCopyPair>(TcpCopyPair{std::move(stream), std::move(host)});
  auto body = [](std::shared_ptr<TcpCopyPair> pair,
                 common::rt::CancellationToken session) -> asio::awaitable<common::Result<void, VpnError>> {
    if (session.is_cancelled()) co_return std::unexpected(forwarder_cancelled());
    auto copied = co_await common::rt::until_cancelled(copy_tcp(pair), session);
    if (!copied || session.is_cancelled()) co_return std::unexpected(forwarder_cancelled());
    if (*copied != 0) co_return std::unexpected(VpnError::io(common::IoError(*copied)));
    co_return common::Result<void, VpnError>{};
  };
  auto copied = co_await admission::home_authorization::run_while_valid<void>(authorization, body(pair, session));
  boost::system::error_code ignored;
  pair->socket.close(ignored);
  if (!copied) ipstack_bridge::tcp::close_stream(std::move(pair->stream));
  co_return copied;
}

asio::awaitable<void> forward_stream(TcpStream stream, HostDnsPolicy dns, HomeAuthorization authorization,
                                     common::rt::CancellationToken session, DnsInputs dns_inputs) {
  const auto source = to_socket_address(stream.remote());
  const auto destination = to_socket_address(stream.local());
  auto ended = [&](const VpnError& error) {
    common::log::debug(kTcpLog, "Home TCP forwarding ended",
                       {{"source", endpoint_text(source.address(), source.port())},
                        {"destination", endpoint_text(destination.address(), destination.port())},
                        {"error", error.text()}});
  };
  if (auto current = authorization.revalidate(); !current) {
    ended(current.error());
    co_return;
  }
  if (host_access_refused(destination.address(), destination.port())) {
    ipstack_bridge::tcp::close_stream(std::move(stream));
    ended(VpnError::security("Home host access at the gateway tunnel address needs native host forwarding"));
    co_return;
  }
  if (is_gateway_dns_address(destination.address()) && destination.port() == 53) {
    auto served = co_await serve_dns(stream, dns, authorization, session, std::move(dns_inputs), destination);
    if (!served) {
      ipstack_bridge::tcp::close_stream(std::move(stream));
      ended(served.error());
    }
    co_return;
  }
  auto host = co_await connect_guarded(authorization, session, destination);
  if (!host) {
    ipstack_bridge::tcp::close_stream(std::move(stream));
    ended(host.error());
    co_return;
  }
  auto copied = co_await copy_guarded(authorization, session, std::move(stream), std::move(*host));
  if (!copied) ended(copied.error());
}

asio::awaitable<void> worker(WorkerInputs inputs) {
  auto executor = co_await asio::this_coro::executor;
  common::rt::CancellationToken session = inputs.session;
  const common::rt::CancellationToken revoked = inputs.authorization.inner()->revocation();
  common::rt::TaskSet<void> forwarding(executor);
  auto collect = [&] {
    while (auto done = forwarding.try_join_next()) {
      if (!*done) common::log::debug(kTcpLog, "Home TCP worker failed", {{"error", done->error().text()}});
    }
  };
  for (;;) {
    if (session.is_cancelled() || revoked.is_cancelled()) break;
    collect();
    auto next = co_await common::rt::with_timer(inputs.listener.next(), stack::stopped_or_ended(forwarding, session, revoked));
    if (!next) continue;  // a cancellation or an ended task: seen at the top
    if (session.is_cancelled() || revoked.is_cancelled()) break;  // the stream, if any, is closed with it
    if (!*next) break;                                            // the listener has ended
    TcpStream stream = std::move(**next);
    if (!from_device(stream.remote(), inputs.tunnel_ipv6, inputs.tunnel_ipv4)) {
      ipstack_bridge::tcp::close_stream(std::move(stream));
      continue;
    }
    forwarding.spawn(forward_stream(std::move(stream), inputs.dns, inputs.authorization, session,
                                    {.budget = inputs.budget, .share = inputs.share, .mdns = inputs.mdns}));
  }
  session.cancel();
  co_await forwarding.join_all();
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::tcp
