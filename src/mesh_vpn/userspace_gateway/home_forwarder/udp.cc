#include "mesh_vpn/userspace_gateway/home_forwarder/udp.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/log_limit.h"
#include "common/rt/deadline.h"
#include "common/rt/notify.h"
#include "common/rt/select.h"
#include "common/rt/task_set.h"
#include "mesh_vpn/admission/home_authorization_watch.h"
#include "mesh_vpn/userspace_gateway/gateway.h"
#include "mesh_vpn/userspace_gateway/home_dns/udp.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/stack.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/tcp.h"
#include "mesh_vpn/userspace_stack/dns_message.h"

namespace mesh_vpn::userspace_gateway::home_forwarder::udp {

namespace asio = boost::asio;
namespace dns = userspace_stack::dns_message;
using home_budget::HomeBudget;
using home_budget::HomeReservationKind;
using ipstack::wire::IpEndpoint;

namespace {

constexpr const char* kUdpLog = "mesh_vpn::userspace_gateway::home_forwarder::udp";

// Lines a device can repeat at will (one per datagram) go through the per-text limit.
common::log_limit::LogLimit& datagram_lines() {
  static common::log_limit::LogLimit limit;
  return limit;
}

using FlowResult = std::optional<std::pair<FlowKey, std::uint64_t>>;

asio::ip::address address_of(const IpEndpoint& endpoint) { return to_socket_address(endpoint).address(); }
std::string text_of(const IpEndpoint& endpoint) {
  return tcp::endpoint_text(address_of(endpoint), endpoint.port);
}

// The flow table's key: family, address and port of both ends, compared byte by byte (an
// ordered map: no hash a device could steer). Built in place, with no allocation per datagram.
using TableKey = std::array<std::uint8_t, 2 * (1 + 16 + 2)>;
TableKey table_key(const FlowKey& key) {
  TableKey out{};
  std::size_t at = 0;
  auto put = [&](const IpEndpoint& e) {
    if (const auto* v4 = std::get_if<ipstack::wire::Ipv4Address>(&e.addr)) {
      out[at] = 4;
      std::copy(v4->octets.begin(), v4->octets.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 1));
    } else {
      const auto& v6 = std::get<ipstack::wire::Ipv6Address>(e.addr).octets;
      out[at] = 6;
      std::copy(v6.begin(), v6.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 1));
    }
    out[at + 17] = static_cast<std::uint8_t>(e.port >> 8);
    out[at + 18] = static_cast<std::uint8_t>(e.port & 0xff);
    at += 19;
  };
  put(key.source);
  put(key.destination);
  return out;
}

bool from_device(const IpEndpoint& source, const std::array<std::uint8_t, 16>& ipv6, const std::array<std::uint8_t, 4>& ipv4) {
  if (const auto* v4 = std::get_if<ipstack::wire::Ipv4Address>(&source.addr)) return v4->octets == ipv4;
  return std::get<ipstack::wire::Ipv6Address>(source.addr).octets == ipv6;
}

bool virtual_dns(const asio::ip::address& address, std::uint16_t port) {
  return port == 53 && is_gateway_dns_address(address);
}

// The executor beneath a strand: a task spawned there on a strand of its own runs on whichever
// of the runtime's workers is free, beside the strand's work.
asio::any_io_executor beneath(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  return executor;
}

struct FlowEntry {
  common::rt::BoundedSender<std::vector<std::uint8_t>> queue;
  std::uint64_t id = 0;
  tcp::HostAccess access;
  std::shared_ptr<FlowLink> link;
};

constexpr const char* kHostRefused = "Home host access at the gateway tunnel address needs native host forwarding";

// One receive of up to two datagrams from the flow's socket, never waiting: the first into
// `buffer` (its length), a second behind it into the link's held datagram. The kernel ends such a
// receive at the first datagram that is not there, so one that returns a single datagram found the
// socket empty behind it (`emptied`), and the flow needs no further receive that can only find
// nothing. An error of a second receive ends nothing here: the kernel keeps it for the next one.
common::Result<std::size_t, common::IoError> receive_up_to_two(FlowLink& link, std::span<std::uint8_t> buffer,
                                                               bool& emptied) {
  // Only between the call and the copy below: shared by the flows of the thread.
  thread_local std::vector<std::uint8_t> spare;
  if (spare.size() < buffer.size()) spare.resize(buffer.size());
  std::array<iovec, 2> parts{iovec{buffer.data(), buffer.size()}, iovec{spare.data(), buffer.size()}};
  std::array<mmsghdr, 2> messages{};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do {
    n = ::recvmmsg(link.socket.native_handle(), messages.data(), static_cast<unsigned>(messages.size()), MSG_DONTWAIT,
                   nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(common::IoError::last());
  emptied = n < 2;
  if (n == 2) {
    const auto* second = spare.data();
    link.held.assign(second, second + messages[1].msg_len);
    link.holding = true;
  }
  return static_cast<std::size_t>(messages[0].msg_len);
}

// Work for a flow that is there now: the next datagram of its queue, its queue's end, or one
// receive on its host socket; nothing when both sides are quiet. The socket is read only while it
// may be readable: from its readiness until a receive finds it empty (one wait per readiness, and
// no receive that can only find nothing while replies come one at a time).
std::optional<FlowEvent> take_ready(common::rt::Receiver<std::vector<std::uint8_t>>& queue, FlowLink& link,
                                    std::span<std::uint8_t> buffer) {
  auto from_socket = [&](bool probe) -> std::optional<FlowEvent> {
    if (link.holding) {
      // Taken by the last receive behind its first: it comes before anything read after it.
      link.holding = false;
      std::copy(link.held.begin(), link.held.end(), buffer.begin());
      return FlowEvent(HostReply(link.held.size()));
    }
    const std::uint64_t seen = link.readiness->seen();
    if (!FlowReadiness::may_read(seen) && !probe) return std::nullopt;
    bool emptied = false;
    auto got = receive_up_to_two(link, buffer, emptied);
    if (!got && (got.error().code() == EAGAIN || got.error().code() == EWOULDBLOCK)) {
      link.readiness->dry(seen);
      return std::nullopt;
    }
    if (!got) return FlowEvent(HostReply(std::unexpected(std::move(got.error()))));
    // Dry unless a report came in since `seen`: a datagram that arrives after the receive's end
    // is reported by the reactor later and marks the socket readable again.
    if (emptied) link.readiness->dry(seen);
    return FlowEvent(HostReply(*got));
  };
  auto from_queue = [&]() -> std::optional<FlowEvent> {
    if (auto item = queue.try_receive()) return FlowEvent(std::move(*item));
    if (queue.is_finished()) return FlowEvent(QueueClosed{});
    return std::nullopt;
  };
  // Neither direction can starve the other: the side looked at first is drawn each time. A
  // socket not known to be readable is read only when it is drawn first while the queue has work
  // (with the queue dry, the wait watches its readiness).
  std::optional<FlowEvent> event;
  if (common::rt::select_detail::second_first()) {
    event = from_socket(queue.is_ready());
    if (!event) event = from_queue();
  } else {
    event = from_queue();
    if (!event) event = from_socket(false);
  }
  return event;
}

// The guarded steps' forms for a step that is ready: work that is there now is taken, a send the
// socket or the stack's output takes at once is made, with no guard's watch (its checks before
// and after the step answer as the guard around it would, since nothing waits) and no coroutine
// frame. None when the step would wait: the guarded step then does it.
//
// `checked`: the flow's previous step ended with a check that passed, and nothing has run or
// waited since; that check is this step's first one (the same moment, the same answer). The
// check after the step always runs, so a step never starts on a verdict older than its
// predecessor's end.
std::optional<common::Result<FlowEvent, VpnError>> next_event_now(const HomeAuthorization& authorization,
                                                                  const common::rt::CancellationToken& session,
                                                                  common::rt::Receiver<std::vector<std::uint8_t>>& queue,
                                                                  FlowLink& link, std::span<std::uint8_t> buffer,
                                                                  bool checked = false) {
  if (auto valid = checked ? common::Result<void, VpnError>{} : admission::home_authorization::check_while_valid(authorization);
      !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (session.is_cancelled()) return std::unexpected(VpnError::state("Home UDP flow was cancelled"));
  if (authorization.inner()->revocation().is_cancelled()) {
    return std::unexpected(VpnError::security("Home UDP authorization was revoked"));
  }
  auto event = take_ready(queue, link, buffer);
  if (!event) return std::nullopt;
  if (auto valid = admission::home_authorization::check_while_valid(authorization); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return std::move(*event);
}

std::optional<common::Result<std::size_t, VpnError>> send_now(const HomeAuthorization& authorization,
                                                              asio::ip::udp::socket& socket,
                                                              std::span<const std::uint8_t> payload, bool checked = false) {
  if (!socket.non_blocking()) return std::nullopt;
  if (auto valid = checked ? common::Result<void, VpnError>{} : admission::home_authorization::check_while_valid(authorization);
      !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  boost::system::error_code ec;
  const std::size_t n = socket.send(asio::buffer(payload.data(), payload.size()), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  if (auto valid = admission::home_authorization::check_while_valid(authorization); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (ec) return std::unexpected(VpnError::io(common::IoError(ec.value())));
  return n;
}

std::optional<common::Result<void, VpnError>> deliver_reply_now(const HomeAuthorization& authorization, UdpSink& sink,
                                                                std::span<const std::uint8_t> payload,
                                                                const IpEndpoint& from, const IpEndpoint& to,
                                                                bool checked = false) {
  if (!checked) {
    if (auto valid = admission::home_authorization::check_while_valid(authorization); !valid) return valid;
  }
  auto ready = sink.writer.poll_ready();
  if (!ready) return std::nullopt;
  common::Result<void, VpnError> sent{};
  if (!*ready) {
    sent = std::unexpected(VpnError::state("Home UDP stack send failed: " + ready->error().text()));
  } else if (auto started = sink.writer.start_send(payload, from, to); !started) {
    sent = std::unexpected(VpnError::state("Home UDP stack send failed: " + started.error().text()));
  }
  if (auto valid = admission::home_authorization::check_while_valid(authorization); !valid) return valid;
  return sent;
}

}  // namespace

bool watch_reads(FlowLink& link) {
  auto& readiness = *link.readiness;
  if (readiness.watching.load(std::memory_order_acquire)) return true;
  if (std::exchange(link.watch_placed, true)) return false;
  // Marked first: a refusal ends the watch, which clears the mark.
  readiness.watching.store(true, std::memory_order_release);
  if (common::rt::watch_reads(link.readiness)) return true;
  readiness.watching.store(false, std::memory_order_release);
  return false;
}

struct FlowKeptWaits {
  FlowKeptWaits(const common::rt::CancellationToken& session, const HomeAuthorization& authorization)
      : session_ended(common::rt::KeptWait::cancelled(session)),
        revocation(common::rt::KeptWait::cancelled(authorization.inner()->revocation())) {}
  common::rt::KeptWait session_ended;
  common::rt::KeptWait revocation;
};

namespace {

// A flow's wait with nothing to take, until the first of: the session's end (0), the revocation
// (1), the deadline (2), a queued datagram (3), a report of the socket's readiness (4; `reads`,
// registered before the look that found the socket dry) or the guard's end (5, with its error in
// `guard_failed`). One frame with callback arms; a frame of its own, as the race and its arms kept
// in next_event_guarded's made that frame too large for the runtime to recycle, and this wait
// comes once per datagram each way. Without the flow's read watch, Asio's read wait stands in.
asio::awaitable<std::size_t> wait_for_flow(const HomeAuthorization& authorization, FlowKeptWaits& kept,
                                           common::rt::Clock& clock, common::rt::Clock::Instant deadline,
                                           common::rt::Notify::Waiter& queued, common::rt::Notify::Waiter& reads,
                                           FlowLink& link, std::optional<VpnError>& guard_failed) {
  namespace arm = common::rt::arm;
  namespace auth = admission::home_authorization;
  auth::GuardRun run;
  std::size_t woke = 0;
  // While it waits here the flow holds no datagram: the worker may send one for it.
  if (link.readiness->watching.load(std::memory_order_acquire)) {
    auto first = common::rt::first_of(common::rt::Race::Fair, arm::kept(kept.session_ended), arm::kept(kept.revocation),
                                      arm::timer(clock, deadline), arm::notified(queued), arm::notified(reads),
                                      auth::while_valid(authorization, run));
    link.waiting.store(true, std::memory_order_release);
    auto got = co_await std::move(first);
    woke = got.index();
  } else {
    auto first = common::rt::first_of(common::rt::Race::Fair, arm::kept(kept.session_ended), arm::kept(kept.revocation),
                                      arm::timer(clock, deadline), arm::notified(queued),
                                      arm::socket_ready(link.socket, asio::ip::udp::socket::wait_read),
                                      auth::while_valid(authorization, run));
    link.waiting.store(true, std::memory_order_release);
    auto got = co_await std::move(first);
    woke = got.index();
    if (woke == 4) link.readiness->report();
  }
  link.waiting.store(false, std::memory_order_release);
  if (woke == 5) guard_failed.emplace(auth::guard_error(run));
  co_return woke;
}

// A flow's look before it waits: its outcome when there is one now (the session's end, the
// revocation, work that is there, or silence past the deadline), after the guard's look that
// follows it; none when it must wait, until `deadline`. Silence counts from the wait's start or
// from the last datagram the worker sent for the flow.
std::optional<common::Result<FlowEvent, VpnError>> settle_flow(const HomeAuthorization& authorization,
                                                               const common::rt::CancellationToken& session,
                                                               common::rt::Receiver<std::vector<std::uint8_t>>& queue,
                                                               FlowLink& link, std::span<std::uint8_t> buffer,
                                                               const IpEndpoint& destination,
                                                               common::rt::Clock::Instant started,
                                                               common::rt::Clock::Instant& deadline) {
  const auto& inner = *authorization.inner();
  std::optional<common::Result<FlowEvent, VpnError>> outcome;
  if (session.is_cancelled()) {
    outcome.emplace(std::unexpected(VpnError::state("Home UDP flow was cancelled")));
  } else if (inner.revocation().is_cancelled()) {
    outcome.emplace(std::unexpected(VpnError::security("Home UDP authorization was revoked")));
  } else if (auto event = take_ready(queue, link, buffer)) {
    outcome.emplace(std::move(*event));
  } else {
    const auto sent = common::rt::Clock::Instant(common::rt::Clock::Duration(link.sent_at.load(std::memory_order_acquire)));
    deadline = std::max(started, sent) + kHomeUdpFlowIdleTimeout;
    if (inner.clock()->now() < deadline) return std::nullopt;
    outcome.emplace(std::unexpected(VpnError::connection_timeout(text_of(destination))));
  }
  if (auto valid = admission::home_authorization::check_while_valid(authorization); !valid) {
    return common::Result<FlowEvent, VpnError>(std::unexpected(std::move(valid.error())));
  }
  return outcome;
}

}  // namespace

asio::awaitable<common::Result<FlowEvent, VpnError>> next_event_guarded(const HomeAuthorization& authorization,
                                                                       common::rt::CancellationToken session,
                                                                       common::rt::Receiver<std::vector<std::uint8_t>>& queue,
                                                                       FlowLink& link, std::span<std::uint8_t> buffer,
                                                                       const IpEndpoint& destination, bool looked_now) {
  FlowKeptWaits kept(session, authorization);
  auto next = next_event_guarded(authorization, session, queue, link, buffer, destination, looked_now, kept);
  co_return co_await std::move(next);
}

asio::awaitable<common::Result<FlowEvent, VpnError>> next_event_guarded(const HomeAuthorization& authorization,
                                                                       common::rt::CancellationToken session,
                                                                       common::rt::Receiver<std::vector<std::uint8_t>>& queue,
                                                                       FlowLink& link, std::span<std::uint8_t> buffer,
                                                                       const IpEndpoint& destination, bool looked_now,
                                                                       FlowKeptWaits& kept) {
  // Work is taken without waiting and the waits only watch for it, so an abandoned wait loses
  // no datagram of either side. The authorization's watch is one more arm of each wait, and the
  // guard's checks come before the first look and after the event taken, so the flow answers as
  // run_while_valid around it would with no task spawned for the guard. A caller whose own
  // next_event_now just found nothing has made the first look and its checks.
  if (!looked_now) {
    if (auto now = next_event_now(authorization, session, queue, link, buffer)) {
      co_return std::move(*now);
    }
  }
  const auto& inner = *authorization.inner();
  const auto started = inner.clock()->now();
  (void)watch_reads(link);
  // Each look runs outside the frame (settle_flow): only the wait is a suspension here, which
  // keeps this frame small enough for the runtime to recycle (it is made once per datagram).
  for (;;) {
    auto queued = queue.item_waiter();
    auto reads = link.readiness->reported.waiter();
    common::rt::Clock::Instant deadline{};
    auto settled = settle_flow(authorization, session, queue, link, buffer, destination, started, deadline);
    if (settled) co_return std::move(*settled);
    std::optional<VpnError> guard_failed;
    auto waiting = wait_for_flow(authorization, kept, *inner.clock(), deadline, queued, reads, link, guard_failed);
    (void)co_await std::move(waiting);
    if (guard_failed) co_return std::unexpected(std::move(*guard_failed));
  }
}

common::Result<bool, common::IoError> send_for_waiting_flow(const HomeAuthorization& authorization, FlowLink& link,
                                                            std::span<const std::uint8_t> payload) {
  // The flow's own send would look at its authorization first and not send past a failure.
  if (!admission::home_authorization::check_while_valid(authorization)) return false;
  if (!link.socket.non_blocking()) return false;
  boost::system::error_code ec;
  (void)link.socket.send(asio::buffer(payload.data(), payload.size()), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  if (ec) return std::unexpected(common::IoError(ec.value()));
  const auto now = authorization.inner()->clock()->now();
  link.sent_at.store(now.time_since_epoch().count(), std::memory_order_release);
  return true;
}

asio::awaitable<common::Result<std::size_t, VpnError>> send_guarded(const HomeAuthorization& authorization,
                                                                   asio::ip::udp::socket& socket,
                                                                   std::span<const std::uint8_t> payload) {
  auto body = [](asio::ip::udp::socket& socket,
                 std::span<const std::uint8_t> payload) -> asio::awaitable<common::Result<std::size_t, VpnError>> {
    auto [ec, n] = co_await socket.async_send(asio::buffer(payload.data(), payload.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(VpnError::io(common::IoError(ec.value())));
    co_return n;
  };
  if (auto now = send_now(authorization, socket, payload)) co_return std::move(*now);
  co_return co_await admission::home_authorization::run_while_valid<std::size_t>(authorization, body(socket, payload));
}

asio::awaitable<common::Result<void, VpnError>> deliver_reply_guarded(const HomeAuthorization& authorization,
                                                                     UdpSink& sink, std::span<const std::uint8_t> payload,
                                                                     const IpEndpoint& from, const IpEndpoint& to) {
  auto body = [](UdpSink& sink, std::span<const std::uint8_t> payload, IpEndpoint from,
                 IpEndpoint to) -> asio::awaitable<common::Result<void, VpnError>> {
    auto failed = [](const common::IoError& e) { return VpnError::state("Home UDP stack send failed: " + e.text()); };
    if (auto ready = co_await sink.writer.ready(); !ready) co_return std::unexpected(failed(ready.error()));
    if (auto sent = sink.writer.start_send(payload, from, to); !sent) co_return std::unexpected(failed(sent.error()));
    co_return common::Result<void, VpnError>{};
  };
  if (auto now = deliver_reply_now(authorization, sink, payload, from, to)) co_return std::move(*now);
  co_return co_await admission::home_authorization::run_while_valid<void>(authorization, body(sink, payload, from, to));
}

asio::awaitable<FlowResult> run_flow(std::shared_ptr<FlowLink> link, home_budget::HomeFlowReservation reservation,
                                     FlowKey key, common::rt::Receiver<std::vector<std::uint8_t>> queue,
                                     HomeAuthorization authorization, std::shared_ptr<UdpSink> sink,
                                     common::rt::CancellationToken session, std::uint64_t id, tcp::HostAccess access) {
  std::vector<std::uint8_t> buffer(kHomeUdpReceiveBuffer);
  auto& socket = link->socket;
  // Each step ends with a check of the authorization that passed (an event is taken, a datagram
  // sent, a reply delivered, each with the check after it): while nothing runs or waits before the
  // next step, that check is the next step's first. A yield or a wait for the sink's lock clears it.
  bool checked = false;
  FlowKeptWaits kept(session, authorization);
  for (;;) {
    // Ready work takes no suspension of its own: the budget lets the strand's other tasks run
    // while both sides stay busy.
    if (common::rt::race_detail::budget_spent()) {
      auto yielding = common::rt::race_detail::yield_now();
      co_await std::move(yielding);
      checked = false;
    }
    // (No co_await inside a conditional expression: g++ 12 destroys its operands wrongly.)
    auto event = next_event_now(authorization, session, queue, *link, buffer, checked);
    if (!event) {
      event = co_await next_event_guarded(authorization, session, queue, *link, buffer, key.destination, true, kept);
    }
    if (!*event) break;
    // The event was taken with a check after it that passed.
    if (auto* datagram = std::get_if<std::vector<std::uint8_t>>(&**event)) {
      link->queued.fetch_sub(1, std::memory_order_acq_rel);
      // A datagram queued before the host took the destination's address is not sent there.
      if (access.refused()) break;
      auto sent = send_now(authorization, socket, *datagram, true);
      if (!sent) sent = co_await send_guarded(authorization, socket, *datagram);
      if (!*sent) break;
      checked = true;
      continue;
    }
    if (std::holds_alternative<QueueClosed>(**event)) break;
    const auto& reply = std::get<HostReply>(**event);
    if (!reply) break;
    // The reply goes from the receive buffer into the stack's packet: the buffer is not read into
    // again before the delivery has ended.
    const std::span<const std::uint8_t> payload(buffer.data(), *reply);
    bool taken_now = true;  // the event's check stands for the delivery's first
    auto permit = sink->lock.try_acquire();
    if (!permit) {
      auto waited = co_await sink->lock.acquire();
      if (!waited) break;
      permit.emplace(std::move(*waited));
      taken_now = false;
    }
    auto delivered = deliver_reply_now(authorization, *sink, payload, key.destination, key.source, taken_now);
    if (!delivered) delivered = co_await deliver_reply_guarded(authorization, *sink, payload, key.destination, key.source);
    if (!*delivered) break;
    checked = true;
  }
  reservation.release();
  co_return std::make_pair(std::move(key), id);
}

namespace {

// The answer a device gets for `query`: the resolver's, or else a SERVFAIL for its question;
// nothing when not even that can be made.
std::optional<dns::Bytes> answer_or_servfail(std::optional<dns::Bytes> answer, std::span<const std::uint8_t> query) {
  if (answer) return answer;
  auto failed = dns::servfail_response(query);
  if (!failed) return std::nullopt;
  return std::move(*failed);
}

// Writes `answer` into the stack as the reply to the query of `key`, under the sink's lock
// (`permit`, when it was taken already).
asio::awaitable<void> write_reply(const HomeAuthorization& authorization, UdpSink& sink, const dns::Bytes& answer,
                                  const FlowKey& key, std::optional<common::rt::Semaphore::Permit> permit) {
  if (!permit) {
    auto waited = co_await sink.lock.acquire();
    if (waited) permit.emplace(std::move(*waited));
  }
  if (permit && !deliver_reply_now(authorization, sink, answer, key.destination, key.source)) {
    (void)co_await deliver_reply_guarded(authorization, sink, answer, key.destination, key.source);
  }
}

}  // namespace

asio::awaitable<FlowResult> forward_dns_query(home_budget::HomeFlowReservation reservation, FlowKey key,
                                              std::vector<std::uint8_t> payload, HostDnsPolicy dns_policy,
                                              std::shared_ptr<const home_mdns::HomeMdns> mdns,
                                              std::shared_ptr<home_dns::QueryScope> scope, std::shared_ptr<UdpSink> sink) {
  const HomeAuthorization& authorization = scope->authorization();
  // A task's start runs on the thread that spawned it, inside the stack strand's turn: the query
  // leaves it before any of its work.
  auto own = co_await asio::this_coro::executor;
  co_await asio::post(own, asio::use_awaitable);
  std::optional<dns::Bytes> answer;
  switch (dns_policy.kind) {
    case HomeDnsPolicy::CurrentNetwork:
      break;  // current-network DNS cannot enter Home virtual DNS
    case HomeDnsPolicy::StrictHome: {
      std::optional<asio::ip::udp::endpoint> resolver;
      if (!dns_policy.servers.empty()) resolver = dns_policy.servers.front();
      auto got = co_await home_dns::resolve_datagram(*scope, resolver, payload, mdns.get());
      if (got && *got) answer = std::move(**got);
      break;
    }
    case HomeDnsPolicy::HostFallback: {
      if (dns::local_address_question(payload)) {
        auto got = co_await home_dns::resolve_datagram(*scope, std::nullopt, payload, mdns.get());
        if (got && *got) answer = std::move(**got);
        break;
      }
      for (const auto& server : dns_policy.servers) {
        auto got = co_await home_dns::forward_udp(*scope, server, payload);
        if (got && *got) {
          answer = std::move(**got);
          break;
        }
      }
      break;
    }
  }
  answer = answer_or_servfail(std::move(answer), payload);
  if (!answer) co_return std::nullopt;
  auto writing = write_reply(authorization, *sink, *answer, key, sink->lock.try_acquire());
  co_await std::move(writing);
  reservation.release();
  co_return std::nullopt;
}

namespace {

// The device's virtual DNS queries kept as records, counted so that the worker ends only after
// the last of them (each holds its DNS query share and the sink until then).
struct OutstandingQueries {
  std::atomic<std::size_t> count{0};
  common::rt::Notify none;
  void finished() {
    if (count.fetch_sub(1, std::memory_order_acq_rel) == 1) none.notify_waiters();
  }
};

// A virtual DNS query of the strict Home policy as a record: the strict exchange runs in it with
// no task (home_dns::ScopedExchange), and its reply, the answer or a SERVFAIL, is written into the
// stack as forward_dns_query writes it. Only a reply that must wait for the sink's lock or room
// takes a task, for the write alone.
class QueryRecord final : public home_dns::ScopedExchange, public std::enable_shared_from_this<QueryRecord> {
 public:
  QueryRecord(const home_dns::QueryScope& scope, home_budget::HomeFlowReservation share, FlowKey flow,
              std::vector<std::uint8_t> query, std::shared_ptr<UdpSink> to, std::shared_ptr<OutstandingQueries> all,
              asio::any_io_executor on)
      : ScopedExchange(scope),
        reservation(std::move(share)),
        key(std::move(flow)),
        payload(std::move(query)),
        sink(std::move(to)),
        outstanding(std::move(all)),
        executor(std::move(on)) {
    outstanding->count.fetch_add(1, std::memory_order_acq_rel);
  }
  ~QueryRecord() override {
    reservation.release();
    outstanding->finished();
  }
  QueryRecord(const QueryRecord&) = delete;
  QueryRecord& operator=(const QueryRecord&) = delete;

  home_budget::HomeFlowReservation reservation;
  FlowKey key;
  std::vector<std::uint8_t> payload;

 private:
  void finished(Outcome outcome) override {
    std::optional<dns::Bytes> answer;
    if (outcome && *outcome) answer = std::move(**outcome);
    answer = answer_or_servfail(std::move(answer), payload);
    if (!answer) {
      reservation.release();
      return;
    }
    auto permit = sink->lock.try_acquire();
    if (permit && deliver_reply_now(authorization(), *sink, *answer, key.destination, key.source)) {
      reservation.release();
      return;
    }
    asio::co_spawn(executor, write_later(shared_from_this(), std::move(*answer), std::move(permit)), asio::detached);
  }

  static asio::awaitable<void> write_later(std::shared_ptr<QueryRecord> self, dns::Bytes answer,
                                           std::optional<common::rt::Semaphore::Permit> permit) {
    auto writing = write_reply(self->authorization(), *self->sink, answer, self->key, std::move(permit));
    co_await std::move(writing);
    self->reservation.release();
  }

  std::shared_ptr<UdpSink> sink;
  std::shared_ptr<OutstandingQueries> outstanding;
  asio::any_io_executor executor;
};

}  // namespace

asio::awaitable<void> worker(WorkerInputs inputs) {
  auto executor = co_await asio::this_coro::executor;
  common::rt::CancellationToken session = inputs.session;
  const common::rt::CancellationToken revoked = inputs.authorization.inner()->revocation();
  const auto& permitted = inputs.authorization.inner()->grant().route_set.virtual_dns;
  auto sink = std::make_shared<UdpSink>(std::move(inputs.writer));
  // The host's addresses where the flows' sockets are made: one look-up for the worker's life.
  const auto addresses = host_addresses::HostAddresses::of_this_namespace();
  std::map<TableKey, FlowEntry> flows;
  std::uint64_t next_flow_id = 0;
  common::rt::TaskSet<FlowResult> tasks(executor);
  // The queries' own work (their sockets, the waits for the resolver, the guard) keeps off the
  // stack's strand: each query runs on a strand of its own, and only its reply enters the stack,
  // through the sink. Their ends wake nobody: they are collected with the flows'.
  common::rt::TaskSet<FlowResult> queries(beneath(executor));
  // One guard and one deadline sweep for all of the device's queries, beside them.
  auto scope = std::make_shared<home_dns::QueryScope>(inputs.authorization, session);
  auto outstanding = std::make_shared<OutstandingQueries>();
  const auto query_executor = beneath(executor);
  queries.spawn([](std::shared_ptr<home_dns::QueryScope> scope) -> asio::awaitable<FlowResult> {
    co_await scope->run();
    co_return std::nullopt;
  }(scope));

  auto collect = [&] {
    while (auto done = queries.try_join_next()) {
      if (!*done) common::log::debug(kUdpLog, "Home UDP worker failed", {{"error", done->error().text()}});
    }
    while (auto done = tasks.try_join_next()) {
      if (!*done) {
        common::log::debug(kUdpLog, "Home UDP worker failed", {{"error", done->error().text()}});
        continue;
      }
      if (!**done) continue;  // a DNS query
      auto found = flows.find(table_key((**done)->first));
      if (found != flows.end() && found->second.id == (**done)->second) flows.erase(found);
    }
  };
  auto refused_line = [](const ipstack_bridge::udp::Datagram& datagram) {
    common::log::debug(kUdpLog, kHostRefused,
                       {{"source", text_of(datagram.source)}, {"destination", text_of(datagram.destination)}});
  };
  // A datagram that needs no wait: a query, one for a flow that is there, one refused or dropped.
  // Otherwise the access decided for the flow it starts.
  auto route = [&](ipstack_bridge::udp::Datagram& datagram) -> std::optional<tcp::HostAccess> {
    if (!from_device(datagram.source, inputs.tunnel_ipv6, inputs.tunnel_ipv4)) return std::nullopt;
    const auto destination = address_of(datagram.destination);
    const std::uint16_t port = datagram.destination.port;
    FlowKey key{.source = datagram.source, .destination = datagram.destination};
    if (virtual_dns(destination, port)) {
      bool allowed = false;
      for (const auto& address : permitted) allowed = allowed || address == destination;
      if (!allowed) {
        datagram_lines().emit(common::log::Level::Warn, kUdpLog, "Home policy rejected virtual DNS",
                              {{"source", text_of(datagram.source)}, {"destination", text_of(datagram.destination)}});
        return std::nullopt;
      }
      if (datagram.payload.size() > kHomeUdpDnsLimit) {
        datagram_lines().emit(common::log::Level::Warn, kUdpLog, "Home DNS query exceeds the UDP DNS limit",
                              {{"source", text_of(datagram.source)}});
        return std::nullopt;
      }
      auto share = HomeBudget::reserve_flow(inputs.budget, HomeReservationKind::DnsQueryUdp, inputs.share,
                                            home_budget::kDnsQueryUdpBytes);
      if (!share) {
        datagram_lines().emit(common::log::Level::Warn, kUdpLog, "Home DNS query capacity reached");
        return std::nullopt;
      }
      // A strict query's exchange is a record the scope's readiness drives; any other, and one the
      // record cannot start without waiting, is a task.
      auto record = std::make_shared<QueryRecord>(*scope, std::move(*share), std::move(key), std::move(datagram.payload),
                                                  sink, outstanding, query_executor);
      if (inputs.dns.kind == HomeDnsPolicy::StrictHome) {
        std::optional<asio::ip::udp::endpoint> resolver;
        if (!inputs.dns.servers.empty()) resolver = inputs.dns.servers.front();
        if (home_dns::ScopedExchange::start(*scope, record, resolver, record->payload)) return std::nullopt;
      }
      queries.spawn(forward_dns_query(std::move(record->reservation), std::move(record->key), std::move(record->payload),
                                      inputs.dns, inputs.mdns, scope, sink));
      return std::nullopt;
    }
    if (auto found = flows.find(table_key(key)); found != flows.end()) {
      // The flow's answer stands until the host's addresses change; then it is decided again,
      // and a flow whose destination became the host's own ends here.
      if (found->second.access.refused()) {
        flows.erase(found);
        refused_line(datagram);
        return std::nullopt;
      }
      // A flow that waits with nothing queued has its datagram sent here, as its task would send
      // it, without waking the task; anything else goes through its queue, in order.
      auto& link = *found->second.link;
      if (link.waiting.load(std::memory_order_acquire) && link.queued.load(std::memory_order_acquire) == 0) {
        auto sent = send_for_waiting_flow(inputs.authorization, link, datagram.payload);
        if (!sent) {
          // The flow's own send ends it, silently, at an error: so does this one (its queue closes).
          flows.erase(found);
          return std::nullopt;
        }
        if (*sent) {
          inputs.reader.give_back(std::move(datagram.payload));
          return std::nullopt;
        }
      }
      // A queued datagram waits in a buffer of its own size: the packet's goes back to the
      // stack's pool at once, as it does after a send for a waiting flow.
      std::vector<std::uint8_t> queued(datagram.payload.begin(), datagram.payload.end());
      inputs.reader.give_back(std::move(datagram.payload));
      if (found->second.queue.try_send(std::move(queued))) {
        link.queued.fetch_add(1, std::memory_order_acq_rel);
      } else {
        datagram_lines().emit(common::log::Level::Debug, kUdpLog, "Home UDP session queue full",
                              {{"source", text_of(key.source)}, {"destination", text_of(key.destination)}});
      }
      return std::nullopt;
    }
    tcp::HostAccess access(addresses, destination, port);
    if (access.refused()) {
      refused_line(datagram);
      return std::nullopt;
    }
    return access;
  };
  auto start_flow = [&](ipstack_bridge::udp::Datagram datagram, tcp::HostAccess access) -> asio::awaitable<void> {
    FlowKey key{.source = datagram.source, .destination = datagram.destination};
    auto share =
        HomeBudget::reserve_flow(inputs.budget, HomeReservationKind::UdpFlow, inputs.share, home_budget::kUdpFlowBytes);
    if (!share) {
      datagram_lines().emit(common::log::Level::Warn, kUdpLog, "Home UDP flow refused", {{"error", share.error().text()}});
      co_return;
    }
    auto socket = co_await UserspaceGateway::connect_udp_socket(
        asio::ip::udp::endpoint(address_of(datagram.destination), datagram.destination.port));
    if (!socket) co_return;
    auto link = std::make_shared<FlowLink>(std::move(*socket));
    boost::system::error_code ignored;
    link->socket.non_blocking(true, ignored);
    const std::uint64_t id = ++next_flow_id;
    auto [tx, rx] = common::rt::bounded_channel<std::vector<std::uint8_t>>(kHomeUdpFlowQueue);
    if (!tx.try_send(std::move(datagram.payload))) co_return;
    link->queued.store(1, std::memory_order_release);
    flows.insert_or_assign(table_key(key), FlowEntry{.queue = std::move(tx), .id = id, .access = access, .link = link});
    tasks.spawn(run_flow(std::move(link), std::move(*share), std::move(key), std::move(rx), inputs.authorization,
                         sink, session, id, std::move(access)));
  };

  // The session's end, the revocation and a task's end lose nearly every race of the loop: their
  // waits stay registered from one race to the next.
  auto session_ended = common::rt::KeptWait::cancelled(session);
  auto revocation = common::rt::KeptWait::cancelled(revoked);
  auto task_ended = [&] {
    auto ended = tasks.ended_waiter();
    return common::rt::KeptWait::when(std::move(ended.waiter), std::move(ended.look));
  }();
  for (;;) {
    if (session.is_cancelled() || revoked.is_cancelled()) break;
    collect();
    // A queued datagram is taken without waiting; the wait below only watches for the next one,
    // so a cancellation or an ended task that wins it loses no datagram. The budget lets other
    // tasks run during a flood, when the queue never runs dry.
    auto arrived = inputs.reader.waiter();
    if (auto datagram = inputs.reader.try_next()) {
      if (auto access = route(*datagram)) co_await start_flow(std::move(*datagram), std::move(*access));
      if (common::rt::race_detail::budget_spent()) {
        auto yielding = common::rt::race_detail::yield_now();
        co_await std::move(yielding);
      }
      continue;
    }
    if (inputs.reader.finished()) break;
    // One frame with callback arms (this wait comes once per datagram); the task set's end is
    // watched only while the set holds any (an empty set would end the wait at once).
    namespace arm = common::rt::arm;
    if (tasks.empty()) {
      auto woken = common::rt::first_of(common::rt::Race::Fixed, arm::kept(session_ended), arm::kept(revocation),
                                        arm::notified(arrived));
      (void)co_await std::move(woken);
    } else {
      auto woken = common::rt::first_of(common::rt::Race::Fixed, arm::kept(session_ended), arm::kept(revocation),
                                        arm::notified(arrived), arm::kept(task_ended));
      (void)co_await std::move(woken);
    }
  }
  flows.clear();
  session.cancel();
  co_await tasks.join_all();
  co_await queries.join_all();
  // The scope has stopped: every record still waiting has been ended and writes its reply.
  for (;;) {
    auto none = outstanding->none.waiter();
    if (outstanding->count.load(std::memory_order_acquire) == 0) break;
    co_await none.wait();
  }
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::udp
