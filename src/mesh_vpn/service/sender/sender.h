// The two ends of the outbound VPN path around the queue: the packet-enqueue task, which carries
// IP packets from the packet device into the outbound queue, and the batch sender, which sends one
// selected batch to its destination identity as a VPN packet batch, under the Home authorization
// guard when the batch carries an authorization, and retires it.
//
//   co_spawn(ex, sender::enqueue_packets({device, destinations, checks}, queue, token, runtime, mtu), ...);
//   auto totals = co_await sender::send_batch(engine, guard, runtime, std::move(batch));
//
// The code they reach beyond the queue (the device read, inspection, the flow key, the Home
// destination lookup, the mesh send and the authorization guard) comes in through the small
// interfaces below, which the engine, the Home runtime and the packet devices implement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/now_or_rest.h"
#include "common/rt/semaphore.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/service/sender/device_read.h"
#include "mesh_vpn/service/sender/flow_key.h"
#include "mesh_vpn/service/sender/flow_queue.h"

namespace mesh_vpn::status {
class VpnRuntimeState;
}

namespace mesh_vpn::service::sender {

class VpnOutboundQueue;

inline constexpr std::size_t kReadBuffer = 65535;

// --- the packet-enqueue task ------------------------------------------------------------------

// Where a packet comes from as its device tells: the authorization it was produced under and the
// identity it is already known to belong to, each when the device knows it.
struct PacketOrigin {
  AuthorizationHandle authorization;
  SharedBytes destination;
};

// The Home tunnel's lookup of the identity a packet is addressed to (it may wait on the Home
// state); its errors say why the packet may not go.
class TunnelDestinations {
 public:
  virtual ~TunnelDestinations() = default;
  virtual boost::asio::awaitable<common::Result<SharedBytes, VpnError>> tunnel_destination(
      const InspectedPacket& packet, const PacketOrigin& origin) = 0;
  // tunnel_destination's answer when it needs no wait; nullopt when it does.
  virtual std::optional<common::Result<SharedBytes, VpnError>> tunnel_destination_now(const InspectedPacket& packet,
                                                                                     const PacketOrigin& origin) {
    (void)packet;
    (void)origin;
    return std::nullopt;
  }
};

// The pure per-packet functions: inspection against the run's MTU, and the packet's flow fields.
struct PacketChecks {
  std::function<common::Result<InspectedPacket, VpnError>(std::span<const std::uint8_t>, std::uint16_t)> inspect;
  std::function<PacketFlowKey(const InspectedPacket&)> flow_key;
};

struct EnqueueSources {
  std::shared_ptr<OutboundPacketReader> device;
  std::shared_ptr<TunnelDestinations> destinations;
  PacketChecks checks;
};

// 1 for UDP from or to port 53 (IPv4 unfragmented, IPv6 without extension headers), else 0;
// reads nothing beyond the packet.
std::uint8_t traffic_class(std::span<const std::uint8_t> packet);

// Runs until the token is cancelled (success), the device read fails or the queue fails (that
// error). Refused packets are counted as traffic activity and warned about at most once a second;
// packets the queue drops are counted too.
boost::asio::awaitable<common::Result<void, VpnError>> enqueue_packets(EnqueueSources sources,
                                                                       std::shared_ptr<VpnOutboundQueue> queue,
                                                                       common::rt::CancellationToken cancel,
                                                                       std::shared_ptr<status::VpnRuntimeState> runtime,
                                                                       std::uint16_t mtu);

// --- the batch sender -------------------------------------------------------------------------

// The mesh engine's send of one VPN payload to a destination identity ("VPN send cancelled" when
// the engine stops, "circuit-only delivery failed closed: ..." when the relay client fails).
class VpnPayloadSender {
 public:
  virtual ~VpnPayloadSender() = default;
  virtual boost::asio::awaitable<common::Result<void, VpnError>> send_vpn_payload(SharedBytes destination,
                                                                                  Bytes payload) = 0;
  // The same send without a wait: nothing when it would wait first (`payload` left as it was, for
  // send_vpn_payload), else its outcome or its rest, begun (`payload` taken). Nothing is all a
  // sender without a quicker answer gives.
  virtual common::rt::NowOrRest<common::Result<void, VpnError>> send_vpn_payload_now(SharedBytes destination,
                                                                                     Bytes& payload) {
    (void)destination;
    (void)payload;
    return {};
  }
};

// What a step without a wait holds through the guard's two checks (HomeSendGuard::hold_now).
struct NowHold {
  // A revocation has begun: the step must not start.
  bool refused = false;
  // Held until the step's second check; none when the guard has nothing to hold.
  std::optional<common::rt::Semaphore::Permit> permit;
  // The guard's own reading of the authorization, made once for both checks (check_held_now);
  // none when the guard made none.
  std::shared_ptr<const void> resolved;
};

// The Home authorization guard: runs an operation only while the device's authorization (and its
// live relay session) stays current, else ends it with `HomeReadmissionRequired`; and tells
// whether the authorization's Home session has been retired.
class HomeSendGuard {
 public:
  virtual ~HomeSendGuard() = default;
  virtual boost::asio::awaitable<common::Result<void, VpnError>> run_while_valid(
      const AuthorizationHandle& authorization, const std::shared_ptr<const void>& live_session,
      boost::asio::awaitable<common::Result<void, VpnError>> operation) = 0;
  // The guard's checks alone, for a step that completes without waiting, run before and after
  // it: what run_while_valid around it would give. None when this guard has none (the step then
  // goes through run_while_valid).
  virtual std::optional<common::Result<void, VpnError>> check_valid_now(
      const AuthorizationHandle& authorization, const std::shared_ptr<const void>& live_session) const {
    (void)authorization;
    (void)live_session;
    return std::nullopt;
  }
  // Taken by a step without a wait before the first of those checks and held until after the
  // second, so that a revocation on another thread cannot return between them (it waits for the
  // hold); refused once a revocation has begun. A guard without the checks holds nothing.
  virtual NowHold hold_now(const AuthorizationHandle& authorization) const {
    (void)authorization;
    return {};
  }
  // check_valid_now for a step that took `hold` of this guard first: the same answer, from what
  // the hold read of the authorization.
  virtual std::optional<common::Result<void, VpnError>> check_held_now(
      const NowHold& hold, const AuthorizationHandle& authorization,
      const std::shared_ptr<const void>& live_session) const {
    (void)hold;
    return check_valid_now(authorization, live_session);
  }
  virtual bool retired(const AuthorizationHandle& authorization) const = 0;
};

// What one send did, added up by the selection loop (saturating).
struct BatchSendTotals {
  std::uint64_t batches = 0;
  std::uint64_t packets = 0;
  std::uint64_t ip_bytes = 0;
  std::uint64_t encoded_bytes = 0;
  BatchSendTotals& operator+=(const BatchSendTotals& other);
  friend bool operator==(const BatchSendTotals&, const BatchSendTotals&) = default;
};

// Encodes the batch, sends it and retires it (delivered exactly when the send succeeded). Send
// failures are logged, not returned: the result is the totals (the batch counted whether or not it
// went), or the encoder's refusal.
boost::asio::awaitable<common::Result<BatchSendTotals, VpnError>> send_batch(
    std::shared_ptr<VpnPayloadSender> engine, std::shared_ptr<HomeSendGuard> guard,
    std::shared_ptr<status::VpnRuntimeState> runtime, std::unique_ptr<SelectedBatch> batch);

// The same send on the caller's own turn: its outcome when nothing had to wait, else the rest of
// the send, begun, which holds the batch and what the send needs until it ends. Nothing is done
// (`batch` left as it was, for send_batch) when the thread's run of work that never waits is
// spent and the thread's other work must come first.
common::rt::NowOrRest<common::Result<BatchSendTotals, VpnError>> send_batch_now(
    const std::shared_ptr<VpnPayloadSender>& engine, const std::shared_ptr<HomeSendGuard>& guard,
    const std::shared_ptr<status::VpnRuntimeState>& runtime, std::unique_ptr<SelectedBatch>& batch);

}  // namespace mesh_vpn::service::sender
