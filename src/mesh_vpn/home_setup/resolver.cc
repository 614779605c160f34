/*
 * Checks whether the policy's strict resolver answers DNS over each transport. probe_home_resolver
 * validates the policy, draws one query and runs both probes on the caller's executor: TCP in a
 * detached task that reports through a oneshot channel, UDP in the calling coroutine. timed turns
 * each probe's result or expiry into a ProbeOutcome, so a transport failure is part of the result
 * and not an error of the call. Both probes share the query bytes and judge the answer with
 * valid_answer.
 */
#include "mesh_vpn/home_setup/resolver.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "common/random.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/deadline.h"
#include "common/rt/oneshot.h"
#include "mesh_vpn/home_runtime/preflight/network.h"

namespace mesh_vpn::home_setup::resolver {

namespace asio = boost::asio;
using Probe = common::Result<void, common::IoError>;

namespace {

constexpr std::size_t kHeader = 12;
constexpr std::size_t kLargestDatagram = 65535;
// A timeout this long has a deadline past any the clock can hold: it is never reached.
constexpr std::chrono::nanoseconds kNever = std::chrono::hours(24 * 365 * 100);

common::IoError invalid(const char* text) { return common::IoError(EINVAL, text); }
// An operation aborted by the probe's timeout (or its caller's) ends the probe as an abort, so
// the race around it tells a timeout from a failure.
common::IoError failed(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  // System errors keep their errno value. Conditions from Asio's own categories, such as end of
  // file, have no errno, so they become EIO with the message text.
  if (ec.category() == boost::system::system_category()) return common::IoError(ec.value());
  return common::IoError(EIO, ec.message());  // the end of the stream, before the answer was whole
}

// The message must hold at least two bytes. The ID is in network byte order: 0x12, 0x34 gives
// 0x1234.
std::uint16_t id_of(std::span<const std::uint8_t> message) {
  return static_cast<std::uint16_t>((message[0] << 8) | message[1]);
}

template <typename Endpoint>
Endpoint endpoint_of(const config::SocketAddress& resolver) {
  return Endpoint(resolver.address, resolver.port);
}

bool is_loopback(const common::ip_network::IpAddress& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

asio::awaitable<resolver::ProbeOutcome> timed(asio::awaitable<Probe> probe, std::chrono::nanoseconds timeout) {
  // kNever is 876,000 hours, about 3.15e18 ns, which still fits a 64-bit count. Anything from
  // there up to nanoseconds::max() is awaited without a deadline, since adding the maximum to a
  // current time would overflow.
  if (timeout >= kNever) co_return (co_await std::move(probe)) ? ProbeOutcome::Answered : ProbeOutcome::Failed;
  auto done = co_await common::rt::with_deadline(std::move(probe), timeout);
  if (!done) co_return ProbeOutcome::TimedOut;
  co_return *done ? ProbeOutcome::Answered : ProbeOutcome::Failed;
}

}  // namespace

bool valid_answer(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> query) {
  // These size checks must come first: the header reads below need 12 bytes, and the last
  // comparison reads as many bytes from the answer as the query has.
  if (answer.size() < kHeader || answer.size() < query.size() || query.size() < kHeader) return false;
  if (id_of(answer) != id_of(query)) return false;
  // The top bit of byte 2 marks a response, and the low four bits of byte 3 are the RCODE, so a
  // name error (3) is refused here.
  if ((answer[2] & 0x80) == 0 || (answer[3] & 0x0f) != 0) return false;
  if (answer[4] != 0 || answer[5] != 1) return false;
  // For a 29-byte query this compares bytes 12 to 28. Whatever follows in the answer is ignored,
  // and the match is exact, so a question echoed in different letter case fails.
  return std::equal(query.begin() + kHeader, query.end(), answer.begin() + kHeader);
}

asio::awaitable<Probe> probe_udp(config::SocketAddress resolver, std::span<const std::uint8_t> query) {
  const auto remote = endpoint_of<asio::ip::udp::endpoint>(resolver);
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(remote.protocol(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(remote.protocol(), 0), ec);
  if (!ec) socket.connect(remote, ec);
  if (ec) co_return std::unexpected(failed(ec));
  auto [send_error, sent] = co_await socket.async_send(asio::buffer(query.data(), query.size()),
                                                       asio::as_tuple(asio::use_awaitable));
  if (send_error) co_return std::unexpected(failed(send_error));
  std::vector<std::uint8_t> buffer(kLargestDatagram);
  // Skipped datagrams do not extend the time allowed: the deadline in timed spans the whole probe,
  // and without one this loop can wait indefinitely.
  for (;;) {
    auto [receive_error, n] = co_await socket.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (receive_error) co_return std::unexpected(failed(receive_error));
    const std::span<const std::uint8_t> answer(buffer.data(), n);
    // Anyone who can send from the resolver's address could otherwise fail the probe with one
    // datagram: an answer to another query is no answer to this one.
    if (answer.size() >= 2 && id_of(answer) != id_of(query)) continue;
    if (!valid_answer(answer, query)) co_return std::unexpected(invalid("invalid DNS response"));
    co_return Probe{};
  }
}

asio::awaitable<Probe> probe_tcp(config::SocketAddress resolver, std::span<const std::uint8_t> query) {
  const auto remote = endpoint_of<asio::ip::tcp::endpoint>(resolver);
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] = co_await socket.async_connect(remote, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return std::unexpected(failed(connect_error));
  // The two-byte length, then the query, in one gathered write.
  const std::array<std::uint8_t, 2> size_field{static_cast<std::uint8_t>(query.size() >> 8),
                                               static_cast<std::uint8_t>(query.size())};
  // The buffers only point at size_field and the query, so both must stay alive until the write
  // completes. A 29-byte query is framed as 0x00, 0x1d; the field can express at most 65535 bytes.
  const std::array<asio::const_buffer, 2> framed{asio::buffer(size_field), asio::buffer(query.data(), query.size())};
  auto [write_error, written] = co_await asio::async_write(socket, framed, asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return std::unexpected(failed(write_error));
  std::array<std::uint8_t, 2> prefix{};
  auto [prefix_error, prefixed] = co_await asio::async_read(socket, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
  if (prefix_error) co_return std::unexpected(failed(prefix_error));
  const std::size_t length = std::size_t{prefix[0]} << 8 | prefix[1];
  // Refused before the body is read, as it could not hold a header. The largest length two bytes
  // can announce, 65535, bounds the allocation below.
  if (length < kHeader) co_return std::unexpected(invalid("invalid DNS response length"));
  std::vector<std::uint8_t> answer(length);
  auto [read_error, read] = co_await asio::async_read(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  if (read_error) co_return std::unexpected(failed(read_error));
  if (!valid_answer(answer, query)) co_return std::unexpected(invalid("invalid DNS response"));
  co_return Probe{};
}

asio::awaitable<common::Result<ProbeResult, HomeSetupError>> probe_home_resolver(const config::HostHomePolicy& policy,
                                                                                 std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) co_return std::unexpected(HomeSetupError(HomeSetupError::Kind::ProbeTimeoutZero));
  // Copied, and the consent flag read, before the first suspension; the policy reference is not
  // used after that.
  const config::SocketAddress resolver = policy.strict_resolver;
  if (is_loopback(resolver.address) && !policy.loopback_resolver_explicitly_accepted)
    co_return std::unexpected(HomeSetupError(HomeSetupError::Kind::LoopbackConsent));
  const auto id = common::random::bytes<2>();
  const auto query = home_runtime::preflight::network::resolver_probe_query(static_cast<std::uint16_t>(id[0] << 8 | id[1]));

  // The TCP probe runs beside this task; a dropped attempt cancels it, which closes its socket.
  common::rt::CancellationToken attempt;
  struct CancelOnExit {
    common::rt::CancellationToken token;
    ~CancelOnExit() { token.cancel(); }
  } cancel_on_exit{attempt};
  auto [tx, rx] = common::rt::oneshot::channel<ProbeOutcome>();
  // The detached TCP task may still be running when this coroutine's frame is destroyed, so it
  // shares ownership of the query instead of pointing into the frame.
  auto shared_query = std::make_shared<const decltype(query)>(query);
  const auto executor = co_await asio::this_coro::executor;
  // The lambda captures nothing and takes its state as parameters, which are copied into the
  // coroutine frame. Captures would be lost with the temporary lambda at the end of this
  // statement, while the task runs on.
  asio::co_spawn(
      executor,
      [](config::SocketAddress resolver, std::shared_ptr<const decltype(query)> query, std::chrono::nanoseconds timeout,
         common::rt::CancellationToken attempt, common::rt::oneshot::Sender<ProbeOutcome> tx) -> asio::awaitable<void> {
        auto probe = common::rt::until_cancelled(timed(probe_tcp(resolver, *query), timeout), attempt);
        auto outcome = co_await std::move(probe);
        if (outcome) (void)tx.send(*outcome);
      }(resolver, shared_query, timeout, attempt, std::move(tx)),
      asio::detached);
  ProbeResult result;
  auto udp = timed(probe_udp(resolver, *shared_query), timeout);
  // TCP is already under way while UDP is awaited, so the waits overlap: 1 s for UDP and 3 s for
  // TCP take about 3 s, not 4.
  result.udp = co_await std::move(udp);
  auto tcp = co_await rx.receive();
  // No value means that the TCP task ended without sending an outcome.
  result.tcp = tcp ? *tcp : ProbeOutcome::Failed;
  co_return result;
}

}  // namespace mesh_vpn::home_setup::resolver
