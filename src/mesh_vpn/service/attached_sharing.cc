#include "mesh_vpn/service/attached_sharing.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "mesh_vpn/mesh/endpoint.h"
#include "mesh_vpn/service/host_loop.h"
#include "relay_lib/access_control.h"
#include "vantor_client_lib/network/network_manager.h"

namespace mesh_vpn::service::attached_sharing {

namespace asio = boost::asio;
namespace file_transfer = vantor_client_lib::file_transfer;
using sharing::link::DirectoryMessage;

namespace {

class EngineLinkMesh final : public sharing::link::LinkMesh {
 public:
  EngineLinkMesh(std::shared_ptr<mesh::engine::MeshEngine> engine, std::string gateway)
      : engine_(std::move(engine)), gateway_(std::move(gateway)), mesh_(engine_mesh(engine_)) {}

  std::string own_identity() const override { return engine_->registered_identity(); }
  bool host_endpoint_live(std::string_view host,
                          const admission::home_authorization::SessionKey& session_key) const override {
    return engine_->home_sender_endpoint(host, session_key).has_value();
  }
  std::optional<std::string> sharing_gateway() const override {
    if (gateway_.empty()) return std::nullopt;
    return gateway_;
  }
  bool set_access_policy(std::vector<std::string> peers) override {
    return engine_->network_manager()->set_access_policy(
        engine_->registered_identity(), relay_lib::access_control::vpn_device_policy(std::move(peers), true));
  }
  common::Result<void, VpnError> drop_peer_session(const std::string& peer) override {
    auto dropped = mesh::drop_peer_session(*engine_, peer);
    if (!dropped) return std::unexpected(std::move(dropped.error()));
    return {};
  }
  asio::awaitable<common::Result<void, VpnError>> send_to_host(std::string host, std::vector<std::uint8_t> frame) override {
    co_return co_await mesh_->send_payload(std::move(host), std::move(frame));
  }
  common::Result<file_transfer::FileTransferEngine, file_transfer::FileTransferError> start_engine(
      common::rt::Receiver<file_transfer::InboundFrame> frames, std::shared_ptr<file_transfer::FileTransferEvents> events,
      file_transfer::PeerSet peers, const file_transfer::TransferTimings& timings) override {
    return file_transfer::engine::start(engine_->network_manager(), engine_->registered_identity(), std::move(frames),
                                        std::move(events), std::move(peers), timings);
  }

 private:
  std::shared_ptr<mesh::engine::MeshEngine> engine_;
  std::string gateway_;
  std::shared_ptr<HostMesh> mesh_;
};

asio::awaitable<void> carry_directory(common::rt::Receiver<mesh::engine::MeshIncomingMessage> from,
                                      common::rt::BoundedSender<DirectoryMessage> to) {
  while (auto message = co_await from.receive()) {
    DirectoryMessage carried{.sender = std::move(message->sender),
                             .payload = std::move(message->payload),
                             .session_key = message->session_key};
    auto sending = to.send(std::move(carried));
    if (!co_await std::move(sending)) co_return;
  }
}

asio::awaitable<void> carry_transfers(common::rt::Receiver<mesh::engine::FileTransferDelivery> from,
                                      common::rt::BoundedSender<file_transfer::InboundFrame> to) {
  while (auto delivery = co_await from.receive()) {
    file_transfer::InboundFrame frame{.sender = std::move(delivery->sender),
                                      .bytes = std::move(delivery->payload)};
    auto sending = to.send(std::move(frame));
    if (!co_await std::move(sending)) co_return;
  }
}

}  // namespace

std::shared_ptr<sharing::link::LinkMesh> engine_link_mesh(std::shared_ptr<mesh::engine::MeshEngine> engine,
                                                          std::string gateway) {
  return std::make_shared<EngineLinkMesh>(std::move(engine), std::move(gateway));
}

sharing::link::SharingLinkConfig link_config(LinkInputs inputs,
                                             common::rt::Receiver<mesh::engine::MeshIncomingMessage> directory_lane,
                                             common::rt::Receiver<mesh::engine::FileTransferDelivery> file_transfer_lane) {
  auto [directory_tx, directory_rx] = common::rt::bounded_channel<DirectoryMessage>(mesh::engine::kHomeDirectoryLaneCapacity);
  auto [frames_tx, frames_rx] = common::rt::bounded_channel<file_transfer::InboundFrame>(mesh::engine::kFileTransferLaneCapacity);
  asio::co_spawn(inputs.executor, carry_directory(std::move(directory_lane), std::move(directory_tx)), asio::detached);
  asio::co_spawn(inputs.executor, carry_transfers(std::move(file_transfer_lane), std::move(frames_tx)), asio::detached);
  return sharing::link::SharingLinkConfig{.host_identity = inputs.gateway,
                                          .session = std::move(inputs.session),
                                          .mesh = engine_link_mesh(inputs.engine, inputs.gateway),
                                          .directory_lane = std::move(directory_rx),
                                          .file_transfer_lane = std::move(frames_rx),
                                          .revision_cell = std::move(inputs.revision_cell),
                                          .link_end = std::make_shared<sharing::link::LinkEndCell>(),
                                          .sharing_flag = inputs.sharing_flag,
                                          .runtime = inputs.runtime};
}

}  // namespace mesh_vpn::service::attached_sharing
