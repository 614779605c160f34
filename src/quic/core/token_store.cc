/*
 * Keeps tokens per server name in a list ordered by use, with a hash index of iterators into it,
 * both under one mutex. insert and take move the name they touch to the front, and insert evicts
 * from the back when a new name finds the cache full. Every entry is in both structures and holds
 * at least one token between calls.
 */
#include "quic/core/token_store.h"

#include "common/log.h"

namespace quic::core {
namespace {
constexpr std::string_view kTokenStoreTarget = "quic::core::token_memory_cache";
}

TokenMemoryCache::TokenMemoryCache(std::uint32_t max_server_names, std::size_t max_tokens_per_server)
    : max_server_names_(max_server_names), max_tokens_per_server_(max_tokens_per_server) {}

void TokenMemoryCache::insert(std::string_view server_name, Bytes token) {
  common::log::trace(kTokenStoreTarget, "storing token", {{"server_name", server_name}});
  std::deque<Bytes> dropped;  // tokens are released outside the lock
  {
    std::lock_guard lock(mutex_);
    // A zero limit turns storing off. Without this return, the eviction code below would reach
    // into an empty list.
    if (max_server_names_ == 0 || max_tokens_per_server_ == 0) return;
    auto found = state_.index.find(std::string(server_name));
    if (found != state_.index.end()) {
      // splice relinks the node without copying it, so the iterator in the index stays valid.
      state_.lru.splice(state_.lru.begin(), state_.lru, found->second);
      auto& tokens = found->second->tokens;
      // With a limit of 2 and tokens A and B held, inserting C drops A and leaves B and C.
      if (tokens.size() >= max_tokens_per_server_) {
        dropped.push_back(std::move(tokens.front()));
        tokens.pop_front();
      }
      tokens.push_back(std::move(token));
      return;
    }
    if (state_.index.size() >= max_server_names_) {
      auto& victim = state_.lru.back();
      // Has to precede pop_back, since victim refers into the node being removed.
      state_.index.erase(victim.server_name);
      dropped = std::move(victim.tokens);
      state_.lru.pop_back();
    }
    state_.lru.push_front(Entry{std::string(server_name), {}});
    state_.lru.front().tokens.push_back(std::move(token));
    state_.index.emplace(state_.lru.front().server_name, state_.lru.begin());
  }
}

std::optional<Bytes> TokenMemoryCache::take(std::string_view server_name) {
  std::optional<Bytes> result;
  {
    std::lock_guard lock(mutex_);
    auto found = state_.index.find(std::string(server_name));
    if (found != state_.index.end()) {
      auto entry = found->second;
      state_.lru.splice(state_.lru.begin(), state_.lru, entry);
      // An entry is never left empty, so front exists. The token leaves the cache and is offered
      // once.
      result = std::move(entry->tokens.front());
      entry->tokens.pop_front();
      if (entry->tokens.empty()) {
        state_.index.erase(found);
        state_.lru.erase(entry);
      }
    }
  }
  common::log::trace(kTokenStoreTarget, "taking token", {{"server_name", server_name}, {"found", result.has_value()}});
  return result;
}

}  // namespace quic::core
