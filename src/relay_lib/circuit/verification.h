// Circuit endpoint proofs: the endpoint of a circuit answers a verification request with an
// Ed25519 signature over a labelled digest that ties the answer to the request block and to the
// request's challenge, circuit and endpoint (both lengths hashed, so no two splits collide).
//
//   auto digest = verification::endpoint_proof_digest(block_digest, challenge, circuit_id, endpoint);
//   bool ok = asymmetric::signature_is_valid(endpoint_key, digest, signature);
//
// Also the reservation that lets one verification at a time run per circuit:
//
//   if (verification::reserve(manager, id)) run_verification();   // its guard ends the reservation
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace relay_lib::circuit {
class CircuitManager;
}

namespace relay_lib::circuit::verification {

using Digest = std::array<std::uint8_t, 32>;

Digest endpoint_proof_digest(const Digest& request_block_digest, const Digest& challenge, std::string_view circuit_id,
                             std::string_view endpoint);

// Under the insertion lock, marks the circuit as being verified; false when a verification
// already holds it, and false with a warning when the insertion lock is poisoned.
bool reserve(CircuitManager& manager, std::string_view circuit_id);

}  // namespace relay_lib::circuit::verification
