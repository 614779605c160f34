/*
 * Keeps a managed payload's gate reservation equal to the size of its packet and checks that the
 * packet can still go out before its signed deadline. A preparation compares the identity views,
 * asks for the deadline, resizes the holder and then reads the clock again. Both the resize and
 * the preparation have a form that answers at once and a coroutine that can wait at the gate. They
 * all change the same ManagedReservation and nothing here locks it, so a holder belongs to one
 * preparation at a time.
 */
#include "relay_lib/transport/managed_emission.h"

#include "common/result.h"
#include "common/rt/deadline.h"
#include "relay_lib/schema/wire_envelope.h"

namespace relay_lib::transport {

namespace asio = boost::asio;
using metrics::Outcome;

namespace {

// Gate failures all become the Emission kind; only their text is kept.
SendError from_gate(const emission_gate::EmissionError& e) {
  return SendError::of(SendError::Kind::Emission, e.text());
}
// Covers time running out around the resize, while session_packet_expired is for a packet whose
// deadline cannot be had or was already past before the resize began.
SendError managed_expired() { return SendError::of(SendError::Kind::Expired, client::kManagedExpired); }
SendError session_packet_expired() {
  return SendError::of(SendError::Kind::SessionPacketExpired, "signed peer session packet expired before emission");
}

}  // namespace

namespace send_phases {

asio::awaitable<common::Result<EmissionReservation, emission_gate::EmissionError>> timed_admission(
    const EmissionGate& gate, std::uint64_t size, std::optional<Instant> deadline,
    std::optional<EmissionReservation> previous, metrics::Scope scope, metrics::Phase phase) {
  auto timer = metrics::send_phases::phase_cell(metrics::SendPhaseMetrics::global(), scope, phase);
  // The timer is already running, so time spent queueing at the gate counts. `previous` is given
  // up here whatever the answer is.
  auto result = co_await gate.admit(size, deadline, std::move(previous));
  timer.finish(result ? Outcome::Succeeded : Outcome::Failed);
  co_return result;
}

std::optional<common::Result<EmissionReservation, emission_gate::EmissionError>> timed_admission_now(
    const EmissionGate& gate, std::uint64_t size, std::optional<Instant> deadline, metrics::Scope scope,
    metrics::Phase phase) {
  // The start is read before the gate is asked, but the cell is opened only once there is an
  // answer: a call that would have to wait records nothing, and an immediate answer still gets its
  // full time.
  const auto start = metrics::Clock::now();
  auto answer = gate.try_admit(size, deadline);
  if (!answer) return std::nullopt;
  auto timer = metrics::send_phases::phase_cell(metrics::SendPhaseMetrics::global(), scope, phase, start);
  timer.finish(*answer ? Outcome::Succeeded : Outcome::Failed);
  return answer;
}

}  // namespace send_phases

namespace pacing {

namespace {
constexpr auto kPacing = metrics::Phase::UploadPacing;
constexpr auto kReservedScope = metrics::Scope::ManagedReservedTransport;
}  // namespace
std::optional<common::Result<void, SendError>> resize_reservation_now(ManagedReservation& held, std::uint64_t wanted) {
  // A larger size needs the gate, so only keeping or shrinking is settled here. With 1000 bytes
  // held, a wanted 1200 gives none, 1000 succeeds with nothing changed, and 700 goes on to the
  // shrink.
  if (!held.reservation || held.reservation->is_denied() || wanted > held.reserved_bytes) return std::nullopt;
  if (wanted == held.reserved_bytes) return common::Result<void, SendError>();
  if (auto shrunk = held.reservation->resize(wanted); !shrunk)
    return common::Result<void, SendError>(std::unexpected(from_gate(shrunk.error())));
  // Updated only after the reservation accepted the new size, so a failed shrink leaves the
  // recorded size as it was.
  held.reserved_bytes = wanted;
  return common::Result<void, SendError>();
}

asio::awaitable<common::Result<void, SendError>> resize_reservation(ManagedReservation& held, std::uint64_t wanted) {
  // A failed shrink is an answer too and is returned from here. What goes on below is a missing,
  // denied or too small reservation.
  if (auto now = resize_reservation_now(held, wanted)) co_return std::move(*now);
  if (!held.reservation || held.reservation->is_denied()) {
    held.reservation.reset();  // a denied reservation is released before a fresh admission
    // The gate is asked for the holder's old size, not for `wanted`. With 800 recorded and 1000
    // wanted, 800 is admitted first and then traded in for 1000 below. If this admission fails,
    // the holder stays empty.
    auto fresh = co_await send_phases::timed_admission(held.gate, held.reserved_bytes, held.deadline, std::nullopt,
                                                       kReservedScope, kPacing);
    if (!fresh) co_return std::unexpected(from_gate(fresh.error()));
    held.waited = held.waited || fresh->queued();
    held.reservation.emplace(std::move(*fresh));
  }
  if (wanted == held.reserved_bytes) co_return common::Result<void, SendError>();
  if (wanted > held.reserved_bytes) {
    // The reservation leaves the holder before the wait. If the gate refuses, or this coroutine is
    // dropped while it waits, the holder is empty and reserved_bytes still shows the old size.
    auto taken = std::move(*held.reservation);
    held.reservation.reset();
    if (taken.started()) {
      co_return std::unexpected(
          SendError::of(SendError::Kind::Reservation, "started emission reservation cannot be resized"));
    }
    auto grown = co_await send_phases::timed_admission(held.gate, wanted, held.deadline, std::move(taken),
                                                       kReservedScope, kPacing);
    if (!grown) co_return std::unexpected(from_gate(grown.error()));
    held.waited = held.waited || grown->queued();
    held.reserved_bytes = wanted;
    held.reservation.emplace(std::move(*grown));
    co_return common::Result<void, SendError>();
  }
  // Reached only after the re-admission above, since a live reservation that was large enough has
  // been settled by the immediate form.
  if (auto shrunk = held.reservation->resize(wanted); !shrunk) co_return std::unexpected(from_gate(shrunk.error()));
  held.reserved_bytes = wanted;
  co_return common::Result<void, SendError>();
}

}  // namespace pacing

namespace client {

PacketDeadline signed_packet_deadline(std::span<const std::uint8_t> packet, ExpiryAfter expiry_after) {
  // The bytes are not copied, only the span is. The envelope check runs on each call of the
  // returned function, not when it is made.
  return [packet, expiry_after = std::move(expiry_after)]() -> common::Result<Instant, SendError> {
    auto signed_at = schema::wire_envelope::check_signing(packet);
    if (!signed_at) return std::unexpected(SendError::of(SendError::Kind::Envelope, signed_at.error().text()));
    auto deadline = expiry_after(*signed_at);
    if (!deadline) return std::unexpected(session_packet_expired());  // the conversion's own text is not shown
    return *deadline;
  };
}

namespace {

// The checks before a managed packet's resize, read without a wait: the packet's deadline, or the
// failure that ends its preparation.
common::Result<Instant, SendError> checked_deadline(std::uint64_t current_view, std::uint64_t permit_view,
                                                    const PacketDeadline& deadline_of, common::rt::Clock& clock) {
  // Compared first, so a permit from another view is refused without the envelope being looked at.
  if (permit_view != current_view)
    return std::unexpected(
        SendError::of(SendError::Kind::Reservation, "managed payload permit belongs to a different relay identity view"));
  auto deadline = deadline_of();
  if (!deadline) return std::unexpected(std::move(deadline.error()));
  // A deadline equal to the current time already counts as passed, here and in after_resize.
  if (clock.now() >= *deadline) return std::unexpected(session_packet_expired());
  return *deadline;
}

// The outcome once the holder's resize has answered.
common::Result<Instant, SendError> after_resize(common::Result<void, SendError> resized, pacing::ManagedReservation& held,
                                                Instant deadline, common::rt::Clock& clock) {
  if (!resized) {
    // Once the deadline has passed, expiry is reported in place of the gate's own error.
    if (clock.now() >= deadline) return std::unexpected(managed_expired());
    return std::unexpected(std::move(resized.error()));
  }
  if (clock.now() >= deadline) {
    held.reservation.reset();  // granted at the last moment: released
    return std::unexpected(managed_expired());
  }
  return deadline;
}

}  // namespace

asio::awaitable<common::Result<Instant, SendError>> prepare_managed_payload(
    std::uint64_t current_view, std::uint64_t permit_view, pacing::ManagedReservation& held, std::uint64_t size,
    const PacketDeadline& deadline_of, std::shared_ptr<common::rt::Clock> clock, metrics::Scope scope,
    metrics::Phase phase) {
  auto timer = metrics::send_phases::phase_cell(metrics::SendPhaseMetrics::global(), scope, phase);
  auto deadline = checked_deadline(current_view, permit_view, deadline_of, *clock);
  // A reservation kept or shrunk needs no wait, and no race against the deadline either.
  std::optional<common::Result<void, SendError>> resized;
  // `resized` stays empty either because the checks failed or because a wait is needed; `deadline`
  // tells the two apart in the next test.
  if (deadline) resized = pacing::resize_reservation_now(held, size);
  if (deadline && !resized) {
    // The sleep bounds the whole resize, including a re-admission followed by a growth. An empty
    // result means the sleep ended first, and the holder may by then have lost its reservation.
    auto reserved = co_await common::rt::with_timer(pacing::resize_reservation(held, size),
                                                    clock->sleep_until(*deadline));
    if (!reserved) deadline = std::unexpected(managed_expired());
    else resized.emplace(std::move(*reserved));
  }
  // A deadline that is still set here implies that `resized` has a value: a resize cut off by the
  // timer has replaced it with an error.
  if (deadline) deadline = after_resize(std::move(*resized), held, *deadline, *clock);
  timer.finish(deadline ? Outcome::Succeeded : Outcome::Failed);
  co_return deadline;
}

std::optional<common::Result<Instant, SendError>> prepare_managed_payload_now(
    std::uint64_t current_view, std::uint64_t permit_view, pacing::ManagedReservation& held, std::uint64_t size,
    const PacketDeadline& deadline_of, common::rt::Clock& clock, metrics::Scope scope, metrics::Phase phase) {
  // Time is taken now, but the cell is opened after the possible early return, so a caller that
  // goes on to the waiting form does not have one packet counted twice.
  const auto start = metrics::Clock::now();
  auto deadline = checked_deadline(current_view, permit_view, deadline_of, clock);
  if (deadline) {
    auto resized = pacing::resize_reservation_now(held, size);
    if (!resized) return std::nullopt;
    deadline = after_resize(std::move(*resized), held, *deadline, clock);
  }
  auto timer = metrics::send_phases::phase_cell(metrics::SendPhaseMetrics::global(), scope, phase, start);
  timer.finish(deadline ? Outcome::Succeeded : Outcome::Failed);
  return deadline;
}

}  // namespace client

}  // namespace relay_lib::transport
