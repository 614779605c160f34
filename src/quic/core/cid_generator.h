// Connection-ID generators. KeyedCidGenerator issues 8-byte IDs that carry a keyed signature, so
// the endpoint recognises its own IDs; RandomCidGenerator issues IDs of random bytes. Both draw
// from the crypto random source.
//
//   quic::core::KeyedCidGenerator gen;
//   auto cid = gen.generate_cid();
//   gen.validate(cid);   // true
#pragma once

#include <cstdint>
#include <optional>

#include "quic/core/connection_id.h"
#include "quic/core/time.h"

namespace quic::core {

class CidGenerator {
 public:
  virtual ~CidGenerator() = default;
  virtual ConnectionId generate_cid() = 0;
  virtual bool validate(const ConnectionId& cid) const = 0;
  virtual std::size_t cid_len() const = 0;
  virtual std::optional<Duration> cid_lifetime() const = 0;
};

class KeyedCidGenerator final : public CidGenerator {
 public:
  static constexpr std::size_t kLength = 8;
  KeyedCidGenerator();
  explicit KeyedCidGenerator(std::uint64_t key) : key_(key) {}

  ConnectionId generate_cid() override;
  bool validate(const ConnectionId& cid) const override;
  std::size_t cid_len() const override { return kLength; }
  std::optional<Duration> cid_lifetime() const override { return std::nullopt; }

 private:
  std::array<std::uint8_t, 5> signature(std::span<const std::uint8_t> nonce) const;
  std::uint64_t key_;
};

class RandomCidGenerator final : public CidGenerator {
 public:
  // `length` at most 20.
  explicit RandomCidGenerator(std::size_t length);
  ConnectionId generate_cid() override;
  // Any ID of the configured length.
  bool validate(const ConnectionId& cid) const override { return cid.size() == length_; }
  std::size_t cid_len() const override { return length_; }
  std::optional<Duration> cid_lifetime() const override { return std::nullopt; }

 private:
  std::size_t length_;
};

}  // namespace quic::core
