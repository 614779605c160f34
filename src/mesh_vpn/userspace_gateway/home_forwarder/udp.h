// Home UDP forwarding: the worker that takes every datagram a device's stack received, drops
// those not from the device's tunnel address or for the host itself, hands each virtual DNS
// query (10.77.0.1 or fd77:a7c1:5e3b::1, port 53) to a query task and every other datagram to the
// flow of its (source, destination), whose task sends from a host socket connected to the
// destination and writes the replies back into the stack; and the guarded steps of those tasks.
//
//   co_await udp::worker({.reader = ..., .writer = ..., .authorization = a, .session = token, ...});
//
// A flow ends, without a record, after 60 s with neither a datagram nor a reply, at a receive
// error and when its queue closes; each flow holds a queue of 64 datagrams and a flow share of
// the Home budget, each query a DNS query share, given back once its reply is written. A strict
// query is checked and sent by the worker itself and then kept as a record that the device's
// query scope drives on its own strand (home_dns::ScopedExchange); any other query (a local name,
// the host-fallback policy, a send that would wait) runs as a task on a strand of its own. Only
// the reply enters the stack, through the sink the flows' replies take too; the worker ends after
// its last query.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/io_error.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/notify.h"
#include "common/rt/read_watch.h"
#include "common/rt/semaphore.h"
#include "ipstack/wire/address.h"
#include "ipstack_bridge/udp.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/tcp.h"

namespace mesh_vpn::userspace_gateway::home_dns {
class QueryScope;
}

namespace mesh_vpn::userspace_gateway::home_forwarder::udp {

inline constexpr std::size_t kHomeUdpDnsLimit = 4'096;
inline constexpr std::size_t kHomeUdpFlowQueue = 64;
inline constexpr std::chrono::seconds kHomeUdpFlowIdleTimeout{60};
inline constexpr std::size_t kHomeUdpReceiveBuffer = 65'575;

struct FlowKey {
  ipstack::wire::IpEndpoint source;
  ipstack::wire::IpEndpoint destination;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

// What the reactor reported of a flow socket's reads, with the socket itself (shared with the
// socket's read watch, common::rt::ReadWatched, which may report after the flow has ended): whether
// it may hold a datagram, with a count of the reports, so that a receive that would block marks it
// dry only when no report came in since the caller looked (a datagram arriving meanwhile is never
// left unread). The watch reports every readiness of the socket here and notifies `reported`; a
// wait after a receive that would block then costs no system call.
struct FlowReadiness final : common::rt::ReadWatched {
  explicit FlowReadiness(boost::asio::ip::udp::socket s) : ReadWatched(std::move(s)) {}
  common::rt::Notify reported;
  // The watch stands on the reactor's read queue (false before it is placed, and after the
  // reactor refused it or it ended).
  std::atomic<bool> watching{false};
  std::uint64_t seen() { return reads().snapshot(); }
  static bool may_read(std::uint64_t seen) { return common::rt::Readiness::ready(seen); }
  // A receive found nothing: dry, unless a report came in since `seen`.
  void dry(std::uint64_t seen) { reads().clear(seen); }
  void report() {
    reads().set();
    reported.notify_waiters();
  }

 private:
  void readable() override { reported.notify_waiters(); }
  // Refused, or the socket closed: a flow still waiting looks at the socket once more, as Asio's
  // read wait would end then, and its later waits use that wait.
  void watch_ended(const boost::system::error_code&) override {
    watching.store(false, std::memory_order_release);
    report();
  }
};

// What a flow's task shares with the worker: its host socket, which the worker sends a datagram
// on itself while the task waits with nothing in hand and nothing queued (the order the device
// sent them in is kept: anything queued goes first, through the task); whether the socket may be
// readable; and when the worker last sent for it (the idle timeout counts from there too).
struct FlowLink {
  explicit FlowLink(boost::asio::ip::udp::socket s)
      : readiness(std::make_shared<FlowReadiness>(std::move(s))), socket(readiness->socket()) {}
  FlowLink(const FlowLink&) = delete;
  FlowLink& operator=(const FlowLink&) = delete;
  // The socket closes with the link; its watch then ends and lets go of the readiness.
  ~FlowLink() { readiness->close(); }
  // Read from a readiness until a receive finds it empty: one that returns fewer datagrams than it
  // had room for, or one that would block. Its watch is placed at the flow's first wait
  // (watch_reads).
  const std::shared_ptr<FlowReadiness> readiness;
  boost::asio::ip::udp::socket& socket;
  bool watch_placed = false;  // the flow's own: watch_reads was tried
  // A reply that the flow's last receive took behind the one it returned, for its next look (the
  // flow's own, as its receives are).
  std::vector<std::uint8_t> held;
  bool holding = false;
  std::atomic<bool> waiting{false};
  std::atomic<std::size_t> queued{0};  // datagrams the worker queued that the task has not taken
  std::atomic<std::chrono::steady_clock::rep> sent_at{0};  // since the clock's epoch; 0: never
};

// The device stack's UDP writer, one reply at a time.
struct UdpSink {
  explicit UdpSink(ipstack_bridge::udp::UdpDatagramWriter w) : writer(std::move(w)) {}
  common::rt::Semaphore lock{1};
  ipstack_bridge::udp::UdpDatagramWriter writer;
};

struct WorkerInputs {
  ipstack_bridge::udp::UdpDatagramReader reader;
  ipstack_bridge::udp::UdpDatagramWriter writer;
  HostDnsPolicy dns;
  std::shared_ptr<const home_mdns::HomeMdns> mdns;
  HomeAuthorization authorization;
  std::shared_ptr<home_budget::HomeBudget> budget;
  std::shared_ptr<home_budget::HomeDeviceShare> share;
  common::rt::CancellationToken session;
  std::array<std::uint8_t, 16> tunnel_ipv6{};
  std::array<std::uint8_t, 4> tunnel_ipv4{};
};

boost::asio::awaitable<void> worker(WorkerInputs inputs);

// A flow's next event: a device datagram, its queue's end, or one receive on its host socket
// (the length or the receive's error).
struct QueueClosed {};
using HostReply = common::Result<std::size_t, common::IoError>;
using FlowEvent = std::variant<std::vector<std::uint8_t>, QueueClosed, HostReply>;

// Places the flow's read watch on its socket's reactor registration, once (later calls do
// nothing): one epoll_ctl for the socket's life instead of one a wait. False when the reactor
// refused it; the flow's waits then use Asio's read wait.
bool watch_reads(FlowLink& link);

// The waits on a flow's session end and on its revocation, kept registered across the flow's
// waits by its task (they lose nearly every one).
struct FlowKeptWaits;

// `State` "Home UDP flow was cancelled", `Security` "Home UDP authorization was revoked",
// `ConnectionTimeout` with the flow's destination after 60 s of silence (neither a datagram of the
// queue, one the worker sent for it, nor a reply); the guard's outcomes. `looked_now`: the caller
// has just looked for ready work with the same checks and found none.
boost::asio::awaitable<common::Result<FlowEvent, VpnError>> next_event_guarded(
    const HomeAuthorization& authorization, common::rt::CancellationToken session,
    common::rt::Receiver<std::vector<std::uint8_t>>& queue, FlowLink& link, std::span<std::uint8_t> buffer,
    const ipstack::wire::IpEndpoint& destination, bool looked_now = false);
// The same with the flow's kept waits on `session` and the authorization's revocation.
boost::asio::awaitable<common::Result<FlowEvent, VpnError>> next_event_guarded(
    const HomeAuthorization& authorization, common::rt::CancellationToken session,
    common::rt::Receiver<std::vector<std::uint8_t>>& queue, FlowLink& link, std::span<std::uint8_t> buffer,
    const ipstack::wire::IpEndpoint& destination, bool looked_now, FlowKeptWaits& kept);
// The worker's send of a datagram for a flow that waits with nothing queued, with the checks the
// flow's own send makes before and after it: true when it went (or went and the authorization then
// failed, which the flow's guard ends it for); false when the flow must take it (the socket would
// block, or the authorization fails before the send: nothing was sent); an error of the send, which
// ends the flow as its own send's error would.
common::Result<bool, common::IoError> send_for_waiting_flow(const HomeAuthorization& authorization, FlowLink& link,
                                                            std::span<const std::uint8_t> payload);
boost::asio::awaitable<common::Result<std::size_t, VpnError>> send_guarded(const HomeAuthorization& authorization,
                                                                          boost::asio::ip::udp::socket& socket,
                                                                          std::span<const std::uint8_t> payload);
// From `from` to `to` (the device) into the stack; `State` "Home UDP stack send failed: {}".
// The caller holds the sink's lock, and `payload` until the call has ended.
boost::asio::awaitable<common::Result<void, VpnError>> deliver_reply_guarded(const HomeAuthorization& authorization,
                                                                            UdpSink& sink,
                                                                            std::span<const std::uint8_t> payload,
                                                                            const ipstack::wire::IpEndpoint& from,
                                                                            const ipstack::wire::IpEndpoint& to);

// Ends, before its next send, once its destination became one of the host's addresses (`access`).
boost::asio::awaitable<std::optional<std::pair<FlowKey, std::uint64_t>>> run_flow(
    std::shared_ptr<FlowLink> link, home_budget::HomeFlowReservation reservation, FlowKey key,
    common::rt::Receiver<std::vector<std::uint8_t>> queue, HomeAuthorization authorization,
    std::shared_ptr<UdpSink> sink, common::rt::CancellationToken session, std::uint64_t id, tcp::HostAccess access);

// Answers one virtual DNS query (the Home resolver, Home mDNS for a local name, the host's
// servers in turn) or, failing that, with a SERVFAIL, among the device's other queries of
// `scope` (under its authorization and cancellation).
boost::asio::awaitable<std::optional<std::pair<FlowKey, std::uint64_t>>> forward_dns_query(
    home_budget::HomeFlowReservation reservation, FlowKey key, std::vector<std::uint8_t> payload, HostDnsPolicy dns,
    std::shared_ptr<const home_mdns::HomeMdns> mdns, std::shared_ptr<home_dns::QueryScope> scope,
    std::shared_ptr<UdpSink> sink);

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::udp
