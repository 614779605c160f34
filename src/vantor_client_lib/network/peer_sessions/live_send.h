// The live send of one payload from a registered local identity to a peer, over the network
// manager: the owned send's attempt loop (client/owned_send.h) driven by the manager's own
// pieces. The peer session is found or established with peer-session controls over the
// manager's routes, the route wait and the first hop are the controls' own, the live session is
// checked against the identity's peer-session registry, the reservation comes from the
// identity's upload budget and the packet goes to the first hop's QUIC client.
//
//   auto first_hop = co_await peer_sessions::send_managed(manager, local_text, peer_text, payload);
//   if (!first_hop) log::warn(target, "VPN batch send failed", {{"error", first_hop.error().full_text()}});
//
// The packet is the peer session's endpoint envelope over the chosen circuit: sealed for the
// peer, one layer per hop session with that session's tag, mined at the first hop's difficulty
// for its size, on the manager's blocking pool; its emission room is taken from the identity's
// upload budget first (the onion's size bound, shrunk to the packet at the write), and it may be
// written until its signed timestamp goes stale.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/result.h"
#include "common/rt/clock.h"
#include "vantor_client_lib/client/owned_send.h"
#include "vantor_client_lib/network/peer_sessions/control.h"
#include "vantor_client_lib/network/peer_sessions/session_routes.h"

namespace vantor_client_lib::network {
class NetworkManager;
}

namespace relay_lib::pow::difficulty {
struct Difficulty;
}

namespace relay_lib::api::session_packet::endpoint_envelope {
struct SignedEnvelope;
}

namespace relay_lib::circuit::route {
struct KeptCheck;
}

namespace vantor_client_lib::network::peer_sessions {

inline constexpr std::string_view kUploadBudgetUnavailable = "live session upload budget is unavailable";
inline constexpr std::string_view kPackagingAbandoned = "live session packet packaging was abandoned";
inline constexpr std::uint64_t kIdentityTextLength = 43;

// The relay client side of one local identity over the network manager. One per send: it keeps
// the first hop the route resolved to for the later steps of that send.
class ManagerClientSide final : public client::owned_send::RelayClientSide {
 public:
  // `scope`: the kind of send its payloads are prepared and timed for.
  ManagerClientSide(std::shared_ptr<NetworkManager> manager, std::string local, std::shared_ptr<ControlRoutes> routes,
                    std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady(),
                    relay_lib::metrics::Scope scope = relay_lib::metrics::Scope::ReservedLiveSession);
  // Gives the room of its texts (the local identity, the route) back to the thread it ends on.
  ~ManagerClientSide() override;
  ManagerClientSide(ManagerClientSide&&) = default;

  // `local_identity` is the identity's text, as bytes.
  bool identity_registered(std::span<const std::uint8_t> local_identity) override;
  boost::asio::awaitable<relay_lib::transport::peer_authentication::Result> establish(const std::string& target) override;
  std::optional<relay_lib::transport::peer_authentication::Result> establish_now(const std::string& target) override;
  client::owned_send::RouteSource& routes(const std::string& target, std::uint64_t sealed_size) override;
  // The route this thread kept for the session, while nothing it was chosen under has changed.
  common::Result<std::string, std::string> identity_route_now(const std::shared_ptr<client::owned_send::LiveSession>& session,
                                                              const std::string& target, std::uint64_t sealed_size) override;
  common::Result<void, common::Error> resolve_first_hop(const std::string& route) override;
  common::Result<void, common::Error> require_connected_first_hop(const std::string& target) override;
  boost::asio::awaitable<common::Result<client::owned_send::ManagedPayload, common::Error>> prepare_and_pace(
      const std::shared_ptr<client::owned_send::LiveSession>& session, std::vector<std::uint8_t> payload) override;
  std::optional<common::Result<client::owned_send::ManagedPayload, common::Error>> prepare_and_pace_now(
      const std::shared_ptr<client::owned_send::LiveSession>& session, std::span<const std::uint8_t> payload) override;
  boost::asio::awaitable<common::Result<void, common::Error>> prepare_managed_payload(
      client::owned_send::ManagedPayload& payload) override;
  std::optional<common::Result<void, common::Error>> prepare_managed_payload_now(
      client::owned_send::ManagedPayload& payload) override;
  bool is_current(const std::string& target,
                  const std::shared_ptr<const client::owned_send::LiveSession>& session) override;
  boost::asio::awaitable<common::Result<void, common::Error>> send_direct(
      std::span<const std::uint8_t> packet, std::optional<client::owned_send::Instant> expiry,
      client::owned_send::EmissionReservation reservation, const std::function<bool()>& session_is_current) override;
  common::rt::NowOrRest<common::Result<void, common::Error>> send_direct_now(
      std::span<const std::uint8_t> packet, std::optional<client::owned_send::Instant> expiry,
      client::owned_send::EmissionReservation& reservation, const std::function<bool()>& session_is_current) override;
  void touch(const std::string& target) override;

 private:
  // The preparation's steps, shared by its waiting form and the one without a wait.
  struct Staged;
  common::Result<Staged, common::Error> stage(const std::shared_ptr<client::owned_send::LiveSession>& session,
                                              std::size_t payload_size);
  // The route's check, kept for the session in `kept` when given (used before any suspension).
  common::Result<void, common::Error> take_route(Staged& staged, std::size_t payload_size,
                                                 relay_lib::circuit::route::KeptCheck* kept = nullptr);
  common::Result<client::owned_send::ManagedPayload, common::Error> finish_packet(
      Staged& staged, relay_lib::transport::pacing::ManagedReservation held,
      const relay_lib::pow::difficulty::Difficulty& difficulty, std::chrono::steady_clock::time_point mining_started,
      common::Result<relay_lib::api::session_packet::endpoint_envelope::SignedEnvelope, common::Error> built,
      relay_lib::metrics::send_phases::PhaseTimer& timer);
  // The first hop's view as the send checks it just before its write (used before any suspension).
  common::Result<std::uint64_t, SessionRouteError> current_view_id();

  std::shared_ptr<NetworkManager> manager_;
  std::string local_;
  std::shared_ptr<ControlRoutes> routes_;
  std::shared_ptr<common::rt::Clock> clock_;
  relay_lib::metrics::Scope scope_;
  std::optional<ControlRouteSource> source_;
  std::string route_;
  std::optional<FirstHopConnection> hop_;
  // The session this side last worked for (identity_route_now, stage), by address and id: how it
  // finds that session's slot on the thread it runs on, without touching the session.
  const void* slot_session_ = nullptr;
  std::array<std::uint8_t, 32> slot_session_id_{};
};

// The managed send of one payload over the live peer session, on the manager's routes
// (`manager_routes` with the relay connection's circuit probes), three attempts at most: the
// first hop's text, or the failure.
boost::asio::awaitable<common::Result<std::string, common::Error>> send_managed(std::shared_ptr<NetworkManager> manager,
                                                                           std::string local, std::string target,
                                                                           std::vector<std::uint8_t> payload);

// send_managed without a wait (owned_send::send_now): nothing when the peer session or its route
// is not at hand at once (`payload` left as it was, for send_managed); else the outcome, or the
// rest of the send, begun (`payload` taken either way).
common::rt::NowOrRest<common::Result<std::string, common::Error>> send_managed_now(
    const std::shared_ptr<NetworkManager>& manager, const std::string& local, const std::string& target,
    std::vector<std::uint8_t>& payload);

}  // namespace vantor_client_lib::network::peer_sessions
