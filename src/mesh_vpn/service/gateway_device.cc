#include "mesh_vpn/service/gateway_device.h"

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/rt/deadline.h"
#include "common/rt/select.h"
#include "mesh_vpn/admission/inspection.h"
#include "mesh_vpn/userspace_gateway/gateway.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.h"

namespace mesh_vpn::service::forwarding {

namespace asio = boost::asio;
using userspace_gateway::UserspaceGateway;
using userspace_gateway::home_forwarder::HomeForwarder;

namespace {
constexpr std::size_t kPumpedQueue = 64;

// Queues a pumped packet that finds room at once: true; false once the queue's reader is gone;
// nullopt with the packet back in `item` while the queue is full, for queue_pumped to wait with.
std::optional<bool> queue_pumped_now(common::rt::BoundedSender<PumpedPacket>& out, PumpedPacket& item) {
  auto queued = out.try_send(std::move(item));
  if (queued) return true;
  if (queued.error().closed()) return false;
  item = std::move(queued.error().value);
  return std::nullopt;
}

// Waits for room for a pumped packet; false once the queue's reader is gone or, while it waits,
// the token is cancelled. Only the wait races the token.
asio::awaitable<bool> queue_pumped(common::rt::BoundedSender<PumpedPacket>& out, PumpedPacket item,
                                   const common::rt::CancellationToken& token) {
  auto sent = co_await common::rt::until_cancelled(out.send(std::move(item)), token);
  co_return sent && *sent;
}

// The gateway stack's output has a task of its own that queues what it reads, so a packet it has
// taken is never dropped because a Home packet was first; its failure is queued last and ends
// the task. The Home stacks' output is read where it is queued, with no task between.
asio::awaitable<void> pump_gateway(std::shared_ptr<UserspaceGateway> gateway, common::rt::BoundedSender<PumpedPacket> out,
                                   common::rt::CancellationToken token) {
  for (;;) {
    auto packet = co_await gateway->read_packet(sender::kReadBuffer);
    const bool failed = !packet;
    // (Named first: g++ 12 destroys a braced temporary argument of a co_await twice.)
    PumpedPacket item{.packet = std::move(packet), .authorization = std::nullopt};
    auto queued = queue_pumped_now(out, item);
    if (!queued) {
      auto waiting = queue_pumped(out, std::move(item), token);
      queued = co_await std::move(waiting);
    }
    if (failed || !*queued) co_return;
  }
}

VpnError above_buffer(const char* source, std::size_t length, std::size_t limit) {
  return VpnError::packet(std::string(source) + " produced " + std::to_string(length) + " bytes above packet buffer " +
                          std::to_string(limit));
}
}  // namespace

GatewayPacketDevice::GatewayPacketDevice(std::shared_ptr<UserspaceGateway> gateway,
                                         std::shared_ptr<admission::AdmissionState> admission, std::uint16_t mtu,
                                         std::shared_ptr<HomeForwarder> forwarder,
                                         common::rt::CancellationToken gateway_token,
                                         std::optional<GatewayDeviceBinding> binding)
    : gateway_(std::move(gateway)),
      admission_(std::move(admission)),
      mtu_(mtu),
      forwarder_(std::move(forwarder)),
      gateway_token_(std::move(gateway_token)),
      binding_(std::move(binding)),
      binding_session_(binding_ ? std::make_shared<const admission::home_authorization::HomeAuthorization>(
                                      binding_->authorization)
                                : nullptr),
      pumped_(common::rt::bounded_channel<PumpedPacket>(kPumpedQueue)) {}

asio::awaitable<common::Result<bool, VpnError>> GatewayPacketDevice::forward_home_packet(
    const ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization& authorization) {
  if (binding_) {
    // A gateway tied to one device takes no other device's packets into that device's stack.
    if (authorization.inner() != binding_->authorization.inner())
      co_return std::unexpected(VpnError::security("Home packet authorization does not own its stack"));
    co_return co_await write_packet(packet.packet.bytes);
  }
  if (!forwarder_) co_return co_await write_packet(packet.packet.bytes);
  auto taken = co_await forwarder_->check_packet_source(authorization, packet.packet.bytes);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  co_return true;
}

struct GatewayPacketDevice::PendingForward {
  HomeForwarder::SourceWait source;
};
GatewayPacketDevice::ForwardWait::ForwardWait() = default;
GatewayPacketDevice::ForwardWait::ForwardWait(ForwardWait&&) noexcept = default;
GatewayPacketDevice::ForwardWait& GatewayPacketDevice::ForwardWait::operator=(ForwardWait&&) noexcept = default;
GatewayPacketDevice::ForwardWait::~ForwardWait() = default;

std::variant<common::Result<bool, VpnError>, GatewayPacketDevice::ForwardWait> GatewayPacketDevice::forward_home_packet_now(
    const ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization& authorization) {
  // A bound gateway and the gateway stack write through waits of their own: forward_home_packet.
  if (binding_ || !forwarder_) return ForwardWait{};
  auto taken = forwarder_->check_packet_source_now(authorization, packet.packet.bytes);
  if (auto* done = std::get_if<0>(&taken)) {
    if (!*done) return std::unexpected(std::move(done->error()));
    return true;
  }
  ForwardWait wait;
  wait.write = std::make_unique<PendingForward>(PendingForward{std::move(std::get<1>(taken))});
  return wait;
}

asio::awaitable<common::Result<bool, VpnError>> GatewayPacketDevice::finish_home_packet(
    const ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization& authorization,
    ForwardWait wait) {
  if (!wait.write) co_return co_await forward_home_packet(packet, authorization);
  auto finishing =
      HomeForwarder::finish_packet_source(authorization, packet.packet.bytes, std::move(wait.write->source));
  auto taken = co_await std::move(finishing);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  co_return true;
}

asio::awaitable<common::Result<bool, VpnError>> GatewayPacketDevice::write_packet(std::span<const std::uint8_t> bytes) {
  // (Two statements: g++ 12 mishandles the temporaries of co_await inside a conditional expression.)
  common::Result<void, VpnError> written;
  if (binding_) {
    written = co_await gateway_->ingress_into(bytes, *binding_->sink);
  } else {
    written = co_await gateway_->ingress(bytes);
  }
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return true;
}

asio::awaitable<common::Result<void, VpnError>> GatewayPacketDevice::retire_home(const admission::LeaseHandle& lease) {
  if (!forwarder_) co_return common::Result<void, VpnError>{};
  auto retired = co_await forwarder_->retire_session(lease);
  if (!retired) co_return std::unexpected(std::move(retired.error()));
  co_return common::Result<void, VpnError>{};
}

asio::awaitable<sender::ReadOutcome> GatewayPacketDevice::read_device(const common::rt::CancellationToken& cancel,
                                                                      std::span<std::uint8_t> buffer) {
  // The pumped read is handed on as it is: this call adds no frame of its own to every wait.
  if (forwarder_ && !binding_ && !cancel.is_cancelled()) return read_pumped(cancel, buffer.size());
  return read_gateway(cancel, buffer.size());
}

asio::awaitable<sender::ReadOutcome> GatewayPacketDevice::read_gateway(const common::rt::CancellationToken& cancel,
                                                                       std::size_t limit) {
  if (cancel.is_cancelled()) co_return sender::ReadCancelled{};
  auto reading = gateway_->read_packet(limit);
  auto raced = co_await common::rt::select_biased(common::rt::arm::cancelled(cancel), std::move(reading));
  if (raced.index() == 0) co_return sender::ReadCancelled{};
  auto packet = std::move(std::get<1>(raced));
  if (!packet) {
    if (cancel.is_cancelled()) co_return sender::ReadCancelled{};
    co_return std::move(packet.error());
  }
  sender::DevicePacket read;
  read.form = sender::DevicePacket::Form::Owned;
  read.owned = std::move(*packet);
  if (binding_) {
    read.context = binding_->authorization.inner();
    read.context_extra = binding_session_;
    co_return read;
  }
  co_await attribute_by_destination(read);
  co_return read;
}

void GatewayPacketDevice::start_pumps(const asio::any_io_executor& executor) {
  pumps_started_ = true;
  asio::co_spawn(executor, pump_gateway(gateway_, pumped_.first, gateway_token_), asio::detached);
}

std::optional<PumpedPacket> GatewayPacketDevice::take_ready(bool after_wait) {
  auto from_home = [&]() -> std::optional<PumpedPacket> {
    auto egress = forwarder_->try_next_egress(after_wait);
    if (!egress) return std::nullopt;
    if (!*egress) return PumpedPacket{.packet = std::unexpected(std::move(egress->error())), .authorization = std::nullopt};
    return PumpedPacket{.packet = std::move((*egress)->packet), .authorization = std::move((*egress)->authorization)};
  };
  // Neither output can hold the other off: the one looked at first takes turns.
  home_first_ = !home_first_;
  if (home_first_) {
    if (auto next = from_home()) return next;
    return pumped_.second.try_receive();
  }
  if (auto next = pumped_.second.try_receive()) return next;
  return from_home();
}

std::optional<sender::ReadOutcome> GatewayPacketDevice::read_device_now(const common::rt::CancellationToken& cancel,
                                                                       std::span<std::uint8_t> buffer) {
  if (cancel.is_cancelled()) return sender::ReadCancelled{};
  if (!forwarder_ || binding_ || !pumps_started_ || unattributed_) return std::nullopt;
  auto next = take_ready(false);
  if (!next) return std::nullopt;
  // A gateway stack packet's owner is looked up under the lease lock: read_pumped takes it from here.
  if (next->packet && !next->authorization) {
    unattributed_.emplace(std::move(*next));
    return std::nullopt;
  }
  return pumped_outcome(cancel, std::move(*next), buffer.size());
}

sender::ReadOutcome GatewayPacketDevice::pumped_outcome(const common::rt::CancellationToken& cancel, PumpedPacket next,
                                                        std::size_t limit) {
  if (!next.packet) {
    if (cancel.is_cancelled()) return sender::ReadCancelled{};
    return std::move(next.packet.error());
  }
  if (next.packet->size() > limit) return above_buffer("Home stack", next.packet->size(), limit);
  sender::DevicePacket read;
  read.form = sender::DevicePacket::Form::Owned;
  read.owned = std::move(*next.packet);
  read.context = next.authorization->inner();
  return read;
}

common::rt::KeptWait& GatewayPacketDevice::kept_cancel(const common::rt::CancellationToken& cancel) {
  if (!kept_cancel_ || !(kept_cancel_->first == cancel)) {
    kept_cancel_.reset();
    kept_cancel_.emplace(cancel, common::rt::KeptWait::cancelled(cancel));
  }
  return kept_cancel_->second;
}

asio::awaitable<sender::ReadOutcome> GatewayPacketDevice::read_pumped(const common::rt::CancellationToken& cancel,
                                                                      std::size_t limit) {
  if (!pumps_started_) start_pumps(co_await asio::this_coro::executor);
  auto& pumped = pumped_.second;
  common::rt::KeptWait& cancelled = kept_cancel(cancel);
  std::optional<PumpedPacket> next = std::exchange(unattributed_, std::nullopt);
  bool waited = false;
  while (!next) {
    // Registered before the look: a Home packet queued after it still ends the wait.
    auto home = forwarder_->egress_waiter();
    next = take_ready(waited);
    if (next) break;
    if (waited && pumped.is_finished()) co_return VpnError::state("userspace gateway cancelled");
    namespace arm = common::rt::arm;
    auto first = common::rt::first_of(common::rt::Race::Fixed, arm::kept(cancelled), arm::ready(pumped),
                                      arm::notified(home));
    auto raced = co_await std::move(first);
    if (raced.index() == 0 || cancel.is_cancelled()) co_return sender::ReadCancelled{};
    waited = true;
  }
  if (!next->packet || next->authorization) co_return pumped_outcome(cancel, std::move(*next), limit);
  auto attributing = read_unattributed(std::move(*next->packet), limit);
  co_return co_await std::move(attributing);
}

asio::awaitable<sender::ReadOutcome> GatewayPacketDevice::read_unattributed(std::vector<std::uint8_t> packet,
                                                                            std::size_t limit) {
  sender::DevicePacket read;
  read.form = sender::DevicePacket::Form::Owned;
  read.owned = std::move(packet);
  if (read.owned.size() > limit) co_return above_buffer("userspace stack", read.owned.size(), limit);
  co_await attribute_by_destination(read);
  co_return read;
}

asio::awaitable<void> GatewayPacketDevice::attribute_by_destination(sender::DevicePacket& read) {
  // The packet goes out under the Home session of the device that holds its destination address
  // now; one towards no live Home session goes nowhere (the destination lookup refuses a packet
  // without an authorization).
  auto inspected = admission::inspection::inspect_tunnel_packet(read.owned, mtu_);
  if (inspected && admission_) {
    auto lease = co_await admission::leases::live_lease_by_address(*admission_, inspected->destination);
    if (lease && lease->home) read.context = lease->home->authorization();
  }
}

}  // namespace mesh_vpn::service::forwarding
