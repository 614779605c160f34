// A relay's bandwidth assignment for one identity on one connection: adopted through the circuit
// manager's identity difficulty registry, installed as the difficulty this relay demands, and fed
// to the identity's pacing; withdrawn; and the relay's later updates (command 20).
#include <mutex>
#include <variant>

#include "common/result.h"
#include "common/poison_mutex.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/failure_text.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/signed_timestamp.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/client/relay_client.h"

namespace vantor_client_lib::client {

namespace block = relay_lib::schema::block;
namespace envelope = relay_lib::schema::envelope;
namespace policy = relay_lib::pow::policy;
namespace quic_client = relay_lib::transport::quic_client;
namespace failure_text = relay_lib::failure_text;
using relay_lib::circuit::AssignmentInstallError;

namespace {

constexpr std::string_view kNoRelay = "relay identity is unavailable";
constexpr std::string_view kUpdateOrigin = "relay bandwidth update origin or target is invalid";
constexpr std::string_view kUpdateProof = "relay bandwidth update proof, identity or timestamp is invalid";

using relay_client::fail;

// A policy reaches a budget only while the connection is open, and is taken back when the
// connection closed meanwhile, so a closing connection never leaves a policy behind.
template <typename Pacing>
void apply_policy(const RelayClient& client, Pacing& pacing, std::uint64_t budget, std::optional<PacingPolicy> policy) {
  const auto open = [&] { return client.transport && quic_client::connection_is_open(*client.transport); };
  if (!open()) {
    pacing.apply_assignment(budget, std::nullopt);
    return;
  }
  pacing.apply_assignment(budget, policy);
  if (policy && !open()) pacing.apply_assignment(budget, std::nullopt);
}

void set_pacing(const RelayClient& client, std::optional<PacingPolicy> upload, std::optional<PacingPolicy> download) {
  const RelayIdentityState& state = *client.identity_state;
  if (state.upload_pacing) apply_policy(client, *state.upload_pacing, state.budget_id, upload);
  if (state.download_pacing) apply_policy(client, *state.download_pacing, state.budget_id, download);
}

// Under the assignment's write lock: no difficulty, no assignment, no pacing.
void reset(const RelayClient& client, std::string_view relay, std::optional<Assignment>& in_force) {
  client.identity_state->difficulties.remove_relay_policy(relay);
  in_force.reset();
  set_pacing(client, std::nullopt, std::nullopt);
}

}  // namespace

common::Result<void, std::string> RelayClient::apply_bandwidth_assignment(const Assignment& assignment,
                                                                         const BlockRecord& block) const {
  auto relay = relay_identity->read();
  if (!relay) return fail(kNoRelay);
  if (block.pub_key != *relay || !block.route.empty()) {
    return fail("relay bandwidth assignment block identity or route is invalid");
  }
  RelayIdentityState& state = *identity_state;
  common::PoisonWriteGuard lock(state.assignment.mutex);
  if (lock.poisoned()) return std::unexpected(failure_text::lock_poisoned(lock, failure_text::kBandwidthAssignmentLock));
  auto adopted = relay_lib::circuit::identity_difficulty::apply(*circuits, *relay, identity, state.connection_epoch, assignment);
  if (!adopted) {
    const auto& error = adopted.error();
    switch (error.kind) {
      case AssignmentInstallError::Kind::Superseded: return {};  // a newer connection holds it
      case AssignmentInstallError::Kind::Stale: return std::unexpected(error.text());
      case AssignmentInstallError::Kind::OutOfBounds:
      case AssignmentInstallError::Kind::Unavailable:
        reset(*this, *relay, state.assignment.value);
        return std::unexpected(error.text());
    }
    return std::unexpected(error.text());
  }
  if (auto installed = state.difficulties.set_relay_policy(*relay, assignment.difficulty, assignment.work_quantum_bytes);
      !installed) {
    return std::unexpected(std::move(installed.error()));
  }
  state.assignment.value = assignment;
  std::optional<PacingPolicy> upload, download;
  if (assignment.cooperative_pacing) {
    upload = PacingPolicy{assignment.upload_bytes_per_second, assignment.work_quantum_bytes};
    download = PacingPolicy{assignment.download_bytes_per_second, assignment.work_quantum_bytes};
  }
  set_pacing(*this, upload, download);
  return {};
}

common::Result<void, std::string> RelayClient::withdraw_bandwidth_assignment(std::string_view relay) const {
  RelayIdentityState& state = *identity_state;
  common::PoisonWriteGuard lock(state.assignment.mutex);
  if (lock.poisoned()) return std::unexpected(failure_text::lock_poisoned(lock, failure_text::kBandwidthAssignmentLock));
  auto withdrawn = relay_lib::circuit::identity_difficulty::reset(*circuits, relay, identity, state.connection_epoch);
  if (!withdrawn) {
    switch (withdrawn.error().kind) {
      // An adopted assignment of this connection, or a newer connection, stays in force.
      case AssignmentInstallError::Kind::Stale:
      case AssignmentInstallError::Kind::Superseded: return {};
      default: return std::unexpected(withdrawn.error().text());
    }
  }
  reset(*this, relay, state.assignment.value);
  return {};
}

common::Result<void, std::string> RelayClient::apply_bandwidth_update(std::span<const std::uint8_t> frame) const {
  // The envelope's signature, its block's author and its command binding; nothing hashed yet.
  auto opened = envelope::verify_signed(frame, {.before_proof = true});
  if (!opened) return std::unexpected(std::move(opened.error()));
  const auto* env = &opened->envelope;
  const auto* view = &opened->block;

  // Origin and target before the block is decoded.
  auto relay = relay_identity->read();
  const bool routed = env->circuit_hop || env->circuit_proof || (env->has_ttl && env->ttl != 0);
  if (opened->kind != envelope::Kind::Command || env->cmd != policy::kBandwidthAssignmentCommand ||
      env->pub_key != relay.value_or("") || env->target != identity || routed) {
    return fail(kUpdateOrigin);
  }

  auto record = block::from_bytes(env->data);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!relay_lib::signed_timestamp::within_skew(view->timestamp()) || record->pub_key != env->pub_key) {
    return fail(kUpdateProof);
  }
  // The claim against the command's rule before the proof is hashed; a declared cost above the
  // ceiling is refused as a proof that cannot be checked.
  const auto* rules = std::get_if<std::shared_ptr<const policy::PowPolicy>>(&circuits->command_difficulty);
  if (!rules) return std::unexpected(std::get<std::string>(circuits->command_difficulty));
  if (auto claim = (*rules)->check_claim(record->difficulty, policy::kBandwidthAssignmentCommand, std::nullopt); !claim) {
    if (claim.error().kind == policy::PowClaimError::Kind::CostAboveCeiling) return fail(kUpdateProof);
    return std::unexpected(claim.error().text());
  }
  auto proof = block::check_proof(*view, std::nullopt);
  if (!proof || !*proof) return fail(kUpdateProof);

  auto assignment = relay_lib::schema::bandwidth_assignment::decode(record->data);
  if (!assignment) return std::unexpected(assignment.error().text());
  return apply_bandwidth_assignment(*assignment, *record);
}

common::Result<std::optional<Assignment>, std::string> RelayClient::bandwidth_snapshot() const {
  if (!identity_state) return std::nullopt;
  std::shared_lock lock(identity_state->assignment.mutex);
  if (identity_state->assignment.mutex.poisoned())
    return std::unexpected(failure_text::lock_poisoned(lock, failure_text::kBandwidthAssignmentLock));
  return identity_state->assignment.value;
}

void RelayClient::release_pacing() const {
  if (!identity_states) return;
  std::vector<std::shared_ptr<RelayIdentityState>> live;
  identity_states->for_each([&](const std::string&, const std::weak_ptr<RelayIdentityState>& entry) {
    if (auto state = entry.lock()) live.push_back(std::move(state));
  });
  // Applied outside the registry's shard locks; a state released meanwhile withdraws by itself.
  for (const auto& state : live) {
    if (state->download_pacing) state->download_pacing->apply_assignment(state->budget_id, std::nullopt);
    if (state->upload_pacing) state->upload_pacing->apply_assignment(state->budget_id, std::nullopt);
  }
}

}  // namespace vantor_client_lib::client
