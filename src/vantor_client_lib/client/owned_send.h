// The owned direct send: one VPN payload to one peer over the live peer session, on a stream of
// its own to the first-hop relay. It finds or establishes the session, waits for a route and its
// first hop, has the send path prepare, pace and seal the packet, and hands it to the QUIC
// client's direct entry; when the live session changed under the write (or the signed packet
// expired before emission), it tries again with a fresh session, three attempts in all.
//
//   auto first_hop = co_await owned_send::send(relay_client, local_key, peer_text, std::move(payload));
//   if (!first_hop) log::warn(target, "VPN batch send failed", {{"error", first_hop.error().full_text()}});
//
// The relay client's parts that the send stands on (identity registry, route building, the
// managed send path, the QUIC client) are reached through RelayClientSide, one narrow interface,
// so that the send can be driven and recorded in tests. The send holds no lock across a wait and
// may be dropped at any await: what it holds (the reservation, an open stream) is released then.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/result.h"
#include "common/rt/clock.h"
#include "common/rt/notify.h"
#include "common/rt/now_or_rest.h"
#include "common/rt/semaphore.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/transport/emission_gate.h"
#include "relay_lib/transport/managed_emission.h"
#include "relay_lib/transport/peer_authentication/pending.h"

namespace vantor_client_lib::client::owned_send {

using relay_lib::crypto::asymmetric::session_authentication::LiveSession;
using relay_lib::transport::emission_gate::EmissionReservation;
using Instant = common::rt::Clock::Instant;

inline constexpr std::uint64_t kSealOverhead = 60;
inline constexpr int kMaxRetries = 2;  // three attempts in all

// A packet the send path prepared: the finished bytes of its envelope, the instant after which
// it may no longer be emitted, what it holds on its gate (taken out once), the relay identity
// view of the first hop it was reserved under and the kind of send it was prepared for.
struct ManagedPayload {
  std::vector<std::uint8_t> packet;
  std::optional<Instant> expiry;
  relay_lib::transport::pacing::ManagedReservation reservation{};
  // One of the first hop's managed-sender permits while that pool is limited; held until the
  // payload goes.
  std::optional<common::rt::Semaphore::Permit> permit{};
  std::uint64_t view = 0;
  relay_lib::metrics::Scope scope = relay_lib::metrics::Scope::ReservedLiveSession;
  bool taken = false;
  // "managed payload reservation is unavailable" for a second take.
  common::Result<EmissionReservation, common::Error> take_reservation();
};

// The payload's last step before its write: reserved under `current_view` ("managed payload
// permit belongs to a different relay identity view"), its deadline still ahead
// (SignedSessionPacketExpired), its reservation renewed if the gate denies it and fitted to the
// packet before the deadline ("managed packet timestamp expired before emission" when the
// deadline comes first), read on `clock`. Timed under the payload's scope, phase PrewriteReady;
// the deadline.
boost::asio::awaitable<common::Result<Instant, common::Error>> prewrite_ready(ManagedPayload& payload,
                                                                            std::uint64_t current_view,
                                                                            std::shared_ptr<common::rt::Clock> clock);
// The same step when it needs no wait: its outcome; none when the reservation must wait for an
// admission (the payload untouched), which prewrite_ready then does.
std::optional<common::Result<Instant, common::Error>> prewrite_ready_now(ManagedPayload& payload, std::uint64_t current_view,
                                                                         common::rt::Clock& clock);

// Where a route to the target comes from, for the route wait.
class RouteSource {
 public:
  virtual ~RouteSource() = default;
  // The circuit manager's set-up time (at least 1 s).
  virtual common::rt::Clock::Duration setup_margin() const = 0;
  // A waiter on the circuit manager's next change.
  virtual common::rt::Notify::Waiter subscribe_state_change() = 0;
  // A route to the target (the text of its first hop), or the circuit manager's reason.
  virtual common::Result<std::string, std::string> build_identity_route() = 0;
  // Asks the network manager to record a route request for the identity.
  virtual void request_route() = 0;
};

// A route within the smaller of the set-up margin and 10 s: built at once, else again after each
// change of the circuit manager (a change between a failed build and the wait is not missed),
// and once more at the deadline; the last remembered failure when none came.
boost::asio::awaitable<common::Result<std::string, std::string>> await_identity_route(RouteSource& source,
                                                                                     common::rt::Clock& clock);

class RelayClientSide {
 public:
  virtual ~RelayClientSide() = default;
  // NetworkManager::identity_entry: whether the local identity is registered.
  virtual bool identity_registered(std::span<const std::uint8_t> local_identity) = 0;
  virtual boost::asio::awaitable<relay_lib::transport::peer_authentication::Result> establish(const std::string& target) = 0;
  // establish's answer when it needs no wait (a fresh live session at hand, or a failure before
  // any exchange); none to leave it to establish, which is all a side without a quicker answer gives.
  virtual std::optional<relay_lib::transport::peer_authentication::Result> establish_now(const std::string&) {
    return std::nullopt;
  }
  // The route source of the local identity towards the target, sized for `sealed_size` bytes.
  virtual RouteSource& routes(const std::string& target, std::uint64_t sealed_size) = 0;
  // The route of a send over `session` that takes no wait: the route source's build, which is all
  // a side that keeps nothing between sends gives; a side may answer with the route it kept for
  // the session while nothing that route was chosen under has changed.
  virtual common::Result<std::string, std::string> identity_route_now(const std::shared_ptr<LiveSession>&,
                                                                      const std::string& target,
                                                                      std::uint64_t sealed_size) {
    return routes(target, sealed_size).build_identity_route();
  }
  // The session circuit's first hop for the built route ("session circuit first hop is
  // unavailable", "session circuit first hop is disconnected").
  virtual common::Result<void, common::Error> resolve_first_hop(const std::string& route) = 0;
  // The relay connection in use must be the circuit's first hop.
  virtual common::Result<void, common::Error> require_connected_first_hop(const std::string& target) = 0;
  // client::prepare_and_pace: checks, permit, pacing and emission reservation, proof of work.
  virtual boost::asio::awaitable<common::Result<ManagedPayload, common::Error>> prepare_and_pace(
      const std::shared_ptr<LiveSession>& session, std::vector<std::uint8_t> payload) = 0;
  // The same when it needs no wait (its credit at hand, a proof light enough to build in place):
  // its answer, the payload only read (it stays the caller's, whole, for a later attempt); none to
  // leave it, with all else untouched, to the waiting form, which is all a side without a quicker
  // answer gives.
  virtual std::optional<common::Result<ManagedPayload, common::Error>> prepare_and_pace_now(
      const std::shared_ptr<LiveSession>&, std::span<const std::uint8_t>) {
    return std::nullopt;
  }
  // owned_send::prewrite_ready against the first hop's current relay identity view.
  virtual boost::asio::awaitable<common::Result<void, common::Error>> prepare_managed_payload(ManagedPayload& payload) = 0;
  // The same when it needs no wait (prewrite_ready_now); none to leave it to the waiting form,
  // which is all a side without a quicker answer gives.
  virtual std::optional<common::Result<void, common::Error>> prepare_managed_payload_now(ManagedPayload&) {
    return std::nullopt;
  }
  // LiveSessionRegistry::is_current.
  virtual bool is_current(const std::string& target, const std::shared_ptr<const LiveSession>& session) = 0;
  // quic_client::send_direct.
  virtual boost::asio::awaitable<common::Result<void, common::Error>> send_direct(
      std::span<const std::uint8_t> packet, std::optional<Instant> expiry, EmissionReservation reservation,
      const std::function<bool()>& session_is_current) = 0;
  // send_direct without a wait (quic_client::send_direct_now): nothing, with the reservation left
  // as it was, to leave the write to send_direct, which is all a side without a quicker answer gives.
  virtual common::rt::NowOrRest<common::Result<void, common::Error>> send_direct_now(
      std::span<const std::uint8_t>, std::optional<Instant>, EmissionReservation&, const std::function<bool()>&) {
    return {};
  }
  // PeerSessionRegistry::touch: after a write that went out, one more use of the target's session.
  virtual void touch(const std::string& target) = 0;
};

// What a send stands on before its packet is made: the peer's session and the route to it.
struct ReadySession {
  std::shared_ptr<LiveSession> session;
  std::string route;  // the circuit the route wait chose
};

// The payload's size checked, the local identity registered, the peer session found or
// established, a route within the route wait, its first hop resolved and connected; the session
// and route step timed under `scope`.
boost::asio::awaitable<common::Result<ReadySession, common::Error>> ready_session(
    RelayClientSide& client, std::span<const std::uint8_t> local_identity, const std::string& target,
    std::uint64_t payload_size, relay_lib::metrics::Scope scope, std::shared_ptr<common::rt::Clock> clock);

// ready_session when no step of it waits (establish_now answers and the route is built at once):
// its outcome, timed as ready_session times it; none when a step after the size and identity
// checks would wait, which ready_session_after_checks then takes from the session on (a route
// that failed here is built once more there).
std::optional<common::Result<ReadySession, common::Error>> ready_session_now(
    RelayClientSide& client, std::span<const std::uint8_t> local_identity, const std::string& target,
    std::uint64_t payload_size, relay_lib::metrics::Scope scope);
// ready_session past its size and identity checks.
boost::asio::awaitable<common::Result<ReadySession, common::Error>> ready_session_after_checks(
    RelayClientSide& client, const std::string& target, std::uint64_t payload_size, relay_lib::metrics::Scope scope,
    std::shared_ptr<common::rt::Clock> clock);

// A send begun without a wait that must wait to go on: what its remaining steps need. The
// attempt under way is, from the furthest on: a write begun (`writing`, which refers to the
// packet in `managed`), a packet prepared with its reservation taken out, a packet prepared, or
// none (the attempt starts from its pacing over `session`, or from a fresh session without one).
struct BegunSend {
  std::string target{};
  std::vector<std::uint8_t> payload{};
  std::string first_hop{};
  std::shared_ptr<LiveSession> session{};
  int retries = 0;
  std::optional<ManagedPayload> managed{};
  std::optional<EmissionReservation> reservation{};
  std::optional<boost::asio::awaitable<common::Result<void, common::Error>>> writing{};
};

// send without a wait: nothing when the session or the route is not at hand at once (`payload`
// left as it was, for send); else its outcome, or the send begun, which finish_send carries on
// (`payload` taken either way). Every step and check is the one send makes.
std::variant<std::monostate, common::Result<std::string, common::Error>, BegunSend> send_now(
    RelayClientSide& client, std::span<const std::uint8_t> local_identity, const std::string& target,
    std::vector<std::uint8_t>& payload, common::rt::Clock& clock);
// The rest of a begun send, as send goes on from there.
boost::asio::awaitable<common::Result<std::string, common::Error>> finish_send(RelayClientSide& client, BegunSend begun,
                                                                               std::shared_ptr<common::rt::Clock> clock);

// The first hop's text on success; else the failure (see the header comment).
boost::asio::awaitable<common::Result<std::string, common::Error>> send(
    RelayClientSide& client, std::vector<std::uint8_t> local_identity, std::string target,
    std::vector<std::uint8_t> payload, std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady());

}  // namespace vantor_client_lib::client::owned_send
