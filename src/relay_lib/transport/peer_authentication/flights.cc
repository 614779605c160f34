/*
 * Opens framed AES-256-GCM chunks, joins their plaintext, and creates pending records with a
 * random request id. The total size decides between a single chunk and a walk over several, and
 * both ways end in decrypt_chunk.
 */
#include "relay_lib/transport/peer_authentication/flights.h"

#include "common/random.h"
#include "common/result.h"
#include "relay_lib/crypto/payload_encryption.h"

namespace relay_lib::transport::peer_authentication::flights {

namespace {

using Plain = common::Result<std::vector<std::uint8_t>, std::string>;

// Needs at least 4 bytes, which both callers check first. The bytes 00 00 01 10 read as 272.
std::uint32_t read_length(std::span<const std::uint8_t> at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

}  // namespace

Plain decrypt_chunk(const ChunkKey& key, std::span<const std::uint8_t> chunk) {
  if (chunk.size() < kChunkHeaderBytes + 1) return std::unexpected("Ciphertext too short");
  // Held in 64 bits so that adding the header size cannot wrap. The match is exact: a sealed
  // length of 32 needs a chunk of 48 bytes.
  const std::uint64_t sealed = read_length(chunk);
  if (sealed == 0 || chunk.size() != sealed + kChunkHeaderBytes) return std::unexpected("Framed chunk length mismatch");
  // A fresh key schedule per chunk: chunks share nothing but the key bytes.
  auto cipher = crypto::asymmetric::PayloadCipher::from_key(key);
  if (!cipher) return std::unexpected("Decryption failed: " + cipher.error().text());
  auto plain = cipher->open(chunk.subspan(4, 12), chunk.subspan(kChunkHeaderBytes));
  if (!plain) return std::unexpected("Decryption failed: the authentication tag does not verify");
  return std::move(*plain);
}

Plain decrypt_chunked(const ChunkKey& key, std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() < kPrefixBytes) return std::unexpected("Ciphertext too short");
  const auto rest = ciphertext.subspan(kPrefixBytes);
  // Below the threshold, bytes after the first chunk are a length mismatch, not a second chunk.
  if (ciphertext.size() < kSingleChunkThreshold) return decrypt_chunk(key, rest);
  std::vector<std::uint8_t> out;
  std::size_t offset = 0;
  while (offset < rest.size()) {
    const auto left = rest.subspan(offset);
    if (left.size() < kChunkHeaderBytes) return std::unexpected("Truncated chunk header");
    const std::uint64_t sealed = read_length(left);
    if (sealed == 0) return std::unexpected("Invalid ciphertext length");
    if (left.size() < sealed + kChunkHeaderBytes) return std::unexpected("Truncated chunk data");
    // The slice has exactly the framed size, so decrypt_chunk's length checks hold and an error
    // from it comes from the cipher steps.
    auto plain = decrypt_chunk(key, left.first(sealed + kChunkHeaderBytes));
    if (!plain) return std::unexpected(std::move(plain.error()));
    out.insert(out.end(), plain->begin(), plain->end());
    // Moves on by at least 17 bytes, since a zero length was refused, so the loop ends.
    offset += sealed + kChunkHeaderBytes;
  }
  return out;
}

std::shared_ptr<PendingPeerAuthentication> new_pending() {
  return std::make_shared<PendingPeerAuthentication>(common::random::bytes<32>());
}

}  // namespace relay_lib::transport::peer_authentication::flights
