#include "vantor_client_lib/client/owned_send.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/result.h"
#include "common/rt/select.h"
#include "relay_lib/errors.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "vantor_client_lib/encryption.h"

namespace vantor_client_lib::client::owned_send {

namespace asio = boost::asio;
namespace rt = common::rt;
namespace errors = relay_lib::errors;
namespace metrics = relay_lib::metrics;
using Failed = std::unexpected<common::Error>;

namespace {

constexpr auto kRouteWaitLimit = std::chrono::seconds(10);

// The check the QUIC client makes just before writing: the attempt's session is still current.
// It reaches what it reads through one reference, which the function keeps in place rather than
// on the heap; both live in the caller's frame until the write is handed its bytes.
struct CurrentCheck {
  RelayClientSide& client;
  const std::string& target;
  const std::shared_ptr<LiveSession>& session;
  bool operator()() const { return client.is_current(target, session); }
};

// An attempt's write once its reservation is taken out: the packet handed to the QUIC client.
asio::awaitable<common::Result<void, common::Error>> write_reserved(RelayClientSide& client, const std::string& target,
                                                                   const std::shared_ptr<LiveSession>& session,
                                                                   ManagedPayload& managed, EmissionReservation reservation) {
  const CurrentCheck check{client, target, session};
  const std::function<bool()> current = [&check] { return check(); };
  auto sent = co_await client.send_direct(managed.packet, managed.expiry, std::move(reservation), current);
  // A failed write leaves the peer's session untouched.
  if (sent) client.touch(target);
  co_return sent;
}

// What kept a prepared packet from its write: once its deadline has passed it is the packet's
// expiry, which a fresh packet mends.
common::Error prewrite_failure(const ManagedPayload& managed, common::Error error, rt::Clock& clock) {
  if (managed.expiry && clock.now() >= *managed.expiry) return errors::into_error(errors::SignedSessionPacketExpired{});
  return error;
}

// One attempt's write: the packet prepared for its deadline, its reservation taken out and the
// packet handed to the QUIC client, which checks the session once more just before writing.
asio::awaitable<common::Result<void, common::Error>> write_attempt(RelayClientSide& client, const std::string& target,
                                                                  const std::shared_ptr<LiveSession>& session,
                                                                  ManagedPayload& managed, rt::Clock& clock) {
  // Without a wait when every step of it is at hand.
  auto ready_now = client.prepare_managed_payload_now(managed);
  if (!ready_now) ready_now.emplace(co_await client.prepare_managed_payload(managed));
  if (auto& ready = *ready_now; !ready) co_return Failed(prewrite_failure(managed, std::move(ready.error()), clock));
  auto reservation = managed.take_reservation();
  if (!reservation) co_return Failed(std::move(reservation.error()));
  auto writing = write_reserved(client, target, session, managed, std::move(*reservation));
  co_return co_await std::move(writing);
}

bool retryable(const common::Error& error) {
  return error.find<errors::SessionChanged>() != nullptr || error.find<errors::SignedSessionPacketExpired>() != nullptr;
}

}  // namespace

common::Result<EmissionReservation, common::Error> ManagedPayload::take_reservation() {
  if (taken || !reservation.reservation)
    return std::unexpected(common::Error("managed payload reservation is unavailable"));
  taken = true;
  auto out = std::move(*reservation.reservation);
  reservation.reservation.reset();
  return out;
}

namespace {

namespace transport = relay_lib::transport;

transport::client::PacketDeadline deadline_of(const std::optional<Instant>& expiry) {
  return [expiry]() -> common::Result<Instant, transport::SendError> {
    if (!expiry) {
      return std::unexpected(transport::SendError::of(transport::SendError::Kind::SessionPacketExpired,
                                                      errors::SignedSessionPacketExpired{}.text()));
    }
    return *expiry;
  };
}

common::Result<Instant, common::Error> prewrite_outcome(common::Result<Instant, transport::SendError> ready) {
  if (ready) return *ready;
  if (ready.error().kind == transport::SendError::Kind::SessionPacketExpired)
    return Failed(errors::into_error(errors::SignedSessionPacketExpired{}));
  return Failed(common::Error(ready.error().text()));
}

}  // namespace

asio::awaitable<common::Result<Instant, common::Error>> prewrite_ready(ManagedPayload& payload,
                                                                      std::uint64_t current_view,
                                                                      std::shared_ptr<rt::Clock> clock) {
  if (payload.taken) co_return Failed(common::Error("managed payload reservation is unavailable"));
  auto ready = co_await transport::client::prepare_managed_payload(current_view, payload.view, payload.reservation,
                                                                   payload.packet.size(), deadline_of(payload.expiry),
                                                                   std::move(clock), payload.scope,
                                                                   metrics::Phase::PrewriteReady);
  co_return prewrite_outcome(std::move(ready));
}

std::optional<common::Result<Instant, common::Error>> prewrite_ready_now(ManagedPayload& payload, std::uint64_t current_view,
                                                                         rt::Clock& clock) {
  if (payload.taken) return Failed(common::Error("managed payload reservation is unavailable"));
  auto ready = transport::client::prepare_managed_payload_now(current_view, payload.view, payload.reservation,
                                                              payload.packet.size(), deadline_of(payload.expiry), clock,
                                                              payload.scope, metrics::Phase::PrewriteReady);
  if (!ready) return std::nullopt;
  return prewrite_outcome(std::move(*ready));
}

asio::awaitable<common::Result<std::string, std::string>> await_identity_route(RouteSource& source, rt::Clock& clock) {
  const auto deadline = clock.now() + std::min<rt::Clock::Duration>(source.setup_margin(), kRouteWaitLimit);
  std::optional<std::string> remembered;
  for (;;) {
    // Subscribed before the build: a change that comes in between wakes the wait at once.
    auto change = source.subscribe_state_change();
    auto built = source.build_identity_route();
    if (built) co_return std::move(*built);
    remembered = std::move(built.error());
    source.request_route();
    auto first = co_await rt::select_random(change.wait(), clock.sleep_until(deadline));
    if (first.index() == 0) continue;
    auto last = source.build_identity_route();
    if (last) co_return std::move(*last);
    co_return std::unexpected(std::move(*remembered));
  }
}

asio::awaitable<common::Result<ReadySession, common::Error>> ready_session(RelayClientSide& client,
                                                                         std::span<const std::uint8_t> local_identity,
                                                                         const std::string& target,
                                                                         std::uint64_t payload_size, metrics::Scope scope,
                                                                         std::shared_ptr<rt::Clock> clock) {
  if (auto fits = encryption::check_plaintext_size(payload_size); !fits)
    co_return Failed(errors::into_error(std::move(fits.error())));
  if (!client.identity_registered(local_identity)) co_return Failed(common::Error("live session identity is not registered"));
  co_return co_await ready_session_after_checks(client, target, payload_size, scope, std::move(clock));
}

asio::awaitable<common::Result<ReadySession, common::Error>> ready_session_after_checks(RelayClientSide& client,
                                                                                      const std::string& target,
                                                                                      std::uint64_t payload_size,
                                                                                      metrics::Scope scope,
                                                                                      std::shared_ptr<rt::Clock> clock) {
  const std::uint64_t sealed_size = payload_size + kSealOverhead;
  auto timer = metrics::send_phases::phase_cell(metrics::SendPhaseMetrics::global(), scope, metrics::Phase::SessionRouteReady);
  auto session = co_await client.establish(target);
  if (!session) {
    timer.finish(metrics::Outcome::Failed);
    co_return Failed(errors::into_error(std::move(session.error())));
  }
  auto route = co_await await_identity_route(client.routes(target, sealed_size), *clock);
  if (!route) {
    timer.finish(metrics::Outcome::Failed);
    co_return Failed(common::Error(std::move(route.error())));
  }
  if (auto hop = client.resolve_first_hop(*route); !hop) {
    timer.finish(metrics::Outcome::Failed);
    co_return Failed(std::move(hop.error()));
  }
  timer.finish(metrics::Outcome::Succeeded);
  if (auto connected = client.require_connected_first_hop(target); !connected) co_return Failed(std::move(connected.error()));
  co_return ReadySession{.session = std::move(*session), .route = std::move(*route)};
}

std::optional<common::Result<ReadySession, common::Error>> ready_session_now(RelayClientSide& client,
                                                                           std::span<const std::uint8_t> local_identity,
                                                                           const std::string& target,
                                                                           std::uint64_t payload_size, metrics::Scope scope) {
  if (auto fits = encryption::check_plaintext_size(payload_size); !fits) return Failed(errors::into_error(std::move(fits.error())));
  if (!client.identity_registered(local_identity)) return Failed(common::Error("live session identity is not registered"));
  const auto start = metrics::Clock::now();
  auto session = client.establish_now(target);
  if (!session) return std::nullopt;
  const auto timer = [&] {
    return metrics::send_phases::phase_cell(metrics::SendPhaseMetrics::global(), scope, metrics::Phase::SessionRouteReady, start);
  };
  if (!*session) {
    timer().finish(metrics::Outcome::Failed);
    return Failed(errors::into_error(std::move(session->error())));
  }
  auto route = client.identity_route_now(**session, target, payload_size + kSealOverhead);
  if (!route) return std::nullopt;
  if (auto hop = client.resolve_first_hop(*route); !hop) {
    timer().finish(metrics::Outcome::Failed);
    return Failed(std::move(hop.error()));
  }
  timer().finish(metrics::Outcome::Succeeded);
  if (auto connected = client.require_connected_first_hop(target); !connected) return Failed(std::move(connected.error()));
  return ReadySession{.session = std::move(**session), .route = std::move(*route)};
}

asio::awaitable<common::Result<std::string, common::Error>> finish_send(RelayClientSide& client, BegunSend begun,
                                                                      std::shared_ptr<rt::Clock> clock) {
  auto& registry = metrics::SendPhaseMetrics::global();
  const auto phase = [&registry](metrics::Phase p) {
    return metrics::send_phases::phase_cell(registry, metrics::Scope::ReservedLiveSession, p);
  };
  const std::string& target = begun.target;
  int retries = begun.retries;
  std::shared_ptr<LiveSession> prepared = std::move(begun.session);
  // The attempt under way ends first, from where it stands.
  if (begun.managed) {
    std::optional<common::Result<void, common::Error>> written;
    if (begun.writing) {
      auto writing = std::move(*begun.writing);
      begun.writing.reset();
      written.emplace(co_await std::move(writing));
      if (*written) client.touch(target);
    } else if (begun.reservation) {
      auto writing = write_reserved(client, target, prepared, *begun.managed, std::move(*begun.reservation));
      written.emplace(co_await std::move(writing));
    } else {
      auto writing = write_attempt(client, target, prepared, *begun.managed, *clock);
      written.emplace(co_await std::move(writing));
    }
    if (*written) co_return std::move(begun.first_hop);
    if (!retryable(written->error())) co_return Failed(std::move(written->error()));
    if (retries >= kMaxRetries) co_return Failed(common::Error("peer session prewrite retry limit reached"));
    ++retries;
    prepared = nullptr;
  }

  for (;;) {
    auto session = std::exchange(prepared, nullptr);
    if (!session) {
      auto timer = phase(metrics::Phase::SessionRouteReady);
      auto again = co_await client.establish(target);
      timer.finish(again ? metrics::Outcome::Succeeded : metrics::Outcome::Failed);
      if (!again) co_return Failed(errors::into_error(std::move(again.error())));
      session = std::move(*again);
    }
    auto pace = phase(metrics::Phase::PrepareAndPace);
    // Without a wait when its credit is at hand and its proof light; the waiting form takes a copy
    // of its own, so the payload stays whole for the next attempt.
    auto managed_now = client.prepare_and_pace_now(session, begun.payload);
    if (!managed_now) {
      std::vector<std::uint8_t> copy = begun.payload;
      auto pacing = client.prepare_and_pace(session, std::move(copy));
      managed_now.emplace(co_await std::move(pacing));
    }
    auto& managed = *managed_now;
    pace.finish(managed ? metrics::Outcome::Succeeded : metrics::Outcome::Failed);
    if (!managed) co_return Failed(std::move(managed.error()));
    auto written = co_await write_attempt(client, target, session, *managed, *clock);
    if (written) co_return std::move(begun.first_hop);
    if (!retryable(written.error())) co_return Failed(std::move(written.error()));
    if (retries >= kMaxRetries) co_return Failed(common::Error("peer session prewrite retry limit reached"));
    ++retries;
  }
}

std::variant<std::monostate, common::Result<std::string, common::Error>, BegunSend> send_now(
    RelayClientSide& client, std::span<const std::uint8_t> local_identity, const std::string& target,
    std::vector<std::uint8_t>& payload, rt::Clock& clock) {
  using Out = std::variant<std::monostate, common::Result<std::string, common::Error>, BegunSend>;
  const auto failed = [](common::Error error) { return Out(std::in_place_index<1>, Failed(std::move(error))); };
  auto ready = ready_session_now(client, local_identity, target, payload.size(), metrics::Scope::ReservedLiveSession);
  if (!ready) return Out(std::in_place_index<0>);
  if (!*ready) return failed(std::move(ready->error()));
  std::shared_ptr<LiveSession>& session = (*ready)->session;
  // What the rest needs is gathered only when there is a rest.
  std::optional<ManagedPayload> managed;
  std::optional<EmissionReservation> reservation;
  const auto begun_here = [&](std::optional<boost::asio::awaitable<common::Result<void, common::Error>>> writing,
                              int retries) {
    return Out(std::in_place_index<2>, BegunSend{.target = target,
                                                 .payload = std::move(payload),
                                                 .first_hop = std::move((*ready)->route),
                                                 .session = retries > 0 ? nullptr : std::move(session),
                                                 .retries = retries,
                                                 .managed = retries > 0 ? std::nullopt : std::move(managed),
                                                 .reservation = retries > 0 ? std::nullopt : std::move(reservation),
                                                 .writing = std::move(writing)});
  };
  // A write that failed in a way a fresh packet mends: the next attempts, from a fresh session.
  const auto after_failed_write = [&](common::Error error) {
    if (!retryable(error)) return failed(std::move(error));
    return begun_here(std::nullopt, 1);
  };

  const auto pace_started = metrics::Clock::now();
  // Only read: the payload stays whole for a later attempt.
  auto paced = client.prepare_and_pace_now(session, payload);
  if (!paced) return begun_here(std::nullopt, 0);  // the attempt starts from its pacing, with nothing taken
  metrics::send_phases::phase_cell(metrics::SendPhaseMetrics::global(), metrics::Scope::ReservedLiveSession,
                                   metrics::Phase::PrepareAndPace, pace_started)
      .finish(*paced ? metrics::Outcome::Succeeded : metrics::Outcome::Failed);
  if (!*paced) return failed(std::move(paced->error()));
  ManagedPayload& packet = managed.emplace(std::move(**paced));

  auto ready_now = client.prepare_managed_payload_now(packet);
  if (!ready_now) return begun_here(std::nullopt, 0);  // the prewrite step waits
  if (!*ready_now) return after_failed_write(prewrite_failure(packet, std::move(ready_now->error()), clock));
  auto taken = packet.take_reservation();
  if (!taken) return failed(std::move(taken.error()));
  reservation.emplace(std::move(*taken));
  const CurrentCheck check{client, target, session};
  const std::function<bool()> current = [&check] { return check(); };
  auto step = client.send_direct_now(packet.packet, packet.expiry, *reservation, current);
  if (rt::now_untouched(step)) return begun_here(std::nullopt, 0);  // the write waits for its stream
  reservation.reset();
  if (auto* rest = rt::now_rest(step)) return begun_here(std::move(*rest), 0);
  auto& written = *rt::now_outcome(step);
  if (!written) return after_failed_write(std::move(written.error()));
  client.touch(target);
  return Out(std::in_place_index<1>, std::move((*ready)->route));
}

asio::awaitable<common::Result<std::string, common::Error>> send(RelayClientSide& client,
                                                               std::vector<std::uint8_t> local_identity,
                                                               std::string target, std::vector<std::uint8_t> payload,
                                                               std::shared_ptr<rt::Clock> clock) {
  auto now = send_now(client, local_identity, target, payload, *clock);
  if (auto* done = std::get_if<1>(&now)) co_return std::move(*done);
  if (auto* begun = std::get_if<2>(&now)) {
    auto finishing = finish_send(client, std::move(*begun), clock);
    co_return co_await std::move(finishing);
  }
  auto readying = ready_session_after_checks(client, target, payload.size(), metrics::Scope::ReservedLiveSession, clock);
  auto ready = co_await std::move(readying);
  if (!ready) co_return Failed(std::move(ready.error()));
  BegunSend begun{.target = std::move(target),
                  .payload = std::move(payload),
                  .first_hop = std::move(ready->route),
                  .session = std::move(ready->session)};
  auto finishing = finish_send(client, std::move(begun), clock);
  co_return co_await std::move(finishing);
}

}  // namespace vantor_client_lib::client::owned_send
