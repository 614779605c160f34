#include "vantor_client_lib/network/peer_sessions/live_send.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

#include "common/rt/oneshot.h"
#include "relay_lib/api/session_packet.h"
#include "relay_lib/circuit/pacing.h"
#include "relay_lib/circuit/route/lease.h"
#include "relay_lib/circuit/route/topology.h"
#include "relay_lib/circuit/session_envelope.h"
#include "relay_lib/failure_text.h"
#include "relay_lib/pow/policy.h"
#include "relay_lib/schema/block_record.h"
#include "relay_lib/schema/session_onion.h"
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

namespace {

// Room for a send's own texts (its local identity, its route), which a sender writes send after
// send: a side takes it from its thread and gives it back when it ends, to the thread it ends on,
// so no side ever holds a thread's room it did not take. Public names, not secrets.
struct SpareTexts {
  static constexpr std::size_t kKept = 8;
  static constexpr std::size_t kLongest = 256;
  std::vector<std::string> texts;
};
// Out of line: a coroutine resumed on another thread must not reuse the address it found before.
[[gnu::noinline]] SpareTexts& this_thread_spare_texts() {
  thread_local SpareTexts spare;
  return spare;
}

std::string kept_text(std::string_view text) {
  SpareTexts& spare = this_thread_spare_texts();
  std::string out;
  if (!spare.texts.empty()) {
    out = std::move(spare.texts.back());
    spare.texts.pop_back();
  }
  out.assign(text);
  return out;
}

// Only heap room is worth keeping, and none for a text far longer than a name.
void give_back_text(std::string&& text) {
  std::string gone = std::move(text);
  if (gone.capacity() <= std::string().capacity() || gone.capacity() > SpareTexts::kLongest) return;
  SpareTexts& spare = this_thread_spare_texts();
  if (spare.texts.size() >= SpareTexts::kKept) return;
  if (spare.texts.capacity() == 0) spare.texts.reserve(SpareTexts::kKept);
  spare.texts.push_back(std::move(gone));
}

}  // namespace

namespace {

// What a send reads of its identity's registration.
struct Registration {
  std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> identity;
  std::shared_ptr<PeerSessionRegistry> sessions;
  std::shared_ptr<UploadPacing> upload_pacing;
};

// The registration this thread's sends last read: a sender sends for one identity packet after
// packet, and what it reads of the entry stands while the route revision reads as it did before
// (every write of the identity table raises it), so the table is not looked up again. Held
// weakly: a kept registration never keeps an ended one alive; the manager is told apart by its
// owner, which the weak pointer keeps from being reused.
struct KeptRegistration {
  std::weak_ptr<NetworkManager> manager;
  std::string local;
  std::uint64_t revision = 0;
  bool held = false;
  bool registered = false;
  std::uint8_t present = 0;  // which of the entry's three parts were set
  std::weak_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> identity;
  std::weak_ptr<PeerSessionRegistry> sessions;
  std::weak_ptr<UploadPacing> upload_pacing;
};
// Out of line: a coroutine resumed on another thread must not reuse the address it found before.
[[gnu::noinline]] KeptRegistration& this_thread_registration() {
  thread_local KeptRegistration kept;
  return kept;
}

std::uint8_t parts_present(const Registration& r) {
  return static_cast<std::uint8_t>((r.identity ? 1 : 0) | (r.sessions ? 2 : 0) | (r.upload_pacing ? 4 : 0));
}

// The identity's registration as the table holds it now; none when it is not registered.
std::optional<Registration> registration_of(const std::shared_ptr<NetworkManager>& manager, std::string_view local) {
  auto& tables = tables_of(*manager);
  // Read before the table: a write made while it is read moves it past the one kept.
  const std::uint64_t revision = tables.circuits->route_revision();
  KeptRegistration& kept = this_thread_registration();
  if (kept.held && kept.revision == revision && !kept.manager.owner_before(manager) &&
      !manager.owner_before(kept.manager) && kept.local == local) {
    if (!kept.registered) return std::nullopt;
    Registration parts{.identity = kept.identity.lock(), .sessions = kept.sessions.lock(),
                       .upload_pacing = kept.upload_pacing.lock()};
    if (parts_present(parts) == kept.present) return parts;
  }
  std::optional<Registration> found;
  tables.identities.with(local, [&](const IdentityEntry& e) {
    found = Registration{.identity = e.identity, .sessions = e.peer_sessions, .upload_pacing = e.upload_pacing};
  });
  kept.manager = manager;
  kept.local.assign(local);
  kept.revision = revision;
  kept.registered = found.has_value();
  kept.present = found ? parts_present(*found) : 0;
  kept.identity = found ? found->identity : nullptr;
  kept.sessions = found ? found->sessions : nullptr;
  kept.upload_pacing = found ? found->upload_pacing : nullptr;
  kept.held = true;
  return found;
}

std::shared_ptr<PeerSessionRegistry> sessions_of(const std::shared_ptr<NetworkManager>& manager, std::string_view local) {
  auto registration = registration_of(manager, local);
  return registration ? std::move(registration->sessions) : nullptr;
}

}  // namespace

ManagerClientSide::~ManagerClientSide() {
  give_back_text(std::move(local_));
  give_back_text(std::move(route_));
}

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
  return text == local_ && registration_of(manager_, local_).has_value();
}

asio::awaitable<relay_lib::transport::peer_authentication::Result> ManagerClientSide::establish(const std::string& target) {
  auto endpoint = sessions_of(manager_, local_);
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
  auto endpoint = sessions_of(manager_, local_);
  if (!endpoint) return std::unexpected(PeerSessionError{.kind = PeerSessionError::Kind::StateUnavailable});
  auto fresh = relay_lib::transport::peer_authentication::fresh_live_session(*endpoint->manager(), target);
  if (!fresh) return std::nullopt;
  return fresh;
}

os::RouteSource& ManagerClientSide::routes(const std::string& target, std::uint64_t sealed_size) {
  source_.emplace(*tables_of(*manager_).circuits, *routes_, local_, target, sealed_size);
  return *source_;
}

namespace {

// The routes kept for the sessions this thread sends over, one slot a session: a session's packets
// find their route and its check without a selection while nothing they were made under has
// changed. A slot is found by the session's record and its id, the circuit manager and the
// identity's text, so two sessions never share one (a session made later at the same address
// has another id); a session that lands on a taken slot takes it over, and its route and check
// are made afresh.
struct SessionRoute {
  static constexpr std::size_t kTextRoom = 64;
  const void* session = nullptr;
  relay_lib::crypto::asymmetric::session_authentication::Bytes32 session_id{};
  const void* circuits = nullptr;
  std::array<char, kTextRoom> local{}, target{};  // the target the route was chosen toward
  std::uint8_t local_length = 0, target_length = 0;
  relay_lib::circuit::route::KeptRoute route;
  relay_lib::circuit::route::KeptCheck check;
  KeptFirstHop first_hop;

  bool is(const os::LiveSession& s, const void* manager, std::string_view l) const {
    return session == &s && circuits == manager && std::string_view(local.data(), local_length) == l &&
           session_id == s.session_id();
  }
};
struct SessionRoutes {
  static constexpr std::size_t kSlots = 256;
  std::array<SessionRoute, kSlots> slots;
};
// Out of line, like the route texts: a coroutine must not keep this thread's address across a
// suspension.
[[gnu::noinline]] SessionRoutes& this_thread_session_routes() {
  thread_local SessionRoutes routes;
  return routes;
}

SessionRoute& slot_at(const void* session) {
  return this_thread_session_routes().slots[(reinterpret_cast<std::uintptr_t>(session) >> 4) % SessionRoutes::kSlots];
}

// The session's slot on this thread; none for an identity text longer than a slot holds. Used
// and let go before any suspension.
SessionRoute* session_slot(const os::LiveSession& session, const void* circuits, std::string_view local) {
  if (local.size() > SessionRoute::kTextRoom) return nullptr;
  auto& slot = slot_at(&session);
  if (slot.is(session, circuits, local)) return &slot;
  slot.session = &session;
  slot.session_id = session.session_id();
  slot.circuits = circuits;
  std::ranges::copy(local, slot.local.begin());
  slot.local_length = static_cast<std::uint8_t>(local.size());
  slot.target_length = 0;
  slot.route = {};
  slot.check = {};
  slot.first_hop.held = false;
  return &slot;
}

// The slot this thread holds for the session of that address and id, if it holds one; the session
// itself is not read (it may be gone: then no slot holds its id).
SessionRoute* held_slot(const void* session, const std::array<std::uint8_t, 32>& id, const void* circuits,
                        std::string_view local) {
  if (!session) return nullptr;
  auto& slot = slot_at(session);
  const bool held = slot.session == session && slot.session_id == id && slot.circuits == circuits &&
                    std::string_view(slot.local.data(), slot.local_length) == local;
  return held ? &slot : nullptr;
}

// The slot's route toward `target`: made afresh for another target than the one it was chosen
// toward. None for a target longer than a slot holds.
relay_lib::circuit::route::KeptRoute* route_toward(SessionRoute& slot, std::string_view target) {
  if (target.size() > SessionRoute::kTextRoom) return nullptr;
  if (std::string_view(slot.target.data(), slot.target_length) != target) {
    std::ranges::copy(target, slot.target.begin());
    slot.target_length = static_cast<std::uint8_t>(target.size());
    slot.route = {};
  }
  return &slot.route;
}

}  // namespace

common::Result<std::string, std::string> ManagerClientSide::identity_route_now(
    const std::shared_ptr<os::LiveSession>& session, const std::string& target, std::uint64_t sealed_size) {
  auto& tables = tables_of(*manager_);
  auto* slot = session ? session_slot(*session, tables.circuits.get(), local_) : nullptr;
  if (slot) {
    slot_session_ = slot->session;
    slot_session_id_ = slot->session_id;
  }
  auto* kept = slot ? route_toward(*slot, target) : nullptr;
  if (!kept) return peer_sessions::build_identity_route(tables, local_, target, sealed_size);
  return peer_sessions::kept_identity_route(tables, *kept, local_, target, sealed_size);
}

common::Result<void, common::Error> ManagerClientSide::resolve_first_hop(const std::string& route) {
  // Only the connection and the view are kept: the send never names the relay.
  auto& tables = tables_of(*manager_);
  if (auto* slot = held_slot(slot_session_, slot_session_id_, tables.circuits.get(), local_)) {
    auto hop = peer_sessions::kept_first_hop(tables, slot->first_hop, route, local_);
    if (!hop) return Failed(common::Error(hop.error().text()));
    hop_ = std::move(*hop);
  } else {
    auto hop = peer_sessions::resolve_first_hop_connection(tables, route, local_);
    if (!hop) return Failed(common::Error(hop.error().text()));
    hop_ = std::move(*hop);
  }
  if (route_.capacity() < route.size()) route_ = kept_text(route);
  route_.assign(route);
  return {};
}

common::Result<void, common::Error> ManagerClientSide::require_connected_first_hop(const std::string&) {
  if (!hop_ || !hop_->view.client) return Failed(common::Error("session circuit first hop is unavailable"));
  // The connection's relay identity as the first hop's control would read it, written over this
  // thread's copy of the last one: the same relay's text packet after packet, with no allocation.
  thread_local std::string connected_room;
  const auto& slot = hop_->view.client->relay_identity;
  const std::optional<std::string_view> connected =
      slot && slot->read_into(connected_room) ? std::optional<std::string_view>(connected_room) : std::nullopt;
  auto& tables = tables_of(*manager_);
  auto* kept = held_slot(slot_session_, slot_session_id_, tables.circuits.get(), local_);
  auto attached = kept ? peer_sessions::kept_require_first_relay(tables, kept->first_hop, route_, connected)
                       : peer_sessions::require_first_relay(*tables.circuits, route_, connected);
  if (!attached) return Failed(common::Error(std::move(attached.error())));
  return {};
}

// What the steps before the emission credit hand on to the rest of the preparation.
struct ManagerClientSide::Staged {
  std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> identity;
  std::optional<common::rt::Semaphore::Permit> permit;
  std::shared_ptr<client::upload_pacing::UploadBudget> budget;
  std::string target;
  // The route over the circuit the route wait chose, with the hop sessions that seal its layers,
  // and the size bound of the onion over it.
  common::Result<relay_lib::circuit::route::RouteCheck, std::string> route = std::unexpected(std::string());
  std::vector<std::string> entries;
  std::uint64_t bound = 0;
};

namespace {

// The identity texts of the last packet route built on this thread, kept for their room: a
// sender names the same route packet after packet, so the next one's texts are written over them
// without allocating. They are public names, not secrets.
struct RouteTexts {
  std::vector<std::string> entries;
  std::string target;
};
// Out of line: a coroutine resumed on another thread must not reuse the address of the thread's
// texts it found before it was suspended.
[[gnu::noinline]] RouteTexts& this_thread_route_texts() {
  thread_local RouteTexts texts;
  return texts;
}

// Gives the texts' room back once a packet route built on this thread is done with it.
[[gnu::noinline]] void keep_route_texts(std::vector<std::string>&& entries, std::string&& target) {
  RouteTexts& kept = this_thread_route_texts();
  if (entries.capacity() > kept.entries.capacity()) kept.entries = std::move(entries);
  if (target.capacity() > kept.target.capacity()) kept.target = std::move(target);
}

// `texts` made of `count` identity texts, each slot's room reused.
void fit_entries(std::vector<std::string>& texts, std::size_t count) {
  if (texts.size() > count) texts.resize(count);
  texts.reserve(count);
  while (texts.size() < count) texts.emplace_back();
}

}  // namespace

common::Result<void, common::Error> ManagerClientSide::take_route(Staged& staged, std::size_t payload_size,
                                                                   relay_lib::circuit::route::KeptCheck* kept) {
  auto& circuits = *tables_of(*manager_).circuits;
  const auto floor = relay_lib::pow::policy::minimum_difficulty(true);
  staged.route = kept ? relay_lib::circuit::kept_check_route(circuits, *kept, route_, staged.target, floor)
                      : relay_lib::circuit::check_route(circuits, route_, staged.target, floor);
  if (!staged.route) return Failed(common::Error(staged.route.error()));
  const auto& path = staged.route->session->path;
  fit_entries(staged.entries, path.size() + 1);
  for (std::size_t i = 0; i < path.size(); ++i) staged.entries[i].assign(path[i].identity);
  staged.entries.back().assign(staged.target);
  relay_lib::schema::block_record::PerRouteEntry<std::size_t> lengths(staged.entries.size());
  std::ranges::transform(staged.entries, lengths.span().begin(), [](const std::string& e) { return e.size(); });
  auto bound = relay_lib::schema::session_onion::size_bound(
      {.entry_lengths = lengths.span(), .target_length = staged.target.size(), .active_hops = staged.route->session->hops.size()},
      payload_size, kIdentityTextLength);
  if (!bound) return Failed(common::Error(bound.error()));
  staged.bound = *bound;
  return {};
}

common::Result<ManagerClientSide::Staged, common::Error> ManagerClientSide::stage(
    const std::shared_ptr<os::LiveSession>& session, std::size_t payload_size) {
  if (!session) return Failed(common::Error("live session is unavailable"));
  auto entry = registration_of(manager_, local_);
  if (!entry || !entry->identity) return Failed(common::Error("live session identity is not registered"));
  if (!hop_ || !hop_->view.client || !hop_->view.client->transport)
    return Failed(common::Error("session circuit first hop is disconnected"));
  Staged staged;
  staged.identity = entry->identity;
  // A saturated relay fails the preparation at once rather than queueing it.
  auto permit = hop_->view.client->transport->managed_senders().prepare();
  if (!permit) return Failed(common::Error(permit.error().text()));
  staged.permit = std::move(*permit);
  RouteTexts& kept = this_thread_route_texts();
  staged.entries = std::move(kept.entries);
  staged.target = std::move(kept.target);
  staged.target.assign(relay_lib::crypto::asymmetric::IdentityText(session->recipient()).view());
  auto* slot = session_slot(*session, tables_of(*manager_).circuits.get(), local_);
  if (slot) {
    slot_session_ = slot->session;
    slot_session_id_ = slot->session_id;
  }
  if (auto taken = take_route(staged, payload_size, slot ? &slot->check : nullptr); !taken)
    return Failed(std::move(taken.error()));
  // Paced at the identity's upload budget: room for the whole bound before the packet could go
  // stale; the write shrinks it to the packet.
  staged.budget = std::dynamic_pointer_cast<client::upload_pacing::UploadBudget>(entry->upload_pacing);
  if (!staged.budget) return Failed(common::Error(std::string(kUploadBudgetUnavailable)));
  return staged;
}

common::Result<os::ManagedPayload, common::Error> ManagerClientSide::finish_packet(
    Staged& staged, relay_lib::transport::pacing::ManagedReservation held, const relay_lib::pow::difficulty::Difficulty& difficulty,
    std::chrono::steady_clock::time_point mining_started,
    common::Result<relay_lib::api::session_packet::endpoint_envelope::SignedEnvelope, common::Error> built,
    relay_lib::metrics::send_phases::PhaseTimer& timer) {
  namespace metrics = relay_lib::metrics;
  // One reading ends both the phase's timer and the proof's own time.
  const auto mined = std::chrono::steady_clock::now();
  if (!built) {
    timer.finish(metrics::Outcome::Failed, mined);
    return Failed(std::move(built.error()));
  }
  timer.finish(metrics::Outcome::Succeeded, mined);
  // What this proof took teaches route selection what proofs of its difficulty cost here.
  relay_lib::circuit::pacing::record_rate_sample(*tables_of(*manager_).circuits, difficulty,
                                                 common::Duration::from_chrono(mined - mining_started));

  // The packet may go until its signed timestamp goes stale, on the send's clock. The job read it
  // of the block it verified; the envelope around that block is the encoder's own.
  auto stale = relay_lib::signed_timestamp::expiry_after(built->signed_at);
  if (!stale) return Failed(common::Error(std::move(stale.error())));
  const auto left = stale->saturating_duration_since(common::Instant::now()).to_chrono();
  return os::ManagedPayload{.packet = std::move(built->bytes),
                            .expiry = clock_->now() + left,
                            .reservation = std::move(held),
                            .permit = std::move(staged.permit),
                            .view = hop_->view.client->view_id,
                            .scope = scope_,
                            .taken = false};
}

namespace {

using Built = common::Result<common::Result<relay_lib::api::session_packet::endpoint_envelope::SignedEnvelope,
                                                 relay_lib::api::session_packet::endpoint_envelope::EndpointSessionError>,
                             common::rt::oneshot::Dropped>;

// The sealing's outcome as the preparation reports it.
common::Result<relay_lib::api::session_packet::endpoint_envelope::SignedEnvelope, common::Error> packet_of(Built built) {
  if (!built) return Failed(common::Error(std::string(kPackagingAbandoned)));
  if (!*built) return Failed(common::Error(built->error().text()));
  return std::move(**built);
}

relay_lib::transport::pacing::ManagedReservation held_from(client::pacing::ManagedEmissionGrant grant) {
  const bool waited = grant.admission.queued();
  return {.deadline = grant.expiry,
          .reservation = std::move(grant.admission),
          .gate = std::move(grant.gate),
          .reserved_bytes = grant.bytes,
          .waited = waited};
}

}  // namespace

asio::awaitable<common::Result<os::ManagedPayload, common::Error>> ManagerClientSide::prepare_and_pace(
    const std::shared_ptr<os::LiveSession>& session, std::vector<std::uint8_t> payload) {
  namespace sp = relay_lib::api::session_packet;
  namespace metrics = relay_lib::metrics;
  auto staged = stage(session, payload.size());
  if (!staged) co_return Failed(std::move(staged.error()));

  const os::Instant deadline = clock_->now() + std::chrono::nanoseconds(relay_lib::signed_timestamp::kToleranceNanos);
  // Credit at hand is taken without a wait (and without the waiting form's frames).
  auto grant = client::pacing::try_acquire_managed_emission(deadline, staged->budget->gate(), staged->bound);
  if (!grant) {
    auto admitting = client::pacing::acquire_managed_emission(deadline, staged->budget->gate(), staged->bound);
    auto admitted = co_await std::move(admitting);
    grant.emplace(std::move(admitted));
  }
  if (!*grant) co_return Failed(common::Error(std::string(grant->error().text())));
  relay_lib::transport::pacing::ManagedReservation held = held_from(std::move(**grant));
  if (held.waited) {
    // The circuits may have changed while the admission queued: the route is taken again and the
    // reservation fitted to its bound.
    if (auto taken = take_route(*staged, payload.size()); !taken) co_return Failed(std::move(taken.error()));
    auto resized = co_await relay_lib::transport::pacing::resize_reservation(held, staged->bound);
    if (!resized) co_return Failed(common::Error(resized.error().text()));
  }

  // Sealed for the peer, layered through the hop sessions, mined at what the first hop asks for
  // this size, on the blocking pool.
  const auto difficulty = relay_lib::circuit::route::difficulty_for_size(*staged->route, payload.size() + os::kSealOverhead);
  sp::PacketRoute packet_route{.entries = std::move(staged->entries),
                               .target = std::move(staged->target),  // the route is not taken again
                               .sessions = staged->route->session,
                               .hop_tags = relay_lib::circuit::session_envelope::session_hop_tags};
  const sp::SessionPacket header{.owner = staged->identity->identity(), .difficulty = difficulty};
  // One reading starts both the phase's timer and the proof's own time.
  const auto mining_started = std::chrono::steady_clock::now();
  auto timer = metrics::send_phases::phase_cell(metrics::SendPhaseMetrics::global(), scope_,
                                                metrics::Phase::PackageElapsed, mining_started);
  // A send given up while its packet is mined on the pool raises the flag, and the job stops at
  // its next try.
  struct Abandon {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Abandon() {
      if (flag) flag->store(true);
    }
  } abandon_on_drop;
  Built built = std::unexpected(common::rt::oneshot::Dropped{});
  if (cheap_enough_to_build_here(difficulty)) {
    // A proof this light costs a few hashes: the sealing takes less than the two thread hand-offs
    // of a blocking job would, and nothing can give the send up while it runs.
    built = sp::endpoint_envelope::build_signed_blocking(session, header, packet_route, payload, common::Instant::now, nullptr);
    keep_route_texts(std::move(packet_route.entries), std::move(packet_route.target));
  } else {
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    abandon_on_drop.flag = abandon;
    auto job = [session, header, packet_route = std::move(packet_route), payload = std::move(payload), abandon]() mutable {
      return sp::endpoint_envelope::build_signed_blocking(session, header, packet_route, payload, common::Instant::now, abandon);
    };
    auto building = tables_of(*manager_).blocking_runtime().spawn_blocking(std::move(job));
    built = co_await std::move(building);
  }
  co_return finish_packet(*staged, std::move(held), difficulty, mining_started, packet_of(std::move(built)), timer);
}

std::optional<common::Result<os::ManagedPayload, common::Error>> ManagerClientSide::prepare_and_pace_now(
    const std::shared_ptr<os::LiveSession>& session, std::span<const std::uint8_t> payload) {
  namespace sp = relay_lib::api::session_packet;
  namespace metrics = relay_lib::metrics;
  auto staged = stage(session, payload.size());
  if (!staged) return Failed(std::move(staged.error()));
  // Only a proof light enough to be built here, with its credit at hand, is prepared without a
  // wait; anything else is left, with nothing taken, to the waiting form.
  const auto difficulty = relay_lib::circuit::route::difficulty_for_size(*staged->route, payload.size() + os::kSealOverhead);
  if (!cheap_enough_to_build_here(difficulty)) {
    keep_route_texts(std::move(staged->entries), std::move(staged->target));
    return std::nullopt;
  }
  const os::Instant deadline = clock_->now() + std::chrono::nanoseconds(relay_lib::signed_timestamp::kToleranceNanos);
  auto grant = client::pacing::try_acquire_managed_emission(deadline, staged->budget->gate(), staged->bound);
  if (!grant) {
    keep_route_texts(std::move(staged->entries), std::move(staged->target));
    return std::nullopt;
  }
  if (!*grant) return Failed(common::Error(std::string(grant->error().text())));
  // An admission given at once never queued: the route it was sized for stands.
  relay_lib::transport::pacing::ManagedReservation held = held_from(std::move(**grant));

  sp::PacketRoute packet_route{.entries = std::move(staged->entries),
                               .target = std::move(staged->target),
                               .sessions = staged->route->session,
                               .hop_tags = relay_lib::circuit::session_envelope::session_hop_tags};
  const sp::SessionPacket header{.owner = staged->identity->identity(), .difficulty = difficulty};
  const auto mining_started = std::chrono::steady_clock::now();
  auto timer = metrics::send_phases::phase_cell(metrics::SendPhaseMetrics::global(), scope_,
                                                metrics::Phase::PackageElapsed, mining_started);
  Built built = sp::endpoint_envelope::build_signed_blocking(session, header, packet_route, payload, common::Instant::now, nullptr);
  keep_route_texts(std::move(packet_route.entries), std::move(packet_route.target));
  return finish_packet(*staged, std::move(held), difficulty, mining_started, packet_of(std::move(built)), timer);
}

common::Result<std::uint64_t, SessionRouteError> ManagerClientSide::current_view_id() {
  auto& tables = tables_of(*manager_);
  if (auto* slot = held_slot(slot_session_, slot_session_id_, tables.circuits.get(), local_))
    return peer_sessions::kept_first_hop_view_id(tables, slot->first_hop, route_, local_);
  return peer_sessions::first_hop_view_id(tables, route_, local_);
}

asio::awaitable<common::Result<void, common::Error>> ManagerClientSide::prepare_managed_payload(os::ManagedPayload& payload) {
  // The view the first hop's connection carries for the identity now: a connection re-made or a
  // view re-authenticated since the payload was reserved is another view.
  auto current = current_view_id();
  if (!current) co_return Failed(common::Error(current.error().text()));
  auto ready = co_await os::prewrite_ready(payload, *current, clock_);
  if (!ready) co_return Failed(std::move(ready.error()));
  co_return common::Result<void, common::Error>{};
}

std::optional<common::Result<void, common::Error>> ManagerClientSide::prepare_managed_payload_now(
    os::ManagedPayload& payload) {
  auto current = current_view_id();
  if (!current) return Failed(common::Error(current.error().text()));
  auto ready = os::prewrite_ready_now(payload, *current, *clock_);
  if (!ready) return std::nullopt;
  if (!*ready) return Failed(std::move(ready->error()));
  return common::Result<void, common::Error>{};
}

bool ManagerClientSide::is_current(const std::string& target, const std::shared_ptr<const os::LiveSession>& session) {
  return tables_of(*manager_).is_current_live_session(sessions_of(manager_, local_), target, session);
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

common::rt::NowOrRest<common::Result<void, common::Error>> ManagerClientSide::send_direct_now(
    std::span<const std::uint8_t> packet, std::optional<os::Instant> expiry, os::EmissionReservation& reservation,
    const std::function<bool()>& session_is_current) {
  if (!hop_ || !hop_->view.client || !hop_->view.client->transport) {
    reservation.release();
    return common::rt::NowOrRest<common::Result<void, common::Error>>(
        std::in_place_index<1>, Failed(common::Error("session circuit first hop is disconnected")));
  }
  return relay_lib::transport::quic_client::send_direct_now(*hop_->view.client->transport, packet, expiry, reservation,
                                                            session_is_current,
                                                            relay_lib::metrics::Scope::ReservedLiveSession, *clock_);
}

void ManagerClientSide::touch(const std::string& target) {
  if (auto registry = sessions_of(manager_, local_)) registry->touch(target);
}

namespace {

// The rest of a send begun without a wait, on the side it was begun on (the side's first hop and
// clock are what the begun write refers to).
asio::awaitable<common::Result<std::string, common::Error>> finish_managed(ManagerClientSide side, os::BegunSend begun,
                                                                         std::shared_ptr<common::rt::Clock> clock) {
  auto finishing = os::finish_send(side, std::move(begun), std::move(clock));
  co_return co_await std::move(finishing);
}

// The routes the sends on this thread go by, made once per manager instead of once per send: they
// hold nothing but the manager (weakly) and the process's circuit probes. Out of line, like the
// route texts: a coroutine must not keep this thread's address across a suspension.
[[gnu::noinline]] std::shared_ptr<ControlRoutes> send_routes(const std::shared_ptr<NetworkManager>& manager) {
  thread_local struct {
    std::weak_ptr<NetworkManager> manager;
    std::shared_ptr<ControlRoutes> routes;
  } kept;
  const bool same = kept.routes && !kept.manager.owner_before(manager) && !manager.owner_before(kept.manager);
  if (!same) {
    kept.manager = manager;
    kept.routes = manager_routes(manager, circuit_probes());
  }
  return kept.routes;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

common::rt::NowOrRest<common::Result<std::string, common::Error>> send_managed_now(
    const std::shared_ptr<NetworkManager>& manager, const std::string& local, const std::string& target,
    std::vector<std::uint8_t>& payload) {
  using Out = common::rt::NowOrRest<common::Result<std::string, common::Error>>;
  if (!manager) return Out(std::in_place_index<1>, Failed(common::Error("Not connected")));
  std::shared_ptr<common::rt::Clock> clock = tables_of(*manager).clock();
  ManagerClientSide side(manager, kept_text(local), send_routes(manager), clock);
  auto now = os::send_now(side, bytes_of(local), target, payload, *clock);
  if (auto* done = std::get_if<1>(&now)) return Out(std::in_place_index<1>, std::move(*done));
  if (auto* begun = std::get_if<2>(&now))
    return Out(std::in_place_index<2>, finish_managed(std::move(side), std::move(*begun), std::move(clock)));
  return Out(std::in_place_index<0>);
}

asio::awaitable<common::Result<std::string, common::Error>> send_managed(std::shared_ptr<NetworkManager> manager,
                                                                     std::string local, std::string target,
                                                                     std::vector<std::uint8_t> payload) {
  if (!manager) co_return Failed(common::Error("Not connected"));
  std::shared_ptr<common::rt::Clock> clock = tables_of(*manager).clock();
  auto routes = send_routes(manager);
  std::vector<std::uint8_t> identity(local.begin(), local.end());
  ManagerClientSide side(std::move(manager), std::move(local), std::move(routes), clock);
  auto sending = os::send(side, std::move(identity), std::move(target), std::move(payload), clock);
  co_return co_await std::move(sending);
}

}  // namespace vantor_client_lib::network::peer_sessions
