// One forwarded TCP connection: authorize, connect within 15 seconds, copy both ways while the
// lease keeps allowing it (asked again every second).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/rt/deadline.h"
#include "common/rt/notify.h"
#include "common/rt/select.h"
#include "common/rt/task_set.h"
#include "common/unique_fd.h"
#include "ipstack_bridge/tcp/host_socket.h"
#include "mesh_vpn/userspace_gateway/gateway.h"
#include "mesh_vpn/userspace_gateway/host_addresses.h"
#include "mesh_vpn/userspace_gateway/tcp_copy.h"

namespace mesh_vpn::userspace_gateway {

namespace asio = boost::asio;
using Connected = common::Result<asio::ip::tcp::socket, common::IoError>;

namespace {

constexpr const char* kEgressLog = "mesh_vpn::userspace_gateway";
constexpr auto kConnectDeadline = std::chrono::seconds(15);
constexpr auto kReauthorizeEvery = std::chrono::seconds(1);

std::string address_text(const SocketAddress& address) {
  if (address.address().is_v6()) return "[" + address.address().to_string() + "]:" + std::to_string(address.port());
  return address.address().to_string() + ":" + std::to_string(address.port());
}

common::IoError io_error_of(const boost::system::error_code& ec) { return common::IoError(ec.value()); }

using Pair = TcpCopyPair;

// Each direction ends with 0 (its source ended and the other side's writing half is shut) or the
// system error number that stopped it. The device's end of stream is not yet the end of the copy:
// the host may still send until the device's connection is over. Once it is (the device closed or
// reset it, or it timed out or never completed its handshake) while the host's side is still
// open, ECONNRESET ends the host's direction too, so that the host connection closes with the
// device's instead of waiting for the host to close first.
asio::awaitable<int> device_to_host(std::shared_ptr<Pair> pair, std::shared_ptr<std::atomic<bool>> host_ended) {
  const int error = co_await ipstack_bridge::tcp::send_staged(pair->stream, pair->socket);
  if (error != 0) co_return error;
  boost::system::error_code ignored;
  pair->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  co_await pair->stream.ended();
  co_return *host_ended ? 0 : ECONNRESET;
}

asio::awaitable<int> host_to_device(std::shared_ptr<Pair> pair, std::shared_ptr<std::atomic<bool>> host_ended) {
  const int error = co_await ipstack_bridge::tcp::receive_to_stream(pair->socket, pair->stream);
  if (error != 0) co_return error;
  *host_ended = true;
  co_await pair->stream.shutdown();
  co_return 0;
}

// The two-way copy's outcome, posted by the copy when both directions have finished or one failed.
struct CopyDone {
  bool done = false;
  int error = 0;  // the first direction's error, 0 when both ended cleanly
  common::rt::Notify wake;
};

// Runs both directions on the caller's strand; the first error ends the other direction.
asio::awaitable<void> copy_both(std::shared_ptr<Pair> pair, std::shared_ptr<CopyDone> done) {
  auto strand = co_await asio::this_coro::executor;
  auto outcome = std::make_shared<int>(0);
  auto ended = std::make_shared<int>(0);
  auto signal_a = std::make_shared<asio::cancellation_signal>();
  auto signal_b = std::make_shared<asio::cancellation_signal>();
  auto finished = std::make_shared<common::rt::Notify>();
  auto host_ended = std::make_shared<std::atomic<bool>>(false);
  auto finish = [outcome, ended, signal_a, signal_b, finished](bool first, int error) {
    if (error != 0 && *outcome == 0) {
      *outcome = error;
      (first ? signal_b : signal_a)->emit(asio::cancellation_type::terminal);
    }
    if (++*ended == 2) finished->notify_one();
  };
  asio::co_spawn(strand, device_to_host(pair, host_ended),
                 asio::bind_cancellation_slot(signal_a->slot(), [finish](std::exception_ptr e, int error) {
                   finish(true, e ? ECANCELED : error);
                 }));
  asio::co_spawn(strand, host_to_device(pair, host_ended),
                 asio::bind_cancellation_slot(signal_b->slot(), [finish](std::exception_ptr e, int error) {
                   finish(false, e ? ECANCELED : error);
                 }));
  // Aborting this task aborts both directions and still waits for them, so the pair outlives
  // every operation on it.
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    auto waiter = finished->waiter();
    if (*ended == 2) break;
    bool aborted = false;
    try {
      co_await waiter.wait();
    } catch (const boost::system::system_error&) {
      aborted = true;
    }
    if (aborted || cs.cancelled() != asio::cancellation_type::none) {
      signal_a->emit(asio::cancellation_type::terminal);
      signal_b->emit(asio::cancellation_type::terminal);
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
  done->error = *outcome;
  done->done = true;
  done->wake.notify_one();
}

}  // namespace

asio::awaitable<int> copy_tcp(std::shared_ptr<TcpCopyPair> pair) {
  auto done = std::make_shared<CopyDone>();
  co_await copy_both(std::move(pair), done);
  co_return done->error;
}

bool is_host_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  const auto v6 = address.to_v6();
  return v6.is_loopback() || v6.is_v4_mapped();
}

SocketAddress to_socket_address(const ipstack::wire::IpEndpoint& endpoint) {
  if (const auto* v4 = std::get_if<ipstack::wire::Ipv4Address>(&endpoint.addr)) {
    return SocketAddress(asio::ip::address_v4(v4->octets), endpoint.port);
  }
  return SocketAddress(asio::ip::address_v6(std::get<ipstack::wire::Ipv6Address>(endpoint.addr).octets), endpoint.port);
}

asio::awaitable<Connected> UserspaceGateway::connect_tcp(SocketAddress address) {
  if (is_host_loopback(address.address())) {
    co_return std::unexpected(common::IoError(ECONNREFUSED, "host loopback is not a TCP egress destination"));
  }
  const bool v6 = address.address().is_v6();
  common::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) co_return std::unexpected(common::IoError::last());
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_OOBINLINE, &one, sizeof one) != 0) {
    co_return std::unexpected(common::IoError::last());
  }
  if (v6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    co_return std::unexpected(common::IoError::last());
  }
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd.get(), ec);
  if (ec) co_return std::unexpected(io_error_of(ec));
  (void)fd.release();
  auto [connected] = co_await socket.async_connect(address, asio::as_tuple(asio::use_awaitable));
  if (connected) co_return std::unexpected(io_error_of(connected));
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(io_error_of(ec));
  co_return std::move(socket);
}

asio::awaitable<Connected> UserspaceGateway::connect_first(std::vector<SocketAddress> destinations) {
  if (destinations.empty()) {
    co_return std::unexpected(common::IoError(EINVAL, "no TCP egress destinations available"));
  }
  auto executor = co_await asio::this_coro::executor;
  common::rt::TaskSet<Connected> attempts(executor);
  for (const auto& destination : destinations) attempts.spawn(connect_tcp(destination));
  std::optional<common::IoError> last;
  for (;;) {
    auto ended = co_await attempts.join_next();
    if (!ended) break;
    if (!*ended) continue;  // aborted or threw: nothing to keep
    if (**ended) {
      attempts.abort_all();
      co_return std::move(**ended);
    }
    last = (*ended)->error();
  }
  co_return std::unexpected(last.value_or(common::IoError(ECONNREFUSED)));
}

asio::awaitable<void> UserspaceGateway::tcp_egress(TcpEgressRequest request) {
  const auto source_ip = request.source.address();
  const bool internet = request.internet_destination;
  auto lease = co_await request.leases(source_ip, internet);
  if (!lease) co_return;  // the stream and the permit go with the request: an orderly close

  // The device's own destination, not the servers the gateway's DNS address stands for: the host
  // may well run the resolver it hands queries to.
  if (host_addresses::host_holds(request.destination.address())) {
    common::log::debug(kEgressLog, "TCP egress failed",
                       {{"source", address_text(request.source)},
                        {"destination", address_text(request.destination)},
                        {"error", common::IoError(ECONNREFUSED, "host address is not a TCP egress destination").text()}});
    ipstack_bridge::tcp::close_stream(std::move(request.stream));
    co_return;
  }
  auto destinations = std::move(request.destinations);
  auto connecting = connect_first(std::move(destinations));
  auto connected = co_await common::rt::with_deadline(std::move(connecting), kConnectDeadline);
  if (!connected) {
    common::log::debug(kEgressLog, "TCP egress timed out",
                       {{"source", address_text(request.source)}, {"destination", address_text(request.destination)}});
    ipstack_bridge::tcp::close_stream(std::move(request.stream));
    co_return;
  }
  if (!*connected) {
    common::log::debug(kEgressLog, "TCP egress failed",
                       {{"source", address_text(request.source)},
                        {"destination", address_text(request.destination)},
                        {"error", (*connected).error().text()}});
    ipstack_bridge::tcp::close_stream(std::move(request.stream));
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  auto pair = std::make_shared<Pair>(Pair{std::move(request.stream), std::move(**connected)});
  auto done = std::make_shared<CopyDone>();
  auto stop_copy = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(executor, copy_both(pair, done), asio::bind_cancellation_slot(stop_copy->slot(), asio::detached));

  // A steady one-second interval: a tick that comes late is still taken, and the ones missed
  // meanwhile follow one after another.
  auto next_tick = std::chrono::steady_clock::now() + kReauthorizeEvery;
  bool stop = false;
  bool copy_ended_first = false;
  while (!stop) {
    auto waiter = done->wake.waiter();
    if (done->done) {
      copy_ended_first = true;
      break;
    }
    // One fair race of the three: of those ready at once, each wins as often.
    namespace arm = common::rt::arm;
    auto raced = common::rt::first_of(common::rt::Race::Fair, arm::cancelled(request.cancel), arm::notified(waiter),
                                      arm::sleep_until(next_tick));
    const auto first = co_await std::move(raced);
    if (first.index() == 0) break;     // the gateway is stopping
    if (first.index() == 1) continue;  // the copy has ended: seen at the top
    next_tick += kReauthorizeEvery;
    auto again = co_await request.leases(source_ip, internet);
    if (!again) stop = true;
  }
  if (!done->done) {
    stop_copy->emit(asio::cancellation_type::terminal);
    for (;;) {
      auto waiter = done->wake.waiter();
      if (done->done) break;
      co_await waiter.wait();
    }
  }
  if (copy_ended_first && done->error != 0) {
    common::log::debug(kEgressLog, "TCP forwarding ended",
                       {{"source", address_text(request.source)},
                        {"destination", address_text(request.destination)},
                        {"error", common::IoError(done->error).text()}});
  }
  boost::system::error_code ignored;
  pair->socket.close(ignored);
  // Dropping the pair releases the device side (staged bytes still go out, then the FIN); the
  // lease and the capacity permit go with the request.
}

}  // namespace mesh_vpn::userspace_gateway
