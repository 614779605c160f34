#include "vantor_client_lib/client/pacing/managed_emission.h"

#include "common/result.h"
#include "relay_lib/transport/managed_emission.h"

namespace vantor_client_lib::client::pacing {

namespace metrics = relay_lib::metrics;

boost::asio::awaitable<common::Result<ManagedEmissionGrant, relay_lib::transport::emission_gate::EmissionError>>
acquire_managed_emission(std::optional<Instant> expiry, EmissionGate gate, std::uint64_t bytes) {
  auto admission = co_await relay_lib::transport::send_phases::timed_admission(
      gate, bytes, expiry, std::nullopt, metrics::Scope::ManagedReservedTransport, metrics::Phase::UploadPacing);
  if (!admission) co_return std::unexpected(std::move(admission.error()));
  co_return ManagedEmissionGrant{.expiry = expiry, .admission = std::move(*admission), .gate = std::move(gate), .bytes = bytes};
}

std::optional<common::Result<ManagedEmissionGrant, relay_lib::transport::emission_gate::EmissionError>>
try_acquire_managed_emission(std::optional<Instant> expiry, const EmissionGate& gate, std::uint64_t bytes) {
  using Answer = common::Result<ManagedEmissionGrant, relay_lib::transport::emission_gate::EmissionError>;
  auto admission = relay_lib::transport::send_phases::timed_admission_now(
      gate, bytes, expiry, metrics::Scope::ManagedReservedTransport, metrics::Phase::UploadPacing);
  if (!admission) return std::nullopt;
  if (!*admission) return Answer(std::unexpected(std::move(admission->error())));
  return Answer(ManagedEmissionGrant{.expiry = expiry, .admission = std::move(**admission), .gate = gate, .bytes = bytes});
}

}  // namespace vantor_client_lib::client::pacing
