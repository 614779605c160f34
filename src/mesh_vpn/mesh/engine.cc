#include "mesh_vpn/mesh/engine.h"

#include <algorithm>

#include "common/log.h"
#include "flatbuf/verifier.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn::mesh::engine {
namespace {

namespace metrics = relay_lib::metrics;
using flatbuf::verifier::has_identifier;

constexpr std::size_t kDataQueuePhase = 2;

// A message that was not taken: the lane was full (true) or closed (false).
template <typename T>
bool try_send(common::rt::BoundedSender<T>& lane, T item, bool& closed) {
  auto sent = lane.try_send(std::move(item));
  closed = !sent && sent.error().closed();
  return sent.has_value();
}

}  // namespace

bool PeerFilter::admits(std::span<const std::uint8_t> sender) const {
  const auto* identity = identity_.get();
  return identity == nullptr || std::ranges::equal(*identity, sender);
}

IncomingChannels MeshEngine::new_channels() {
  auto filter = std::make_shared<PeerFilter>();
  auto [directory_sender, directory_receiver] =
      common::rt::bounded_channel<MeshIncomingMessage>(kHomeDirectoryLaneCapacity);
  auto [transfer_sender, transfer_receiver] =
      common::rt::bounded_channel<FileTransferDelivery>(kFileTransferLaneCapacity);
  return IncomingChannels{
      .peer_filter = filter,
      .receivers_peer_filter = filter,
      .home_directory_sender = std::move(directory_sender),
      .home_directory_receiver = std::move(directory_receiver),
      .file_transfer_sender = std::move(transfer_sender),
      .file_transfer_receiver = std::move(transfer_receiver),
  };
}

MeshIncomingLanes MeshEngine::new_lanes() {
  auto [management_sender, management_receiver] =
      common::rt::bounded_channel<MeshIncomingMessage>(kManagementLaneCapacity);
  auto [control_sender, control_receiver] = common::rt::bounded_channel<MeshIncomingMessage>(kControlLaneCapacity);
  auto [default_sender, default_receiver] = common::rt::bounded_channel<MeshIncomingMessage>(kDefaultLaneCapacity);
  auto channels = new_channels();
  return MeshIncomingLanes{
      .senders = LaneSenders{.management = std::move(management_sender),
                             .control = std::move(control_sender),
                             .default_lane = std::move(default_sender),
                             .peer_filter = channels.peer_filter,
                             .home_directory = std::move(channels.home_directory_sender),
                             .file_transfer = std::move(channels.file_transfer_sender)},
      .receivers = LaneReceivers{.management = std::move(management_receiver),
                                 .control = std::move(control_receiver),
                                 .default_lane = std::move(default_receiver),
                                 .peer_filter = channels.receivers_peer_filter,
                                 .home_directory = std::move(channels.home_directory_receiver),
                                 .file_transfer = std::move(channels.file_transfer_receiver)},
  };
}

MeshIncomingSink::MeshIncomingSink(LaneSenders lanes, std::shared_ptr<status::VpnRuntimeState> runtime)
    : lanes_(std::move(lanes)), runtime_(std::move(runtime)) {}

bool MeshIncomingSink::deliver(vantor_client_lib::ReceivedPayload item) {
  std::vector<std::uint8_t> sender(item.sender.begin(), item.sender.end());
  if (!route_incoming(std::move(sender), std::move(item.payload))) {
    common::log::debug("mesh_vpn::mesh::engine", "VPN incoming queue closed");
  }
  return true;
}

bool MeshIncomingSink::route_incoming(std::vector<std::uint8_t> sender, std::vector<std::uint8_t> payload) {
  const std::uint64_t sequence = received_.fetch_add(1, std::memory_order_relaxed);
  auto count = [&] { runtime_->record_activity(); };
  bool closed = false;

  if (has_identifier(payload, "VLHP")) {
    count();  // no VPN consumer takes host pairing messages
    return true;
  }
  if (has_identifier(payload, "VLFT")) {
    if (!try_send(lanes_.file_transfer, FileTransferDelivery{std::move(sender), std::move(payload)}, closed) &&
        !closed) {
      count();
    }
    return true;
  }
  if (lanes_.peer_filter && !lanes_.peer_filter->admits(sender)) {
    count();
    return true;
  }
  MeshIncomingMessage message{.sender = std::move(sender), .payload = std::move(payload), .receive_phase = {},
                              .sequence = sequence};
  auto lane_of = [&]() -> common::rt::BoundedSender<MeshIncomingMessage>* {
    if (has_identifier(message.payload, "VLHD")) return &lanes_.home_directory;
    if (has_identifier(message.payload, "VLVM")) return &lanes_.management;
    if (has_identifier(message.payload, "VLVC")) return &lanes_.control;
    return nullptr;
  };
  if (auto* lane = lane_of()) {
    bool is_control = lane == &lanes_.control;
    if (try_send(*lane, std::move(message), closed)) return true;
    if (!closed) count();
    return !(closed && is_control);
  }

  // Every other payload: timed from the moment it enters the default lane.
  auto& timer = message.receive_phase.emplace(metrics::receive_phases::start_phase(metrics::SendPhaseMetrics::global(),
                                                                                    kDataQueuePhase));
  timer.add(metrics::ReceiveItem::DataQueueItems, 1);
  timer.add(metrics::ReceiveItem::EncodedBytes, message.payload.size());
  auto sent = lanes_.default_lane.try_send(std::move(message));
  if (sent) return true;
  // The message came back with the refusal: its timer ends as failed.
  if (sent.error().value.receive_phase) sent.error().value.receive_phase->finish(metrics::Outcome::Failed);
  if (sent.error().full()) {
    count();
    return true;
  }
  return false;
}

}  // namespace mesh_vpn::mesh::engine
