#include "vantor_client_lib/network/delivery_tables.h"

#include <algorithm>
#include <set>

namespace vantor_client_lib::network {
DeliveryTables::DeliveryTables(NetworkManagerConfig config, common::rt::Runtime& runtime,
                               std::shared_ptr<relay_lib::transport::quic_client::Resolver> resolver,
                               std::shared_ptr<common::rt::Clock> clock, std::string instance_id,
                               std::shared_ptr<relay_lib::circuit::CircuitManager> circuits)
    : RelayTable(std::move(config), runtime, std::move(resolver), std::move(clock), std::move(instance_id),
                 std::move(circuits)),
      attempt_ledger(this->circuits, 256, common::Duration::from_secs(30)),
      evidence_ledger(this->circuits, 32, common::Duration::from_secs(10)),
      stream_state(std::make_shared<StreamState>()),
      ack(this->runtime),
      dedup_ledger(DedupLedger::create(monotonic_clock())) {}

DeliveryTables::~DeliveryTables() = default;

std::vector<std::pair<std::string, std::shared_ptr<events::NetworkEvents>>> DeliveryTables::identities_by_pending() const {
  const std::set<std::string> senders = pending_deliveries.sender_identities();
  std::vector<std::pair<std::string, std::shared_ptr<events::NetworkEvents>>> out;
  identities.for_each([&](const std::string& id, const IdentityEntry& e) { out.emplace_back(id, e.handler); });
  std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    const bool pa = senders.contains(a.first), pb = senders.contains(b.first);
    if (pa != pb) return pa;
    return a.first < b.first;
  });
  return out;
}
}  // namespace vantor_client_lib::network
