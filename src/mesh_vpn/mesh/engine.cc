#include "mesh_vpn/mesh/engine.h"

#include <algorithm>

namespace mesh_vpn::mesh::engine {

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

}  // namespace mesh_vpn::mesh::engine
