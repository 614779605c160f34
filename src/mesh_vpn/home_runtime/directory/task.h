// The Home host's directory task: one per VPN run of a Home host. It keeps every admitted member
// that takes part in the Home directory told which members of its Home it may exchange files
// with, answers the members' introduction requests, and refuses the file-transfer frames
// addressed to the host (the host takes part in no transfer).
//
//   auto ended = co_await directory::run(std::move(inputs), run_token);   // success at the stop
//
// It rebuilds at its start and after every change of the device registry, the client leases or
// the file-sharing switch (changes that come together make one rebuild), and after an answered
// introduction; each rebuild sends frames only to the members whose last frame is stale. Sends
// are bounded by 5 s, at most 8 at a time, and are never retried by the delivery itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "common/rt/watch.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/home_runtime/device_registry.h"
#include "mesh_vpn/home_runtime/directory/delivery.h"
#include "mesh_vpn/home_runtime/directory/rebuild.h"
#include "mesh_vpn/mesh/engine.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn::home_runtime::directory {

inline constexpr std::chrono::seconds kSendBound{5};
inline constexpr std::size_t kSendsInFlight = 8;

struct DirectoryInputs {
  std::shared_ptr<DeviceRegistry> registry;
  std::shared_ptr<const common::rt::Watch<bool>> file_sharing;
  std::shared_ptr<admission::AdmissionState> admission;  // its first watch fires on lease changes
  // The live endpoint checks of the mesh engine (the introduction's sender).
  std::shared_ptr<const admission::home_authorization::EndpointAuthority> endpoints;
  HomeDeviceSend send;
  common::rt::Receiver<mesh::engine::MeshIncomingMessage> directory_lane;
  common::rt::Receiver<mesh::engine::FileTransferDelivery> file_transfer_lane;
  std::shared_ptr<status::VpnRuntimeState> status;
  std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();  // the send bound's
};

// Runs until `stop` (success), or `State` "Home directory directory lane channel closed" once the
// directory lane closes (the watches it follows are held, and a watch never closes); the
// file-transfer lane's closing only ends its refusals.
boost::asio::awaitable<common::Result<void, VpnError>> run(DirectoryInputs inputs, common::rt::CancellationToken stop);

// One send of a batch under the member's Home authorization, bounded by 5 s; whatever its end, a
// directory frame's revision is raised on the member. DEBUG "Home directory frame was not
// delivered within the send bound" {client, timeout_ms} or "Home directory frame was not
// delivered" {client, error}. It holds what it uses: a send may outlive a batch that was dropped.
boost::asio::awaitable<void> send_frame(DirectoryDelivery delivery, HomeDeviceSend send,
                                        std::shared_ptr<common::rt::Clock> clock);

// Sends the batch in its order with at most 8 sends in flight; returns once every send ended.
boost::asio::awaitable<void> deliver(std::vector<DirectoryDelivery> batch, const HomeDeviceSend& send,
                                     std::shared_ptr<common::rt::Clock> clock);

// Answers one directory-lane message as an introduction request: the answer waits in the state's
// pending deliveries for the next rebuild. True when the task must rebuild (an answer was queued,
// or an introduction granted).
boost::asio::awaitable<bool> answer_introduction(const DirectoryInputs& inputs, DirectoryState& state,
                                                 mesh::engine::MeshIncomingMessage message);

}  // namespace mesh_vpn::home_runtime::directory
