// Whether the host can reach IPv6 destinations, probed once at the start and then every 10
// seconds by a watch task that keeps the gateway's flag current.
#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/rt/select.h"
#include "common/unique_fd.h"
#include "mesh_vpn/userspace_gateway/gateway.h"

namespace mesh_vpn::userspace_gateway {

namespace asio = boost::asio;

namespace {
constexpr const char* kLog = "mesh_vpn::userspace_gateway";
constexpr std::chrono::seconds kProbeInterval{10};
const char* text(bool value) { return value ? "true" : "false"; }
}  // namespace

// Failure at any of the three steps, socket, bind or connect, reads as no IPv6, so a host with the
// protocol switched off gives false rather than an error.
bool host_has_ipv6_route() {
  // Connecting a UDP socket sends nothing: it only asks the system for a route.
  common::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return false;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return false;
  sockaddr_in6 documentation{};
  documentation.sin6_family = AF_INET6;
  documentation.sin6_port = htons(53);
  // These bytes spell 2001:db8::1, from the range reserved for documentation. A default route
  // covers it, while a host with only link-local addresses has no route to it and connect fails.
  documentation.sin6_addr.s6_addr[0] = 0x20;
  documentation.sin6_addr.s6_addr[1] = 0x01;
  documentation.sin6_addr.s6_addr[2] = 0x0d;
  documentation.sin6_addr.s6_addr[3] = 0xb8;
  documentation.sin6_addr.s6_addr[15] = 0x01;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&documentation), sizeof documentation) == 0;
}

asio::awaitable<void> UserspaceGateway::watch_ipv6_egress(Ipv6EgressFlag flag, common::rt::CancellationToken token) {
  co_await watch_ipv6_egress_every(std::move(flag), std::move(token), kProbeInterval, host_has_ipv6_route);
}

asio::awaitable<void> UserspaceGateway::watch_ipv6_egress_every(Ipv6EgressFlag flag, common::rt::CancellationToken token,
                                                                std::chrono::steady_clock::duration interval,
                                                                std::function<bool()> probe) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The start-up has probed already: the first probe comes one interval later; ticks missed
  // while a probe ran are skipped.
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    if (token.is_cancelled()) co_return;
    timer.expires_at(next);
    auto first = co_await common::rt::select_random(token.cancelled(),
                                                    timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The token is looked at again because the timer can win the race although cancellation has
    // come too; without this, one more probe would run.
    if (first.index() == 0 || token.is_cancelled()) co_return;
    const bool available = probe();
    // exchange stores the new value and hands back the old one in a single step, so a line is
    // logged only when the state flips.
    if (flag->exchange(available) != available) {
      common::log::info(kLog, "gateway IPv6 egress changed", {{"available", text(available)}});
    }
    const auto now = std::chrono::steady_clock::now();
    // Stepping from the planned time, not from now, keeps ticks on their grid. With a 10 s
    // interval, a tick due at 20 s whose probe ends at 43 s moves next to 30, 40, then 50. The
    // interval must be above zero or the loop below would not end.
    next += interval;
    while (next <= now) next += interval;
  }
}

// The first probe runs before the flag exists, so the caller gets a measured value at once. The
// watch task shares the flag and runs detached; cancelling the token is what stops it.
Ipv6EgressFlag UserspaceGateway::detect_ipv6_egress(common::rt::CancellationToken cancel,
                                                    const asio::any_io_executor& executor) {
  const bool available = host_has_ipv6_route();
  auto flag = std::make_shared<std::atomic<bool>>(available);
  common::log::info(kLog, "gateway IPv6 egress detected", {{"available", text(available)}});
  asio::co_spawn(executor, watch_ipv6_egress(flag, std::move(cancel)), asio::detached);
  return flag;
}

}  // namespace mesh_vpn::userspace_gateway
