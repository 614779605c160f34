// How a transfer of n bytes divides into numbered chunks of 49,152 bytes: chunk i starts at byte
// 49,152 × i (in 64 bits) and exists only while that start lies inside the transfer; only the last
// chunk may be shorter, and an empty transfer has none.
//
//   auto chunk = file_transfer::chunk_length(100'000, 2);   // {.exists = true, .length = 1'696}
//   if (!chunk.exists) refuse();
#pragma once

#include <algorithm>
#include <cstdint>

#include "relay_lib/schema/file_transfer.h"

namespace vantor_client_lib::file_transfer {

inline constexpr std::uint64_t kChunkBytes = relay_lib::schema::file_transfer::kChunkBytes;

struct ChunkLength {
  bool exists = false;
  std::uint32_t length = 0;  // 0 when the chunk does not exist
  friend bool operator==(const ChunkLength&, const ChunkLength&) = default;
};

constexpr std::uint64_t chunk_offset(std::uint32_t index) { return kChunkBytes * index; }

constexpr ChunkLength chunk_length(std::uint64_t total, std::uint32_t index) {
  const std::uint64_t start = chunk_offset(index);
  if (start >= total) return {};
  return {.exists = true, .length = static_cast<std::uint32_t>(std::min(total - start, kChunkBytes))};
}

}  // namespace vantor_client_lib::file_transfer
