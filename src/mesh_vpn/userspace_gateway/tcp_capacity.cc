// The gateway's TCP accept loop under its elastic connection limit, and the destination rules it
// applies to each connection.
#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "common/rt/select.h"
#include "mesh_vpn/userspace_gateway/gateway.h"

namespace mesh_vpn::userspace_gateway {

namespace asio = boost::asio;

namespace {

constexpr const char* kCapacityLog = "mesh_vpn::userspace_gateway";
// The stack's TCP settings that the gateway stack is built with, reported when the loop starts.
constexpr std::uint64_t kReportedReceiveWindow = 393'216;
constexpr std::uint64_t kReportedSendWindow = 819'200;
constexpr std::uint64_t kReportedStaging = 32'768;

const asio::ip::address_v4 kGatewayDnsV4({10, 77, 0, 1});
const asio::ip::address_v6 kGatewayDnsV6({0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// Other ports on the gateway's DNS address are treated as ordinary destinations.
bool is_gateway_dns(const SocketAddress& destination) {
  return destination.port() == 53 && is_gateway_dns_address(destination.address());
}

bool in_v4(std::uint32_t address, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

}  // namespace

bool is_gateway_dns_address(const asio::ip::address& address) {
  return address.is_v4() ? address.to_v4() == kGatewayDnsV4 : address.to_v6() == kGatewayDnsV6;
}

// Classifies only and refuses nothing itself: the answer goes to the lease callback, which decides
// whether the traffic may pass.
bool internet_destination(const SocketAddress& destination) {
  if (is_gateway_dns(destination)) return true;
  const auto address = destination.address();
  if (address.is_v4()) {
    const auto a = address.to_v4().to_uint();
    if (in_v4(a, 0x0a000000, 8) || in_v4(a, 0x7f000000, 8) || in_v4(a, 0xac100000, 12) || in_v4(a, 0xc0a80000, 16)) {
      return false;
    }
    if (in_v4(a, 0xa9fe0000, 16) || in_v4(a, 0xe0000000, 4) || a == 0xffffffff) return false;
    return true;
  }
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return false;
  const auto bytes = v6.to_bytes();
  // The first two bytes are enough for these prefixes. An address starting fd77 gives 0xfd77 &
  // 0xfe00 = 0xfc00 and so counts as unique local.
  const unsigned first = (unsigned{bytes[0]} << 8) | bytes[1];
  if ((first & 0xfe00) == 0xfc00 || (first & 0xffc0) == 0xfe80 || (first & 0xff00) == 0xff00) return false;
  return true;
}

// A DNS connection to the gateway becomes one target per configured server, which connect_first
// then tries at the same time. With no servers the list is empty, and connect_first reports
// EINVAL.
std::vector<SocketAddress> gateway_dns_targets(const SocketAddress& destination,
                                               const std::vector<common::ip_network::IpAddress>& servers) {
  if (!is_gateway_dns(destination)) return {destination};
  std::vector<SocketAddress> targets;
  targets.reserve(servers.size());
  for (const auto& server : servers) targets.emplace_back(dns_server_address(server), 53);
  return targets;
}

asio::ip::address dns_server_address(const common::ip_network::IpAddress& server) {
  if (server.is_v4()) return server;
  return asio::ip::address_v6(server.to_v6().to_bytes());  // flow information and scope 0
}

namespace {

// Grows by half, but by at least 64: 100 becomes 164 and 200 becomes 300. At the ceiling it
// returns the ceiling itself, which is how both callers see that no step is left.
std::uint64_t next_limit(std::uint64_t limit, std::uint64_t ceiling) {
  const std::uint64_t step = std::max<std::uint64_t>(64, limit / 2);
  // The sum is held at the largest value so that it cannot wrap round to a small limit.
  const std::uint64_t sum =
      limit > std::numeric_limits<std::uint64_t>::max() - step ? std::numeric_limits<std::uint64_t>::max() : limit + step;
  return std::min(ceiling, sum);
}

// The semaphore counts in size_t; a ceiling beyond it is held at its largest value.
std::size_t permit_count(std::uint64_t n) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::size_t>::max()));
}

}  // namespace

// The semaphore is made with the whole ceiling and all but the initial permits are held back, one
// guard per growth step. With an initial 256 and a ceiling of 1000, the guards hold 128, 192, 288
// and 136 permits, for limits of 384, 576, 864 and 1000.
TcpCapacity::TcpCapacity(std::uint64_t ceiling)
    : ceiling_(ceiling),
      initial_(std::min(ceiling, kTcpInitialLimitCap)),
      limit_(initial_),
      permits_(std::make_shared<common::rt::Semaphore>(permit_count(ceiling))) {
  // Every step's permits are taken out now, so that only the initial ones are free.
  for (std::uint64_t limit = initial_, next = next_limit(limit, ceiling_); next > limit;
       limit = next, next = next_limit(limit, ceiling_)) {
    auto step = permits_->try_acquire_many(permit_count(next - limit));
    if (step) held_back_.push_back(std::move(*step));
  }
}

// Moves to the next limit by dropping the oldest guard. The constructor walked the same next_limit
// sequence, so the front guard holds exactly the permits between limit_ and next; changing the
// order or the formula in one place alone breaks that.
bool TcpCapacity::grow() {
  const std::uint64_t next = next_limit(limit_, ceiling_);
  if (next <= limit_ || held_back_.empty()) return false;
  held_back_.pop_front();  // its permits come free (to a waiter first)
  limit_ = next;
  return true;
}

// Accepts connections until cancelled or until the listener ends. A permit is taken before each
// accept, so at the limit new connections stay in the stack and are not accepted.
asio::awaitable<void> UserspaceGateway::tcp_capacity(TcpCapacityInputs inputs) {
  auto executor = co_await asio::this_coro::executor;
  TcpCapacity capacity(inputs.ceiling);
  common::log::info(kCapacityLog, "userspace gateway TCP capacity ready",
                    {{"initial", std::to_string(capacity.initial())},
                     {"ceiling", std::to_string(capacity.ceiling())},
                     {"memory_bytes", std::to_string(inputs.memory_bytes)},
                     {"receive_window_bytes", std::to_string(kReportedReceiveWindow)},
                     {"send_window_bytes", std::to_string(kReportedSendWindow)},
                     {"receive_staging_bytes", std::to_string(kReportedStaging)},
                     {"send_staging_bytes", std::to_string(kReportedStaging)}});
  for (;;) {
    auto permit = capacity.permits().try_acquire();
    // Growth is tried first; only when the ceiling is reached does the loop wait for a running
    // connection to give its permit back.
    while (!permit) {
      if (capacity.grow()) {
        common::log::info(kCapacityLog, "userspace gateway TCP capacity increased",
                          {{"limit", std::to_string(capacity.limit())}, {"ceiling", std::to_string(capacity.ceiling())}});
        permit = capacity.permits().try_acquire();
        continue;
      }
      common::log::warn(kCapacityLog, "TCP connection capacity reached; applying backpressure",
                        {{"capacity", std::to_string(capacity.limit())}});
      auto cancelled = inputs.cancel.cancelled();
      auto freed = capacity.permits().acquire();
      auto first = co_await common::rt::select_random(std::move(cancelled), std::move(freed));
      if (first.index() == 0) co_return;
      auto& got = std::get<1>(first);
      // A failed acquire means no permit can come any more, so the loop ends.
      if (!got) co_return;
      permit.emplace(std::move(*got));
    }
    auto cancelled = inputs.cancel.cancelled();
    auto next = inputs.listener.next();
    auto first = co_await common::rt::select_random(std::move(cancelled), std::move(next));
    if (first.index() == 0) co_return;
    auto& stream = std::get<1>(first);
    if (!stream) co_return;  // the stack's TCP part is gone
    // Seen from the stack, the remote end is the device and the local end is the address the
    // device dialled.
    const auto source = to_socket_address(stream->remote());
    const auto destination = to_socket_address(stream->local());
    // The request carries the permit, so the slot is freed when the connection's task ends and not
    // when this loop moves on.
    TcpEgressRequest request{.destinations = gateway_dns_targets(destination, inputs.dns_servers),
                             .source = source,
                             .destination = destination,
                             .stream = std::move(*stream),
                             .permit = std::move(*permit),
                             .leases = inputs.leases,
                             .cancel = inputs.cancel,
                             .internet_destination = internet_destination(destination)};
    // Each connection runs on a strand of its own, so its two copy directions never run at once
    // while separate connections can run in parallel.
    asio::co_spawn(asio::make_strand(executor), tcp_egress(std::move(request)), asio::detached);
  }
}

}  // namespace mesh_vpn::userspace_gateway
