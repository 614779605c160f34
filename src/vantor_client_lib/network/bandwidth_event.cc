#include "vantor_client_lib/network/identity_table.h"

#include "common/result.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/events/callbacks.h"

namespace vantor_client_lib::network {

common::Result<void, std::string> IdentityTable::raise_bandwidth_event(std::string_view identity,
                                                                       const client::RelayClient& client) {
  auto snapshot = client.bandwidth_snapshot();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const auto& assignment = *snapshot;
  if (!assignment) return {};
  std::shared_ptr<events::NetworkEvents> handler;
  identities.with(identity, [&](const IdentityEntry& e) { handler = e.handler; });
  if (!handler) return {};
  queue(events::callbacks::event_to(
      std::move(handler), {events::NetworkEvent::BandwidthAssignment{
                              .relay = client.relay_address,
                              .difficulty = assignment->difficulty,
                              .assigned_bytes_per_second = assignment->total_bytes_per_second,
                              .upload_bytes_per_second = assignment->upload_bytes_per_second,
                              .download_bytes_per_second = assignment->download_bytes_per_second,
                              .assignment_generation = assignment->generation,
                              .work_quantum_bytes = assignment->work_quantum_bytes,
                              .cooperative_pacing = assignment->cooperative_pacing}}));
  return {};
}

}  // namespace vantor_client_lib::network
