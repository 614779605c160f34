#include "vantor_client_lib/network/peer_sessions/owned_live.h"

#include <utility>

#include "vantor_client_lib/client/session/owned_send.h"
#include "vantor_client_lib/network/maintenance.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/network/peer_sessions/live_send.h"
#include "vantor_client_lib/network/peer_sessions/manager_routes.h"

namespace vantor_client_lib::network::peer_sessions {

namespace {

std::unexpected<client::ClientError> live_session_error(std::string text) {
  return std::unexpected(client::ClientError::of(client::ClientError::Kind::LiveSession, std::move(text)));
}

}  // namespace

boost::asio::awaitable<common::Result<PreparedLiveSend, client::ClientError>> prepare_live_send(
    std::shared_ptr<NetworkManager> manager, std::string local, std::string target, std::vector<std::uint8_t> payload) {
  namespace os = client::owned_send;
  if (!manager) co_return live_session_error("Not connected");
  std::shared_ptr<common::rt::Clock> clock = tables_of(*manager).clock();
  auto routes = manager_routes(manager, circuit_probes());
  constexpr auto kScope = relay_lib::metrics::Scope::GuardedOwnedControl;
  ManagerClientSide side(manager, local, std::move(routes), clock, kScope);
  const std::vector<std::uint8_t> identity(local.begin(), local.end());
  auto ready = os::ready_session_now(side, identity, target, payload.size(), kScope);
  if (!ready) {
    auto readying = os::ready_session_after_checks(side, target, payload.size(), kScope, clock);
    ready.emplace(co_await std::move(readying));
  }
  if (!*ready) co_return live_session_error(ready->error().full_text());
  auto pace = relay_lib::metrics::send_phases::phase_cell(relay_lib::metrics::SendPhaseMetrics::global(), kScope,
                                                          relay_lib::metrics::Phase::PrepareAndPace);
  auto packaged_now = side.prepare_and_pace_now((*ready)->session, payload);
  if (!packaged_now) {
    auto packaging = side.prepare_and_pace((*ready)->session, std::move(payload));
    packaged_now.emplace(co_await std::move(packaging));
  }
  auto& packaged = *packaged_now;
  pace.finish(packaged ? relay_lib::metrics::Outcome::Succeeded : relay_lib::metrics::Outcome::Failed);
  if (!packaged) co_return live_session_error(packaged.error().full_text());
  // The session taken from the tables must be the one that sealed the packet.
  auto prepared = client::session::prepare_live_session(tables_of(*manager), local, target, (*ready)->route);
  if (!prepared) co_return live_session_error(prepared.error().text());
  if (!*prepared || (*prepared)->session != (*ready)->session)
    co_return live_session_error(std::string(client::session::kPreparedNotCurrent));
  co_return PreparedLiveSend{.session = std::move(**prepared), .payload = std::move(*packaged)};
}

boost::asio::awaitable<common::Result<void, client::ClientError>> send_owned_live(
    std::shared_ptr<NetworkManager> manager, client::session::PreparedLiveSession prepared,
    client::owned_send::ManagedPayload& payload) {
  if (!manager) co_return live_session_error("Not connected");
  std::shared_ptr<common::rt::Clock> clock = tables_of(*manager).clock();
  std::shared_ptr<const PreparedSessionSource> source = tables_of(manager);
  manager.reset();
  auto sending = client::session::send_owned_prepared(std::move(source), std::move(prepared), payload, std::move(clock));
  auto sent = co_await std::move(sending);
  if (!sent) co_return live_session_error(sent.error().full_text());
  co_return common::Result<void, client::ClientError>{};
}

}  // namespace vantor_client_lib::network::peer_sessions
