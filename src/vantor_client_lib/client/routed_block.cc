#include "vantor_client_lib/client/routed_block.h"

#include <algorithm>

#include "common/random.h"
#include "common/result.h"
#include "relay_lib/circuit/route/preparation.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/schema/application_payload.h"

namespace vantor_client_lib::client {

namespace asymmetric = relay_lib::crypto::asymmetric;
using Key32 = std::array<std::uint8_t, 32>;

common::Result<PreparedRoutedBlock, std::string> prepare_routed_block(
    relay_lib::circuit::CircuitManager& circuits, std::string_view target, std::span<const std::uint8_t> payload,
    const relay_lib::pow::difficulty::Difficulty& difficulty,
    const std::shared_ptr<const asymmetric::LocalSigningKey>& signing, std::optional<std::string_view> route) {
  std::optional<std::string> fixed;
  if (route) fixed.emplace(*route);
  auto prepared = relay_lib::circuit::prepare_route(circuits, target, std::vector<std::uint8_t>(payload.begin(), payload.end()), difficulty,
                                         signing, fixed ? std::optional<std::string_view>(*fixed) : std::nullopt);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return std::move(*prepared);
}

common::Result<PreparedRoutedBlock, std::string> refresh_routed_block(
    const RoutedBlockKeys& client, PreparedRoutedBlock& block, std::string_view target, std::string_view route,
    const std::shared_ptr<const asymmetric::LocalSigningKey>& signing) {
  std::vector<std::uint8_t> payload = std::move(block.block.data);
  block.block.data.clear();
  auto renewed = prepare_routed_block(*client.circuits, target, payload, client.floor, signing, route);
  if (!renewed) return renewed;
  if (renewed->circuit_id != route) return std::unexpected(std::string("routed block changed circuits while refreshing its timestamp"));
  return renewed;
}

namespace {

// The key agreed with the target, from the cache or worked out and cached.
common::Result<Key32, std::string> shared_key(const RoutedBlockKeys& client, std::string_view target) {
  if (auto known = client.recipient_shared_keys->get(target)) return *known;
  Key32 public_key{};
  if (auto cached = client.recipient_public_keys->get(target)) {
    public_key = *cached;
  } else {
    auto identity = asymmetric::parse_verifying_key(target);
    if (!identity) return std::unexpected(std::string("Failed to parse target public key for encryption"));
    public_key = identity->montgomery();
    if (std::ranges::all_of(public_key, [](std::uint8_t b) { return b == 0; }))
      return std::unexpected(std::string("Failed to derive X25519 key for encryption"));
    client.recipient_public_keys->insert(std::string(target), public_key);
  }
  Key32 secret{};
  std::ranges::copy(client.session_secret, secret.begin());
  auto agreed = asymmetric::derive_checked_payload_key(secret, public_key);
  common::random::wipe(secret);
  if (!agreed) return std::unexpected(agreed.error().text());
  client.recipient_shared_keys->insert(std::string(target), *agreed);
  return *agreed;
}

}  // namespace

common::Result<PreparedRoutedBlock, std::string> encrypt_routed_block(
    const RoutedBlockKeys& client, std::string_view target, std::span<const std::uint8_t> message,
    std::optional<std::string_view> text, const std::shared_ptr<const asymmetric::LocalSigningKey>& signing,
    std::optional<std::string_view> route) {
  auto key = shared_key(client, target);
  if (!key) return std::unexpected(std::move(key.error()));
  const auto payload = relay_lib::schema::application_payload::encode_payload_messages(message, false, text);
  Key32 sender{};
  std::ranges::copy(client.session_public, sender.begin());
  auto sealed = asymmetric::seal_with_key(*key, sender, payload);
  common::random::wipe(*key);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return prepare_routed_block(*client.circuits, target, *sealed, client.floor, signing, route);
}

}  // namespace vantor_client_lib::client
