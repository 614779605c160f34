#include "common/blake3.h"

#include <blake3.h>

#include <cstddef>
#include <cstring>
#include <new>

namespace common {
namespace {

blake3_hasher* raw(std::byte* state) { return std::launder(reinterpret_cast<blake3_hasher*>(state)); }
const blake3_hasher* raw(const std::byte* state) { return std::launder(reinterpret_cast<const blake3_hasher*>(state)); }

// The C library detects the CPU's features on first use and keeps them in a plain global, which
// two threads hashing for the first time would write at once. Detecting them here, inside the
// thread-safe initialisation of a local static, orders that one write before every later use.
void detect_cpu_features() {
  static const bool detected = [] {
    blake3_hasher h;
    blake3_hasher_init(&h);
    std::uint8_t out[1];
    blake3_hasher_finalize(&h, out, sizeof out);
    return true;
  }();
  (void)detected;
}

// Only these bytes of a hasher are ever read: its key, the chunk being hashed, and the stack
// entries below its length.
std::size_t live_bytes(const blake3_hasher* h) {
  return offsetof(blake3_hasher, cv_stack) + std::size_t{h->cv_stack_len} * BLAKE3_OUT_LEN;
}

// A hasher on the stack, started by `init`, over one input: nothing is copied or cleared first.
template <class Init>
Blake3::Digest one_shot(Init init, std::span<const std::uint8_t> input) {
  detect_cpu_features();
  blake3_hasher h;
  init(&h);
  blake3_hasher_update(&h, input.data(), input.size());
  Blake3::Digest d;
  blake3_hasher_finalize(&h, d.data(), d.size());
  return d;
}

}  // namespace

Blake3::Blake3() {
  static_assert(sizeof(blake3_hasher) == kStateSize && alignof(blake3_hasher) <= kStateAlign);
  detect_cpu_features();
  blake3_hasher_init(raw(state_));
}

Blake3 Blake3::keyed(std::span<const std::uint8_t, kKeyLen> key) {
  detect_cpu_features();
  Blake3 h{Uninitialised{}};
  blake3_hasher_init_keyed(raw(h.state_), key.data());
  return h;
}

Blake3 Blake3::derive_key(std::string_view context) {
  detect_cpu_features();
  Blake3 h{Uninitialised{}};
  blake3_hasher_init_derive_key_raw(raw(h.state_), context.data(), context.size());
  return h;
}

Blake3::Blake3(const Blake3& other) noexcept { std::memcpy(state_, other.state_, live_bytes(raw(other.state_))); }

Blake3& Blake3::operator=(const Blake3& other) noexcept {
  if (this != &other) std::memcpy(state_, other.state_, live_bytes(raw(other.state_)));
  return *this;
}

Blake3& Blake3::update(std::span<const std::uint8_t> input) {
  blake3_hasher_update(raw(state_), input.data(), input.size());
  return *this;
}

void Blake3::finalize_xof(std::span<std::uint8_t> out) const {
  blake3_hasher_finalize(raw(state_), out.data(), out.size());
}

Blake3::Digest Blake3::finalize() const {
  Digest d;
  blake3_hasher_finalize(raw(state_), d.data(), d.size());
  return d;
}

Blake3::Digest Blake3::hash(std::span<const std::uint8_t> input) {
  return one_shot([](blake3_hasher* h) { blake3_hasher_init(h); }, input);
}

Blake3::Digest Blake3::keyed_hash(std::span<const std::uint8_t, kKeyLen> key, std::span<const std::uint8_t> input) {
  return one_shot([&](blake3_hasher* h) { blake3_hasher_init_keyed(h, key.data()); }, input);
}

Blake3::Digest Blake3::derive(std::string_view context, std::span<const std::uint8_t> key_material) {
  return one_shot([&](blake3_hasher* h) { blake3_hasher_init_derive_key_raw(h, context.data(), context.size()); },
                  key_material);
}

}  // namespace common
