// Building session envelopes: a block checked against its owner, its original-route entry as
// the first circuit hop, 2 to 13 session proofs, and the size bounded before and after building.
// The routed block before it (sealed layers, mining, per-hop tags) is circuit::session_envelope's.
//
//   auto prepared = session_envelope::prepare(owner_key, transfer->block, transfer->tags);
//   if (prepared) auto bytes = session_envelope::encode(*prepared);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/schema/wire_envelope.h"

namespace relay_lib::schema::session_envelope {

using wire_envelope::SessionEnvelopeError;

struct SessionProofEntry {
  std::array<std::uint8_t, 32> session_id{};
  std::array<std::uint8_t, 32> tag{};
  std::uint64_t sequence = 0;
};

// The checked input of `encode`; it borrows the block bytes and the proofs.
struct PreparedSessionEnvelope {
  crypto::asymmetric::IdentityText owner;  // in place: a packet's envelope costs no allocation for it
  std::span<const std::uint8_t> block_bytes;
  std::span<const SessionProofEntry> proofs;
  std::optional<std::string> target{};
  std::optional<std::span<const std::uint8_t>> circuit_hop{};
  // The `timestamp` of the block prepare verified (0 when absent). The envelope encode writes
  // carries these very block bytes, so this is what check_signing reads of it.
  std::int64_t block_timestamp = 0;
};

common::Result<PreparedSessionEnvelope, SessionEnvelopeError> prepare(const crypto::asymmetric::IdentityKey& owner,
                                                                     std::span<const std::uint8_t> block_bytes,
                                                                     std::span<const SessionProofEntry> proofs);
// The same for block bytes read under the session block limits as they were serialized: the
// block rules run on that reading (wire_envelope::check_session_block with it).
common::Result<PreparedSessionEnvelope, SessionEnvelopeError> prepare(const crypto::asymmetric::IdentityKey& owner,
                                                                     std::span<const std::uint8_t> block_bytes,
                                                                     std::span<const SessionProofEntry> proofs,
                                                                     const block::SessionReading& reading);
common::Result<std::vector<std::uint8_t>, SessionEnvelopeError> encode(const PreparedSessionEnvelope& prepared);

}  // namespace relay_lib::schema::session_envelope
