// The kernel gateway: the packet device of native forwarding. A paired device's packets for the
// host itself (the Home tunnel gateway 10.77.0.1) are written to the host's TUN device (a batch's
// together, at its end), where the kernel's own stack takes them, only while the device's Home
// authorization holds; every other Home packet (the LAN, the Internet, and DNS to the granted
// Home DNS addresses) goes to the device's Home forwarder. Nothing else is written here: classic
// packets and a Home client's tunnel packets are refused.
//
//   auto owned = kernel_gateway::KernelGateway::create_owned_tunnel(executor, adapter_name, lease_id, config, *library);
//   auto gateway = std::make_shared<kernel_gateway::KernelGateway>(owned->device, forwarders,
//       kernel_gateway::ReadSide{.admission = state, .cancel = gateway_token, .mtu = config.mtu});
//   HostLoop loop{..., .packet_device = service::packet_device_road(gateway)};
//
// Its reads feed the packet-enqueue task. Without a bound peer (the host gateway) a read takes
// the Home forwarders' next packet, else the TUN device's, and passes a TUN packet on only when
// it is IPv4 from 10.77.0.1 to a device whose lease is fresh and carries a Home part; a stale
// lease met on the way is retired. With a bound peer every TUN packet is that peer's.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/clock.h"
#include "common/rt/notify.h"
#include "common/uuid.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/admission/client_leases.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/kernel_gateway/windows/network.h"
#include "mesh_vpn/service/sender/device_read.h"
#include "mesh_vpn/service/validated_home_packet.h"
#include "platform/tun.h"

namespace mesh_vpn::kernel_gateway {

// What a read of the gateway ends with once it was cancelled: "kernel gateway cancelled".
VpnError cancelled_error();

// The gateway's Home forwarders, one per served Home device.
class HomeForwarders {
 public:
  virtual ~HomeForwarders() = default;
  // Hands the packet to the Home stack of the device it came from: true when taken.
  virtual boost::asio::awaitable<common::Result<bool, VpnError>> check_packet_source(
      const service::ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization& authorization) = 0;
  // Stops the lease's Home forwarder session and revokes its authorization.
  virtual boost::asio::awaitable<common::Result<void, VpnError>> retire_session(const admission::LeaseHandle& lease) = 0;

  // One packet a device's Home stack sends towards the device, with that device's authorization.
  struct Egress {
    std::vector<std::uint8_t> packet;
    admission::home_authorization::HomeAuthorization authorization;
  };
  // The next queued egress packet without waiting (nullopt: none now), or the failure that ended
  // the forwarders' egress. Forwarders that emit nothing keep these two as they are.
  virtual std::optional<common::Result<Egress, VpnError>> try_next_egress() { return std::nullopt; }
  // Registered before a try_next_egress that found nothing: notified once a packet may be queued.
  // None: the forwarders never emit.
  virtual std::optional<common::rt::Notify::Waiter> egress_waiter() { return std::nullopt; }
};

// What the gateway's reads need besides the TUN device and the forwarders.
struct ReadSide {
  // The run's admission state, whose lease table finds a TUN packet's device (none: no packet
  // from the TUN goes anywhere).
  std::shared_ptr<admission::AdmissionState> admission;
  // Cancelled when the gateway stops: every read then ends with cancelled_error().
  common::rt::CancellationToken cancel;
  std::uint16_t mtu = 1500;
  // The one Home peer a service over this gateway serves (none: the host gateway, all devices).
  std::optional<admission::home_authorization::HomeAuthorization> bound_peer = std::nullopt;
};

// The host's owned tunnel adapter: the TUN link that kernel forwarding creates for one start.
struct OwnedTunnel {
  std::string name;               // as the link reports it (its alias), which later steps use
  std::uint32_t interface_index = 0;
  std::shared_ptr<platform::tun::TunDevice> device;
};

// A started native tunnel: the owned adapter, and the lease that releases everything the start
// made once it is released or dropped. It lives as long as the adapter's device is used.
struct NativeTunnel {
  OwnedTunnel tunnel;
  windows::network::ForwardingLease lease;
};

// How a native start runs its steps; the defaults are the real ones. Tests replace a step, the
// clock or the deadline.
struct NativeStartup {
  // The pool for synchronous work the driver phase runs on (none: a thread of its own).
  boost::asio::any_io_executor blocking = {};
  std::shared_ptr<common::rt::Clock> clock = nullptr;  // none: the steady clock
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(120);
  windows::network::LeaseOptions lease = {};
  std::function<boost::asio::awaitable<common::Result<void, VpnError>>(std::string_view)> preflight = nullptr;
  std::function<boost::asio::awaitable<common::Result<windows::network::ForwardingLease, VpnError>>(std::string_view)>
      acquire = nullptr;
  // The driver phase (KernelGateway::run_native_startup), on the pool's thread.
  std::function<common::Result<NativeTunnel, VpnError>(windows::network::ForwardingLease, const config::AppConfig&,
                                                       const common::rt::CancellationToken&,
                                                       const boost::asio::any_io_executor&)>
      driver = nullptr;
  std::function<boost::asio::awaitable<common::Result<void, VpnError>>(const std::string&, std::uint32_t)> activate =
      nullptr;
};

// The tunnel name rule of a native start: 1 to 15 ASCII letters, digits, "-" or "_".
bool valid_native_tunnel_name(std::string_view name);

class KernelGateway final : public service::sender::OutboundPacketReader {
 public:
  KernelGateway(std::shared_ptr<platform::tun::TunDevice> tun, std::shared_ptr<HomeForwarders> forwarders,
                ReadSide read = {})
      : tun_(std::move(tun)), forwarders_(std::move(forwarders)), read_(std::move(read)) {}

  // The host side: the gateway carries no tunnel of its own.
  std::optional<admission::home_authorization::HomeAuthorization> home_binding() const { return std::nullopt; }

  // Whether the packet may go to the host's own stack: not when it has ports, is for port 53 and
  // for one of the Home DNS addresses granted to the device (those always reach the Home DNS).
  // `Security` "Validated Home packet authorization differs" unless it was validated against this
  // handle's record, "Validated Home packet authorization or direction differs" unless from the
  // device.
  common::Result<bool, VpnError> check_host_access(const service::ValidatedHomePacket& packet,
                                                   const admission::home_authorization::HomeAuthorization& authorization) const;

  // To the TUN device (IPv4 to 10.77.0.1 that may go to the host) under the authorization guard,
  // else to the device's Home forwarder. TUN: `Tun` "packet write failed: {system text}", "short
  // packet write: {written}/{length}"; the guard's errors; the forwarder's result.
  boost::asio::awaitable<common::Result<bool, VpnError>> forward_home_packet(
      const service::ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization& authorization);

  // The host loop's batch road to the TUN device (service::HoldsHomePackets): a packet that
  // forward_home_packet would write to the TUN is held (true) instead, and the held packets of a
  // batch go to the device together, runs of one flow as one write where the device joins them,
  // under the batch's authorization guard (the guard's errors and the TUN's as
  // forward_home_packet gives them, one answer for all). Any other packet is not held (false):
  // forward_home_packet gives its answer.
  bool hold_home_packet(const service::ValidatedHomePacket& packet,
                        const admission::home_authorization::HomeAuthorization& authorization) const;
  boost::asio::awaitable<common::Result<bool, VpnError>> write_held_packets(
      std::span<const std::span<const std::uint8_t>> packets,
      const admission::home_authorization::HomeAuthorization& authorization);

  // Always `Security` "kernel gateway forwards only authorized Home packets"; touches nothing.
  boost::asio::awaitable<common::Result<bool, VpnError>> write_packet(std::span<const std::uint8_t> packet);

  boost::asio::awaitable<common::Result<void, VpnError>> retire_home(const admission::LeaseHandle& lease);

  // Creates the adapter `name` (the tunnel name, "-" and the lease id) for the lease `guid`: a new
  // TUN link "vtl" + the GUID's first 12 hex digits (a link of that name already there is
  // refused, never attached to; its writes join UDP runs where the kernel can), with the
  // configuration's MTU for IPv4 and IPv6, up, its alias the adapter name; then reads the alias
  // back as the name, and the index. The driver library
  // at `library` must exist and is never loaded. Blocking; the device waits on `executor`.
  // `Tun` "cannot create owned Windows tunnel: {error}; administrator permission is required"
  // (without CAP_NET_ADMIN, a link of that name, an MTU the link or its IPv6 does not take, no
  // library), "cannot inspect owned tunnel name: {error}", "cannot inspect owned tunnel index:
  // {error}"; the link goes with the device on every failure.
  static common::Result<OwnedTunnel, VpnError> create_owned_tunnel(const boost::asio::any_io_executor& executor,
                                                                   std::string_view name, const common::uuid::Uuid& guid,
                                                                   const config::AppConfig& config,
                                                                   const std::filesystem::path& library);

  // Brings native forwarding up for the configured tunnel name: the preflight, the name rule
  // (Windows "native tunnel name must use at most 15 ASCII letters, digits, '-' or '_'"), the
  // lease with its watcher and boot task, the driver phase (run_native_startup on the pool,
  // under a child of `token` and the deadline), then the activation, and INFO "Windows TUN host
  // access ready; LAN and Internet traffic use userspace forwarding" with `interface`. The
  // preflight's and the lease's failures as they are; a cancelled run or the deadline passed
  // while the driver phase runs is a cleanup failure ("native driver startup was cancelled; its
  // owned worker retains cleanup until the Windows operation completes", "native driver startup
  // exceeded its deadline; ...", "native driver worker failed: ..."), the worker's late result
  // then dropped, which releases its lease; a failed activation goes through cleanup_failed_start.
  static boost::asio::awaitable<common::Result<NativeTunnel, VpnError>> start_windows(const config::AppConfig& config,
                                                                                     common::rt::CancellationToken token,
                                                                                     NativeStartup steps = {});
  // The driver phase, blocking, on a thread that is not one of `runtime`'s (its scripts run
  // there while this thread waits): stages and verifies the library, creates the owned adapter
  // and records it in the journal. Windows "native startup cancelled" when `token` is cancelled
  // before the staging, before the creation or after the capture; any failure goes with the
  // lease through cleanup_failed_start.
  static common::Result<NativeTunnel, VpnError> run_native_startup(windows::network::ForwardingLease lease,
                                                                   const config::AppConfig& config,
                                                                   const common::rt::CancellationToken& token,
                                                                   const boost::asio::any_io_executor& runtime);
  // Releases the lease through its watcher after a failed start: the start-up error when that
  // succeeds; else ERROR "Windows native startup failed before cleanup" (`original`) and the
  // cleanup failure "startup failed: <error>; owned resource cleanup also failed: <release error>".
  static boost::asio::awaitable<VpnError> cleanup_failed_start(windows::network::ForwardingLease& lease, VpnError error);
  // The same from a thread that waits while it runs on `runtime`.
  static VpnError cleanup_failed_start_waiting(const boost::asio::any_io_executor& runtime,
                                               windows::network::ForwardingLease& lease, VpnError error);

  // The next packet towards a device, for the packet-enqueue task (one read at a time). Looked at
  // in this order each time the read wakes: the caller's cancellation (ReadCancelled), the
  // gateway's (cancelled_error(), also with a packet ready), then, without a bound peer, the
  // forwarders' next packet (`Owned`, under its device's authorization; their failure as it is),
  // then the TUN device's: bound, `InReadBuffer` with the bound peer's handles, uninspected;
  // else `Parsed` with its summary over the buffer and the destination lease's authorization
  // when it is IPv4 from 10.77.0.1, passes the inspection against the MTU and its destination's
  // lease is fresh with a Home part; `NoPacket` for anything else, no line logged, nothing
  // allocated up to the inspection. A stale lease found is retired (unless a refresh beat the
  // retirement) and its watchers notified; its packet is dropped either way. A TUN read failure:
  // `Tun` "packet read failed: " + its text (a packet above the buffer is dropped so; the next
  // read comes whole).
  boost::asio::awaitable<service::sender::ReadOutcome> read_device(const common::rt::CancellationToken& cancel,
                                                                  std::span<std::uint8_t> buffer) override;

 private:
  boost::asio::awaitable<common::Result<bool, VpnError>> write_to_host(std::span<const std::uint8_t> packet);
  boost::asio::awaitable<common::Result<bool, VpnError>> write_batch_to_host(
      std::span<const std::span<const std::uint8_t>> packets);
  // The read's look at its sources in their order, without waiting: an outcome, or none with
  // `host_packet` set to the length of a TUN packet to admit, or none with it 0 (wait).
  std::optional<service::sender::ReadOutcome> look(const common::rt::CancellationToken& cancel,
                                                   std::span<std::uint8_t> buffer, bool forwarders,
                                                   std::size_t& host_packet);
  // Until one of the sources may have something (a coroutine of its own, made only to wait).
  boost::asio::awaitable<void> wait_for_sources(const common::rt::CancellationToken& cancel,
                                                std::optional<common::rt::Notify::Waiter>& egress);
  service::sender::ReadOutcome bound_packet(std::size_t length) const;
  boost::asio::awaitable<service::sender::ReadOutcome> admit_host_packet(std::span<const std::uint8_t> packet);

  std::shared_ptr<platform::tun::TunDevice> tun_;
  std::shared_ptr<HomeForwarders> forwarders_;
  ReadSide read_;
};

}  // namespace mesh_vpn::kernel_gateway
