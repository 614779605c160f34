// MacKey: an HMAC-SHA256 key with 32-byte tags (the endpoint's stateless-reset key). The key
// bytes are wiped when the last holder lets go and are never formatted.
//
//   auto key = quic::core::MacKey::generate();          // 64 bytes from the crypto random source
//   auto tag = key->sign(cid.span());
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quic::core {

class MacKey {
 public:
  static constexpr std::size_t kTagSize = 32;
  using Tag = std::array<std::uint8_t, kTagSize>;

  explicit MacKey(std::span<const std::uint8_t> key);
  ~MacKey();
  MacKey(const MacKey&) = delete;
  MacKey& operator=(const MacKey&) = delete;
  // A key of 64 bytes from the crypto random source.
  static std::shared_ptr<const MacKey> generate();

  Tag sign(std::span<const std::uint8_t> data) const;
  bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> tag) const;

 private:
  std::vector<std::uint8_t> key_;
};

}  // namespace quic::core
