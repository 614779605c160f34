/*
 * Answers a device's query for a local name by asking the multicast DNS groups on the selected
 * Home interface. Control runs from resolve, which fixes the deadline, through bounded_query,
 * which races the work against that deadline and the cancellation token, to query_once. That opens
 * a socket per address family in the scope and lets their exchanges race through one shared Race.
 * An answer is handed out after the scope has been read again and the authorization revalidated.
 * Callers see three outcomes: an answer, an empty value when time ran out, or an error.
 */
#include "mesh_vpn/userspace_gateway/home_mdns.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/rt/deadline.h"
#include "common/rt/select.h"
#include "common/unique_fd.h"
#include "mesh_vpn/userspace_gateway/udp_socket.h"

namespace mesh_vpn::userspace_gateway::home_mdns {

namespace asio = boost::asio;
namespace dns = userspace_stack::dns_message;
using Answer = common::Result<std::optional<dns::Bytes>, VpnError>;

namespace {

constexpr const char* kMdnsLog = "mesh_vpn::userspace_gateway::home_mdns";

// Wraps a failed look at the scope, both the one before the query and the one after it.
VpnError review(const std::string& scope_error) {
  return VpnError::security("Home multicast DNS interface requires review: " + scope_error);
}

// The one-shot query: the device's ID, flags 0, its one question in lower-cased wire form.
dns::Bytes multicast_query(std::span<const std::uint8_t> device_query, const dns::Question& question) {
  // A DNS header is 12 bytes: the ID, zero flags, a question count of 1 and three zero counts. The
  // first two bytes of the device's query are read unchecked, so it must be parsed first, as
  // exchange does.
  dns::Bytes q{device_query[0], device_query[1], 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Sized first, then copied: g++ 12 -O2 reports a range insert at the end of a vector as a
  // copy out of bounds (-Warray-bounds, a known false alarm of its vector reallocation).
  const std::size_t header = q.size();
  q.resize(header + question.name.size());
  std::copy(question.name.begin(), question.name.end(), q.begin() + static_cast<std::ptrdiff_t>(header));
  // Both values go out high byte first: a type of 28 (AAAA) becomes 0x00 0x1c and a class of 1
  // becomes 0x00 0x01.
  for (std::uint16_t v : {question.qtype, question.qclass}) {
    q.push_back(static_cast<std::uint8_t>(v >> 8));
    q.push_back(static_cast<std::uint8_t>(v));
  }
  return q;
}

// A reply has to come from one host's own address, which neither the unspecified address nor a
// group can be.
bool unusable_source(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_unspecified() || a.to_v4().is_multicast();
  return a.to_v6().is_unspecified() || a.to_v6().is_multicast();
}

// One socket's exchange: the answer, or why it ended without one.
asio::awaitable<common::Result<dns::Bytes, VpnError>> exchange(asio::ip::udp::socket socket, asio::ip::udp::endpoint group,
                                                              const dns::Bytes& query, const HomeMdns& context) {
  // Parsed before anything is sent, so a query that is not a local address question never reaches
  // the network.
  auto question = dns::local_address_question(query);
  if (!question) co_return std::unexpected(VpnError::protocol("Home multicast DNS requires a local address question"));
  const auto request = multicast_query(query, *question);
  auto [send_error, sent] = co_await socket.async_send_to(asio::buffer(request), group, asio::as_tuple(asio::use_awaitable));
  if (send_error) co_return std::unexpected(VpnError::io(common::IoError(send_error.value())));
  // One byte more than the largest datagram accepted.
  std::vector<std::uint8_t> buffer(kMdnsLargestDatagram + 1);
  // Counts the datagrams received, also those skipped below, so a stream of useless ones ends the
  // exchange instead of holding it until the deadline.
  for (std::size_t received = 0;; ++received) {
    if (received == kMdnsDatagramLimit) {
      co_return std::unexpected(VpnError::protocol("Home multicast DNS datagram limit reached"));
    }
    asio::ip::udp::endpoint source;
    // MSG_TRUNC gives a datagram's whole length, so one that did not fit shows as such.
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), source, MSG_TRUNC,
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(VpnError::io(common::IoError(ec.value())));
    // The length test must stay ahead of the parsing: with MSG_TRUNC n can exceed the buffer, and
    // a span of that length would read past its end.
    if (n > kMdnsLargestDatagram || source.port() != kMdnsPort || unusable_source(source.address())) continue;
    // Without a source filter no datagram is accepted.
    if (!context.accepts_source || !context.accepts_source(source)) continue;
    // A datagram that yields no answer to this query is passed over and the wait goes on.
    if (auto reply = dns::answer_from_mdns(query, std::span<const std::uint8_t>(buffer.data(), n))) co_return std::move(*reply);
  }
}

// The exchanges race; an exchange that fails records its error and, unless it was the last one
// running, waits to be dropped by the winner.
struct Race {
  // Starts as the error of a refused socket, if there was one; a later exchange failure replaces
  // it.
  std::optional<VpnError> last_error;
  // Exchanges that have not failed yet. It must be set before the first of them is awaited.
  std::size_t running = 0;
};

// Turns a failure into a wait, so that a family failing early does not win the race against one
// that may still answer.
asio::awaitable<std::optional<dns::Bytes>> settle(asio::awaitable<common::Result<dns::Bytes, VpnError>> work, Race& race) {
  auto result = co_await std::move(work);
  if (result) co_return std::move(*result);
  // An exchange ended by the winner's abort has nothing to record and must not wait again.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  race.last_error = std::move(result.error());
  // With two running, the first failure leaves 1 and parks below; the second reaches 0 and returns
  // empty, which ends the race with its error as the last one.
  if (--race.running == 0) co_return std::nullopt;
  co_await common::rt::CancellationToken().cancelled();  // ends only by the winner's abort
  co_return std::nullopt;
}

// Holds `context` and `authorization` by reference, so both must outlive the awaited call.
asio::awaitable<Answer> query_once(const HomeMdns& context, const dns::Bytes& query,
                                   const admission::home_authorization::HomeAuthorization& authorization) {
  auto scope = co_await context.scope();
  if (!scope) co_return std::unexpected(review(scope.error()));
  // A refused socket does not end the query while the other family can still be tried. If both are
  // refused, the IPv6 error is the one returned.
  std::optional<VpnError> recorded;
  std::vector<asio::awaitable<std::optional<dns::Bytes>>> exchanges;
  Race race;
  if (scope->ipv4) {
    auto socket = co_await HomeMdns::open_ipv4_socket(*scope->ipv4);
    if (!socket) {
      common::log::debug(kMdnsLog, "Home multicast DNS IPv4 socket refused", {{"error", socket.error().text()}});
      recorded = VpnError::io(std::move(socket.error()));
    } else {
      asio::ip::udp::endpoint group(asio::ip::make_address_v4("224.0.0.251"), kMdnsPort);
      // Nothing is sent yet: an Asio awaitable starts when it is awaited, which is why `race` can
      // be filled in further down.
      exchanges.push_back(settle(exchange(std::move(*socket), group, query, context), race));
    }
  }
  if (scope->ipv6) {
    auto socket = co_await HomeMdns::open_ipv6_socket(*scope->ipv6);
    if (!socket) {
      common::log::debug(kMdnsLog, "Home multicast DNS IPv6 socket refused", {{"error", socket.error().text()}});
      recorded = VpnError::io(std::move(socket.error()));
    } else {
      // The group ff02::fb is link-local, so the address needs the interface's scope ID to say
      // which link is meant.
      asio::ip::udp::endpoint group(asio::ip::make_address_v6(asio::ip::address_v6::bytes_type{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb},
                                                              scope->ipv6->scope_id),
                                    kMdnsPort);
      exchanges.push_back(settle(exchange(std::move(*socket), group, query, context), race));
    }
  }
  if (exchanges.empty()) {
    if (recorded) co_return std::unexpected(std::move(*recorded));
    co_return std::unexpected(VpnError::security("Home multicast DNS has no selected interface address"));
  }
  race.last_error = std::move(recorded);
  race.running = exchanges.size();
  std::optional<dns::Bytes> answer;
  if (exchanges.size() == 1) {
    answer = co_await std::move(exchanges[0]);
  } else {
    // There are at most two exchanges, one per family. The first to return decides, and the other
    // is aborted.
    auto first = co_await common::rt::select_random(std::move(exchanges[0]), std::move(exchanges[1]));
    answer = first.index() == 0 ? std::move(std::get<0>(first)) : std::move(std::get<1>(first));
  }
  // Empty means that the last running exchange failed or that the exchanges were aborted from
  // outside; without a recorded error it stays an empty answer.
  if (!answer) {
    if (race.last_error) co_return std::unexpected(std::move(*race.last_error));
    co_return std::nullopt;
  }
  // Confirm: the same interface, and a device still admitted.
  auto again = co_await context.scope();
  if (!again) co_return std::unexpected(review(again.error()));
  if (*again != *scope) co_return std::unexpected(VpnError::security("Home multicast DNS interface changed"));
  if (auto valid = authorization.revalidate(); !valid) co_return std::unexpected(std::move(valid.error()));
  co_return std::move(answer);
}

// The result is nested: the outer level is empty on cancellation, the next one when the timer
// fired, and the innermost is query_once's own Answer.
asio::awaitable<Answer> bounded_query(const HomeMdns& context, dns::Bytes query,
                                      admission::home_authorization::HomeAuthorization authorization,
                                      common::rt::CancellationToken cancel, common::rt::Clock::Instant deadline) {
  const auto cancelled = [] { return VpnError::state("Home multicast DNS query was cancelled"); };
  if (cancel.is_cancelled()) co_return std::unexpected(cancelled());
  // The clock that resolve took the deadline from, so the two can be compared.
  auto clock = authorization.inner()->clock();
  auto timed = common::rt::with_timer(query_once(context, query, authorization), clock->sleep_until(deadline));
  auto outcome = co_await common::rt::until_cancelled(std::move(timed), cancel);
  // Cancellation first, also when an answer came in the same instant.
  if (!outcome || cancel.is_cancelled()) co_return std::unexpected(cancelled());
  if (!*outcome) co_return std::nullopt;  // the 2 s passed
  // Exchanges that report their abort as a value: the deadline ended them, not a failure.
  if (!**outcome && !(clock->now() < deadline)) co_return std::nullopt;
  co_return std::move(**outcome);
}

// `configure` is held by reference across the coroutine. The callers await the call in the
// expression that creates their lambda, which keeps it alive long enough.
template <typename Configure>
asio::awaitable<common::Result<asio::ip::udp::socket, common::IoError>> open_socket(int family, Configure&& configure) {
  common::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) co_return std::unexpected(common::IoError::last());
  // The error is read from errno before `fd` closes on return, so the close cannot overwrite it.
  // `configure` must therefore return straight after its failing call.
  if (!configure(fd.get())) co_return std::unexpected(common::IoError::last());
  co_return adopt_udp_socket(co_await asio::this_coro::executor, std::move(fd), family == AF_INET6);
}

}  // namespace

asio::awaitable<common::Result<asio::ip::udp::socket, common::IoError>> HomeMdns::open_ipv4_socket(
    std::array<std::uint8_t, 4> address) {
  co_return co_await open_socket(AF_INET, [&](int fd) {
    in_addr interface{};
    // The four bytes are already in network order and are copied as they are.
    std::memcpy(&interface, address.data(), 4);
    const unsigned char ttl = 255;
    // The port stays 0, so the kernel picks a free one.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = interface;
    // The chain stops at the first call that fails, leaving its errno for open_socket.
    return ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) == 0 &&
           ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
           ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  });
}

asio::awaitable<common::Result<asio::ip::udp::socket, common::IoError>> HomeMdns::open_ipv6_socket(HomeMdnsScope::Ipv6 address) {
  co_return co_await open_socket(AF_INET6, [&](int fd) {
    const int one = 1;
    const int hops = 255;
    // The scope ID of the address doubles as the interface index for outgoing multicast.
    const unsigned index = address.scope_id;
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    std::memcpy(&local.sin6_addr, address.address.data(), 16);
    // The flow label and the port are converted to network order, while the scope ID stays in host
    // order. Unlike for IPv4, the port is taken from the scope.
    local.sin6_flowinfo = htonl(address.flow_label);
    local.sin6_scope_id = address.scope_id;
    local.sin6_port = htons(address.port);
    // IPV6_V6ONLY has to come before the bind, as it cannot be changed on a bound socket.
    return ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0 &&
           ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0 &&
           ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0 &&
           ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  });
}

// `context` may be null, which is an error here; otherwise it must stay alive until the call has
// ended, as it is passed on by reference.
asio::awaitable<Answer> HomeMdns::resolve(const HomeMdns* context, dns::Bytes query,
                                          admission::home_authorization::HomeAuthorization authorization,
                                          common::rt::CancellationToken cancel) {
  if (context == nullptr) co_return std::unexpected(VpnError::security("Home multicast DNS scope is unavailable"));
  // Taken once, before the work starts, so opening sockets and reading the scope count against the
  // same limit as waiting for replies.
  const auto deadline = authorization.inner()->clock()->now() + kMdnsQueryDeadline;
  auto operation = bounded_query(*context, std::move(query), authorization, std::move(cancel), deadline);
  co_return co_await admission::home_authorization::run_while_valid<std::optional<dns::Bytes>>(authorization,
                                                                                              std::move(operation));
}

}  // namespace mesh_vpn::userspace_gateway::home_mdns
