// BLAKE3: hash, keyed hash, key derivation and extendable output, incrementally.
//
//   common::Blake3 h;                       // or Blake3::keyed(key), Blake3::derive_key(context)
//   h.update(part1); h.update(part2);
//   auto digest = h.finalize();             // 32 bytes
//   h.finalize_xof(std::span(out));         // any length, from output position 0
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace common {

class Blake3 {
 public:
  static constexpr std::size_t kOutLen = 32;
  static constexpr std::size_t kKeyLen = 32;
  using Digest = std::array<std::uint8_t, kOutLen>;

  Blake3();
  static Blake3 keyed(std::span<const std::uint8_t, kKeyLen> key);
  static Blake3 derive_key(std::string_view context);

  Blake3& update(std::span<const std::uint8_t> input);
  Blake3& update(std::string_view input) {
    return update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  }

  // Both leave the hasher unchanged, so more input may follow.
  Digest finalize() const;
  void finalize_xof(std::span<std::uint8_t> out) const;

  // One-shot helpers.
  static Digest hash(std::span<const std::uint8_t> input);
  static Digest keyed_hash(std::span<const std::uint8_t, kKeyLen> key, std::span<const std::uint8_t> input);
  static Digest derive(std::string_view context, std::span<const std::uint8_t> key_material);

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t chunk_counter;
    std::array<std::uint8_t, 64> block;
    std::uint8_t block_len;
    std::uint8_t blocks_compressed;
    std::uint32_t flags;
  };

  Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  std::array<std::uint32_t, 8> key_;
  std::uint32_t flags_;
  ChunkState chunk_;
  std::array<std::array<std::uint32_t, 8>, 54> cv_stack_;
  std::uint8_t cv_stack_len_ = 0;
};

}  // namespace common
