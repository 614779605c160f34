// The sharing link of a Home member's session as the VPN runtime runs it: the link's view of the
// member's mesh engine (its identity, its relay client's access policy and peer sessions, the
// send to the host, the file-transfer engine on the relay client) and the link's configuration
// built from the session's Home directory and file-transfer lanes.
//
//   auto link = service::attached_sharing::link_config({.engine = session->engine, .gateway = gateway, ...},
//                                                      std::move(session->lanes));
//   attached.sharing_link = std::move(link);     // the attached run starts it
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/rt/channel.h"
#include "mesh_vpn/mesh/engine.h"
#include "mesh_vpn/sharing/link_session.h"

namespace common::rt {
class Runtime;
}

namespace mesh_vpn::service::attached_sharing {

struct LinkInputs {
  std::shared_ptr<mesh::engine::MeshEngine> engine;
  std::string gateway;  // the Home host; the sharing lanes are bound to it
  std::shared_ptr<sharing::session::SharingSession> session;
  std::shared_ptr<sharing::link::DirectoryState> revision_cell;
  std::uint8_t sharing_flag = 1;
  common::rt::Runtime* runtime = nullptr;
  boost::asio::any_io_executor executor;
};

// The link's view of `engine`.
std::shared_ptr<sharing::link::LinkMesh> engine_link_mesh(std::shared_ptr<mesh::engine::MeshEngine> engine,
                                                          std::string gateway);

// The link's configuration; two small tasks on `executor` carry the lanes' messages to the link
// and end when either side closes.
sharing::link::SharingLinkConfig link_config(LinkInputs inputs,
                                             common::rt::Receiver<mesh::engine::MeshIncomingMessage> directory_lane,
                                             common::rt::Receiver<mesh::engine::FileTransferDelivery> file_transfer_lane);

}  // namespace mesh_vpn::service::attached_sharing
