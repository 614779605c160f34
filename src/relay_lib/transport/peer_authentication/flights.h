// Flight chunks: the chunked AES-256-GCM format of peer-authentication payloads, and the start of
// a pending establishment record.
//
//   auto plain = flights::decrypt_chunked(key, ciphertext);   // all chunks, or the first error
//   auto pending = flights::new_pending();                    // fresh random request id
//
// A ciphertext is an 8-byte prefix (the caller's framing) then one framed chunk, or, from
// 1,048,613 bytes on, a sequence of framed chunks: L (u32 big-endian, the sealed length, never
// 0), a 12-byte nonce, then L bytes of ciphertext and tag. Nonces are not checked for order or
// reuse here: the envelope a payload carries is verified after decryption. A sequence is all or
// nothing: one bad chunk fails the payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "relay_lib/transport/peer_authentication/pending.h"

namespace relay_lib::transport::peer_authentication::flights {

using ChunkKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kPrefixBytes = 8;
inline constexpr std::size_t kChunkHeaderBytes = 16;        // length and nonce
inline constexpr std::size_t kSingleChunkThreshold = 0x100025;  // 1,048,613 bytes

// "Ciphertext too short", "Framed chunk length mismatch", or "Decryption failed: " and why.
common::Result<std::vector<std::uint8_t>, std::string> decrypt_chunk(const ChunkKey& key,
                                                                    std::span<const std::uint8_t> chunk);
// Also "Truncated chunk header", "Invalid ciphertext length" and "Truncated chunk data" for a
// sequence of chunks.
common::Result<std::vector<std::uint8_t>, std::string> decrypt_chunked(const ChunkKey& key,
                                                                      std::span<const std::uint8_t> ciphertext);

// A new record: 32 random bytes as request id, outcome in progress, reply slot empty.
std::shared_ptr<PendingPeerAuthentication> new_pending();

}  // namespace relay_lib::transport::peer_authentication::flights
