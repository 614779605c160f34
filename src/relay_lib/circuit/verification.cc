#include "relay_lib/circuit/verification.h"

#include <mutex>

#include "common/blake3.h"
#include "common/log.h"
#include "relay_lib/circuit/manager.h"

namespace relay_lib::circuit::verification {
namespace {

// Prefixed to every endpoint-proof digest; the same at every node.
constexpr std::string_view kEndpointProofLabel = "vantorlink circuit endpoint proof v1";
static_assert(kEndpointProofLabel.size() == 36);

void update_length(common::Blake3& h, std::size_t n) {
  std::array<std::uint8_t, 8> le;
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i));
  h.update(le);
}

}  // namespace

Digest endpoint_proof_digest(const Digest& request_block_digest, const Digest& challenge, std::string_view circuit_id,
                             std::string_view endpoint) {
  common::Blake3 h;
  h.update(kEndpointProofLabel);
  h.update(request_block_digest);
  h.update(challenge);
  update_length(h, circuit_id.size());
  h.update(circuit_id);
  update_length(h, endpoint.size());
  h.update(endpoint);
  return h.finalize();
}

bool reserve(CircuitManager& manager, std::string_view circuit_id) {
  common::PoisonGuard lock(*manager.insertion_lock);
  if (lock.poisoned()) {
    common::log::warn("relay_lib::circuit::verification", "Circuit insertion lock unavailable; refusing verification reservation",
                      {{"circuit_id", circuit_id}});
    return false;
  }
  return manager.verification_reservations->try_insert(std::string(circuit_id), std::monostate{});
}

}  // namespace relay_lib::circuit::verification
