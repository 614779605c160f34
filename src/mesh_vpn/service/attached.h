// The supervisor of one VPN run: it checks that the run and its packet device fit together,
// starts the run's workers in one set under a child of the run's token (the host loop, and where
// the run has them the run's further workers such as host reporting; the host loop task runs the
// packet-enqueue task, the selection loops and the Home retirement task beside the loop), publishes the running status and waits until the run is
// stopped or any worker ends. Then it stops every worker within a bounded time, retires the Home
// sessions the device still carries, shuts the device's Home forwarding down, stops the mesh
// transport and resets the Home runtime's run state, in that order, whatever the outcome.
//
//   auto ended = co_await attached::run(std::move(service), run_token, status, device);
//
// Outcomes of the supervision: the run token cancelled: success; a worker that returns success
// while the run goes on: `State` "VPN worker stopped unexpectedly"; one that throws or is aborted:
// `State` "VPN worker failed: " and the failure's text; one that returns an error: that error. A
// Home retirement or forwarder shutdown error at the end replaces the outcome.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/clock.h"
#include "common/rt/task_set.h"
#include "common/rt/watch.h"
#include "mesh_vpn/config/validated.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/mesh/mesh.h"
#include "mesh_vpn/service/host_loop.h"
#include "mesh_vpn/service/packet_path.h"
#include "mesh_vpn/sharing/link_session.h"

namespace mesh_vpn::home_runtime {
class HomeHostRuntime;
}
namespace mesh_vpn::home_runtime::device_pairing {
struct DevicePairingService;
}
namespace mesh_vpn::status {
class VpnRuntimeState;
}

namespace mesh_vpn::service::attached {

using WorkerResult = common::Result<void, VpnError>;
using Workers = common::rt::TaskSet<WorkerResult>;
using Worker = std::function<boost::asio::awaitable<WorkerResult>(common::rt::CancellationToken)>;
// How many Home acceptances the host loop has handed to the run's Home client session.
using Acceptances = common::rt::Watch<std::uint64_t>;
// A Home client's renewal worker, given the run's acceptance count to follow.
using RenewalWorker =
    std::function<boost::asio::awaitable<WorkerResult>(common::rt::CancellationToken, std::shared_ptr<const Acceptances>)>;

// Each wait of the gentle drain at the end of a run; the first that passes without a worker
// ending aborts the rest.
inline constexpr std::chrono::seconds kDrainWait{3};

// The run's packet device as its workers reach it: the device's road (its batch delivery, its
// outbound reads and its Home session retirement, packet_path.h), and the shutdown of the
// device's Home forwarding at the end of the run (none: the device has none).
struct PacketDeviceHolder {
  std::shared_ptr<PacketDeviceRoad> road;
  std::function<boost::asio::awaitable<WorkerResult>()> shutdown_home_forwarder = nullptr;
};

// The run's inputs.
struct AttachedService {
  config::ValidatedConfig config;
  ServiceContext context;
  std::shared_ptr<mesh::engine::MeshEngine> engine;  // none only in tests, with `stop_transport`
  std::shared_ptr<HostMesh> mesh;                     // none: the engine's
  mesh::IncomingBlock incoming;
  std::shared_ptr<home_runtime::HomeHostRuntime> home_runtime = nullptr;
  admission::home_admission::DecisionServices decisions{};
  // The device-pairing service of a linked Home host (none: the host pairs no devices).
  std::shared_ptr<const home_runtime::device_pairing::DevicePairingService> device_pairing = nullptr;
  // The run's worker slots, each spawned at its place in the run with a workers token; an empty
  // slot: the run has no such worker. (The Home runtime's own workers come first, on a Home host
  // only: home_runtime::spawn_workers.)
  // The host pairing worker, beside the host loop of a host.
  Worker pairing = nullptr;
  // A Home client's renewal worker.
  RenewalWorker renewal = nullptr;
  // The Home directory worker of a Home host.
  Worker directory = nullptr;
  // The run's further workers (host reporting), spawned after the others with a workers token.
  std::vector<Worker> workers{};
  // A Home member's sharing link, started beside the workers once they run; when the run ends
  // its end is recorded with the run's outcome and it is cancelled and awaited before the
  // workers stop. None: the session carries no sharing.
  std::optional<sharing::link::SharingLinkConfig> sharing_link = std::nullopt;
  // False: the run does not execute in the computer's current network environment.
  bool current_network_environment = true;
  // The stop of the mesh transport; none: mesh::stop_transport on the engine.
  std::function<boost::asio::awaitable<void>()> stop_transport = nullptr;
  // The clock of the gentle drain; none: the steady clock.
  std::shared_ptr<common::rt::Clock> clock = nullptr;
};

// Waits until the run token is cancelled (success) or a worker ends (see the header comment);
// `State` "VPN workers disappeared" when the set is empty. The token is looked at first on every
// wake-up, and a worker's result that arrives once it is cancelled is success too.
boost::asio::awaitable<WorkerResult> supervise(Workers& workers, const common::rt::CancellationToken& run_token);

// Cancels `workers_token`, collects the workers that end within 3 s of each other (a failed one:
// WARN "VPN worker shutdown failed"), then aborts the rest and collects them (one that had failed:
// WARN "VPN worker abort failed"). A worker stuck past its abort is left to end on its own.
boost::asio::awaitable<void> stop_workers(Workers& workers, const common::rt::CancellationToken& workers_token,
                                          common::rt::Clock& clock);

// The run (see the header comment). `State` "Only Home clients can run without a packet device"
// for a gateway run without a device, `Config` "Home routes require the current OS network
// environment" for a device with a Home client authorization outside it (both after the transport
// stop, nothing started, no status); `State` "VPN host service requires a packet device" for an
// admission state without a device.
boost::asio::awaitable<WorkerResult> run(AttachedService service, common::rt::CancellationToken run_token,
                                         std::shared_ptr<status::VpnRuntimeState> runtime,
                                         std::shared_ptr<PacketDeviceHolder> device);

}  // namespace mesh_vpn::service::attached

namespace mesh_vpn::service::mesh_only {

// A Home client's run on its home network itself: no packet device, the host loop alone with the
// client's workers; status "On your home network. Home access isn't needed here, and file
// sharing stays on." A gateway's run is refused ("Only Home clients can run without a packet
// device"); a run with an admission state fails "VPN host service requires a packet device".
boost::asio::awaitable<attached::WorkerResult> run(attached::AttachedService service,
                                                   common::rt::CancellationToken run_token,
                                                   std::shared_ptr<status::VpnRuntimeState> runtime);

}  // namespace mesh_vpn::service::mesh_only
