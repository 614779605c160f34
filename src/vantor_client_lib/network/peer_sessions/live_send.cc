#include "vantor_client_lib/network/peer_sessions/live_send.h"

#include <utility>

#include "relay_lib/failure_text.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/network/maintenance.h"
#include "vantor_client_lib/network/network_manager.h"
#include "vantor_client_lib/network/peer_sessions/manager_routes.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"

namespace vantor_client_lib::network::peer_sessions {

namespace asio = boost::asio;
namespace os = client::owned_send;
using Failed = std::unexpected<common::Error>;

ManagerClientSide::ManagerClientSide(std::shared_ptr<NetworkManager> manager, std::string local,
                                     std::shared_ptr<ControlRoutes> routes, std::shared_ptr<common::rt::Clock> clock)
    : manager_(std::move(manager)), local_(std::move(local)), routes_(std::move(routes)), clock_(std::move(clock)) {}

bool ManagerClientSide::identity_registered(std::span<const std::uint8_t> local_identity) {
  const std::string text(local_identity.begin(), local_identity.end());
  return text == local_ && manager_->is_registered(text);
}

asio::awaitable<relay_lib::transport::peer_authentication::Result> ManagerClientSide::establish(const std::string& target) {
  auto endpoint = manager_->identity_peer_sessions(local_);
  if (!endpoint)
    co_return std::unexpected(PeerSessionError{.kind = PeerSessionError::Kind::StateUnavailable});
  ControlRequests requests(ControlContext{.manager = manager_, .routes = routes_, .clock = clock_}, local_);
  auto sessions = endpoint->manager();
  std::string peer = target;
  auto establishing = relay_lib::transport::peer_authentication::establish(std::move(sessions), std::move(peer), requests);
  co_return co_await std::move(establishing);
}

os::RouteSource& ManagerClientSide::routes(const std::string& target, std::uint64_t sealed_size) {
  source_ = std::make_unique<ControlRouteSource>(*manager_->circuits, *routes_, local_, target, sealed_size);
  return *source_;
}

common::Result<void, common::Error> ManagerClientSide::resolve_first_hop(const std::string& route) {
  auto hop = peer_sessions::resolve_first_hop(*manager_, route, local_);
  if (!hop) return Failed(common::Error(hop.error().text()));
  route_ = route;
  hop_ = std::move(*hop);
  return {};
}

common::Result<void, common::Error> ManagerClientSide::require_connected_first_hop(const std::string&) {
  if (!hop_) return Failed(common::Error("session circuit first hop is unavailable"));
  auto control_hop = relay_first_hop(manager_, *hop_);
  if (auto attached = peer_sessions::require_connected_first_hop(*control_hop, route_); !attached)
    return Failed(common::Error(std::move(attached.error())));
  return {};
}

asio::awaitable<common::Result<os::ManagedPayload, common::Error>> ManagerClientSide::prepare_and_pace(
    const std::shared_ptr<os::LiveSession>&, std::vector<std::uint8_t>) {
  // Fails closed before anything is sealed, reserved or written (see the header).
  co_return Failed(common::Error(std::string(kPreparationUnavailable)));
}

asio::awaitable<common::Result<void, common::Error>> ManagerClientSide::prepare_managed_payload(os::ManagedPayload& payload) {
  if (payload.expiry && clock_->now() >= *payload.expiry)
    co_return Failed(common::Error(std::string(relay_lib::failure_text::kManagedExpired)));
  if (payload.taken || !payload.reservation) co_return Failed(common::Error("managed payload reservation is unavailable"));
  if (auto fitted = payload.reservation->resize(payload.packet.size()); !fitted)
    co_return Failed(common::Error(std::string(fitted.error().text())));
  co_return common::Result<void, common::Error>{};
}

bool ManagerClientSide::is_current(const std::string& target, const std::shared_ptr<const os::LiveSession>& session) {
  return manager_->is_current_live_session(manager_->session_registry(local_), target, session);
}

asio::awaitable<common::Result<void, common::Error>> ManagerClientSide::send_direct(
    std::span<const std::uint8_t> packet, std::optional<os::Instant> expiry, os::EmissionReservation reservation,
    const std::function<bool()>& session_is_current) {
  if (!hop_ || !hop_->view.client || !hop_->view.client->transport)
    co_return Failed(common::Error("session circuit first hop is disconnected"));
  const std::shared_ptr<relay_lib::transport::quic_client::QuicClient> transport = hop_->view.client->transport;
  auto sending = relay_lib::transport::quic_client::send_direct(*transport, packet, expiry, std::move(reservation),
                                                                session_is_current,
                                                                relay_lib::metrics::Scope::ReservedLiveSession, *clock_);
  co_return co_await std::move(sending);
}

asio::awaitable<common::Result<std::string, common::Error>> send_live(std::shared_ptr<NetworkManager> manager,
                                                                     std::string local, std::string target,
                                                                     std::vector<std::uint8_t> payload) {
  if (!manager) co_return Failed(common::Error("Not connected"));
  std::shared_ptr<common::rt::Clock> clock = manager->clock();
  auto routes = manager_routes(manager, circuit_probes());
  ManagerClientSide side(std::move(manager), local, std::move(routes), clock);
  std::vector<std::uint8_t> identity(local.begin(), local.end());
  auto sending = os::send(side, std::move(identity), std::move(target), std::move(payload), clock);
  co_return co_await std::move(sending);
}

}  // namespace vantor_client_lib::network::peer_sessions
