#include "mesh_vpn/userspace_gateway/home_dns/udp.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "mesh_vpn/userspace_gateway/gateway.h"
#include "mesh_vpn/userspace_gateway/home_dns/guarded.h"

namespace mesh_vpn::userspace_gateway::home_dns {

namespace asio = boost::asio;
namespace dns = userspace_stack::dns_message;

namespace {

constexpr const char* kLog = "mesh_vpn::userspace_gateway::home_dns";

IoStep<std::size_t> send_step(asio::ip::udp::socket& socket, std::span<const std::uint8_t> datagram) {
  auto [ec, n] = co_await socket.async_send(asio::buffer(datagram.data(), datagram.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(common::IoError(ec.value()));
  co_return n;
}

// MSG_TRUNC: the datagram's own length even when it did not fit, so an oversized one shows.
IoStep<std::size_t> receive_step(asio::ip::udp::socket& socket, std::vector<std::uint8_t>& buffer) {
  auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer), MSG_TRUNC, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(common::IoError(ec.value()));
  co_return n;
}

std::string endpoint_text(const asio::ip::udp::endpoint& e) {
  const auto address = e.address().to_string();
  return (e.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(e.port());
}

}  // namespace

VpnError forwarding_cancelled() { return VpnError::state("Home DNS forwarding was cancelled"); }
VpnError resolver_timeout() { return VpnError::connection_timeout("Home DNS resolver"); }

namespace {

// A received datagram of `size` bytes (its own length, also when it did not fit): the answer, an
// error, or nothing when it does not answer the query (the wait goes on).
bool answers(std::span<const std::uint8_t> datagram, const dns::ParsedMessage& parsed,
             const asio::ip::udp::endpoint& resolver) {
  if (dns::classify_response(parsed, datagram) != dns::kNotAResponse) return true;
  common::log::debug(kLog, "strict Home DNS ignored a non-matching UDP response", {{"resolver", endpoint_text(resolver)}});
  return false;
}

constexpr const char* kOversized = "strict Home DNS UDP response exceeds the UDP DNS limit";

std::optional<common::Result<std::optional<dns::Bytes>, VpnError>> answer_of(std::vector<std::uint8_t>& buffer,
                                                                              std::size_t size,
                                                                              const dns::ParsedMessage& parsed,
                                                                              const asio::ip::udp::endpoint& resolver) {
  if (size > kUdpDnsLimit) return std::unexpected(VpnError::protocol(kOversized));
  if (!answers(std::span<const std::uint8_t>(buffer.data(), size), parsed, resolver)) return std::nullopt;
  buffer.resize(size);
  return std::optional<dns::Bytes>(std::move(buffer));
}

// What `socket` has queued, read to its end (readiness is edge-triggered): an answer to `parsed`
// from `resolver`, an error, or nothing yet when the queue ran dry without one. The thread's
// buffer holds a datagram only within this call.
std::optional<common::Result<std::optional<dns::Bytes>, VpnError>> read_answer(int socket, const dns::ParsedMessage& parsed,
                                                                                const asio::ip::udp::endpoint& resolver) {
  thread_local std::array<std::uint8_t, kUdpDnsLimit + 1> buffer;
  for (;;) {
    // MSG_TRUNC: the datagram's own length even when it did not fit, so an oversized one shows.
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return std::unexpected(VpnError::io(common::IoError(errno)));
    }
    const auto size = static_cast<std::size_t>(n);
    if (size > kUdpDnsLimit) return std::unexpected(VpnError::protocol(kOversized));
    const std::span<const std::uint8_t> datagram(buffer.data(), size);
    if (answers(datagram, parsed, resolver)) return std::optional<dns::Bytes>(dns::Bytes(datagram.begin(), datagram.end()));
  }
}

// The send and the wait for a matching answer, each bounded by its own deadline; the caller runs
// the whole under one authorization guard, which watches the authorization and the forwarding's
// cancellation from the send to the answer as a guard per step would.
asio::awaitable<common::Result<std::optional<dns::Bytes>, VpnError>> exchange(
    std::shared_ptr<common::rt::Clock> clock, common::rt::CancellationToken cancel, asio::ip::udp::socket& socket,
    dns::Message query, const dns::ParsedMessage& parsed, asio::ip::udp::endpoint resolver) {
  // The query nearly always leaves a fresh socket at once: only a full send buffer takes the
  // timed step.
  if (cancel.is_cancelled()) co_return std::unexpected(forwarding_cancelled());
  if (::send(socket.native_handle(), query.data(), query.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return std::unexpected(VpnError::io(common::IoError(errno)));
    }
    auto send = send_step(socket, query);
    auto sent = co_await guarded_detail::bounded<std::size_t>(clock, cancel, clock->now() + kHomeDnsIoTimeout,
                                                              std::move(send));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  const Instant deadline = clock->now() + kHomeDnsIoTimeout;
  std::vector<std::uint8_t> buffer(kUdpDnsLimit + 1, 0);
  for (;;) {
    auto receive = receive_step(socket, buffer);
    auto received = co_await guarded_detail::bounded<std::size_t>(clock, cancel, deadline, std::move(receive));
    if (!received) {
      if (received.error().kind() == VpnError::Kind::ConnectionTimeout) co_return std::nullopt;
      co_return std::unexpected(std::move(received.error()));
    }
    if (auto answer = answer_of(buffer, *received, parsed, resolver)) co_return std::move(*answer);
  }
}

// The same exchange among the device's other queries: the scope's deadlines and its one guard
// end the waits, in place of a timer and a guard of its own, and the scope's socket set watches
// the socket, in place of the runtime's reactor. A datagram ready at the deadline still gives its
// answer.
asio::awaitable<common::Result<std::optional<dns::Bytes>, VpnError>> scoped_exchange(
    QueryScope& scope, const std::shared_ptr<common::rt::Clock>& clock, int socket, dns::Message query,
    const dns::ParsedMessage& parsed, const asio::ip::udp::endpoint& resolver) {
  const auto executor = co_await asio::this_coro::executor;
  auto stopped = [&scope] { return scope.stopped().value_or(forwarding_cancelled()); };
  if (scope.cancel().is_cancelled()) co_return std::unexpected(forwarding_cancelled());
  // Entered before the send, so that the query is watched from the moment it leaves.
  auto wait = scope.enter(executor, socket, clock->now() + kHomeDnsIoTimeout);
  if (!wait) co_return std::unexpected(VpnError::io(std::move(wait.error())));
  // True once sent; false with `error` 0 when the socket would block, else with its error.
  int error = 0;
  const auto send = [&] {
    for (;;) {
      if (::send(socket, query.data(), query.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
      if (errno == EINTR) continue;
      error = errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
      return false;
    }
  };
  // The query nearly always leaves a fresh socket at once: only a full send buffer waits, with
  // the socket watched for writing too.
  if (!send()) {
    if (error != 0) co_return std::unexpected(VpnError::io(common::IoError(error)));
    auto writable = scope.enter(executor, socket, (*wait)->deadline(), true);
    if (!writable) co_return std::unexpected(VpnError::io(std::move(writable.error())));
    *wait = std::move(*writable);
    for (;;) {
      if ((*wait)->ended() == QueryScope::Ended::Deadline) co_return std::unexpected(resolver_timeout());
      if ((*wait)->ended() == QueryScope::Ended::Stopped) co_return std::unexpected(stopped());
      (void)co_await (*wait)->ready();
      if (send()) break;
      if (error != 0) co_return std::unexpected(VpnError::io(common::IoError(error)));
    }
    // A send that had to wait: the answer has its own 5 s from here, on a watch for reading.
    wait->reset();
    wait = scope.enter(executor, socket, clock->now() + kHomeDnsIoTimeout);
    if (!wait) co_return std::unexpected(VpnError::io(std::move(wait.error())));
  }
  // The answer cannot be there as the query leaves: the socket is waited on first, and what is
  // queued then is read and an answer copied out at its own size (the read and the copy never
  // straddle a suspension).
  for (;;) {
    if ((*wait)->ended() == QueryScope::Ended::Deadline) co_return std::nullopt;
    if ((*wait)->ended() == QueryScope::Ended::Stopped) co_return std::unexpected(stopped());
    const bool readable = co_await (*wait)->ready();
    if (!readable) continue;
    if (auto read = read_answer(socket, parsed, resolver)) co_return std::move(*read);
  }
}

// A strict query as it goes up: its one parse, which every check and the answer's match read,
// and the changed copy sent in its place when its payload size had to be clamped.
struct Prepared {
  dns::ParsedMessage parsed;
  std::optional<dns::Bytes> clamped;
  dns::Message sent(dns::Message query) const { return clamped ? dns::Message(*clamped) : query; }
};

// The parse the strict check reads; none for a length it refuses before parsing (1 to 65,535).
std::optional<dns::ParsedMessage> parse_query(dns::Message query) {
  if (query.empty() || query.size() > 65'535) return std::nullopt;
  return dns::parse(query);
}

// The checks of a strict query before it is sent, from its parse; its payload size clamped into
// [least, 4,096].
common::Result<Prepared, VpnError> prepared(dns::Message query, std::optional<dns::ParsedMessage> parsed,
                                            std::uint16_t least) {
  if (auto strict = dns::check_strict_query(query, parsed); !strict) return std::unexpected(std::move(strict.error()));
  auto clamped = dns::clamp_udp_payload_size(query, *parsed, least, kUdpDnsLimit);
  return Prepared{.parsed = std::move(*parsed), .clamped = std::move(clamped)};
}

asio::awaitable<common::Result<std::optional<dns::Bytes>, VpnError>> forward_prepared(
    asio::ip::udp::endpoint resolver, dns::Message query, Prepared checked,
    admission::home_authorization::HomeAuthorization authorization, common::rt::CancellationToken cancel) {
  if (auto valid = authorization.revalidate(); !valid) co_return std::unexpected(std::move(valid.error()));
  auto socket = co_await UserspaceGateway::connect_udp_socket(resolver);
  if (!socket) co_return std::unexpected(VpnError::io(std::move(socket.error())));
  auto steps = exchange(authorization.inner()->clock(), cancel, *socket, checked.sent(query), checked.parsed, resolver);
  co_return co_await admission::home_authorization::run_while_valid_unless<std::optional<dns::Bytes>>(
      authorization, std::move(cancel), &forwarding_cancelled, std::move(steps));
}

asio::awaitable<common::Result<std::optional<dns::Bytes>, VpnError>> forward_prepared(QueryScope& scope,
                                                                                     asio::ip::udp::endpoint resolver,
                                                                                     dns::Message query,
                                                                                     Prepared checked) {
  const auto& authorization = scope.authorization();
  if (auto valid = authorization.revalidate(); !valid) co_return std::unexpected(std::move(valid.error()));
  // The guard's looks, before the query starts and once it has ended: the authorization's end
  // wins over the forwarding's cancellation, as under a guard of the query's own.
  if (auto valid = admission::home_authorization::check_while_valid(authorization); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  // Its own socket, off the runtime's reactor: the scope's set watches it.
  auto socket = UserspaceGateway::connect_udp_fd(resolver);
  if (!socket) co_return std::unexpected(VpnError::io(std::move(socket.error())));
  auto result = co_await scoped_exchange(scope, authorization.inner()->clock(), socket->get(), checked.sent(query),
                                         checked.parsed, resolver);
  if (auto valid = admission::home_authorization::check_while_valid(authorization); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  if (scope.cancel().is_cancelled()) co_return std::unexpected(forwarding_cancelled());
  co_return result;
}

}  // namespace

asio::awaitable<common::Result<std::optional<dns::Bytes>, VpnError>> forward_udp(
    asio::ip::udp::endpoint resolver, dns::Bytes query, admission::home_authorization::HomeAuthorization authorization,
    common::rt::CancellationToken cancel) {
  auto checked = prepared(query, parse_query(query), 0);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return co_await forward_prepared(resolver, query, std::move(*checked), std::move(authorization), std::move(cancel));
}

asio::awaitable<common::Result<std::optional<dns::Bytes>, VpnError>> forward_udp(QueryScope& scope,
                                                                                asio::ip::udp::endpoint resolver,
                                                                                dns::Message query) {
  auto checked = prepared(query, parse_query(query), 0);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return co_await forward_prepared(scope, resolver, query, std::move(*checked));
}

asio::awaitable<common::Result<std::optional<dns::Bytes>, VpnError>> resolve_datagram(
    std::optional<asio::ip::udp::endpoint> resolver, dns::Bytes query,
    admission::home_authorization::HomeAuthorization authorization, const home_mdns::HomeMdns* mdns,
    common::rt::CancellationToken cancel) {
  auto parsed = dns::parse(query);
  if (parsed && dns::local_address_question(*parsed)) {
    co_return co_await home_mdns::HomeMdns::resolve(mdns, std::move(query), std::move(authorization), std::move(cancel));
  }
  if (!resolver) co_return std::unexpected(VpnError::state("Home DNS has no configured resolver"));
  auto checked = prepared(query, std::move(parsed), kUdpDnsLimit);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return co_await forward_prepared(*resolver, query, std::move(*checked), std::move(authorization), std::move(cancel));
}

asio::awaitable<common::Result<std::optional<dns::Bytes>, VpnError>> resolve_datagram(
    QueryScope& scope, std::optional<asio::ip::udp::endpoint> resolver, dns::Message query, const home_mdns::HomeMdns* mdns) {
  auto parsed = dns::parse(query);
  if (parsed && dns::local_address_question(*parsed)) {
    co_return co_await home_mdns::HomeMdns::resolve(mdns, dns::Bytes(query.begin(), query.end()), scope.authorization(),
                                                    scope.cancel());
  }
  if (!resolver) co_return std::unexpected(VpnError::state("Home DNS has no configured resolver"));
  auto checked = prepared(query, std::move(parsed), kUdpDnsLimit);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return co_await forward_prepared(scope, *resolver, query, std::move(*checked));
}

bool ScopedExchange::start(QueryScope& scope, const std::shared_ptr<ScopedExchange>& exchange,
                           const std::optional<asio::ip::udp::endpoint>& resolver, dns::Message query) {
  if (!scope.drives_readers()) return false;
  // resolve_datagram's steps up to the send, in its order.
  auto parsed = dns::parse(query);
  if (parsed && dns::local_address_question(*parsed)) return false;
  if (!resolver) return false;
  auto checked = prepared(query, std::move(parsed), kUdpDnsLimit);
  if (!checked) {
    exchange->finished(std::unexpected(std::move(checked.error())));
    return true;
  }
  const auto& authorization = scope.authorization();
  if (auto valid = authorization.revalidate(); !valid) {
    exchange->finished(std::unexpected(std::move(valid.error())));
    return true;
  }
  if (auto valid = admission::home_authorization::check_while_valid(authorization); !valid) {
    exchange->finished(std::unexpected(std::move(valid.error())));
    return true;
  }
  auto socket = UserspaceGateway::connect_udp_fd(*resolver);
  if (!socket) {
    exchange->finished(std::unexpected(VpnError::io(std::move(socket.error()))));
    return true;
  }
  if (scope.cancel().is_cancelled()) {
    exchange->finished(std::unexpected(forwarding_cancelled()));
    return true;
  }
  const Instant deadline = authorization.inner()->clock()->now() + kHomeDnsIoTimeout;
  // The socket is this call's alone until it joins the set: sent first, then watched (joining
  // reports an answer that came in between).
  const dns::Message sent = checked->sent(query);
  for (;;) {
    if (::send(socket->get(), sent.data(), sent.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) break;
    if (errno == EINTR) continue;
    // Nothing went: the task sends it again from a socket of its own, with the wait for room.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    exchange->finish(std::unexpected(VpnError::io(common::IoError(errno))));
    return true;
  }
  const int fd = socket->get();
  exchange->socket_ = std::move(*socket);
  exchange->parsed_ = std::move(checked->parsed);
  exchange->resolver_ = *resolver;
  if (auto refused = scope.enter_reader(fd, deadline, exchange, exchange->place_)) {
    exchange->finish(std::unexpected(std::move(*refused)));
  }
  return true;
}

void ScopedExchange::readable() {
  if (done_) return;
  if (auto read = read_answer(socket_.get(), parsed_, resolver_)) finish(std::move(*read));
}

void ScopedExchange::ended(QueryScope::Ended why, const VpnError& stopped) {
  if (why == QueryScope::Ended::Deadline) {
    finish(std::nullopt);
  } else {
    finish(std::unexpected(stopped));
  }
}

void ScopedExchange::finish(Outcome outcome) {
  if (done_) return;
  done_ = true;
  place_.leave();
  socket_.reset();
  // The guard's look once the query has ended: the authorization's end wins over the
  // forwarding's cancellation, which wins over the exchange's own outcome.
  if (auto valid = admission::home_authorization::check_while_valid(authorization_); !valid) {
    finished(std::unexpected(std::move(valid.error())));
    return;
  }
  if (cancel_.is_cancelled()) {
    finished(std::unexpected(forwarding_cancelled()));
    return;
  }
  finished(std::move(outcome));
}

}  // namespace mesh_vpn::userspace_gateway::home_dns
