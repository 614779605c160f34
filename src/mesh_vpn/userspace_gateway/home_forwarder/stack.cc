#include "mesh_vpn/userspace_gateway/home_forwarder/stack.h"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "common/rt/deadline.h"
#include "common/rt/select.h"
#include "common/rt/task_set.h"
#include "mesh_vpn/admission/inspection.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/stack_workers.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/tcp.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/udp.h"

namespace mesh_vpn::userspace_gateway::home_forwarder::stack {

namespace asio = boost::asio;

namespace {

constexpr const char* kStackLog = "mesh_vpn::userspace_gateway::home_forwarder::stack";

using ipstack_bridge::stack::PacketStream;

// The delivery body: the packet in hand, then every packet the stack emits, onto the egress
// queue. Success when the stack's stream ends.
asio::awaitable<common::Result<void, VpnError>> deliver_egress(std::optional<std::vector<std::uint8_t>> first,
                                                              PacketStream& stream, const HomeAuthorization& authorization,
                                                              common::rt::BoundedSender<HomeEgressPacket>& egress,
                                                              std::uint16_t mtu) {
  std::optional<std::vector<std::uint8_t>> in_hand = std::move(first);
  for (;;) {
    if (!in_hand) in_hand = co_await stream.next();
    if (!in_hand) co_return common::Result<void, VpnError>{};
    std::vector<std::uint8_t> packet = std::move(*in_hand);
    in_hand.reset();
    if (packet.size() > kHomeFrameLimit) continue;
    if (!admission::inspection::inspect_tunnel_packet(packet, mtu)) continue;
    // (A named value: g++ 12 destroys an aggregate temporary inside a co_await twice.)
    HomeEgressPacket item{.packet = std::move(packet), .authorization = authorization};
    auto sent = co_await egress.send(std::move(item));
    if (!sent) co_return std::unexpected(VpnError::state("Home egress queue closed"));
  }
}

}  // namespace

asio::awaitable<void> either_cancelled(common::rt::CancellationToken a, common::rt::CancellationToken b) {
  if (a.is_cancelled() || b.is_cancelled()) co_return;
  // Callback arms: no coroutine per token. (Named: g++ 12 destroys temporaries inside a co_await twice.)
  auto either = common::rt::select_biased(common::rt::arm::cancelled(std::move(a)), common::rt::arm::cancelled(std::move(b)));
  (void)co_await std::move(either);
}

asio::awaitable<void> run_egress(PacketStream stream, HomeAuthorization authorization,
                                 common::rt::CancellationToken session,
                                 common::rt::BoundedSender<HomeEgressPacket> egress, std::uint16_t mtu) {
  const common::rt::CancellationToken revoked = authorization.inner()->revocation();
  auto stopped = [&] { return session.is_cancelled() || revoked.is_cancelled(); };
  if (stopped()) co_return;
  auto first = co_await common::rt::with_timer(stream.next(), either_cancelled(session, revoked));
  if (!first || stopped()) co_return;
  if (!*first) co_return;  // the stack has ended
  auto guarded = admission::home_authorization::run_while_valid<void>(
      authorization, deliver_egress(std::move(*first), stream, authorization, egress, mtu));
  auto ended = co_await common::rt::with_timer(std::move(guarded), either_cancelled(session, revoked));
  if (!ended || stopped()) co_return;
  if (*ended || ended->error().kind() == VpnError::Kind::HomeReadmissionRequired) co_return;
  common::log::error(kStackLog, "Home stack egress stopped", {{"error", ended->error().text()}});
}

asio::awaitable<void> run(WorkerInputs inputs) {
  common::rt::CancellationToken session = inputs.session;
  auto [reader, writer] = std::move(inputs.udp).split();
  std::vector<asio::awaitable<void>> workers;
  workers.push_back(HomeStackWorkers::run_stack(std::move(inputs.runner), session));
  workers.push_back(run_egress(std::move(inputs.stream), inputs.authorization, session, std::move(inputs.egress), inputs.mtu));
  workers.push_back(tcp::worker({.dns = inputs.dns,
                                 .listener = std::move(inputs.listener),
                                 .authorization = inputs.authorization,
                                 .session = session,
                                 .tunnel_ipv6 = inputs.tunnel_ipv6,
                                 .tunnel_ipv4 = inputs.tunnel_ipv4,
                                 .budget = inputs.budget,
                                 .share = inputs.share,
                                 .mdns = inputs.mdns}));
  workers.push_back(udp::worker({.reader = std::move(reader),
                                 .writer = std::move(writer),
                                 .dns = inputs.dns,
                                 .mdns = inputs.mdns,
                                 .authorization = inputs.authorization,
                                 .budget = inputs.budget,
                                 .share = inputs.share,
                                 .session = session,
                                 .tunnel_ipv6 = inputs.tunnel_ipv6,
                                 .tunnel_ipv4 = inputs.tunnel_ipv4}));
  co_await HomeStackWorkers::run(std::move(workers), session);
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::stack
