#include "vantor_client_lib/network/peer_sessions/registry.h"

#include <algorithm>
#include <cstring>

#include "common/random.h"
#include "common/result.h"
#include "relay_lib/crypto/asymmetric/session_authentication/establishment.h"

namespace vantor_client_lib::network::peer_sessions::registry {
namespace {

namespace sa = relay_lib::crypto::asymmetric::session_authentication;
using Kind = PeerSessionRegistryError::Kind;
using SessionError = relay_lib::crypto::errors::SessionEstablishmentError;

std::unexpected<PeerSessionRegistryError> fail(Kind kind) { return std::unexpected(PeerSessionRegistryError{kind}); }
std::unexpected<PeerSessionRegistryError> fail(const SessionError& error) {
  return std::unexpected(PeerSessionRegistryError{.kind = Kind::Authentication, .authentication = error});
}

}  // namespace

std::size_t RequestKeyHasher::operator()(const SessionRequestKey& k) const {
  std::array<std::uint8_t, 97> bytes{};
  bytes[0] = k.binding.role;
  std::memcpy(bytes.data() + 1, k.binding.context.data(), 32);
  std::memcpy(bytes.data() + 33, k.owner.data(), 32);
  std::memcpy(bytes.data() + 65, k.request_id.data(), 32);
  return static_cast<std::size_t>(common::siphash::hash13(key, bytes));
}

SessionRegistry::OwnerBinding SessionRegistry::owner_binding(const Bytes32& owner, const SessionBinding& binding) {
  OwnerBinding out{};
  std::memcpy(out.data(), owner.data(), 32);
  out[32] = binding.role;
  std::memcpy(out.data() + 33, binding.context.data(), 32);
  return out;
}

common::Result<std::unique_ptr<SessionRegistry>, PeerSessionRegistryError> SessionRegistry::create(
    std::shared_ptr<const LocalSigningKey> keys, const SessionRegistryLimits& limits, common::MonotonicClock clock) {
  if (!clock) clock = common::Instant::now;
  const bool valid = keys && limits.max_entries >= limits.max_entries_per_owner && !limits.response_window.is_zero() &&
                     limits.session_lifetime >= limits.response_window &&
                     clock().checked_add(limits.session_lifetime).has_value();
  if (!valid) return fail(Kind::InvalidLimits);
  return std::unique_ptr<SessionRegistry>(new SessionRegistry(std::move(keys), limits, std::move(clock)));
}

SessionRegistry::SessionRegistry(std::shared_ptr<const LocalSigningKey> keys, const SessionRegistryLimits& limits,
                                 common::MonotonicClock clock)
    : keys_(std::move(keys)), limits_(limits), clock_(std::move(clock)) {}

void SessionRegistry::index_add(common::Instant deadline, const SessionRequestKey& key) {
  state_.expiry[deadline].insert(key);
}

void SessionRegistry::index_remove(common::Instant deadline, const SessionRequestKey& key) {
  auto it = state_.expiry.find(deadline);
  if (it == state_.expiry.end()) return;
  it->second.erase(key);
  if (it->second.empty()) state_.expiry.erase(it);
}

SessionRegistry::Result SessionRegistry::prune_expired(common::Instant now) {
  Result first;
  while (!state_.expiry.empty() && state_.expiry.begin()->first <= now) {
    KeySet due = std::move(state_.expiry.begin()->second);
    state_.expiry.erase(state_.expiry.begin());
    for (const auto& key : due) {
      auto removed = remove_entry(key);
      if (!removed && first) first = removed;
    }
  }
  return first;
}

SessionRegistry::Result SessionRegistry::remove_entry(const SessionRequestKey& key) {
  auto node = state_.entries.extract(key);
  if (node.empty()) return {};
  Entry& entry = node.mapped();
  if (state_.entry_count == 0) return fail(Kind::StateUnavailable);
  --state_.entry_count;
  if (auto owner = state_.owner_counts.find(key.owner); owner != state_.owner_counts.end()) {
    if (owner->second == 0) return fail(Kind::StateUnavailable);
    if (--owner->second == 0) state_.owner_counts.erase(owner);
  }
  index_remove(entry.deadline, key);
  auto* established = std::get_if<EstablishedEntry>(&entry.state);
  if (!established) return {};
  state_.session_index.erase(established->session_id);
  auto pair = owner_binding(key.owner, key.binding);
  if (auto set = state_.owner_sessions.find(pair); set != state_.owner_sessions.end()) {
    set->second.erase(established->session_id);
    if (set->second.empty()) state_.owner_sessions.erase(set);
  }
  auto session = sessions_.remove(established->session_id);
  if (session && *session) {
    auto retired = sa::retire(**session);
    if (!retired) return fail(retired.error());
  }
  return {};
}

SessionRegistry::Result SessionRegistry::retire_owner_sessions(const Bytes32& owner, const SessionBinding& binding) {
  auto node = state_.owner_sessions.extract(owner_binding(owner, binding));
  if (node.empty()) return {};
  Result first;
  for (const auto& id : node.mapped()) {
    auto index = state_.session_index.find(id);
    if (index == state_.session_index.end()) continue;
    const SessionRequestKey key = index->second;
    auto removed = remove_entry(key);
    if (!removed && first) first = removed;
  }
  return first;
}

common::Result<Bytes32, PeerSessionRegistryError> SessionRegistry::issue_challenge(const IdentityKey& owner,
                                                                                  const SessionRequestKey& key) {
  std::lock_guard lock(mutex_);
  const common::Instant now = clock_();
  if (auto pruned = prune_expired(now); !pruned) return std::unexpected(pruned.error());

  if (auto it = state_.entries.find(key); it != state_.entries.end()) {
    if (auto* pending = std::get_if<PendingChallenge>(&it->second.state)) return pending->challenge;
    return fail(Kind::AlreadyEstablished);
  }
  if (state_.entry_count >= limits_.max_entries) return fail(Kind::Capacity);
  auto owner_count = state_.owner_counts.find(key.owner);
  if (owner_count != state_.owner_counts.end() && owner_count->second >= limits_.max_entries_per_owner)
    return fail(Kind::OwnerCapacity);

  auto deadline = now.checked_add(limits_.response_window);
  if (!deadline) return fail(Kind::InvalidLimits);
  auto expiry = now.checked_add(limits_.session_lifetime);
  if (limits_.session_lifetime.is_zero() || !expiry) return fail(SessionError{SessionError::Kind::InvalidLifetime});

  PendingChallenge pending{.expiry = *expiry,
                           .owner = owner,
                           .local = keys_->identity(),
                           .challenge = common::random::bytes<32>(),
                           .binding = key.binding};
  const Bytes32 challenge = pending.challenge;
  ++state_.entry_count;
  ++state_.owner_counts[key.owner];
  index_add(*deadline, key);
  state_.entries.emplace(key, Entry{.state = std::move(pending), .deadline = *deadline});
  return challenge;
}

common::Result<Established, PeerSessionRegistryError> SessionRegistry::establish(const SessionRequestKey& key,
                                                                               std::span<const std::uint8_t> establishment) {
  std::optional<PendingChallenge> taken;
  {
    std::lock_guard lock(mutex_);
    if (auto pruned = prune_expired(clock_()); !pruned) return std::unexpected(pruned.error());
    auto it = state_.entries.find(key);
    if (it == state_.entries.end()) return fail(Kind::UnknownPending);
    auto* found = std::get_if<PendingChallenge>(&it->second.state);
    if (!found) return fail(Kind::AlreadyEstablished);
    taken.emplace(std::move(*found));
    it->second.state = Verifying{taken->challenge};
  }
  const PendingChallenge& pending = *taken;

  // The costly step, without the mutex.
  relay_lib::crypto::asymmetric::session_authentication::Offer offer{.deadline = pending.expiry,
                                                         .owner = pending.owner.bytes(),
                                                         .recipient = pending.local.bytes(),
                                                         .challenge = pending.challenge,
                                                         .role = pending.binding.role,
                                                         .context = pending.binding.context};
  // Refuses with BindingMismatch when the local key is not the one the challenge was issued for.
  auto verified = sa::accept_establishment(offer, *keys_, establishment, clock_);

  std::lock_guard lock(mutex_);
  if (auto pruned = prune_expired(clock_()); !pruned) return std::unexpected(pruned.error());
  auto it = state_.entries.find(key);
  auto* verifying = it == state_.entries.end() ? nullptr : std::get_if<Verifying>(&it->second.state);
  if (!verifying || verifying->challenge != pending.challenge) return fail(Kind::UnknownPending);

  if (!verified) {
    auto removed = remove_entry(key);
    if (!removed) return std::unexpected(removed.error());
    return fail(verified.error());
  }
  std::shared_ptr<LiveSession> session = std::move(verified->session);
  const Bytes32 id = session->session_id();
  if (sessions_.contains(id)) {
    auto removed = remove_entry(key);
    if (!removed) return std::unexpected(removed.error());
    return fail(Kind::DuplicateSession);
  }
  if (auto retired = retire_owner_sessions(key.owner, key.binding); !retired) {
    (void)remove_entry(key);
    return std::unexpected(retired.error());
  }
  it = state_.entries.find(key);
  if (it == state_.entries.end()) return fail(Kind::UnknownPending);
  index_remove(it->second.deadline, key);
  it->second.state = EstablishedEntry{id};
  it->second.deadline = session->deadline();
  index_add(session->deadline(), key);
  state_.session_index.insert_or_assign(id, key);
  if (key.binding.role == 0) state_.owner_sessions[owner_binding(key.owner, key.binding)].insert(id);
  sessions_.insert(id, session);
  return Established{.session = std::move(session), .confirmation = verified->confirmation};
}

common::Result<bool, PeerSessionRegistryError> SessionRegistry::retire_owner(const IdentityKey& owner) {
  std::lock_guard lock(mutex_);
  std::vector<SessionRequestKey> keys;
  for (const auto& [key, entry] : state_.entries)
    if (key.owner == owner.bytes()) keys.push_back(key);
  Result first;
  for (const auto& key : keys)
    if (auto removed = remove_entry(key); !removed && first) first = removed;
  if (!first) return std::unexpected(first.error());
  return !keys.empty();
}

std::shared_ptr<LiveSession> SessionRegistry::session(const Bytes32& session_id) const {
  return sessions_.get(session_id).value_or(nullptr);
}

RegistryCounts SessionRegistry::counts() const {
  std::lock_guard lock(mutex_);
  RegistryCounts out;
  out.entries = state_.entries.size();
  out.entry_count = state_.entry_count;
  for (const auto& [owner, n] : state_.owner_counts) out.owner_total += n;
  for (const auto& [deadline, keys] : state_.expiry) out.indexed += keys.size();
  out.established = state_.session_index.size();
  out.sessions = sessions_.size();
  return out;
}

}  // namespace vantor_client_lib::network::peer_sessions::registry
