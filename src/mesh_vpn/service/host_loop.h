// The host service loop of a VPN run: the one consumer of the engine's control and default
// lanes. Each message comes with the kind its lane gave it (a pairing frame, a control frame, a
// VPN packet batch); the loop decodes a control frame once (a Home control message, else a
// classic VPN control message) and hands the message to its dispatch machine
// (host_loop_machine.h), whose actions it performs: admission work goes to the four admission
// lanes without being waited for, presence probes are answered inline and packet batches go
// through the Home packet path. It ends with success when the run's token is cancelled.
//
//   HostLoop loop{.context = context, .mesh = mesh, .runtime = status, ...};
//   auto ended = co_await service::spawn_host_loop(std::move(loop), std::move(block));
//
// A message ready in a lane is taken and handled at once; only when none is ready does the loop
// wait, in one race (rt::first_of, in this fixed order) over the run's cancellation, the lanes
// and the lanes' finished jobs. No arm of it takes anything, so the wait drops no message, and
// the token is checked before each look, so a stream of messages does not hold a stop off. A
// message being handled is handled to its end before the next look.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/now_or_rest.h"
#include "common/rt/cancellation.h"
#include "common/rt/watch.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/admission/home_admission/decide.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/mesh/mesh.h"
#include "mesh_vpn/pairing/activity.h"
#include "mesh_vpn/pairing/host.h"
#include "mesh_vpn/service/pairing_job.h"

namespace mesh_vpn::status {
class VpnRuntimeState;
}

namespace mesh_vpn::service {

class AdmissionLanes;

// What the loop and its jobs ask of the mesh engine: the sender's live endpoint, and the send of
// one payload to a peer over its authenticated session circuit. A pairing bound to a device's
// session reaches the engine through it too.
class HostMesh : public admission::home_authorization::EndpointAuthority, public pairing::host::SessionTransport {
 public:
  boost::asio::awaitable<common::Result<void, VpnError>> send_payload(std::string target,
                                                                     std::vector<std::uint8_t> payload) override = 0;
  // send_payload without a wait: nothing when it would wait first (`payload` left as it was, for
  // send_payload), else its outcome or its rest, begun (`payload` taken). By default nothing.
  virtual common::rt::NowOrRest<common::Result<void, VpnError>> send_payload_now(const std::string& target,
                                                                                std::vector<std::uint8_t>& payload) {
    (void)target;
    (void)payload;
    return {};
  }
  // The sender's live endpoint under the session's key, with the session's own expiry.
  common::Result<void, VpnError> check_endpoint(const std::string& device_identity,
                                                const pairing::host::SecureSessionRef& session) const override;
  // A Home control answer to one device, sent once over the live session prepared for it and
  // nowhere else; while `authorization` is given, only as long as that device's authorization
  // stays valid. By default the plain send.
  virtual boost::asio::awaitable<common::Result<void, VpnError>> send_home_control(
      std::string target, std::vector<std::uint8_t> payload,
      std::optional<admission::home_authorization::HomeAuthorization> authorization) {
    (void)authorization;
    co_return co_await send_payload(std::move(target), std::move(payload));
  }
  // Drops the relay peer session with `peer`, so that its next exchange sets up a fresh one. By
  // default there is none to drop.
  common::Result<void, VpnError> drop_peer_session(std::string_view peer) override {
    (void)peer;
    return {};
  }
  // Notes a refusal for lack of access in the engine's admission history (`denial`: the kind).
  virtual void record_refusal(std::string_view peer, std::uint8_t denial) {
    (void)peer;
    (void)denial;
  }
};

// The running engine as the loop asks of it (its endpoint checks, mesh::send_vpn_payload; Home
// control answers through the owned send, mesh::prepare_live_send and mesh::send_owned_payload,
// for an authorized device in two guarded phases, mesh::send_to_home_device).
std::shared_ptr<HostMesh> engine_mesh(std::shared_ptr<mesh::engine::MeshEngine> engine);

struct ServiceContext {
  std::optional<std::string> gateway_identity;                  // a Home client's host
  std::shared_ptr<admission::AdmissionState> gateway_admission;  // present on a host
  bool home_host = false;
  // The Home authorization a Home client holds with its host (none on a host).
  std::shared_ptr<admission::home_authorization::HomeAuthorizationInner> home_client_authorization = nullptr;
};

class PacketDeviceRoad;

struct HostLoop {
  ServiceContext context;
  common::rt::CancellationToken token;
  std::shared_ptr<status::VpnRuntimeState> runtime;
  std::shared_ptr<HostMesh> mesh;
  // The run's packet device (service::packet_device_road, packet_path.h). None: the mesh-only
  // kind, which has no device: every batch that passes the sender gate is dropped, and Home
  // admission needs no device on it.
  std::shared_ptr<PacketDeviceRoad> packet_device = nullptr;
  std::uint16_t mtu = 1500;
  // What Home admission jobs stand on besides the state (the blocking pool, the network check).
  admission::home_admission::DecisionServices decisions;
  // What became of each device's pairing request over a secure session, on a host without a
  // pairing host (one that has one writes its pairing host's log, whose budget all loops share).
  std::shared_ptr<pairing::host::activity::Log> pairing_activity =
      std::make_shared<pairing::host::activity::Log>();
  // The pairing step of those requests (none: service::pairing_step).
  PairingStep pairing_step = nullptr;
  // A Home client's count of acceptances handed to its session (none on a host).
  std::shared_ptr<common::rt::Watch<std::uint64_t>> acceptances = nullptr;
};

inline constexpr std::string_view kUnpairedRefusal =
    "This Ostrevane host serves paired Home devices only. Pair this device with the host again.";

// Runs until the token is cancelled (success), or: `State` "mesh incoming queue closed",
// "gateway admission is unavailable", "VPN host service requires a packet device".
boost::asio::awaitable<common::Result<void, VpnError>> run_host_loop(HostLoop& loop, mesh::IncomingBlock& block,
                                                                    AdmissionLanes& lanes);
// The task body: makes the lanes, runs the loop with its companions beside it, then ends the
// companions and aborts and collects every job still in a lane. The companions: on a Home host the
// Home retirement task over the packet device (service::home::run_retirement; its failure is
// logged ERROR "Home retirement stopped" and the run goes on); with a device that emits packets,
// the two selection loops (DNS first) and the packet-enqueue task over one outbound queue, whose
// first failure (ERROR "VPN outbound path stopped") ends the loop and is the task's result.
boost::asio::awaitable<common::Result<void, VpnError>> spawn_host_loop(HostLoop loop, mesh::IncomingBlock block);

// The host side of one Home admission request: decides; a new session is prepared by the
// device's forwarding (`services.forwarding`) and completed (a failure of either lets the
// device's share go, then the device is told `Busy` "Home admission could not be prepared", as
// for a failed decision); answers the device with the acceptance or the refusal, only while the
// session the request came over is live. The relay peer session with the device is dropped
// before a refusal of an `Initial` or `Probe` request and before a `Busy` one. `device` none
// (the mesh-only kind): a new session can be neither carried nor retired, so it ends with
// `State` "Packet device does not support Home retirement", unanswered.
boost::asio::awaitable<common::Result<void, VpnError>> admit_over_mesh(HomeAdmissionRequest request, std::string sender,
                                                                      admission::home_authorization::SessionKey session,
                                                                      std::shared_ptr<admission::AdmissionState> state,
                                                                      std::shared_ptr<HostMesh> mesh,
                                                                      admission::home_admission::DecisionServices services,
                                                                      std::shared_ptr<PacketDeviceRoad> device);

// The presence answer: the 16 nonce bytes to the probe's address and port, once every 500 ms per
// device at most, for a device whose live Home session the probe names and whose address lies in
// an approved network. `Security` "Home presence is not authorized", "Home lease is no longer
// current", "Home presence probe rate exceeded" (each logged INFO "Home presence probe refused");
// `Io` for the socket.
boost::asio::awaitable<common::Result<void, VpnError>> answer_presence_probe(admission::AdmissionState& state,
                                                                            std::string identity,
                                                                            const HomePresenceProbe& probe);

}  // namespace mesh_vpn::service
