// The Home packet path of the host loop: every packet of a batch that passed the batch checks
// (sender gate, authorization for the sender) inspected, checked by the Home packet gate, handed
// to the packet device, traced and counted, one after another; a dropped packet never stops the
// batch. The loop is one for every packet-device kind; what differs is the device, a template
// parameter of the delivery:
//
//   struct Device {
//     // The authorization whose tunnel this device carries; none on the Home host side.
//     std::optional<home_authorization::HomeAuthorization> home_binding() const;
//     // true: accepted, false: refused without an error.
//     boost::asio::awaitable<common::Result<bool, VpnError>> forward_home_packet(
//         const ValidatedHomePacket& packet, const home_authorization::HomeAuthorization& validated);
//     boost::asio::awaitable<common::Result<bool, VpnError>> write_packet(std::span<const std::uint8_t> bytes);
//   };
//   HostLoop loop{..., .packet_device = service::packet_device_road(device)};   // none: the mesh-only kind
//
// A device that emits packets towards the devices (its replies) is also a
// `sender::OutboundPacketReader`: the host loop task then runs the packet-enqueue task over its
// reads and the two selection loops. A device that holds resources per Home session has
//
//     boost::asio::awaitable<common::Result<void, VpnError>> retire_home(const admission::LeaseHandle& lease);
//
// which the Home retirement task calls for each Home session the admission table let go; a
// device without it cannot retire Home sessions ("Packet device does not support Home
// retirement").
//
// A packet for a device bound to an authorization (a Home client's own tunnel) is written under
// `run_while_valid` on the batch's authorization: only while it stays valid.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/log.h"
#include "common/result.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/admission/inspection.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/service/packet_gates.h"
#include "mesh_vpn/service/sender/sender.h"

namespace mesh_vpn::status {
class VpnRuntimeState;
}

namespace mesh_vpn::service {

// One batch as the packet path takes it, after the batch checks.
struct HomeBatch {
  std::span<const std::span<const std::uint8_t>> packets;  // into `frame`
  std::span<const std::uint8_t> frame;  // the whole encoded batch (its digest names it in traces)
  BatchSender& sender;
  const admission::home_authorization::HomeAuthorization& validated;  // the authorization of the batch
  const ServiceContext& context;
  std::uint16_t mtu = 1500;
  status::VpnRuntimeState& runtime;
};

// One batch of a classic client at a classic gateway, after the sender gate.
struct ClassicBatch {
  std::span<const std::span<const std::uint8_t>> packets;
  admission::AdmissionState& state;
  const admission::LeaseHandle& lease;  // the sender's
  std::uint16_t mtu = 1500;
  status::VpnRuntimeState& runtime;
};

namespace classic {
// A device's plain packet write (true: accepted, false: refused).
using PacketWrite = std::function<boost::asio::awaitable<common::Result<bool, VpnError>>(std::span<const std::uint8_t>)>;
// Each packet inspected and held to the sender's lease by the remote tunnel policy, then written
// without a guard, in batch order; a dropped packet never stops the batch (WARN on
// `mesh_vpn::service::classic`: "remote tunnel packet dropped", "remote tunnel policy drop", "VPN
// gateway packet delivery failed"). The accepted packets are counted at the end. No device
// (`write` empty): every packet is dropped with one activity unit.
boost::asio::awaitable<void> deliver_batch(ClassicBatch batch, PacketWrite write);
}  // namespace classic

// A WARN line that any peer can make the host write at will (a refused control message, batch or
// packet): at most 10 a second per message text, then one with a `suppressed` count.
void warn_limited(std::string_view message, std::vector<common::log::Field> fields,
                  std::string_view target = "mesh_vpn::service");

namespace packet_path {

// The accepted packets and bytes of one batch.
struct BatchCounters {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
};

// The packet-path trace of one batch: the batch digest computed at most once, and only for a
// packet that is traced.
class BatchTrace {
 public:
  explicit BatchTrace(std::span<const std::uint8_t> frame) : frame_(frame) {}
  // The packet's fingerprint when its start was traced (TRACE `vpn_device_write_started`).
  std::optional<std::array<std::uint8_t, 32>> started(std::size_t member, std::span<const std::uint8_t> packet);
  // TRACE `vpn_device_write_returned` for a packet whose start was traced.
  void returned(const std::optional<std::array<std::uint8_t, 32>>& fingerprint,
                const common::Result<bool, VpnError>& delivered);

 private:
  std::span<const std::uint8_t> frame_;
  std::optional<std::string> digest_;
};

// Per refused packet: one activity unit and the limited WARN line with `error`.
void refused(status::VpnRuntimeState& runtime, std::string_view message, const VpnError& error);
// The delivery's outcome added to the batch's counters, or counted as activity (an error also
// WARN "Home packet delivery rejected").
void account(status::VpnRuntimeState& runtime, BatchCounters& counters, std::size_t length,
             const common::Result<bool, VpnError>& delivered);
// The batch's counters added to the delivered traffic (also 0 and 0), then the throttled notice.
void finish_batch(status::VpnRuntimeState& runtime, const BatchCounters& counters);

}  // namespace packet_path

// Delivers one validated packet by the device's Home tunnel binding (see the header comment):
// `Security` "Validated Home packet authorization differs", "Validated Home packet authorization
// or direction differs", "Home TUN authorization changed"; the device's result; under the guard
// `HomeReadmissionRequired` or `State` "Home authorization state is unavailable".
template <typename Device>
boost::asio::awaitable<common::Result<bool, VpnError>> deliver_home_packet(
    Device& device, const ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization& validated) {
  if (packet.authorization != validated.inner())
    co_return std::unexpected(VpnError::security("Validated Home packet authorization differs"));
  auto binding = device.home_binding();
  if (!binding) {
    if (packet.direction != HomePacketDirection::FromDevice)
      co_return std::unexpected(VpnError::security("Validated Home packet authorization or direction differs"));
    co_return co_await device.forward_home_packet(packet, validated);
  }
  if (packet.direction != HomePacketDirection::ToDevice)
    co_return std::unexpected(VpnError::security("Validated Home packet authorization or direction differs"));
  if (binding->inner() != validated.inner()) co_return std::unexpected(VpnError::security("Home TUN authorization changed"));
  co_return co_await admission::home_authorization::run_while_valid<bool>(validated,
                                                                          device.write_packet(packet.packet.bytes));
}

// A device whose forward can finish in place: `forward_home_packet_now` gives forward_home_packet's
// answer when nothing must wait, else what is left (`Device::ForwardWait`), which
// `finish_home_packet` carries out.
template <typename Device>
concept ForwardsInPlace = requires(Device& d, const ValidatedHomePacket& p,
                                   const admission::home_authorization::HomeAuthorization& a,
                                   typename Device::ForwardWait w) {
  d.forward_home_packet_now(p, a);
  d.finish_home_packet(p, a, std::move(w));
};

// deliver_home_packet without a frame, for a device that forwards in place: its answer when
// nothing must wait; else nullopt, with `wait` set when the device's forward has begun (finish it
// with finish_home_packet) and left empty when nothing was done (ask deliver_home_packet).
template <ForwardsInPlace Device>
std::optional<common::Result<bool, VpnError>> deliver_home_packet_now(
    Device& device, const ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization& validated,
    std::optional<typename Device::ForwardWait>& wait) {
  if (packet.authorization != validated.inner())
    return std::unexpected(VpnError::security("Validated Home packet authorization differs"));
  if (device.home_binding()) return std::nullopt;  // a bound tunnel's write runs under the guard
  if (packet.direction != HomePacketDirection::FromDevice)
    return std::unexpected(VpnError::security("Validated Home packet authorization or direction differs"));
  auto step = device.forward_home_packet_now(packet, validated);
  if (auto* done = std::get_if<0>(&step)) return std::move(*done);
  wait.emplace(std::move(std::get<1>(step)));
  return std::nullopt;
}

// A device that writes some packets of a batch together at the batch's end (the kernel gateway's
// packets for the host, which go to its TUN in as few writes as the kernel allows):
// `hold_home_packet` takes a validated packet that deliver_home_packet would give it to write
// (true), and `write_held_packets` writes what it took, in batch order, under the batch's
// authorization: one answer for all of them.
template <typename Device>
concept HoldsHomePackets = requires(Device& d, const ValidatedHomePacket& p,
                                    const admission::home_authorization::HomeAuthorization& a,
                                    std::span<const std::span<const std::uint8_t>> held) {
  { d.hold_home_packet(p, a) } -> std::same_as<bool>;
  d.write_held_packets(held, a);
};

namespace packet_path {

// The packets of a batch a device holds (HoldsHomePackets), with the fingerprints of those whose
// start was traced.
struct HeldPackets {
  std::vector<std::span<const std::uint8_t>> packets;
  std::vector<std::pair<std::size_t, std::array<std::uint8_t, 32>>> traced;  // (index in packets, fingerprint)
};
template <typename Device>
using HeldPacketsOf = std::conditional_t<HoldsHomePackets<Device>, HeldPackets, std::monostate>;

// The member inspected; nullopt once refused (one activity unit and the limited WARN line).
inline std::optional<admission::inspection::InspectedPacket> inspect_member(const HomeBatch& batch, std::size_t member) {
  auto inspected = admission::inspection::inspect_tunnel_packet(batch.packets[member], batch.mtu);
  if (!inspected) {
    refused(batch.runtime, "remote tunnel packet dropped", inspected.error());
    return std::nullopt;
  }
  return std::move(*inspected);
}

// How one member of a batch ended: refused by the gate (counted already), or delivered with the
// device's answer, traced when its start was.
struct MemberEnd {
  bool refused = false;
  std::optional<std::array<std::uint8_t, 32>> fingerprint;
  std::optional<common::Result<bool, VpnError>> delivered;
};

// What is left of a forward that has begun, for a device that forwards in place.
template <typename Device>
struct ForwardWaitOf {
  using type = std::monostate;
};
template <ForwardsInPlace Device>
struct ForwardWaitOf<Device> {
  using type = typename Device::ForwardWait;
};

// What is left of a member whose step must wait: its inspection, the gate's answer when it was
// given without a wait (none: the gate is still to pass), the device's forward when it has begun,
// and the fingerprint of its traced start.
template <typename Device>
struct PendingMember {
  admission::inspection::InspectedPacket inspected;
  std::optional<common::Result<ValidatedHomePacket, VpnError>> validated;
  std::optional<typename ForwardWaitOf<Device>::type> wait;
  std::optional<std::array<std::uint8_t, 32>> fingerprint;
};

// The rest of one member's road once a step must wait: the gate when it is still to pass
// (`validated` none), then the delivery (the device's forward from `wait` when it has begun).
template <typename Device>
boost::asio::awaitable<MemberEnd> finish_member(Device& device, const HomeBatch& batch, BatchTrace& trace,
                                               std::size_t member, PendingMember<Device> pending) {
  MemberEnd end;
  end.fingerprint = pending.fingerprint;
  auto& validated = pending.validated;
  auto& wait = pending.wait;
  if (!validated) {
    auto gating = home_packet_gate(pending.inspected, batch.context, batch.sender, batch.validated);
    validated.emplace(co_await std::move(gating));
    if (!*validated) {
      refused(batch.runtime, "remote tunnel policy drop", validated->error());
      end.refused = true;
      co_return end;
    }
    end.fingerprint = trace.started(member, batch.packets[member]);
    if constexpr (ForwardsInPlace<Device>) end.delivered = deliver_home_packet_now(device, **validated, batch.validated, wait);
  }
  if constexpr (ForwardsInPlace<Device>) {
    if (!end.delivered && wait) {
      auto finishing = device.finish_home_packet(**validated, batch.validated, std::move(*wait));
      end.delivered.emplace(co_await std::move(finishing));
    }
  }
  if (!end.delivered) {
    auto delivering = deliver_home_packet(device, **validated, batch.validated);
    end.delivered.emplace(co_await std::move(delivering));
  }
  co_return end;
}

// The steps of one member that need no wait, for a device that forwards in place: false when the
// member was refused (counted already); else `end` holds its delivery, or `pending` what is left
// of it that must wait (for finish_member).
template <ForwardsInPlace Device>
bool start_member(Device& device, const HomeBatch& batch, BatchTrace& trace, std::size_t member, MemberEnd& end,
                  std::optional<PendingMember<Device>>& pending) {
  const std::span<const std::uint8_t> bytes = batch.packets[member];
  // Each member's checks read the authorization afresh, or from the moment its batch's hand-on
  // holds for this member.
  admission::home_authorization::CheckMoment::next_packet(*batch.validated.inner());
  auto inspected = inspect_member(batch, member);
  if (!inspected) return false;
  auto validated = home_packet_gate_now(*inspected, batch.context, batch.sender, batch.validated);
  if (validated && !*validated) {
    refused(batch.runtime, "remote tunnel policy drop", validated->error());
    return false;
  }
  std::optional<typename Device::ForwardWait> wait;
  if (validated) {
    end.fingerprint = trace.started(member, bytes);
    end.delivered = deliver_home_packet_now(device, **validated, batch.validated, wait);
  }
  if (!end.delivered)
    pending.emplace(PendingMember<Device>{.inspected = std::move(*inspected),
                                          .validated = std::move(validated),
                                          .wait = std::move(wait),
                                          .fingerprint = end.fingerprint});
  return true;
}

// Where a batch's road stands between its members: the counters and the trace so far, and the
// next member to take.
struct BatchProgress {
  explicit BatchProgress(std::span<const std::uint8_t> frame) : trace(frame) {}
  BatchCounters counters;
  BatchTrace trace;
  std::size_t member = 0;
};

// The members from `progress.member` on, each to its end, while none must wait: true once the
// last is done (the batch's counters are still to be added); false with `pending` holding what is
// left of the member that must wait (`progress.member` still names it).
template <ForwardsInPlace Device>
bool run_members_now(Device& device, const HomeBatch& batch, BatchProgress& progress,
                     std::optional<PendingMember<Device>>& pending) {
  for (; progress.member < batch.packets.size(); ++progress.member) {
    MemberEnd end;
    if (!start_member(device, batch, progress.trace, progress.member, end, pending)) continue;
    if (pending) return false;
    progress.trace.returned(end.fingerprint, *end.delivered);
    account(batch.runtime, progress.counters, batch.packets[progress.member].size(), *end.delivered);
  }
  return true;
}

// The rest of a batch over a device that forwards in place, from `progress` on: the member
// `pending` holds (when it does) in a frame of its own, the members after it as run_members_now
// takes them, and so on to the batch's counters. The batch and the progress live in this frame,
// which the members' frames refer to.
template <ForwardsInPlace Device>
boost::asio::awaitable<void> finish_batch_road(Device& device, HomeBatch batch, BatchProgress progress,
                                               std::optional<PendingMember<Device>> pending) {
  for (;;) {
    if (pending) {
      auto rest = finish_member(device, batch, progress.trace, progress.member, std::move(*pending));
      pending.reset();
      const MemberEnd end = co_await std::move(rest);
      if (!end.refused) {
        progress.trace.returned(end.fingerprint, *end.delivered);
        account(batch.runtime, progress.counters, batch.packets[progress.member].size(), *end.delivered);
      }
      ++progress.member;
    }
    if (run_members_now(device, batch, progress, pending)) break;
  }
  finish_batch(batch.runtime, progress.counters);
}

// The per-packet road of one batch over a device whose forward always waits: from this frame,
// with no frame per member; the packets a device holds written together at the batch's end.
template <typename Device>
boost::asio::awaitable<void> deliver_waiting_batch(Device& device, HomeBatch batch) {
  BatchCounters counters;
  BatchTrace trace(batch.frame);
  HeldPacketsOf<Device> held;
  for (std::size_t member = 0; member < batch.packets.size(); ++member) {
    const std::span<const std::uint8_t> bytes = batch.packets[member];
    auto inspected = inspect_member(batch, member);
    if (!inspected) continue;
    auto validated = home_packet_gate_now(*inspected, batch.context, batch.sender, batch.validated);
    if (!validated) {
      auto gating = home_packet_gate(*inspected, batch.context, batch.sender, batch.validated);
      validated.emplace(co_await std::move(gating));
    }
    if (!*validated) {
      refused(batch.runtime, "remote tunnel policy drop", validated->error());
      continue;
    }
    auto fingerprint = trace.started(member, bytes);
    if constexpr (HoldsHomePackets<Device>) {
      if (device.hold_home_packet(**validated, batch.validated)) {
        if (held.packets.empty()) held.packets.reserve(batch.packets.size() - member);
        if (fingerprint) held.traced.emplace_back(held.packets.size(), *fingerprint);
        held.packets.push_back(bytes);
        continue;
      }
    }
    auto delivering = deliver_home_packet(device, **validated, batch.validated);
    const common::Result<bool, VpnError> delivered = co_await std::move(delivering);
    trace.returned(fingerprint, delivered);
    account(batch.runtime, counters, bytes.size(), delivered);
  }
  if constexpr (HoldsHomePackets<Device>) {
    if (!held.packets.empty()) {
      auto writing = device.write_held_packets(held.packets, batch.validated);
      const common::Result<bool, VpnError> written = co_await std::move(writing);
      auto traced = held.traced.begin();
      for (std::size_t i = 0; i < held.packets.size(); ++i) {
        std::optional<std::array<std::uint8_t, 32>> fingerprint;
        if (traced != held.traced.end() && traced->first == i) fingerprint = (traced++)->second;
        trace.returned(fingerprint, written);
        account(batch.runtime, counters, held.packets[i].size(), written);
      }
    }
  }
  finish_batch(batch.runtime, counters);
}

}  // namespace packet_path

// The per-packet road of one batch over `device`, then the batch's counters. Each step is a plain
// call while nothing must wait; a member whose step must wait goes on in a frame of its own, so
// that the batch's stays small enough for Asio to recycle (at most 1,020 bytes).
template <typename Device>
boost::asio::awaitable<void> deliver_home_batch(Device& device, HomeBatch batch) {
  if constexpr (ForwardsInPlace<Device>) {
    return packet_path::finish_batch_road<Device>(device, batch, packet_path::BatchProgress(batch.frame), std::nullopt);
  } else {
    return packet_path::deliver_waiting_batch(device, batch);
  }
}

// What deliver_home_batch_now did: nothing (the device's forward always waits: ask
// deliver_home_batch), the whole batch to its counters, or the batch begun, its rest from the
// first member that must wait left to be awaited (the batch's referents must live until it ends).
struct BatchDelivered {};
using BatchNow = std::variant<std::monostate, BatchDelivered, boost::asio::awaitable<void>>;

// deliver_home_batch without a frame while no member must wait: the same steps, in order.
template <typename Device>
BatchNow deliver_home_batch_now(Device& device, const HomeBatch& batch) {
  if constexpr (ForwardsInPlace<Device>) {
    packet_path::BatchProgress progress(batch.frame);
    std::optional<packet_path::PendingMember<Device>> pending;
    if (!packet_path::run_members_now(device, batch, progress, pending))
      return packet_path::finish_batch_road(device, batch, std::move(progress), std::move(pending));
    packet_path::finish_batch(batch.runtime, progress.counters);
    return BatchDelivered{};
  } else {
    (void)device;
    (void)batch;
    return std::monostate{};
  }
}

// The host loop's hold on the run's packet device: the batch road of the device's kind.
class PacketDeviceRoad {
 public:
  virtual ~PacketDeviceRoad() = default;
  virtual boost::asio::awaitable<void> deliver(HomeBatch batch) = 0;
  // deliver without a frame while nothing must wait (deliver_home_batch_now); by default nothing.
  virtual BatchNow deliver_now(const HomeBatch& batch) {
    (void)batch;
    return std::monostate{};
  }
  // A classic client's batch (classic::deliver_batch over the device's write_packet).
  virtual boost::asio::awaitable<void> deliver_classic(ClassicBatch batch) {
    classic::PacketWrite none;
    co_await classic::deliver_batch(batch, std::move(none));
  }
  // The device's reads of its outbound packets; none: it emits none.
  virtual std::shared_ptr<sender::OutboundPacketReader> outbound_reader() const { return nullptr; }
  // Retires one Home session on the device (see the header comment).
  virtual boost::asio::awaitable<common::Result<void, VpnError>> retire_home(const admission::LeaseHandle& lease) {
    (void)lease;
    co_return std::unexpected(VpnError::state("Packet device does not support Home retirement"));
  }
};

template <typename Device>
class DeviceRoad final : public PacketDeviceRoad {
 public:
  explicit DeviceRoad(std::shared_ptr<Device> device) : device_(std::move(device)) {}
  // The batch's own road, with no frame of this call's around it.
  boost::asio::awaitable<void> deliver(HomeBatch batch) override { return deliver_home_batch(*device_, batch); }
  BatchNow deliver_now(const HomeBatch& batch) override { return deliver_home_batch_now(*device_, batch); }
  boost::asio::awaitable<void> deliver_classic(ClassicBatch batch) override {
    if constexpr (requires(Device& d, std::span<const std::uint8_t> b) { d.write_packet(b); }) {
      // (Named first: g++ 12 destroys a temporary argument of a co_await twice, and this one owns
      // a handle of the device.)
      classic::PacketWrite write = [device = device_](std::span<const std::uint8_t> bytes) {
        return device->write_packet(bytes);
      };
      co_await classic::deliver_batch(batch, std::move(write));
    } else {
      co_await PacketDeviceRoad::deliver_classic(batch);
    }
  }
  std::shared_ptr<sender::OutboundPacketReader> outbound_reader() const override {
    if constexpr (std::is_base_of_v<sender::OutboundPacketReader, Device>) {
      return device_;
    } else {
      return nullptr;
    }
  }
  boost::asio::awaitable<common::Result<void, VpnError>> retire_home(const admission::LeaseHandle& lease) override {
    if constexpr (requires(Device& d) { d.retire_home(lease); }) {
      co_return co_await device_->retire_home(lease);
    } else {
      co_return co_await PacketDeviceRoad::retire_home(lease);
    }
  }

 private:
  std::shared_ptr<Device> device_;
};

// The loop's slot for `device`.
template <typename Device>
std::shared_ptr<PacketDeviceRoad> packet_device_road(std::shared_ptr<Device> device) {
  return std::make_shared<DeviceRoad<Device>>(std::move(device));
}

}  // namespace mesh_vpn::service
