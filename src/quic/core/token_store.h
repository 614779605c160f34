// NewTokenStore and TokenMemoryCache: address-validation tokens from NEW_TOKEN frames, kept per
// server name (a few per server, least recently used servers evicted) and offered on reconnection.
// Shared by the connections of one client configuration, so the cache has the core's only lock.
//
//   auto cache = std::make_shared<quic::core::TokenMemoryCache>(256, 2);
//   cache->insert("relay.example", token);
//   auto t = cache->take("relay.example");
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quic/core/bytes.h"

namespace quic::core {

class NewTokenStore {
 public:
  virtual ~NewTokenStore() = default;
  virtual void insert(std::string_view server_name, Bytes token) = 0;
  virtual std::optional<Bytes> take(std::string_view server_name) = 0;
};

class TokenMemoryCache final : public NewTokenStore {
 public:
  static constexpr std::uint32_t kDefaultMaxServerNames = 256;
  static constexpr std::size_t kDefaultMaxTokensPerServer = 2;

  TokenMemoryCache(std::uint32_t max_server_names, std::size_t max_tokens_per_server);
  void insert(std::string_view server_name, Bytes token) override;
  std::optional<Bytes> take(std::string_view server_name) override;

 private:
  struct Entry {
    std::string server_name;
    std::deque<Bytes> tokens;  // oldest first
  };
  struct State {
    std::list<Entry> lru;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index;
  };
  const std::uint32_t max_server_names_;
  const std::size_t max_tokens_per_server_;
  std::mutex mutex_;
  State state_;
};

}  // namespace quic::core
