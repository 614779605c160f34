// The gateway's UDP: one session per (source, destination) with a connected host socket that
// ends after 60 seconds without traffic, and one task that writes every reply into the stack.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/log_limit.h"
#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "common/rt/select.h"
#include "common/unique_fd.h"
#include "mesh_vpn/userspace_gateway/gateway.h"
#include "mesh_vpn/userspace_gateway/host_addresses.h"

namespace mesh_vpn::userspace_gateway {

namespace asio = boost::asio;

namespace {

constexpr const char* kUdpLog = "mesh_vpn::userspace_gateway";
// When this many replies are waiting, the sessions wait in their send and read no more from their
// host sockets.
constexpr std::size_t kResponseQueue = 512;
constexpr std::size_t kSessionEndQueue = 512;
// A datagram that finds its session's queue full is dropped, so one slow session does not hold up
// the loop that serves them all.
constexpr std::size_t kSessionQueue = 64;
constexpr std::size_t kMaxSessions = 512;
constexpr std::size_t kDnsQueries = 32;
// The UDP length field counts at most 65,535 bytes with its 8-byte header, so a received payload
// is never cut short.
constexpr std::size_t kReceiveBuffer = 65'535;
constexpr std::size_t kSendBatch = 16;  // queued datagrams of one session per host socket write

// Lines a device can repeat at will (one per datagram) go through the per-text limit.
common::log_limit::LogLimit& datagram_lines() {
  // One limiter for the loop and all sessions, so repeats of a text are counted together whichever
  // session logs it.
  static common::log_limit::LogLimit limit;
  return limit;
}

// The seed is drawn at random for each table, so the device cannot work out in advance which
// endpoints share a bucket.
struct UdpKeyHash {
  std::size_t seed;
  std::size_t operator()(const UdpSessionKey& key) const {
    std::size_t h = seed;
    auto mix = [&h](const ipstack::wire::IpEndpoint& e) {
      // Each step mixes in the hash so far, which makes the order count: swapping source and
      // destination normally gives another value.
      h ^= std::hash<std::string>{}(ipstack::wire::to_string(e)) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    };
    mix(key.source);
    mix(key.destination);
    return h;
  }
};

// The loop's end of a session. It owns the only sender of the queue, so erasing the entry closes
// the queue, and the session's task ends once it has drained it.
struct UdpSession {
  common::rt::BoundedSender<std::vector<std::uint8_t>> queue;
  std::uint64_t number = 0;
};

// Sends `datagrams` in order on the connected socket, several to a system call; `ec` holds the
// first failure (the datagrams before it have gone, the rest not).
void send_datagrams(asio::ip::udp::socket& socket, std::span<std::vector<std::uint8_t>> datagrams,
                    boost::system::error_code& ec) {
  // Both arrays have kSendBatch slots, so the caller must not pass more datagrams than that. The
  // headers point into pieces and the datagrams' own buffers, which must stay in place until the
  // last call. No address is set, because the socket is connected.
  std::array<iovec, kSendBatch> pieces{};
  std::array<mmsghdr, kSendBatch> messages{};
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    pieces[i] = iovec{.iov_base = datagrams[i].data(), .iov_len = datagrams[i].size()};
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t sent = 0;
  // The kernel may take fewer than offered: if 10 of 16 go, the next call starts at message 10 and
  // offers 6.
  while (sent < datagrams.size()) {
    const int n = ::sendmmsg(socket.native_handle(), messages.data() + sent,
                             static_cast<unsigned>(datagrams.size() - sent), MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands in for it; without an error here the loop could
    // spin for ever.
    ec.assign(n < 0 ? errno : EIO, boost::system::system_category());
    return;
  }
}

}  // namespace

// Makes a non-blocking socket connected to one destination, so that the kernel passes on only
// datagrams from that peer. On each failing path the UniqueFd closes the descriptor.
common::Result<common::UniqueFd, common::IoError> UserspaceGateway::connect_udp_fd(
    const asio::ip::udp::endpoint& destination) {
  if (is_host_loopback(destination.address())) {
    return std::unexpected(common::IoError(ECONNREFUSED, "host loopback is not a UDP egress destination"));
  }
  const bool v6 = destination.address().is_v6();
  common::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return std::unexpected(common::IoError::last());
  const int one = 1;
  // The IPv6 socket is kept to IPv6 alone, so it cannot reach IPv4 hosts through mapped addresses.
  if (v6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return std::unexpected(common::IoError::last());
  }
  // The connect binds the socket to a port of the kernel's choosing, as a bind to port 0 would.
  if (::connect(fd.get(), destination.data(), static_cast<socklen_t>(destination.size())) != 0) {
    return std::unexpected(common::IoError::last());
  }
  return fd;
}

// Wraps the connected descriptor in an asio socket on the caller's executor, which here is the
// session loop's.
asio::awaitable<common::Result<asio::ip::udp::socket, common::IoError>> UserspaceGateway::connect_udp_socket(
    asio::ip::udp::endpoint destination) {
  auto fd = connect_udp_fd(destination);
  if (!fd) co_return std::unexpected(std::move(fd.error()));
  auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(destination.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd->get(), ec);
  // On failure the UniqueFd still owns the descriptor and closes it. It is released only after
  // asio has taken it over, so there is one owner at each point.
  if (ec) co_return std::unexpected(common::IoError(ec.value()));
  (void)fd->release();
  co_return std::move(socket);
}

// The one task that writes to the stack's UDP side; the sessions reach it through the queue. When
// it ends, its receiver goes with it, so a session's next send fails and that session ends too.
asio::awaitable<void> UserspaceGateway::inject_udp_responses(ipstack_bridge::udp::UdpDatagramWriter writer,
                                                             common::rt::CancellationToken cancel,
                                                             common::rt::Receiver<UdpReply> responses) {
  for (;;) {
    auto cancelled = cancel.cancelled();
    auto next = responses.receive();
    auto first = co_await common::rt::select_random(std::move(cancelled), std::move(next));
    if (first.index() == 0) co_return;
    auto& reply = std::get<1>(first);
    if (!reply) co_return;
    auto ready = co_await writer.ready();
    // A datagram is started only once the writer is ready; if ready itself failed, its error is
    // passed on to the check below.
    auto sent = ready ? writer.start_send(*reply) : ready;
    if (!sent) {
      common::log::error(kUdpLog, "UDP response injection failed", {{"error", sent.error().text()}});
      co_return;
    }
  }
}

// Carries one session: queued datagrams out through the host socket, and what the host sends back
// into the reply queue. It ends on cancellation, a socket error, a closed queue or an idle
// timeout, and each of these leads to the end report at the bottom.
asio::awaitable<void> UserspaceGateway::udp_egress(asio::ip::udp::socket socket, UdpSessionKey key,
                                                   common::rt::Receiver<std::vector<std::uint8_t>> queue,
                                                   common::rt::BoundedSender<UdpReply> responses,
                                                   common::rt::BoundedSender<UdpSessionEnd> ends,
                                                   common::rt::CancellationToken cancel, std::uint64_t number,
                                                   std::shared_ptr<common::rt::Clock> clock) {
  if (!clock) clock = common::rt::Clock::steady();
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  boost::system::error_code ec;
  // The receive below must return at once when nothing is there, since this loop does its waiting
  // in the race at its end. A failure here leaves ec set, so the loop is skipped and only the end
  // is reported.
  socket.non_blocking(true, ec);
  auto deadline = clock->now() + kUdpIdleTimeout;
  // Work is taken without waiting and waits only watch for it, so an ending wait loses nothing.
  while (!ec) {
    // Made before the queue is looked at, so that a datagram queued after the look still ends the
    // wait.
    auto queued = queue.item_waiter();
    if (cancel.is_cancelled()) break;
    if (auto payload = queue.try_receive()) {
      // What is queued already leaves with it, in one system call where the kernel takes them all.
      std::array<std::vector<std::uint8_t>, kSendBatch> batch;
      std::size_t count = 0;
      batch[count++] = std::move(*payload);
      // Takes only what is there already, up to 16 datagrams, and never waits to fill the batch,
      // so a lone datagram leaves at once.
      while (count < batch.size()) {
        auto more = queue.try_receive();
        if (!more) break;
        batch[count++] = std::move(*more);
      }
      send_datagrams(socket, std::span(batch).first(count), ec);
      if (ec) {
        datagram_lines().emit(common::log::Level::Warn, kUdpLog, "UDP egress send failed", "UDP egress send failed",
                              {{"error", common::IoError(ec.value()).text()}});
        break;
      }
      // Traffic in either direction pushes the idle deadline back; a datagram that failed to go
      // does not reach this line.
      deadline = clock->now() + kUdpIdleTimeout;
      continue;
    }
    // Checked only after try_receive came up empty, so datagrams queued before the close are still
    // sent.
    if (queue.is_finished()) break;  // the session's entry is gone
    const std::size_t n = socket.receive(asio::buffer(buffer), 0, ec);
    if (!ec) {
      deadline = clock->now() + kUdpIdleTimeout;
      // The reply runs the other way, so the key's ends are swapped: the device sees it come from
      // the address it wrote to.
      UdpReply reply{.payload = std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)),
                     .source = key.destination,
                     .destination = key.source};
      // Waits while the reply queue is full, and fails once the writing task has gone.
      auto sent = co_await responses.send(std::move(reply));
      if (!sent) break;
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      datagram_lines().emit(common::log::Level::Warn, kUdpLog, "UDP egress receive failed", "UDP egress receive failed",
                            {{"error", common::IoError(ec.value()).text()}});
      break;
    }
    // Having nothing to read is not a failure, and the loop's condition would end the session if
    // ec stayed set.
    ec.clear();
    // Looked at only when neither side had work, so a datagram already waiting at the deadline is
    // still carried and renews it.
    if (clock->now() >= deadline) break;
    // One fair race of the four; the loop looks again at whatever ended it.
    namespace arm = common::rt::arm;
    auto raced = common::rt::first_of(common::rt::Race::Fair, arm::cancelled(cancel), arm::timer(*clock, deadline),
                                      arm::notified(queued),
                                      arm::socket_ready(socket, asio::ip::udp::socket::wait_read));
    (void)co_await std::move(raced);
  }
  // The loop keeps the entry until this report arrives, so without it the session would go on
  // counting against kMaxSessions.
  UdpSessionEnd end{.key = key, .number = number};
  (void)co_await ends.send(std::move(end));
}

// Takes datagrams from the stack one at a time and sends each to the DNS path, to a known session
// or to a new one. The table and the counter belong to this coroutine alone, so they need no lock;
// the tasks it starts reach it only through channels.
asio::awaitable<void> UserspaceGateway::udp_sessions(UdpSessionInputs inputs) {
  auto executor = co_await asio::this_coro::executor;
  auto [responses, response_rx] = common::rt::bounded_channel<UdpReply>(kResponseQueue);
  asio::co_spawn(asio::make_strand(executor),
                 inject_udp_responses(std::move(inputs.writer), inputs.cancel, std::move(response_rx)), asio::detached);
  auto [ends, end_rx] = common::rt::bounded_channel<UdpSessionEnd>(kSessionEndQueue);
  std::unordered_map<UdpSessionKey, UdpSession, UdpKeyHash> sessions(16, UdpKeyHash{std::random_device{}()});
  common::rt::Semaphore dns_queries(kDnsQueries);  // a permit outlives it safely
  std::uint64_t counter = 0;
  for (;;) {
    // Both waiters come before the checks below, so that an arrival between a check and the wait
    // is not missed.
    auto end_waiter = end_rx.item_waiter();
    auto datagram_waiter = inputs.reader.waiter();
    if (inputs.cancel.is_cancelled()) co_return;
    // Ends are handled before the next datagram, so that a freed place or an ended session's key
    // can be used again by it.
    if (auto end = end_rx.try_receive()) {
      auto found = sessions.find(end->key);
      // The number must match as well as the key, so a report can only remove the entry of the
      // session that sent it.
      if (found != sessions.end() && found->second.number == end->number) sessions.erase(found);
      continue;
    }
    auto got = inputs.reader.try_next();
    if (!got) {
      if (inputs.reader.finished()) co_return;  // the stack's UDP queue has closed
      namespace arm = common::rt::arm;
      auto raced = common::rt::first_of(common::rt::Race::Fair, arm::cancelled(inputs.cancel), arm::notified(end_waiter),
                                        arm::notified(datagram_waiter));
      (void)co_await std::move(raced);
      continue;
    }
    const auto destination = to_socket_address(got->destination);
    const bool internet = internet_destination(destination);
    const auto source_ip = to_socket_address(got->source).address();
    // Asked for every datagram, also those of known sessions, so a withdrawn permission takes
    // effect at the next one. A refused datagram is dropped without a log line.
    auto lease = co_await inputs.leases(source_ip, internet);
    if (!lease) continue;
    if (got->destination.port == 53 && is_gateway_dns_address(destination.address())) {
      // The permit travels with the query and so bounds the lookups running at once. With all 32
      // in use the datagram is dropped, and the loop does not wait.
      auto permit = dns_queries.try_acquire();
      if (!permit) {
        datagram_lines().emit(common::log::Level::Warn, kUdpLog, "DNS query capacity reached",
                              "DNS query capacity reached", {});
        continue;
      }
      GatewayDnsQuery query{.datagram = std::move(*got),
                            .permit = std::move(*permit),
                            .servers = inputs.dns_servers,
                            .responses = responses,
                            .leases = inputs.leases,
                            .cancel = inputs.cancel,
                            .tunnel_mtu = inputs.tunnel_mtu,
                            .ipv6_egress = inputs.ipv6_egress,
                            .local_lookup = inputs.local_lookup};
      // Each lookup has a strand of its own, so a slow server does not hold up the loop; the
      // answer comes back through the reply queue.
      asio::co_spawn(asio::make_strand(executor), resolve_mdns_or_dns(std::move(query)), asio::detached);
      continue;
    }
    UdpSessionKey key{.source = got->source, .destination = got->destination};
    auto known = sessions.find(key);
    if (known != sessions.end()) {
      // Room is reserved before the payload is moved, and a full queue costs only this datagram;
      // the session itself stays.
      auto slot = known->second.queue.try_reserve();
      if (!slot) {
        datagram_lines().emit(common::log::Level::Debug, kUdpLog, "UDP session queue full", "UDP session queue full",
                              {{"source", ipstack::wire::to_string(key.source)},
                               {"destination", ipstack::wire::to_string(key.destination)}});
        continue;
      }
      (void)std::move(*slot).send(std::move(got->payload));
      continue;
    }
    // Only new pairs of source and destination are turned away here, as known sessions were served
    // above.
    if (sessions.size() >= kMaxSessions) {
      datagram_lines().emit(common::log::Level::Warn, kUdpLog, "UDP session capacity reached",
                            "UDP session capacity reached", {});
      continue;
    }
    // The device's own destination (its queries to the gateway's DNS address went above, to
    // servers the host itself may run): never one of the host's addresses.
    asio::ip::udp::endpoint to(destination.address(), destination.port());
    // Starts out as the refusal and is replaced only when the host does not hold the address, so
    // both cases share the error path below.
    common::Result<asio::ip::udp::socket, common::IoError> socket =
        std::unexpected(common::IoError(ECONNREFUSED, "host address is not a UDP egress destination"));
    if (!host_addresses::host_holds(to.address())) socket = co_await connect_udp_socket(to);
    if (!socket) {
      datagram_lines().emit(common::log::Level::Warn, kUdpLog, "UDP egress connection failed",
                            "UDP egress connection failed", {{"error", socket.error().text()}});
      continue;
    }
    // Numbers rise and are never reused within a run, which tells apart sessions that had the same
    // key one after the other.
    const std::uint64_t number = ++counter;
    // The first datagram goes in before the task starts, and a new queue of 64 has room for it.
    auto [queue, queue_rx] = common::rt::bounded_channel<std::vector<std::uint8_t>>(kSessionQueue);
    (void)queue.try_send(std::move(got->payload));
    // The entry is in place before the task is spawned, so even a session that ends at once has an
    // entry for its report to remove.
    sessions.emplace(key, UdpSession{.queue = std::move(queue), .number = number});
    asio::co_spawn(asio::make_strand(executor),
                   udp_egress(std::move(*socket), key, std::move(queue_rx), responses, ends, inputs.cancel, number,
                              inputs.clock),
                   asio::detached);
  }
}

}  // namespace mesh_vpn::userspace_gateway
