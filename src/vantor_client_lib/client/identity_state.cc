#include "vantor_client_lib/client/identity_state.h"

#include "relay_lib/circuit/identity_difficulty.h"
#include "vantor_client_lib/client/relay_client.h"

namespace vantor_client_lib::client {

RelayIdentityState::RelayIdentityState(Inputs inputs, std::uint64_t number)
    : identity(std::move(inputs.identity)),
      circuits(std::move(inputs.circuits)),
      relay_identity(std::move(inputs.relay_identity)),
      registry(inputs.registry),
      download_pacing(std::move(inputs.download_pacing)),
      upload_pacing(std::move(inputs.upload_pacing)),
      connection_epoch(number),
      budget_id(inputs.connection_key) {}

std::shared_ptr<RelayIdentityState> RelayIdentityState::create(Inputs inputs) {
  const std::uint64_t number = relay_lib::circuit::identity_difficulty::next_registration(*inputs.circuits);
  std::shared_ptr<RelayIdentityState> state(new RelayIdentityState(std::move(inputs), number));
  state->self_ = state;
  return state;
}

bool RelayIdentityState::is(const std::weak_ptr<RelayIdentityState>& entry) const {
  return !entry.owner_before(self_) && !self_.owner_before(entry);
}

RelayIdentityState::~RelayIdentityState() {
  if (download_pacing) download_pacing->apply_assignment(budget_id, std::nullopt);
  if (upload_pacing) upload_pacing->apply_assignment(budget_id, std::nullopt);
  if (auto states = registry.lock()) {
    (void)states->remove_if(identity, [this](const std::weak_ptr<RelayIdentityState>& entry) { return is(entry); });
  }
  if (auto relay = relay_identity ? relay_identity->read() : std::nullopt) {
    (void)relay_lib::circuit::identity_difficulty::release(*circuits, *relay, identity, connection_epoch);
  }
}

}  // namespace vantor_client_lib::client
