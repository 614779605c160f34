// Circuit endpoint proofs: the endpoint of a circuit answers a verification request with an
// Ed25519 signature over a labelled digest that ties the answer to the request block and to the
// request's challenge, circuit and endpoint (both lengths hashed, so no two splits collide).
//
//   auto digest = verification::endpoint_proof_digest(block_digest, challenge, circuit_id, endpoint);
//   bool ok = asymmetric::signature_is_valid(endpoint_key, digest, signature);
//
// The owner's check of an endpoint's answer against its pending verification, and the opening of
// a hop's encrypted challenge response:
//
//   bool done = verification::complete(pending, request_block, answer);   // at most once
//   auto token = verification::open_hop_challenge(sealed, *local, hop, request_id, context, digest);
//
// Also the reservation that lets one verification at a time run per circuit:
//
//   if (verification::reserve(manager, id)) run_verification();   // its guard ends the reservation
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "relay_lib/circuit/pending_verification.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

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

// True when the answer proves the request block's endpoint and completed a pending verification,
// whose receipts it then delivered; false on any failure, and then nothing is removed.
bool complete(PendingCircuitVerification& pending, std::span<const std::uint8_t> request_block,
              std::span<const std::uint8_t> answer);

// A circuit verification response as a relay delivers it (command 36): `data` is a block whose
// own data is the endpoint's answer, `circuit_proof` the request block the answer is for. True
// when the answer proves the request's endpoint and completed the set-up exchange awaiting it
// (`complete`); false on any failure, with nothing changed.
bool accept_response(CircuitManager& manager, std::span<const std::uint8_t> data,
                     std::span<const std::uint8_t> circuit_proof);

// Opens the hop's challenge response, sealed to the local identity and signed by the hop; the
// hop's session setup token, or the first failure's text ("Hop challenge does not match its
// offer" when it answers another offer).
common::Result<Digest, std::string> open_hop_challenge(std::span<const std::uint8_t> ciphertext,
                                                       const crypto::asymmetric::LocalSigningKey& local,
                                                       const crypto::asymmetric::IdentityKey& hop, const Digest& request_id,
                                                       const Digest& context, const Digest& block_digest);

}  // namespace relay_lib::circuit::verification
