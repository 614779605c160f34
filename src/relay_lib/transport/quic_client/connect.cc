/*
 * Turns an address text into socket addresses and races QUIC handshakes over them until one
 * completes. connect() calls resolve(), which tries address_literal() before it asks the Resolver,
 * and hands the list to connect_addresses(). There an endpoint is prepared for each address,
 * run_attempt() tasks run in one TaskSet, and the winner's endpoint and connection go to the
 * client, which is not changed before that. Failures travel as ConnectFailure values; when no
 * attempt succeeds, the one recorded last is reported.
 */
#include "relay_lib/transport/quic_client/connect.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "common/rt/select.h"
#include "common/rt/task_set.h"

namespace relay_lib::transport::quic_client {

namespace asio = boost::asio;
namespace core = ::quic::core;
namespace qrt = ::quic::runtime;

namespace {

// The endpoint travels with the connection because the client takes over both, and the winner's
// may be one made for the other address family.
struct Attempt {
  qrt::Endpoint endpoint;
  qrt::Connection connection;
};
using AttemptResult = common::Result<Attempt, ConnectFailure>;

struct Prepared {
  qrt::Endpoint endpoint;
  core::SocketAddress target;
};

ConnectFailure failure(ConnectFailure::Kind kind, std::string message) { return {kind, std::move(message)}; }

// Both arguments are taken by value, so the task's own frame holds them after start_next() has
// returned. An error from connect() itself is Start; one that arrives through established() is
// Handshake.
asio::awaitable<AttemptResult> run_attempt(qrt::Endpoint endpoint, core::SocketAddress target) {
  auto connecting = endpoint.connect(target, kRelayServerName);
  if (!connecting) co_return std::unexpected(failure(ConnectFailure::Kind::Start, connecting.error().text()));
  auto established = co_await connecting->established();
  if (!established) co_return std::unexpected(failure(ConnectFailure::Kind::Handshake, established.error().text()));
  co_return Attempt{std::move(endpoint), std::move(*established)};
}

core::SocketAddress from_asio(const asio::ip::udp::endpoint& e) {
  const auto address = e.address();
  if (address.is_v4()) return core::SocketAddress::v4(address.to_v4().to_bytes(), e.port());
  const auto v6 = address.to_v6();
  // The scope id is kept because a link-local IPv6 address does not say which interface it belongs
  // to.
  return core::SocketAddress::v6(v6.to_bytes(), e.port(), 0, static_cast<std::uint32_t>(v6.scope_id()));
}

// "host:port" or "[v6]:port" split at the last colon; none without a port.
std::optional<std::pair<std::string, std::string>> split_host(std::string_view host) {
  const auto colon = host.rfind(':');
  // An empty port, as in "relay.example:", counts as no port.
  if (colon == std::string_view::npos || colon + 1 == host.size()) return std::nullopt;
  std::string_view name = host.substr(0, colon);
  // The resolver wants an IPv6 address without its brackets. The size check also keeps front() and
  // back() off an empty name.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return std::pair{std::string(name), std::string(host.substr(colon + 1))};
}

}  // namespace

namespace {

// Asio's resolver runs the system's getaddrinfo on a thread of its own.
class SystemResolver final : public Resolver {
 public:
  asio::awaitable<common::Result<std::vector<core::SocketAddress>, std::string>> resolve(std::string host,
                                                                                        std::string port) override {
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    // With numeric_service the port must be a number, so service names are not looked up. as_tuple
    // delivers the error as a value instead of throwing it.
    auto [error, results] = co_await resolver.async_resolve(host, port, asio::ip::resolver_base::numeric_service,
                                                            asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(error.message());
    std::vector<core::SocketAddress> addresses;
    for (const auto& entry : results) addresses.push_back(from_asio(entry.endpoint()));
    co_return addresses;
  }
};

// Digits only, so a sign or a space is refused. Five characters keep the value at 99999 or less,
// which cannot overflow 32 bits: "443" builds up as 4, 44, 443, while "65536" gets through the
// loop and is refused by the range check.
std::optional<std::uint16_t> decimal_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

const std::shared_ptr<Resolver>& system_resolver() {
  // Built on the first call, once even when several threads call together. The static reference
  // keeps the object alive for coroutines that hold it as a plain Resolver&, as the default
  // arguments do.
  static const std::shared_ptr<Resolver> resolver = std::make_shared<SystemResolver>();
  return resolver;
}

std::optional<core::SocketAddress> address_literal(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = decimal_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto ip = core::IpAddress::parse(host);
  // An IPv6 literal needs its brackets, else its colons and the port's are not told apart.
  if (!ip || ip->is_v4() == bracketed) return std::nullopt;
  return core::SocketAddress{*ip, *port, 0, 0};
}

asio::awaitable<common::Result<std::vector<core::SocketAddress>, ConnectFailure>> resolve(std::string_view host,
                                                                                        Resolver& resolver) {
  // The coroutine body starts when it is first awaited, so the caller's characters must last until
  // then; from here on the copy is used.
  const std::string text(host);
  if (auto literal = address_literal(text)) co_return std::vector<core::SocketAddress>{*literal};
  auto parts = split_host(text);
  if (!parts) co_return std::unexpected(failure(ConnectFailure::Kind::Resolve, "invalid socket address"));
  auto addresses = co_await resolver.resolve(std::move(parts->first), std::move(parts->second));
  if (!addresses) co_return std::unexpected(failure(ConnectFailure::Kind::Resolve, std::move(addresses.error())));
  co_return std::move(*addresses);
}

asio::awaitable<common::Result<void, ConnectFailure>> connect(QuicClient& client, std::string_view host,
                                                           Resolver& resolver) {
  const std::string text(host);
  auto addresses = co_await resolve(text, resolver);
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  // Caught here because connect_addresses() does not know the host text that belongs in this
  // message.
  if (addresses->empty()) {
    co_return std::unexpected(failure(ConnectFailure::Kind::NoAddress, "Could not connect to any address for " + text));
  }
  co_return co_await connect_addresses(client, std::move(*addresses));
}

asio::awaitable<common::Result<void, ConnectFailure>> connect_addresses(QuicClient& client,
                                                                  std::vector<core::SocketAddress> addresses,
                                                                  std::shared_ptr<common::rt::Clock> clock) {
  // The client endpoint's family first (IPv4 when its address cannot be read), each family in
  // the order given.
  if (addresses.size() >= 2) {
    auto local = client.endpoint().local_addr();
    const bool v4 = !local || local->ip.is_v4();
    // Being stable, the partition keeps the resolver's order inside each family: for an IPv4
    // client, v6a, v4a, v6b, v4b becomes v4a, v4b, v6a, v6b.
    std::stable_partition(addresses.begin(), addresses.end(),
                          [v4](const core::SocketAddress& a) { return a.ip.is_v4() == v4; });
  }
  // Every endpoint is made before the first attempt starts.
  std::optional<ConnectFailure> last_error;
  std::deque<Prepared> queue;
  for (const auto& address : addresses) {
    auto endpoint = client.endpoint_for(address);
    if (endpoint) {
      queue.push_back({std::move(*endpoint), address});
    } else {
      // The address is dropped, but its error is kept, so a list for which no endpoint could be
      // made ends with Endpoint and not NoAddress.
      last_error = failure(ConnectFailure::Kind::Endpoint, endpoint.error().text());
    }
  }

  common::rt::TaskSet<AttemptResult> attempts(co_await asio::this_coro::executor);
  common::rt::Clock::Instant stagger{};
  // Needs a non-empty queue, which both callers have checked. The stagger counts from the latest
  // start, not from the first.
  auto start_next = [&] {
    Prepared next = std::move(queue.front());
    queue.pop_front();
    attempts.spawn(run_attempt(std::move(next.endpoint), next.target));
    stagger = clock->now() + kAttemptStagger;
  };

  // Three addresses that stay silent start at 0, 250 and 500 ms. If the first fails at 100 ms, the
  // set is empty again and the second starts at once.
  for (;;) {
    if (attempts.empty()) {
      if (queue.empty()) {
        // The fallback is used only for an empty address list, since each address that was dropped
        // or failed has set last_error.
        co_return std::unexpected(last_error.value_or(failure(ConnectFailure::Kind::NoAddress, "Could not connect to any address")));
      }
      start_next();
    }
    if (!queue.empty()) {
      auto first = co_await common::rt::select_random(attempts.wait_ended(), clock->sleep_until(stagger));
      // Index 1 is the timer: the next address joins the race while the earlier attempts go on.
      if (first.index() == 1) {
        start_next();
        continue;
      }
    } else {
      co_await attempts.wait_ended();
    }
    // Several attempts may have ended by now, so all are drained and a failure cannot hide a
    // success behind it. The layers are: did a task end, did the task itself run properly, did its
    // attempt connect.
    while (auto ended = attempts.try_join_next()) {
      if (!*ended) {
        last_error = failure(ConnectFailure::Kind::AttemptTask, ended->error().text());
        continue;
      }
      if (!**ended) {
        last_error = std::move((**ended).error());
        continue;
      }
      // The others are aborted before the winner is installed.
      attempts.abort_all();
      // The winner has already left the set, so abort_all() did not touch it.
      Attempt won = std::move(***ended);
      client.set_endpoint(std::move(won.endpoint));
      client.install_connection(std::move(won.connection));
      co_return common::Result<void, ConnectFailure>();
    }
  }
}

}  // namespace relay_lib::transport::quic_client
