#include "mesh_vpn/mesh/send.h"

#include <utility>

#include "common/rt/select.h"
#include "mesh_vpn/mesh/engine.h"

namespace mesh_vpn::mesh {

namespace {

// Until the relay client's live-session send is installed, the engine has no way to a peer.
constexpr std::string_view kNoDirectSend = "Not connected";

}  // namespace

boost::asio::awaitable<common::Result<std::vector<std::uint8_t>, VpnError>> send_vpn_payload(
    const engine::MeshEngine& engine, std::string target, std::vector<std::uint8_t> payload) {
  using Sent = common::Result<std::vector<std::uint8_t>, std::string>;
  auto cancelled = engine.token().cancelled();
  const std::shared_ptr<DirectSend> direct = engine.direct_send();
  auto send = [](std::shared_ptr<DirectSend> through, std::string sender, std::string to,
                 std::vector<std::uint8_t> bytes) -> boost::asio::awaitable<Sent> {
    if (!through) co_return std::unexpected(std::string(kNoDirectSend));
    co_return co_await through->send_direct(std::move(sender), std::move(to), std::move(bytes));
  };
  std::string sender = engine.registered_identity();
  auto sending = send(direct, std::move(sender), std::move(target), std::move(payload));
  co_await common::rt::select_detail::consume_budget();
  auto first = co_await common::rt::select_random(std::move(cancelled), std::move(sending));
  if (first.index() == 0) co_return std::unexpected(VpnError::state("VPN send cancelled"));
  auto& outcome = std::get<1>(first);
  if (!outcome) co_return std::unexpected(VpnError::mesh("circuit-only delivery failed closed: " + outcome.error()));
  co_return std::move(*outcome);
}

}  // namespace mesh_vpn::mesh
