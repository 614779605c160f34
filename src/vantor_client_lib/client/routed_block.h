// Routed blocks of a relay client: a block for a target prepared over a circuit (the circuit
// manager's route preparation), the same block prepared again when only its timestamp must be
// renewed, and a message encrypted end to end for its target before its block is prepared.
//
//   auto block = client::prepare_routed_block(*circuits, target, payload, difficulty, signing, circuit_id);
//   auto again = client::refresh_routed_block(keys, *block, target, circuit_id, signing);
//   auto sealed = client::encrypt_routed_block(keys, target, message, std::nullopt, signing, std::nullopt);
//
// The key agreed with a target, and the target's X25519 key, are kept in the client's tables
// once worked out: resending to one target costs one lookup. Nothing is kept when the target's
// text is no identity key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/sharded_map.h"
#include "relay_lib/circuit/route/preparation.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/pow/difficulty.h"

namespace relay_lib::circuit {
class CircuitManager;
}

namespace vantor_client_lib::client {

using PreparedRoutedBlock = relay_lib::circuit::route::PreparedRoute;

// What the routed-block operations take of a relay client: its circuit manager, its key caches,
// its X25519 sender key pair (borrowed for the call), and the floor difficulty its blocks are
// mined at.
struct RoutedBlockKeys {
  std::shared_ptr<relay_lib::circuit::CircuitManager> circuits;
  std::shared_ptr<common::ShardedMap<std::string, std::array<std::uint8_t, 32>>> recipient_public_keys;
  std::shared_ptr<common::ShardedMap<std::string, std::array<std::uint8_t, 32>>> recipient_shared_keys;
  std::span<const std::uint8_t, 32> session_secret;
  std::span<const std::uint8_t, 32> session_public;
  relay_lib::pow::difficulty::Difficulty floor{};
};

// The circuit manager's route preparation for the payload (a copy), along `route` (a circuit
// id) when one is given; its failure text as it stands.
common::Result<PreparedRoutedBlock, std::string> prepare_routed_block(
    relay_lib::circuit::CircuitManager& circuits, std::string_view target, std::span<const std::uint8_t> payload,
    const relay_lib::pow::difficulty::Difficulty& difficulty,
    const std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey>& signing,
    std::optional<std::string_view> route);

// A new block (new timestamp, new signature) with the old block's payload, which is taken out of
// it, prepared at the floor difficulty along `route`: "routed block changed circuits while
// refreshing its timestamp" when it came out on another circuit.
common::Result<PreparedRoutedBlock, std::string> refresh_routed_block(
    const RoutedBlockKeys& client, PreparedRoutedBlock& block, std::string_view target, std::string_view route,
    const std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey>& signing);

// The payload table of the serialized message (and the optional text) sealed with the key agreed
// with the target, naming session_public as the sender, in a block prepared at the floor
// difficulty. "Failed to parse target public key for encryption", "Failed to derive X25519 key
// for encryption", the encryption's or the preparation's text.
common::Result<PreparedRoutedBlock, std::string> encrypt_routed_block(
    const RoutedBlockKeys& client, std::string_view target, std::span<const std::uint8_t> message,
    std::optional<std::string_view> text, const std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey>& signing,
    std::optional<std::string_view> route);

}  // namespace vantor_client_lib::client
