#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"

#include "relay_lib/crypto/asymmetric.h"
#include "relay_lib/crypto/session_authentication.h"
#include "relay_lib/schema/peer_session.h"

namespace vantor_client_lib::network::peer_sessions {
namespace {

namespace sa = relay_lib::crypto::session_authentication;
namespace frames = relay_lib::schema::peer_session;
using Kind = PeerSessionError::Kind;

std::unexpected<PeerSessionError> fail(Kind kind) { return std::unexpected(PeerSessionError{kind}); }
std::unexpected<PeerSessionError> from_registry(relay_lib::schema::relay_errors::PeerSessionRegistryError error) {
  return std::unexpected(PeerSessionError{
      .kind = Kind::Registry,
      .registry = std::make_shared<const relay_lib::schema::relay_errors::PeerSessionRegistryError>(std::move(error))});
}

}  // namespace

// ---- SetupWaiter ----

std::optional<SetupWaiter::Answer> SetupWaiter::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(slot_, std::nullopt);
}

void SetupWaiter::expect_confirmation() {
  std::lock_guard lock(mutex_);
  awaiting_ = Awaiting::Confirmation;
  slot_.reset();
}

void SetupWaiter::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
}

std::expected<void, PeerSessionError> SetupWaiter::deliver(const Bytes32& request_id, bool confirmation,
                                                          const Bytes32& body) {
  {
    std::lock_guard lock(mutex_);
    const Awaiting wanted = confirmation ? Awaiting::Confirmation : Awaiting::Challenge;
    if (request_id != request_id_ || awaiting_ != wanted) return fail(Kind::UnexpectedControl);
    if (abandoned_) return fail(Kind::Cancelled);
    awaiting_ = Awaiting::Answered;
    slot_.emplace(body);
  }
  changed_.notify_waiters();
  return {};
}

void SetupWaiter::fail_with(PeerSessionError error) {
  {
    std::lock_guard lock(mutex_);
    awaiting_ = Awaiting::Answered;
    slot_.emplace(std::unexpected(std::move(error)));
  }
  changed_.notify_waiters();
}

std::expected<void, PeerSessionError> deliver_control_response(const std::shared_ptr<SetupWaiter>& waiter,
                                                               const Bytes32& request_id, bool confirmation,
                                                               const Bytes32& body) {
  if (!waiter) return fail(Kind::UnexpectedControl);
  return waiter->deliver(request_id, confirmation, body);
}

// ---- LiveSessionRegistry ----

bool LiveSessionRegistry::is_current(std::string_view peer, const std::shared_ptr<const LiveSession>& session) const {
  if (!session) return false;
  bool current = false;
  live_.with(peer, [&](const std::shared_ptr<LiveSession>& stored) {
    current = stored.get() == session.get() && stored->is_fresh(clock_());
  });
  return current;
}

std::expected<bool, PeerSessionError> LiveSessionRegistry::remove_peer(std::string_view peer) {
  std::shared_ptr<SetupWaiter> waiter;
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    if (auto session = live_.remove(peer); session) {
      removed = true;
      if (*session) guarded_.expiry.erase(std::pair((*session)->deadline(), std::string(peer)));
    }
    if (auto it = guarded_.waiters.find(peer); it != guarded_.waiters.end()) {
      waiter = std::move(it->second);
      guarded_.waiters.erase(it);
    }
  }
  if (waiter) {
    removed = true;
    waiter->fail_with(PeerSessionError{Kind::Cancelled});
  }
  return removed;
}

void LiveSessionRegistry::store(const std::string& peer, std::shared_ptr<LiveSession> session) {
  if (!session) return;
  std::lock_guard lock(mutex_);
  const common::Instant expiry = session->deadline();
  if (auto old = live_.insert(peer, std::move(session)); old && *old)
    guarded_.expiry.erase(std::pair<common::Instant, std::string>((*old)->deadline(), peer));
  guarded_.expiry.emplace(expiry, peer);
}

void LiveSessionRegistry::add_waiter(const std::string& peer, std::shared_ptr<SetupWaiter> waiter) {
  std::lock_guard lock(mutex_);
  guarded_.waiters.insert_or_assign(peer, std::move(waiter));
}

std::shared_ptr<SetupWaiter> LiveSessionRegistry::waiter(std::string_view peer) const {
  std::lock_guard lock(mutex_);
  auto it = guarded_.waiters.find(peer);
  return it == guarded_.waiters.end() ? nullptr : it->second;
}

void LiveSessionRegistry::remove_waiter(std::string_view peer, const std::shared_ptr<SetupWaiter>& waiter) {
  std::lock_guard lock(mutex_);
  auto it = guarded_.waiters.find(peer);
  if (it != guarded_.waiters.end() && it->second == waiter) guarded_.waiters.erase(it);
}

std::size_t LiveSessionRegistry::expiry_entries() const {
  std::lock_guard lock(mutex_);
  return guarded_.expiry.size();
}

// ---- PeerSessionEndpoint ----

std::expected<std::shared_ptr<PeerSessionEndpoint>, PeerSessionError> PeerSessionEndpoint::create(
    std::shared_ptr<const LocalSigningKey> keys, common::MonotonicClock clock) {
  if (!keys) return fail(Kind::InvalidPeer);
  if (!clock) clock = common::Instant::now;
  auto registry = registry::SessionRegistry::create(keys, registry::SessionRegistryLimits{}, clock);
  if (!registry) return from_registry(registry.error());
  return std::shared_ptr<PeerSessionEndpoint>(new PeerSessionEndpoint(std::move(keys), std::move(*registry), std::move(clock)));
}

PeerSessionEndpoint::PeerSessionEndpoint(std::shared_ptr<const LocalSigningKey> keys,
                                         std::unique_ptr<registry::SessionRegistry> registry, common::MonotonicClock clock)
    : local_text_(relay_lib::crypto::asymmetric::encode_identity(keys->identity())),
      registry_(std::move(registry)),
      keys_(std::move(keys)),
      live_(std::move(clock)) {}

std::expected<std::optional<std::vector<std::uint8_t>>, PeerSessionError> PeerSessionEndpoint::handle_control(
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
      auto waiter = live_.waiter(relay_lib::crypto::asymmetric::encode_identity(sender));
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
