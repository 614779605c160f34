// RelayIdentityState: the registration of one local identity on one relay connection, made once
// the channel handshake has authenticated that identity there. It ties the identity to what holds
// state for the connection: the identity's pacing states (the connection's budget in each), the
// circuit manager (which tags the identity's difficulty entry at the relay with the registration
// number) and the difficulty table this relay demands of the identity. Shared by the identity's
// relay client and its tasks; the connection's `identity_states` map holds it weakly.
//
//   auto state = RelayIdentityState::create({.identity = id, .circuits = manager, ...});
//   states->insert(id, state);                       // weak
//   auto d = state->difficulties.relay_policy(relay);
//
// When the last holder lets it go: the connection's budget is withdrawn from the download and
// then the upload pacing, its own entry (and only its own) leaves the registry, and, once a relay
// identity is known, the circuit manager drops the identity's entry of this registration number.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/poison_mutex.h"
#include "common/sharded_map.h"
#include "relay_lib/pow/controller.h"
#include "relay_lib/schema/bandwidth_assignment.h"
#include "vantor_client_lib/application.h"

namespace relay_lib::circuit {
class CircuitManager;
}

namespace vantor_client_lib::client {

class RelayIdentitySlot;
struct RelayIdentityState;
// A connection's registry: local identity text -> its registration, held weakly.
using IdentityStates = common::ShardedMap<std::string, std::weak_ptr<RelayIdentityState>>;

struct RelayIdentityState {
  struct Inputs {
    std::string identity;
    std::shared_ptr<relay_lib::circuit::CircuitManager> circuits;
    std::shared_ptr<RelayIdentitySlot> relay_identity;
    std::shared_ptr<IdentityStates> registry;  // held weakly
    std::shared_ptr<DownloadPacing> download_pacing;
    std::shared_ptr<UploadPacing> upload_pacing;
    std::uint64_t connection_key = 0;  // names the connection's budget in both pacing states
  };
  // Takes the next registration number of the circuit manager. Cannot fail.
  static std::shared_ptr<RelayIdentityState> create(Inputs inputs);
  ~RelayIdentityState();
  RelayIdentityState(const RelayIdentityState&) = delete;
  RelayIdentityState& operator=(const RelayIdentityState&) = delete;

  // Whether the registry entry `entry` is this registration (also once it has expired).
  bool is(const std::weak_ptr<RelayIdentityState>& entry) const;

  const std::string identity;
  const std::shared_ptr<relay_lib::circuit::CircuitManager> circuits;
  const std::shared_ptr<RelayIdentitySlot> relay_identity;
  const std::weak_ptr<IdentityStates> registry;
  const std::shared_ptr<DownloadPacing> download_pacing;
  const std::shared_ptr<UploadPacing> upload_pacing;
  // The registration number: orders the connections of one (relay, identity) pair, so that the
  // circuit manager refuses what a superseded connection delivers.
  const std::uint64_t connection_epoch;
  const std::uint64_t budget_id;
  // Relay identity text -> the proof of work that relay demands of this identity.
  relay_lib::pow::controller::DifficultyController difficulties;
  // The bandwidth assignment in force on this connection for this identity. Its write lock is
  // held across a whole adoption, so that two never interleave; an adoption left by an exception
  // poisons it, and every later reader and writer then fails without touching the value.
  struct Assignment {
    mutable common::PoisonSharedMutex mutex;
    std::optional<relay_lib::schema::bandwidth_assignment::Assignment> value;
  } assignment;

 private:
  RelayIdentityState(Inputs inputs, std::uint64_t number);
  std::weak_ptr<RelayIdentityState> self_;
};

}  // namespace vantor_client_lib::client
