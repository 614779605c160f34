// SessionRegistry: the recipient's side of peer-session establishment for one local identity. It
// issues a challenge per request, keeps it for a short response window, verifies the owner's
// establishment against it, installs the session (which replaces the owner's earlier sessions of
// the same binding) and expires entries lazily; memory is bounded per owner and in total.
//
//   auto registry = SessionRegistry::create(keys, SessionRegistryLimits{});
//   auto challenge = (*registry)->issue_challenge(owner, key);          // phase 1's body
//   auto [session, confirmation] = *(*registry)->establish(key, bytes);  // phase 3's body
//
// One mutex guards every map but `sessions`, which the send and receive paths read without it.
// The mutex is given up while an establishment is verified; afterwards the entry must still be
// Verifying with the same challenge, else the establishment is refused (UnknownPending).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/duration.h"
#include "common/instant.h"
#include "common/result.h"
#include "common/sharded_map.h"
#include "common/siphash.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/errors.h"

namespace vantor_client_lib::network::peer_sessions::registry {

using Bytes32 = relay_lib::crypto::asymmetric::session_authentication::Bytes32;
using relay_lib::crypto::asymmetric::IdentityKey;
using relay_lib::crypto::asymmetric::LocalSigningKey;
using relay_lib::crypto::asymmetric::session_authentication::LiveSession;
using relay_lib::crypto::asymmetric::session_authentication::SessionBinding;
using relay_lib::errors::PeerSessionRegistryError;

// One request of one owner under one binding; the owner chooses the request id.
struct SessionRequestKey {
  SessionBinding binding;
  Bytes32 owner{};
  Bytes32 request_id{};
  friend bool operator==(const SessionRequestKey&, const SessionRequestKey&) = default;
};

// Hashes all three parts of a request key under a random key of its own.
struct RequestKeyHasher {
  common::siphash::Key key = common::siphash::Key::random();
  std::size_t operator()(const SessionRequestKey& k) const;
};

struct SessionRegistryLimits {
  std::uint64_t max_entries = 1'024;         // entries in all states together
  std::uint64_t max_entries_per_owner = 4;   // entries of one owner
  common::Duration response_window = common::Duration::from_secs(10);    // life of a pending or verifying entry
  common::Duration session_lifetime = common::Duration::from_secs(600);  // expiry of a challenge and its session
};

struct PendingChallenge {
  common::Instant expiry;  // issue + session lifetime
  IdentityKey owner;
  IdentityKey local;
  Bytes32 challenge{};
  SessionBinding binding;
};

struct Established {
  std::shared_ptr<LiveSession> session;
  Bytes32 confirmation{};
};

// The registry's bookkeeping as one consistent reading (tests compare the counts).
struct RegistryCounts {
  std::uint64_t entries = 0;         // entries in the map
  std::uint64_t entry_count = 0;     // the running count
  std::uint64_t owner_total = 0;     // the sum of the owners' counts
  std::uint64_t indexed = 0;         // request keys in the expiry index
  std::uint64_t established = 0;     // entries in the session index
  std::uint64_t sessions = 0;        // handles in the sessions map
};

class SessionRegistry {
 public:
  using Result = common::Result<void, PeerSessionRegistryError>;

  // InvalidLimits unless max_entries >= max_entries_per_owner, the response window is not zero,
  // the session lifetime is not shorter than it and now + lifetime is representable.
  static common::Result<std::unique_ptr<SessionRegistry>, PeerSessionRegistryError> create(
      std::shared_ptr<const LocalSigningKey> keys, const SessionRegistryLimits& limits,
      common::MonotonicClock clock = common::Instant::now);

  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // The pending challenge of the request (the same bytes for a repeated request), or
  // AlreadyEstablished, Capacity, OwnerCapacity; checked in that order.
  common::Result<Bytes32, PeerSessionRegistryError> issue_challenge(const IdentityKey& owner, const SessionRequestKey& key);
  // Verifies the owner's establishment against the pending challenge and installs the session.
  // Any failure after the verification started consumes the challenge.
  common::Result<Established, PeerSessionRegistryError> establish(const SessionRequestKey& key,
                                                                 std::span<const std::uint8_t> establishment);

  // Ends everything `owner` set up here: its sessions are retired and removed with their pending
  // challenges (the relay network told that the owner reconnected or left, so what it established
  // before is gone). Whether anything was there.
  common::Result<bool, PeerSessionRegistryError> retire_owner(const IdentityKey& owner);
  // The installed session of an id, read without the registry mutex.
  std::shared_ptr<LiveSession> session(const Bytes32& session_id) const;
  RegistryCounts counts() const;

 private:
  using OwnerBinding = std::array<std::uint8_t, 65>;  // owner key, role, context
  struct Verifying {
    Bytes32 challenge{};
  };
  struct EstablishedEntry {
    Bytes32 session_id{};
  };
  struct Entry {
    std::variant<PendingChallenge, Verifying, EstablishedEntry> state;
    common::Instant deadline;
  };
  using KeySet = std::unordered_set<SessionRequestKey, RequestKeyHasher>;
  struct State {
    std::unordered_map<SessionRequestKey, Entry, RequestKeyHasher> entries;
    std::unordered_map<Bytes32, std::uint64_t, common::siphash::Hasher, std::equal_to<>> owner_counts;
    std::map<common::Instant, KeySet> expiry;
    std::unordered_map<Bytes32, SessionRequestKey, common::siphash::Hasher, std::equal_to<>> session_index;
    std::unordered_map<OwnerBinding, std::unordered_set<Bytes32, common::siphash::Hasher, std::equal_to<>>,
                       common::siphash::Hasher, std::equal_to<>>
        owner_sessions;
    std::uint64_t entry_count = 0;
  };

  SessionRegistry(std::shared_ptr<const LocalSigningKey> keys, const SessionRegistryLimits& limits,
                  common::MonotonicClock clock);
  static OwnerBinding owner_binding(const Bytes32& owner, const SessionBinding& binding);

  // Each called with the mutex held.
  Result prune_expired(common::Instant now);
  Result remove_entry(const SessionRequestKey& key);
  Result retire_owner_sessions(const Bytes32& owner, const SessionBinding& binding);
  void index_add(common::Instant deadline, const SessionRequestKey& key);
  void index_remove(common::Instant deadline, const SessionRequestKey& key);

  std::shared_ptr<const LocalSigningKey> keys_;
  SessionRegistryLimits limits_;
  common::MonotonicClock clock_;
  mutable std::mutex mutex_;
  State state_;
  common::ShardedMap<Bytes32, std::shared_ptr<LiveSession>> sessions_;
};

}  // namespace vantor_client_lib::network::peer_sessions::registry
