// StreamState: the signal payloads kept for the registered local identities (the recipients),
// by sending stream identity and by the alias the sender chose, until the recipient is
// unregistered or the state closed. Bounded at every level: 2,048 payloads per alias, 16 aliases
// and 4 MiB per stream identity, 64 aliases and 8 MiB per recipient, 256 aliases and 16 MiB in
// all, 64 recipients.
//
//   StreamState state;
//   state.register_recipient(identity);                        // IdentityCapacity past 64
//   state.retain(identity, sender, "audio", payload);          // an empty alias is "default"
//   state.unregister_recipient(identity);                      // its bytes and aliases come back
//
// `retain` holds its stream record's entry (the write lock of its shard) from the first look at
// the record to the last update of it, and takes the accounting mutex inside that hold, so two
// payloads of one sender never both pass the stream's bounds, and a stream record created by one
// payload is the one every other payload of that sender meets. Registration, unregistration and
// closing are serialised by an outer mutex and take the accounting mutex after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error_format.h"
#include "common/result.h"
#include "common/sharded_map.h"
#include "common/siphash.h"

namespace vantor_client_lib::network {

struct StreamStateError {
  enum class Kind : std::uint8_t {
    InvalidIdentityOrAlias,
    RecipientNotRegistered,
    IdentityCapacity,
    AliasCapacity,
    RetainedByteCapacity,
    Allocation,
    Unavailable,
  };
  Kind kind;
  std::string_view text() const;
  friend bool operator==(const StreamStateError&, const StreamStateError&) = default;
};

struct StreamLimits {
  std::size_t recipients = 64;
  std::uint64_t total_aliases = 256;
  std::uint64_t recipient_aliases = 64;
  std::uint64_t stream_aliases = 16;
  std::uint64_t total_bytes = 16'777'216;
  std::uint64_t recipient_bytes = 8'388'608;
  std::uint64_t stream_bytes = 4'194'304;  // also the largest payload
  std::size_t alias_payloads = 2'048;
};

// Aliases and bytes at one level.
struct StreamUsage {
  std::uint64_t aliases = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const StreamUsage&, const StreamUsage&) = default;
};

class StreamState {
 public:
  using Result = common::Result<void, StreamStateError>;

  StreamState() = default;
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  [[nodiscard]] Result register_recipient(std::string_view identity);
  void unregister_recipient(std::string_view identity);
  [[nodiscard]] Result retain(std::string_view recipient, std::string_view stream, std::string_view alias,
                              std::span<const std::uint8_t> payload);
  void close();

  // The accounting of a recipient (zero when unknown) and of all recipients.
  StreamUsage accounted(std::string_view recipient) const;
  StreamUsage total() const;
  // What the stream records of a recipient hold: their aliases and the bytes charged to them
  // (zero when unknown); with a stream identity, that record alone.
  StreamUsage kept(std::string_view recipient) const;
  StreamUsage kept(std::string_view recipient, std::string_view stream) const;
  // Payloads queued under the alias.
  std::size_t payloads(std::string_view recipient, std::string_view stream, std::string_view alias) const;

 private:
  struct AliasQueue {
    std::deque<std::vector<std::uint8_t>> payloads;
    std::size_t slots = 0;  // the capacity charged for
    std::uint64_t bytes = 0;
  };
  struct StreamRecord {
    std::unordered_map<std::string, AliasQueue, common::siphash::Hasher, std::equal_to<>> aliases;
    std::uint64_t bytes = 0;
  };
  using Streams = common::ShardedMap<std::string, StreamRecord>;
  struct Recipient {
    std::shared_ptr<Streams> streams;
    std::uint64_t generation = 0;  // which registration these streams belong to
  };
  struct Accounting {
    std::uint64_t generation = 0;
    StreamUsage usage;
  };
  struct Inner {
    std::unordered_map<std::string, Accounting, common::siphash::Hasher, std::equal_to<>> recipients;
    StreamUsage total;
    std::uint64_t next_generation = 1;
  };

  const StreamLimits limits_{};
  common::ShardedMap<std::string, Recipient> recipients_;
  mutable std::mutex inner_mutex_;
  Inner inner_;
  std::mutex outer_mutex_;
};

}  // namespace vantor_client_lib::network

template <>
inline constexpr bool common::kFormatsAsText<vantor_client_lib::network::StreamStateError> = true;
