#include "relay_lib/transport/managed_emission.h"

#include "common/result.h"
#include "common/rt/deadline.h"
#include "relay_lib/schema/wire_envelope.h"

namespace relay_lib::transport {

namespace asio = boost::asio;
using metrics::Outcome;

namespace {

SendError from_gate(const emission_gate::EmissionError& e) {
  return SendError::of(SendError::Kind::Emission, e.text());
}
SendError managed_expired() { return SendError::of(SendError::Kind::Expired, client::kManagedExpired); }

}  // namespace

namespace send_phases {

asio::awaitable<common::Result<EmissionReservation, emission_gate::EmissionError>> timed_admission(
    const EmissionGate& gate, std::uint64_t size, std::optional<Instant> deadline,
    std::optional<EmissionReservation> previous, metrics::Scope scope, metrics::Phase phase) {
  auto timer = metrics::send_phases::phase_cell(metrics::SendPhaseMetrics::global(), scope, phase);
  auto result = co_await gate.admit(size, deadline, std::move(previous));
  timer.finish(result ? Outcome::Succeeded : Outcome::Failed);
  co_return result;
}

}  // namespace send_phases

namespace pacing {

asio::awaitable<common::Result<void, SendError>> reserve_managed_payload(ManagedPayloadPermit& permit,
                                                                       std::uint64_t size) {
  constexpr auto kScope = metrics::Scope::ManagedReservedTransport;
  constexpr auto kPhase = metrics::Phase::UploadPacing;
  if (!permit.reservation || permit.reservation->is_denied()) {
    permit.reservation.reset();  // a denied reservation is released before a fresh admission
    auto fresh = co_await send_phases::timed_admission(permit.gate, permit.reserved_size, permit.deadline,
                                                       std::nullopt, kScope, kPhase);
    if (!fresh) co_return std::unexpected(from_gate(fresh.error()));
    permit.queued = permit.queued || fresh->queued();
    permit.reservation.emplace(std::move(*fresh));
  }
  if (size == permit.reserved_size) co_return common::Result<void, SendError>();
  if (!permit.reservation) {
    co_return std::unexpected(SendError::of(SendError::Kind::Reservation, "managed payload reservation is unavailable"));
  }
  if (size > permit.reserved_size) {
    auto taken = std::move(*permit.reservation);
    permit.reservation.reset();
    if (taken.started()) {
      co_return std::unexpected(
          SendError::of(SendError::Kind::Reservation, "started emission reservation cannot be resized"));
    }
    auto grown = co_await send_phases::timed_admission(permit.gate, size, permit.deadline, std::move(taken), kScope,
                                                       kPhase);
    if (!grown) co_return std::unexpected(from_gate(grown.error()));
    permit.queued = permit.queued || grown->queued();
    permit.reserved_size = size;
    permit.reservation.emplace(std::move(*grown));
    co_return common::Result<void, SendError>();
  }
  if (auto shrunk = permit.reservation->resize(size); !shrunk) co_return std::unexpected(from_gate(shrunk.error()));
  permit.reserved_size = size;
  co_return common::Result<void, SendError>();
}

}  // namespace pacing

namespace client {

asio::awaitable<common::Result<Instant, SendError>> prepare_managed_payload(
    std::uint64_t current_view, pacing::ManagedPayloadPermit& permit, std::span<const std::uint8_t> packet,
    const ExpiryAfter& expiry_after, metrics::Scope scope, metrics::Phase phase) {
  auto timer = metrics::send_phases::phase_cell(metrics::SendPhaseMetrics::global(), scope, phase);
  auto fail = [&timer](SendError e) {
    timer.finish(Outcome::Failed);
    return common::Result<Instant, SendError>(std::unexpected(std::move(e)));
  };
  if (permit.view != current_view) {
    co_return fail(SendError::of(SendError::Kind::Reservation,
                                 "managed payload permit belongs to a different relay identity view"));
  }
  auto signed_at = schema::wire_envelope::check_signing(packet);
  if (!signed_at) co_return fail(SendError::of(SendError::Kind::Envelope, signed_at.error().text()));
  auto deadline = expiry_after(*signed_at);
  if (!deadline) co_return fail(managed_expired());  // the conversion's own text is not shown
  const auto& clock = permit.gate.clock();
  if (clock->now() >= *deadline) co_return fail(managed_expired());
  auto reserved = co_await common::rt::with_timer(pacing::reserve_managed_payload(permit, packet.size()),
                                                  clock->sleep_until(*deadline));
  if (!reserved) co_return fail(managed_expired());
  if (!*reserved) {
    if (clock->now() >= *deadline) co_return fail(managed_expired());
    co_return fail(std::move(reserved->error()));
  }
  if (clock->now() >= *deadline) {
    permit.reservation.reset();  // granted at the last moment: released
    co_return fail(managed_expired());
  }
  timer.finish(Outcome::Succeeded);
  co_return *deadline;
}

}  // namespace client

}  // namespace relay_lib::transport
