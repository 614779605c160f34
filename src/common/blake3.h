// BLAKE3: hash, keyed hash, key derivation and extendable output, incrementally. Runs on the
// official C implementation, which picks the CPU's widest SIMD kernels at run time.
//
//   common::Blake3 h;                       // or Blake3::keyed(key), Blake3::derive_key(context)
//   h.update(part1); h.update(part2);
//   auto digest = h.finalize();             // 32 bytes
//   h.finalize_xof(std::span(out));         // any length, from output position 0
//
// A hasher is a plain value: copying a prepared one (say, a derive-key hasher whose context is
// already absorbed) is cheaper than preparing it again. The one-shot helpers are the fastest way
// to hash one contiguous input.
#pragma once

#include <array>
#include <cstddef>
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

  // Copies only the part of the state in use (the stack of subtree values grows with the input).
  Blake3(const Blake3& other) noexcept;
  Blake3& operator=(const Blake3& other) noexcept;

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
  struct Uninitialised {};
  explicit Blake3(Uninitialised) noexcept {}

  // The C library's hasher, opaque here so that includers do not see its declarations;
  // common/blake3.cc checks that size and alignment match.
  static constexpr std::size_t kStateSize = 1912;
  static constexpr std::size_t kStateAlign = 8;
  alignas(kStateAlign) std::byte state_[kStateSize];
};

}  // namespace common
