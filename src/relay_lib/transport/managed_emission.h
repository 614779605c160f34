// Managed payloads under signed deadlines: every envelope whose signed timestamp fixes the last
// instant it may be emitted holds an emission reservation of its exact size, taken at the
// emission gate before that instant, each step timed in the send-phase metrics.
//
//   pacing::ManagedPayloadPermit permit{.view = view, .gate = gate, .reserved_size = estimate};
//   auto deadline = co_await client::prepare_managed_payload(view, permit, packet, expiry_after,
//                                                            Scope::ManagedReservedTransport, Phase::PrepareAndPace);
//   // permit.reservation now holds packet.size() bytes; write before *deadline
#pragma once

#include <cstdint>
#include <functional>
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
}  // namespace send_phases

namespace pacing {

// The send path's permit for one managed payload. `view` names the relay identity view it was
// issued for (an identifier the relay client keeps).
struct ManagedPayloadPermit {
  std::uint64_t view = 0;
  std::optional<Instant> deadline;
  std::optional<EmissionReservation> reservation;
  EmissionGate gate;
  std::uint64_t reserved_size = 0;
  bool queued = false;
};

// Leaves a reservation of exactly `size` bytes in the permit: a denied one is replaced, a larger
// one shrunk, a smaller one traded in for a new admission.
boost::asio::awaitable<common::Result<void, SendError>> reserve_managed_payload(ManagedPayloadPermit& permit,
                                                                              std::uint64_t size);

}  // namespace pacing

namespace client {

// The monotonic deadline of a packet signed at a Unix-nanosecond timestamp, or the reason there is
// none (the signed-timestamp rule of the circuit code).
using ExpiryAfter = std::function<common::Result<Instant, std::string>(std::int64_t signed_at)>;

// The fixed error when the packet's deadline cannot be had or has passed.
inline constexpr std::string_view kManagedExpired = failure_text::kManagedExpired;

// Reserves the packet's bytes before its signed deadline; the deadline on success.
boost::asio::awaitable<common::Result<Instant, SendError>> prepare_managed_payload(
    std::uint64_t current_view, pacing::ManagedPayloadPermit& permit, std::span<const std::uint8_t> packet,
    const ExpiryAfter& expiry_after, metrics::Scope scope, metrics::Phase phase);

}  // namespace client

}  // namespace relay_lib::transport
