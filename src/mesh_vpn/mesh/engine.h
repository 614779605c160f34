// The two incoming lanes that the mesh engine creates together with its peer filter: the Home
// directory lane and the file-transfer lane, whose receiving ends go, with a second handle on the
// filter, to the code that handles Home directory frames and file transfers; that code may set
// the filter once.
//
//   auto lanes = engine::MeshEngine::new_channels();
//   // the sink: lanes.home_directory_sender, lanes.file_transfer_sender, lanes.peer_filter
//   // the Home client side: the receivers and lanes.receivers_peer_filter
//   lanes.receivers_peer_filter->set(host_identity);   // from then on only the host is admitted
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/once_cell.h"
#include "common/rt/channel.h"

namespace mesh_vpn::mesh::engine {

// One payload received from the relay network.
struct MeshIncomingMessage {
  std::vector<std::uint8_t> sender;   // the sender's identity, as delivered
  std::vector<std::uint8_t> payload;
  std::uint64_t sequence = 0;          // payloads the sink had received before this one
};

// An element of the file-transfer lane.
struct FileTransferDelivery {
  std::vector<std::uint8_t> sender;
  std::vector<std::uint8_t> payload;
};

// A set-once identity: while unset every sender is admitted, once set only that identity. It
// changes at most once and never back.
class PeerFilter {
 public:
  // False, and nothing changed, when an identity is set already.
  bool set(std::vector<std::uint8_t> identity) { return identity_.set(std::move(identity)); }
  bool admits(std::span<const std::uint8_t> sender) const;

 private:
  common::OnceCell<std::vector<std::uint8_t>> identity_;
};

inline constexpr std::size_t kHomeDirectoryLaneCapacity = 16;
inline constexpr std::size_t kFileTransferLaneCapacity = 128;

struct IncomingChannels {
  std::shared_ptr<PeerFilter> peer_filter;            // the sink's handle
  std::shared_ptr<PeerFilter> receivers_peer_filter;  // the same filter, kept with the receivers
  common::rt::BoundedSender<MeshIncomingMessage> home_directory_sender;
  common::rt::Receiver<MeshIncomingMessage> home_directory_receiver;
  common::rt::BoundedSender<FileTransferDelivery> file_transfer_sender;
  common::rt::Receiver<FileTransferDelivery> file_transfer_receiver;
};

struct MeshEngine {
  // An unset peer filter with its two handles, the Home directory lane (16 messages) and the
  // file-transfer lane (128).
  static IncomingChannels new_channels();
};

}  // namespace mesh_vpn::mesh::engine
