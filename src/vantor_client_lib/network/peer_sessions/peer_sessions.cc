#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"

#include <limits>

#include "common/result.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/schema/peer_session.h"

namespace vantor_client_lib::network::peer_sessions {
namespace {

namespace sa = relay_lib::crypto::asymmetric::session_authentication;
namespace frames = relay_lib::schema::peer_session;
using Kind = PeerSessionError::Kind;
using relay_lib::transport::peer_authentication::ReplyKind;

std::unexpected<PeerSessionError> fail(Kind kind) { return std::unexpected(PeerSessionError{kind}); }
std::unexpected<PeerSessionError> from_registry(relay_lib::errors::PeerSessionRegistryError error) {
  return std::unexpected(PeerSessionError{
      .kind = Kind::Registry,
      .registry = std::make_shared<const relay_lib::errors::PeerSessionRegistryError>(std::move(error))});
}

}  // namespace

common::Result<void, PeerSessionError> deliver_control_response(const std::shared_ptr<SetupWaiter>& waiter,
                                                               const Bytes32& request_id, bool confirmation,
                                                               const Bytes32& body) {
  if (!waiter) return fail(Kind::UnexpectedControl);
  return waiter->deliver_reply(request_id, confirmation ? ReplyKind::Confirmation : ReplyKind::Challenge, body);
}

// ---- LiveSessionRegistry ----

bool LiveSessionRegistry::is_current(std::string_view peer, const std::shared_ptr<const LiveSession>& session) const {
  if (!session) return false;
  bool current = false;
  manager_->live_sessions().with(peer, [&](const std::shared_ptr<LiveSession>& stored) {
    current = stored.get() == session.get() && stored->is_fresh(manager_->now());
  });
  return current;
}

std::shared_ptr<const LiveSession> LiveSessionRegistry::current(std::string_view peer) const {
  std::shared_ptr<const LiveSession> current;
  manager_->live_sessions().with(peer, [&](const std::shared_ptr<LiveSession>& stored) {
    if (stored->is_fresh(manager_->now())) current = stored;
  });
  return current;
}

common::Result<bool, PeerSessionError> LiveSessionRegistry::remove_peer(std::string_view peer) {
  std::shared_ptr<SetupWaiter> waiter;
  auto removed = manager_->with_registry([&](PeerSessionManager::Registry& registry) {
    bool any = false;
    if (auto session = manager_->live_sessions().remove(peer); session) {
      any = true;
      uses_.remove(peer);
      if (*session) registry.expiry.erase(std::pair((*session)->deadline(), std::string(peer)));
    }
    if (auto it = registry.pending.find(peer); it != registry.pending.end()) {
      waiter = std::move(it->second);
      registry.pending.erase(it);
      any = true;
      // The establishment learns it through its outcome and through its reply slot, which refuses
      // to be armed again: a setup between its challenge and its confirmation ends here too.
      waiter->cancel_replies();
      waiter->outcome().store(relay_lib::transport::peer_authentication::Outcome::failed(PeerSessionError{Kind::Cancelled}));
    }
    return any;
  });
  return removed;
}

void LiveSessionRegistry::store(const std::string& peer, std::shared_ptr<LiveSession> session) {
  (void)manager_->with_registry(
      [&](PeerSessionManager::Registry& registry) { manager_->store_locked(registry, peer, std::move(session)); });
}

std::shared_ptr<SetupWaiter> LiveSessionRegistry::waiter(std::string_view peer) const {
  auto found = manager_->with_registry([&](PeerSessionManager::Registry& registry) -> std::shared_ptr<SetupWaiter> {
    auto it = registry.pending.find(peer);
    return it == registry.pending.end() ? nullptr : it->second;
  });
  return found ? *found : nullptr;
}

std::size_t LiveSessionRegistry::expiry_entries() const {
  auto n = manager_->with_registry([](PeerSessionManager::Registry& registry) { return registry.expiry.size(); });
  return n ? *n : 0;
}

std::shared_ptr<const LiveSession> LiveSessionRegistry::registered(std::string_view peer) const {
  std::shared_ptr<const LiveSession> found;
  manager_->live_sessions().with(peer, [&](const std::shared_ptr<LiveSession>& stored) { found = stored; });
  return found;
}

bool LiveSessionRegistry::update_use(std::string_view peer, const std::function<void(PeerSessionUse&)>& update) {
  auto session = registered(peer);
  if (!session) return false;
  const auto apply = [&](UseEntry& entry) {
    // Uses left by a session the peer's entry no longer holds are not this session's.
    if (entry.session.lock() != session) entry = UseEntry{.session = session, .use = {}};
    update(entry.use);
  };
  // A peer already counted is updated in place, without making its key.
  if (uses_.with_mut(peer, apply)) return true;
  uses_.upsert(std::string(peer), [] { return UseEntry{}; }, apply);
  return true;
}

void LiveSessionRegistry::touch(std::string_view peer) {
  const common::Instant now = manager_->now();
  update_use(peer, [now](PeerSessionUse& use) {
    if (use.count != std::numeric_limits<std::uint64_t>::max()) ++use.count;
    use.last_use = now;
  });
}

std::optional<PeerSessionUse> LiveSessionRegistry::use(std::string_view peer) const {
  auto session = registered(peer);
  std::optional<PeerSessionUse> out;
  if (!session) return out;
  uses_.with(peer, [&](const UseEntry& entry) {
    if (entry.session.lock() == session) out = entry.use;
  });
  return out;
}

bool LiveSessionRegistry::set_use_count_for_testing(std::string_view peer, std::uint64_t count) {
  return update_use(peer, [count](PeerSessionUse& use) { use.count = count; });
}

// ---- PeerSessionEndpoint ----

common::Result<std::shared_ptr<PeerSessionEndpoint>, PeerSessionError> PeerSessionEndpoint::create(
    std::shared_ptr<const LocalSigningKey> keys, common::MonotonicClock clock) {
  if (!keys) return fail(Kind::InvalidPeer);
  if (!clock) clock = common::Instant::now;
  auto registry = registry::SessionRegistry::create(keys, registry::SessionRegistryLimits{}, clock);
  if (!registry) return from_registry(registry.error());
  return std::shared_ptr<PeerSessionEndpoint>(new PeerSessionEndpoint(std::move(keys), std::move(*registry), std::move(clock)));
}

PeerSessionEndpoint::PeerSessionEndpoint(std::shared_ptr<const LocalSigningKey> keys,
                                         std::unique_ptr<registry::SessionRegistry> registry, common::MonotonicClock clock)
    : manager_(std::make_shared<PeerSessionManager>(keys, kOutgoingLifetime, std::move(clock))),
      registry_(std::move(registry)),
      keys_(std::move(keys)),
      live_(manager_) {}

common::Result<std::optional<std::vector<std::uint8_t>>, PeerSessionError> PeerSessionEndpoint::handle_control(
    const IdentityKey& sender, std::span<const std::uint8_t> frame) {
  if (sender == keys_->identity()) return fail(Kind::SelfPeer);
  auto message = frames::decode(frame);
  if (!message)
    return fail(message.error() == frames::FrameError::TooLarge ? Kind::ControlTooLarge : Kind::MalformedControl);

  const registry::SessionRequestKey key{
      .binding = sa::peer_session_binding(), .owner = sender.bytes(), .request_id = message->request_id};
  switch (message->phase()) {
    case frames::Phase::Open: {
      auto challenge = registry_->issue_challenge(sender, key);
      if (!challenge) return from_registry(challenge.error());
      return frames::encode(message->request_id, frames::Challenge{*challenge});
    }
    case frames::Phase::Establishment: {
      auto established = registry_->establish(key, std::get<frames::Establishment>(message->payload).bytes);
      if (!established) return from_registry(established.error());
      return frames::encode(message->request_id, frames::Confirmation{established->confirmation});
    }
    case frames::Phase::Challenge:
    case frames::Phase::Confirmation: {
      const bool confirmation = message->phase() == frames::Phase::Confirmation;
      std::shared_ptr<SetupWaiter> waiter;
      auto looked_up = manager_->with_registry([&](PeerSessionManager::Registry& registry) {
        auto it = registry.pending.find(relay_lib::crypto::asymmetric::encode_identity(sender));
        if (it != registry.pending.end()) waiter = it->second;
      });
      if (!looked_up) return std::unexpected(looked_up.error());
      if (!waiter) return fail(Kind::UnexpectedControl);
      const Bytes32& body = confirmation ? std::get<frames::Confirmation>(message->payload).confirmation
                                         : std::get<frames::Challenge>(message->payload).challenge;
      auto delivered = deliver_control_response(waiter, message->request_id, confirmation, body);
      if (!delivered) return std::unexpected(delivered.error());
      return std::nullopt;
    }
  }
  return fail(Kind::MalformedControl);
}

}  // namespace vantor_client_lib::network::peer_sessions
