// The credit wait of a managed payload: emission credit for the payload's bytes from the relay
// transport's emission gate, before its signed expiry, timed as the upload-pacing phase of the
// managed reserved transport. Admission, credit, expiry and every refusal are the gate's.
//
//   auto grant = co_await pacing::acquire_managed_emission(expiry, gate, packet.size());
//   if (!grant) fail(grant.error().text());   // "signed packet expired before transport emission", ...
//   write(packet);                            // while the grant is held
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "relay_lib/transport/emission_gate.h"

namespace vantor_client_lib::client::pacing {

using relay_lib::transport::emission_gate::EmissionGate;
using relay_lib::transport::emission_gate::EmissionReservation;
using relay_lib::transport::emission_gate::Instant;

// What the caller keeps while it writes: the expiry and byte count as given, the gate's
// admission, and a handle of the gate.
struct ManagedEmissionGrant {
  std::optional<Instant> expiry;
  EmissionReservation admission;
  EmissionGate gate;
  std::uint64_t bytes = 0;
};

// Succeeded or failed once in (ManagedReservedTransport, UploadPacing); a wait dropped before the
// gate answers counts as cancelled with the time it waited.
[[nodiscard]] boost::asio::awaitable<common::Result<ManagedEmissionGrant, relay_lib::transport::emission_gate::EmissionError>>
acquire_managed_emission(std::optional<Instant> expiry, EmissionGate gate, std::uint64_t bytes);
// The same when the gate answers at once: the grant or the refusal, timed the same way; none,
// with nothing taken or recorded, when the credit must be waited for.
[[nodiscard]] std::optional<common::Result<ManagedEmissionGrant, relay_lib::transport::emission_gate::EmissionError>>
try_acquire_managed_emission(std::optional<Instant> expiry, const EmissionGate& gate, std::uint64_t bytes);

}  // namespace vantor_client_lib::client::pacing
