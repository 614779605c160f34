// The test relay's onion peeling: what each relay of a circuit does with a routed block's route
// entry, written from the wire format up (the hop signature is checked with BoringSSL's own
// Ed25519 verification, the message rebuilt here), so that a builder's fault shows as a peel
// that fails. Beside it, the opening of the hop layers of live session packets.
#include <openssl/curve25519.h>

#include <algorithm>

#include "common/blake3.h"
#include "common/random.h"
#include "relay_lib/circuit/hop_layers.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/onion_layer.h"
#include "support/test_relay.h"

namespace support {

namespace asymmetric = relay_lib::crypto::asymmetric;
namespace onion_layer = relay_lib::schema::onion_layer;

namespace {

// Rebuilds the message the block's author signs for one hop: domain, block digest, hop index, then
// the BLAKE3 hash of the sealed layer, in that order. Tying in the digest means a layer lifted
// onto another block no longer verifies.
std::array<std::uint8_t, 32> hop_message(std::span<const std::uint8_t, 32> block_digest, std::uint16_t hop_index,
                                         std::span<const std::uint8_t> sealed) {
  // The index goes in low byte first, whatever the host's byte order: hop 258 (0x0102) becomes
  // {0x02, 0x01}.
  const std::uint8_t index[2] = {static_cast<std::uint8_t>(hop_index & 0xff), static_cast<std::uint8_t>(hop_index >> 8)};
  common::Blake3 h;
  h.update(relay_lib::circuit::kCircuitHopDomain).update(block_digest).update(index).update(common::Blake3::hash(sealed));
  return h.finalize();
}

}  // namespace

// Peels from the first key inwards, choosing each later key by the next hop just revealed. With
// keys A, B and a route A, B, client, depth 0 opens with A and names B, depth 1 opens with B and
// names the client, which is no served identity, so two hops are returned without an error.
OnionPeel peel_onion(std::span<const RelayKey> keys, std::span<const std::uint8_t> route_entry,
                     std::span<const std::uint8_t, 32> block_digest, std::string_view author) {
  OnionPeel peel;
  // Returns the hops peeled so far along with the error, so a test can see how deep the onion was
  // good.
  auto fail = [&](std::string text) {
    peel.error = std::move(text);
    return peel;
  };
  auto owner = asymmetric::parse_verifying_key(author);
  if (!owner) return {{}, "block author: " + owner.error()};
  if (keys.empty()) return {{}, "the relay serves no identity"};
  const asymmetric::LocalSigningKey* relay = keys.front().get();
  std::vector<std::uint8_t> blob(route_entry.begin(), route_entry.end());
  // Every layer is peeled by another relay: at most one layer per served identity.
  for (std::size_t depth = 0; depth < keys.size(); ++depth) {
    auto layer = onion_layer::decode_layer(blob);
    if (!layer) return fail("hop layer: " + layer.error().text());
    // The length must be checked first, because ED25519_verify takes a bare pointer and reads 64
    // bytes from it.
    if (!layer->hop_signature || layer->hop_signature->size() != 64)
      return fail("hop layer without a 64-byte signature");
    const auto message = hop_message(block_digest, layer->hop_index, layer->encrypted_layer);
    // One key, the block author's, verifies every layer; the relays' own keys only open them.
    if (ED25519_verify(message.data(), message.size(), layer->hop_signature->data(), owner->bytes().data()) != 1)
      return fail("hop signature does not verify");
    auto opened = asymmetric::decrypt_from_sender(*relay, layer->encrypted_layer);
    if (!opened) return fail("hop layer does not open: " + opened.error());
    auto instruction = onion_layer::decode_hop_instruction(*opened);
    if (!instruction) return fail("hop instruction: " + instruction.error().text());
    PeeledHop hop{.relay = relay->identity().text(), .hop_index = layer->hop_index,
                  .next_hop = std::string(instruction->next_hop), .inner = {}};
    if (instruction->payload) hop.inner.assign(instruction->payload->begin(), instruction->payload->end());
    peel.hops.push_back(hop);
    // Forwarded to the next node: peeled on while it is an identity this relay serves.
    auto next = std::ranges::find_if(keys, [&](const RelayKey& k) { return k->identity().text() == hop.next_hop; });
    if (next == keys.end() || hop.inner.empty()) return peel;
    relay = next->get();
    // peel.hops already holds its own copy of the hop, so moving the inner bytes out leaves the
    // recorded hop whole.
    blob = std::move(hop.inner);
  }
  return fail("the onion has more layers than the relay serves identities");
}

// No route entry gives nullopt, which callers must tell apart from a peel that carries an error:
// the first is an unrouted block, the second a faulty one.
std::optional<OnionPeel> peel_block_route(std::span<const RelayKey> keys, const relay_lib::schema::block::View& block) {
  auto entry = block.first_route_entry();
  if (!entry) return std::nullopt;
  auto digest = relay_lib::schema::block::circuit_digest_of(block);
  if (!digest) return OnionPeel{{}, "block digest: " + digest.error()};
  return peel_onion(keys, *entry, *digest, block.pub_key().value_or(""));
}

namespace {
constexpr std::size_t kEphemeralBytes = 32, kSealHeaderBytes = 32 + 12;
constexpr std::size_t kKeptAgreements = 4096;
}  // namespace

HopLayerKeys::~HopLayerKeys() {
  for (auto& [_, key] : agreed_) common::random::wipe(key);
}

// Keeps one payload key per ephemeral key, so further layers sealed under the same ephemeral key
// skip the X25519 agreement. The lock is held through the agreement, so two threads meeting a new
// ephemeral key together agree only once.
common::Result<std::vector<std::uint8_t>, std::string> HopLayerKeys::open(std::span<const std::uint8_t> sealed) const {
  namespace asym = relay_lib::crypto::asymmetric;
  if (sealed.size() < kSealHeaderBytes) return std::unexpected(std::string("Payload too short"));
  Key ephemeral{};
  std::copy_n(sealed.begin(), kEphemeralBytes, ephemeral.begin());
  Key payload_key{};
  {
    std::lock_guard lock(mutex_);
    if (auto found = agreed_.find(ephemeral); found != agreed_.end()) {
      payload_key = found->second;
    } else {
      auto secret = asym::x25519_secret_from_signing_key(*key_);
      auto agreed = asym::derive_checked_payload_key(secret, ephemeral);
      common::random::wipe(secret);
      // Counted before the result is looked at, so failed agreements count too. They are not kept,
      // and the same ephemeral key is tried afresh next time.
      ++agreements_;
      if (!agreed) return std::unexpected("Decrypt: " + agreed.error().text());
      // Makes room before inserting: with 4096 keys kept, the next new ephemeral key wipes and
      // drops them all and is then the only entry. A dropped key costs another agreement when it
      // returns.
      if (agreed_.size() >= kKeptAgreements) {
        for (auto& [_, key] : agreed_) common::random::wipe(key);
        agreed_.clear();
      }
      payload_key = agreed_.emplace(ephemeral, *agreed).first->second;
      common::random::wipe(*agreed);
    }
  }
  // Works on a local copy outside the lock, so another thread emptying the map cannot pull the key
  // away during decryption.
  auto opened = asym::open_with_key(payload_key, sealed);
  common::random::wipe(payload_key);
  return opened;
}

std::size_t HopLayerKeys::agreements() const {
  std::lock_guard lock(mutex_);
  return agreements_;
}

}  // namespace support
