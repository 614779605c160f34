// Managed payloads under signed deadlines: every envelope whose signed timestamp fixes the last
// instant it may be emitted holds an emission reservation of its exact size, taken at the
// emission gate before that instant, each step timed in the send-phase metrics.
//
//   pacing::ManagedReservation held{.deadline = d, .reservation = granted, .gate = gate, .reserved_bytes = bound};
//   ...                                                   // the packet is made, at most `bound` bytes
//   auto until = co_await client::prepare_managed_payload(view, permit_view, held, packet.size(),
//                                                         client::signed_packet_deadline(packet, expiry_after), clock,
//                                                         Scope::ReservedLiveSession, Phase::PrewriteReady);
//   // held.reservation now holds packet.size() bytes; write before *until
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "relay_lib/failure_text.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/transport/emission_gate.h"
#include "relay_lib/transport/send_error.h"

namespace relay_lib::transport {

using emission_gate::EmissionGate;
using emission_gate::EmissionReservation;
using emission_gate::Instant;

namespace send_phases {
// EmissionGate::admit inside a (scope, phase) timer: failed on an error, succeeded otherwise.
boost::asio::awaitable<common::Result<EmissionReservation, emission_gate::EmissionError>> timed_admission(
    const EmissionGate& gate, std::uint64_t size, std::optional<Instant> deadline,
    std::optional<EmissionReservation> previous, metrics::Scope scope, metrics::Phase phase);
// The same without a reservation traded in, when the gate answers at once (EmissionGate::try_admit):
// the answer, timed the same way; none, with nothing recorded, when the admission must wait.
std::optional<common::Result<EmissionReservation, emission_gate::EmissionError>> timed_admission_now(
    const EmissionGate& gate, std::uint64_t size, std::optional<Instant> deadline, metrics::Scope scope,
    metrics::Phase phase);
}  // namespace send_phases

namespace pacing {

// What one managed payload holds on its gate: the bytes it stands for, admitted before its
// deadline. `reservation` is empty once the send path took it, after a failed renewal or growth,
// or when the gate refused; `reserved_bytes` changes only after a granted growth or an in-place
// shrink; `waited` is set once any admission for it had to queue, and never cleared.
struct ManagedReservation {
  std::optional<Instant> deadline{};
  std::optional<EmissionReservation> reservation{};
  EmissionGate gate = EmissionGate();
  std::uint64_t reserved_bytes = 0;
  bool waited = false;
};

// Leaves a reservation of exactly `wanted` bytes in the holder: a missing or denied one is first
// re-admitted at the holder's size, then a larger size is traded in for a new admission under
// one gate step ("started emission reservation cannot be resized" once writing began: the holder
// is then left empty) and a smaller one shrunk in place ("emission reservation cannot be
// resized" for 0 or a started one: the holder keeps what it had).
boost::asio::awaitable<common::Result<void, SendError>> resize_reservation(ManagedReservation& held,
                                                                          std::uint64_t wanted);
// The same step when it needs no wait (the holder's live reservation kept or shrunk): its
// outcome; none when it must wait for an admission (a missing, denied or smaller reservation),
// with the holder untouched.
std::optional<common::Result<void, SendError>> resize_reservation_now(ManagedReservation& held, std::uint64_t wanted);

}  // namespace pacing

namespace client {

// The monotonic deadline of a packet signed at a Unix-nanosecond timestamp, or the reason there is
// none (the signed-timestamp rule of the circuit code).
using ExpiryAfter = std::function<common::Result<Instant, std::string>(std::int64_t signed_at)>;

// The fixed error when the packet's deadline cannot be had or has passed.
inline constexpr std::string_view kManagedExpired = failure_text::kManagedExpired;

// A packet's emission deadline, or why it has none.
using PacketDeadline = std::function<common::Result<Instant, SendError>()>;

// The deadline of a signed packet: its envelope signed as its kind asks (the check's text), then
// its signed timestamp's expiry (SessionPacketExpired "signed peer session packet expired before
// emission" when there is none). The packet must outlive the function.
PacketDeadline signed_packet_deadline(std::span<const std::uint8_t> packet, ExpiryAfter expiry_after);

// The last check before a managed packet is written: the payload must have been reserved under
// the first hop's current relay identity view (`permit_view`, an identifier the relay client
// keeps: "managed payload permit belongs to a different relay identity view"), its deadline
// known and still ahead (SessionPacketExpired "signed peer session packet expired before
// emission" when it is not), and the holder then resized to the packet's `size` before that
// deadline ("managed packet timestamp expired before emission" when the deadline comes first).
// Deadlines are read on `clock`, the one the packet's deadline was worked out on. Timed under
// (`scope`, `phase`); the deadline on success.
boost::asio::awaitable<common::Result<Instant, SendError>> prepare_managed_payload(
    std::uint64_t current_view, std::uint64_t permit_view, pacing::ManagedReservation& held, std::uint64_t size,
    const PacketDeadline& deadline_of, std::shared_ptr<common::rt::Clock> clock, metrics::Scope scope,
    metrics::Phase phase);
// The same step when it needs no wait (the checks fail, or the holder's live reservation is kept
// or shrunk): its outcome, timed as the waiting form times it; none when the holder must wait for
// an admission, with the holder untouched and nothing timed.
std::optional<common::Result<Instant, SendError>> prepare_managed_payload_now(
    std::uint64_t current_view, std::uint64_t permit_view, pacing::ManagedReservation& held, std::uint64_t size,
    const PacketDeadline& deadline_of, common::rt::Clock& clock, metrics::Scope scope, metrics::Phase phase);

}  // namespace client

}  // namespace relay_lib::transport
