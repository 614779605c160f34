#include "vantor_client_lib/network/peer_sessions/live_send.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "common/rt/oneshot.h"
#include "relay_lib/api/session_packet.h"
#include "relay_lib/circuit/pacing.h"
#include "relay_lib/circuit/route/topology.h"
#include "relay_lib/circuit/session_envelope.h"
#include "relay_lib/failure_text.h"
#include "relay_lib/pow/policy.h"
#include "relay_lib/schema/block_record.h"
#include "relay_lib/schema/session_onion.h"
#include "relay_lib/schema/wire_envelope.h"
#include "relay_lib/signed_timestamp.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/client/pacing/managed_emission.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/client/upload_pacing.h"
#include "vantor_client_lib/network/maintenance.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/network/peer_sessions/manager_routes.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"

namespace vantor_client_lib::network::peer_sessions {

namespace asio = boost::asio;
namespace os = client::owned_send;
using Failed = std::unexpected<common::Error>;

namespace {

// Express proofs of at most this many leading zero bits (about 2^bits hashes of the block) are
// built on the sending task's own thread; heavier ones go to the blocking pool.
constexpr std::uint8_t kInlineProofBits = 4;

bool cheap_enough_to_build_here(const relay_lib::pow::difficulty::Difficulty& difficulty) {
  return difficulty.express && difficulty.n_bits <= kInlineProofBits;
}

asio::awaitable<common::Result<void, common::Error>> first_hop_disconnected(os::EmissionReservation reservation) {
  (void)reservation;
  co_return Failed(common::Error("session circuit first hop is disconnected"));
}

}  // namespace

ManagerClientSide::ManagerClientSide(std::shared_ptr<NetworkManager> manager, std::string local,
                                     std::shared_ptr<ControlRoutes> routes, std::shared_ptr<common::rt::Clock> clock,
                                     relay_lib::metrics::Scope scope)
    : manager_(std::move(manager)),
      local_(std::move(local)),
      routes_(std::move(routes)),
      clock_(std::move(clock)),
      scope_(scope) {}

bool ManagerClientSide::identity_registered(std::span<const std::uint8_t> local_identity) {
  const std::string_view text(reinterpret_cast<const char*>(local_identity.data()), local_identity.size());
  return text == local_ && tables_of(*manager_).is_registered(text);
}

asio::awaitable<relay_lib::transport::peer_authentication::Result> ManagerClientSide::establish(const std::string& target) {
  auto endpoint = tables_of(*manager_).identity_peer_sessions(local_);
  if (!endpoint)
    co_return std::unexpected(PeerSessionError{.kind = PeerSessionError::Kind::StateUnavailable});
  auto sessions = endpoint->manager();
  // A fresh live session is the answer at once: no control transport or establishment frame.
  if (auto fresh = relay_lib::transport::peer_authentication::fresh_live_session(*sessions, target))
    co_return std::move(fresh);
  ControlRequests requests(ControlContext{.manager = tables_of(manager_), .routes = routes_, .clock = clock_}, local_);
  std::string peer = target;
  auto establishing = relay_lib::transport::peer_authentication::establish(std::move(sessions), std::move(peer), requests);
  co_return co_await std::move(establishing);
}

std::optional<relay_lib::transport::peer_authentication::Result> ManagerClientSide::establish_now(
    const std::string& target) {
  auto endpoint = tables_of(*manager_).identity_peer_sessions(local_);
  if (!endpoint) return std::unexpected(PeerSessionError{.kind = PeerSessionError::Kind::StateUnavailable});
  auto fresh = relay_lib::transport::peer_authentication::fresh_live_session(*endpoint->manager(), target);
  if (!fresh) return std::nullopt;
  return fresh;
}

os::RouteSource& ManagerClientSide::routes(const std::string& target, std::uint64_t sealed_size) {
  source_.emplace(*tables_of(*manager_).circuits, *routes_, local_, target, sealed_size);
  return *source_;
}

common::Result<void, common::Error> ManagerClientSide::resolve_first_hop(const std::string& route) {
  auto hop = peer_sessions::resolve_first_hop(tables_of(*manager_), route, local_);
  if (!hop) return Failed(common::Error(hop.error().text()));
  route_ = route;
  hop_ = std::move(*hop);
  return {};
}

common::Result<void, common::Error> ManagerClientSide::require_connected_first_hop(const std::string&) {
  if (!hop_ || !hop_->view.client) return Failed(common::Error("session circuit first hop is unavailable"));
  // The connection's relay identity as the first hop's control would read it.
  const auto& slot = hop_->view.client->relay_identity;
  const std::optional<std::string> connected = slot ? slot->read() : std::nullopt;
  if (auto attached = peer_sessions::require_first_relay(*tables_of(*manager_).circuits, route_, connected); !attached)
    return Failed(common::Error(std::move(attached.error())));
  return {};
}

asio::awaitable<common::Result<os::ManagedPayload, common::Error>> ManagerClientSide::prepare_and_pace(
    const std::shared_ptr<os::LiveSession>& session, std::vector<std::uint8_t> payload) {
  namespace sp = relay_lib::api::session_packet;
  namespace metrics = relay_lib::metrics;
  if (!session) co_return Failed(common::Error("live session is unavailable"));
  auto entry = tables_of(*manager_).identities.get(local_);
  if (!entry || !entry->identity) co_return Failed(common::Error("live session identity is not registered"));
  if (!hop_ || !hop_->view.client || !hop_->view.client->transport)
    co_return Failed(common::Error("session circuit first hop is disconnected"));
  // A saturated relay fails the preparation at once rather than queueing it.
  auto permit = hop_->view.client->transport->managed_senders().prepare();
  if (!permit) co_return Failed(common::Error(permit.error().text()));
  std::string target = relay_lib::crypto::asymmetric::encode_identity(session->recipient());

  // The route over the circuit the route wait chose, with the hop sessions that seal its layers,
  // and the size bound of the onion over it.
  common::Result<relay_lib::circuit::route::CheckedCircuitRoute, std::string> route = std::unexpected(std::string());
  std::vector<std::string> entries;
  common::Result<std::uint64_t, std::string> bound = 0;
  const auto take_route = [&] {
    route = relay_lib::circuit::check_route_to_target(*tables_of(*manager_).circuits, route_, target,
                                                      relay_lib::pow::policy::minimum_difficulty(true));
    if (!route) return common::Error(route.error());
    entries.clear();
    entries.reserve(route->session->path.size() + 1);
    for (const auto& hop : route->session->path) entries.push_back(hop.identity);
    entries.push_back(target);
    relay_lib::schema::block_record::PerRouteEntry<std::size_t> lengths(entries.size());
    std::ranges::transform(entries, lengths.span().begin(), [](const std::string& e) { return e.size(); });
    bound = relay_lib::schema::session_onion::size_bound(
        {.entry_lengths = lengths.span(), .target_length = target.size(), .active_hops = route->session->hops.size()},
        payload.size(), kIdentityTextLength);
    return bound ? common::Error("") : common::Error(bound.error());
  };
  if (auto failed = take_route(); !route || !bound) co_return Failed(std::move(failed));

  // Paced at the identity's upload budget: room for the whole bound before the packet could go
  // stale; the write shrinks it to the packet.
  auto budget = std::dynamic_pointer_cast<client::upload_pacing::UploadBudget>(entry->upload_pacing);
  if (!budget) co_return Failed(common::Error(std::string(kUploadBudgetUnavailable)));
  const os::Instant deadline = clock_->now() + std::chrono::nanoseconds(relay_lib::signed_timestamp::kToleranceNanos);
  // Credit at hand is taken without a wait (and without the waiting form's frames).
  auto grant = client::pacing::try_acquire_managed_emission(deadline, budget->gate(), *bound);
  if (!grant) {
    auto admitting = client::pacing::acquire_managed_emission(deadline, budget->gate(), *bound);
    auto admitted = co_await std::move(admitting);
    grant.emplace(std::move(admitted));
  }
  if (!*grant) co_return Failed(common::Error(std::string(grant->error().text())));
  const bool waited = (*grant)->admission.queued();
  relay_lib::transport::pacing::ManagedReservation held{.deadline = (*grant)->expiry,
                                                        .reservation = std::move((*grant)->admission),
                                                        .gate = std::move((*grant)->gate),
                                                        .reserved_bytes = (*grant)->bytes,
                                                        .waited = waited};
  if (held.waited) {
    // The circuits may have changed while the admission queued: the route is taken again and the
    // reservation fitted to its bound.
    if (auto failed = take_route(); !route || !bound) co_return Failed(std::move(failed));
    auto resized = co_await relay_lib::transport::pacing::resize_reservation(held, *bound);
    if (!resized) co_return Failed(common::Error(resized.error().text()));
  }

  // Sealed for the peer, layered through the hop sessions, mined at what the first hop asks for
  // this size, on the blocking pool.
  const auto difficulty = relay_lib::circuit::route::difficulty_for_size(*route, payload.size() + os::kSealOverhead);
  sp::PacketRoute packet_route{.entries = std::move(entries),
                               .target = std::move(target),  // the route is not taken again
                               .sessions = route->session,
                               .hop_tags = relay_lib::circuit::session_envelope::session_hop_tags};
  const sp::SessionPacket header{.owner = entry->identity->identity(), .difficulty = difficulty};
  auto timer =
      metrics::send_phases::phase_cell(metrics::SendPhaseMetrics::global(), scope_, metrics::Phase::PackageElapsed);
  // A send given up while its packet is mined on the pool raises the flag, and the job stops at
  // its next try.
  struct Abandon {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Abandon() {
      if (flag) flag->store(true);
    }
  } abandon_on_drop;
  const auto mining_started = std::chrono::steady_clock::now();
  using Built = common::Result<std::vector<std::uint8_t>, sp::endpoint_envelope::EndpointSessionError>;
  common::Result<Built, common::rt::oneshot::Dropped> built =
      std::unexpected(common::rt::oneshot::Dropped{});
  if (cheap_enough_to_build_here(difficulty)) {
    // A proof this light costs a few hashes: the sealing takes less than the two thread hand-offs
    // of a blocking job would, and nothing can give the send up while it runs.
    built = sp::endpoint_envelope::build_blocking(session, header, std::move(packet_route), std::move(payload),
                                                  common::Instant::now, nullptr);
  } else {
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    abandon_on_drop.flag = abandon;
    auto job = [session, header, packet_route = std::move(packet_route), payload = std::move(payload), abandon]() mutable {
      return sp::endpoint_envelope::build_blocking(session, header, std::move(packet_route), std::move(payload),
                                                   common::Instant::now, abandon);
    };
    auto building = tables_of(*manager_).blocking_runtime().spawn_blocking(std::move(job));
    built = co_await std::move(building);
  }
  if (!built) {
    timer.finish(metrics::Outcome::Failed);
    co_return Failed(common::Error(std::string(kPackagingAbandoned)));
  }
  if (!*built) {
    timer.finish(metrics::Outcome::Failed);
    co_return Failed(common::Error(built->error().text()));
  }
  timer.finish(metrics::Outcome::Succeeded);
  // What this proof took teaches route selection what proofs of its difficulty cost here.
  relay_lib::circuit::pacing::record_rate_sample(
      *tables_of(*manager_).circuits, difficulty,
      common::Duration::from_chrono(std::chrono::steady_clock::now() - mining_started));

  // The packet may go until its signed timestamp goes stale, on the send's clock.
  auto signed_at = relay_lib::schema::wire_envelope::check_signing(**built);
  if (!signed_at) co_return Failed(common::Error(signed_at.error().text()));
  auto stale = relay_lib::signed_timestamp::expiry_after(*signed_at);
  if (!stale) co_return Failed(common::Error(std::move(stale.error())));
  const auto left = stale->saturating_duration_since(common::Instant::now()).to_chrono();
  os::ManagedPayload managed{.packet = std::move(**built),
                             .expiry = clock_->now() + left,
                             .reservation = std::move(held),
                             .permit = std::move(*permit),
                             .view = hop_->view.client->view_id,
                             .scope = scope_,
                             .taken = false};
  co_return std::move(managed);
}

asio::awaitable<common::Result<void, common::Error>> ManagerClientSide::prepare_managed_payload(os::ManagedPayload& payload) {
  // The view the first hop's connection carries for the identity now: a connection re-made or a
  // view re-authenticated since the payload was reserved is another view.
  auto hop = peer_sessions::resolve_first_hop(tables_of(*manager_), route_, local_);
  if (!hop) co_return Failed(common::Error(hop.error().text()));
  const std::uint64_t current = hop->view.client ? hop->view.client->view_id : 0;
  auto ready = co_await os::prewrite_ready(payload, current, clock_);
  if (!ready) co_return Failed(std::move(ready.error()));
  co_return common::Result<void, common::Error>{};
}

std::optional<common::Result<void, common::Error>> ManagerClientSide::prepare_managed_payload_now(
    os::ManagedPayload& payload) {
  auto hop = peer_sessions::resolve_first_hop(tables_of(*manager_), route_, local_);
  if (!hop) return Failed(common::Error(hop.error().text()));
  const std::uint64_t current = hop->view.client ? hop->view.client->view_id : 0;
  auto ready = os::prewrite_ready_now(payload, current, *clock_);
  if (!ready) return std::nullopt;
  if (!*ready) return Failed(std::move(ready->error()));
  return common::Result<void, common::Error>{};
}

bool ManagerClientSide::is_current(const std::string& target, const std::shared_ptr<const os::LiveSession>& session) {
  return tables_of(*manager_).is_current_live_session(tables_of(*manager_).session_registry(local_), target, session);
}

asio::awaitable<common::Result<void, common::Error>> ManagerClientSide::send_direct(
    std::span<const std::uint8_t> packet, std::optional<os::Instant> expiry, os::EmissionReservation reservation,
    const std::function<bool()>& session_is_current) {
  if (!hop_ || !hop_->view.client || !hop_->view.client->transport) return first_hop_disconnected(std::move(reservation));
  // The first hop stays this side's (and its client alive) until the send ends: the send is
  // returned as it is, without a frame of this function's around it.
  return relay_lib::transport::quic_client::send_direct(*hop_->view.client->transport, packet, expiry,
                                                        std::move(reservation), session_is_current,
                                                        relay_lib::metrics::Scope::ReservedLiveSession, *clock_);
}

void ManagerClientSide::touch(const std::string& target) {
  if (auto registry = tables_of(*manager_).session_registry(local_)) registry->touch(target);
}

asio::awaitable<common::Result<std::string, common::Error>> send_managed(std::shared_ptr<NetworkManager> manager,
                                                                     std::string local, std::string target,
                                                                     std::vector<std::uint8_t> payload) {
  if (!manager) co_return Failed(common::Error("Not connected"));
  std::shared_ptr<common::rt::Clock> clock = tables_of(*manager).clock();
  auto routes = manager_routes(manager, circuit_probes());
  std::vector<std::uint8_t> identity(local.begin(), local.end());
  ManagerClientSide side(std::move(manager), std::move(local), std::move(routes), clock);
  auto sending = os::send(side, std::move(identity), std::move(target), std::move(payload), clock);
  co_return co_await std::move(sending);
}

}  // namespace vantor_client_lib::network::peer_sessions
