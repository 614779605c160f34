#include "vantor_client_lib/network/peer_sessions/live_frames.h"

#include "common/result.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "vantor_client_lib/network/identity_table.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"

namespace vantor_client_lib::network::peer_sessions {
namespace {
using relay_lib::errors::PeerSessionRegistryError;
}

common::Result<std::optional<LiveFrame>, PeerSessionError> session_endpoint(const IdentityTable& manager,
                                                                           std::string_view local, std::string_view peer,
                                                                           const LiveFrameHeader& header) {
  auto peer_key = relay_lib::crypto::asymmetric::parse_identity_bytes(peer);
  if (!peer_key) return std::unexpected(PeerSessionError{PeerSessionError::Kind::InvalidPeer});
  return session_endpoint(manager, local, *peer_key, header);
}

common::Result<std::optional<LiveFrame>, PeerSessionError> session_endpoint(const IdentityTable& manager,
                                                                           std::string_view local,
                                                                           const std::array<std::uint8_t, 32>& peer_key,
                                                                           const LiveFrameHeader& header) {
  // The two parts of the registration used here, read in place rather than the whole entry copied.
  std::shared_ptr<PeerSessionEndpoint> registry;
  std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> identity;
  manager.identities.with(local, [&](const IdentityEntry& e) {
    registry = e.peer_sessions;
    identity = e.identity;
  });
  if (!registry || !identity) return std::unexpected(PeerSessionError{PeerSessionError::Kind::StateUnavailable});
  auto session = registry->sessions().session(header.session_id);
  return frame_of_session(std::move(registry), identity->identity(), std::move(session), peer_key, header);
}

common::Result<std::optional<LiveFrame>, PeerSessionError> frame_of_session(
    std::shared_ptr<PeerSessionEndpoint> registry, const relay_lib::crypto::asymmetric::IdentityKey& local_key,
    std::shared_ptr<const relay_lib::crypto::asymmetric::session_authentication::LiveSession> session,
    const std::array<std::uint8_t, 32>& peer_key, const LiveFrameHeader& header) {
  if (!session)
    return std::unexpected(PeerSessionError{
        .kind = PeerSessionError::Kind::Registry,
        .registry = std::make_shared<const PeerSessionRegistryError>(PeerSessionRegistryError{PeerSessionRegistryError::Kind::UnknownSession})});
  // The registry's clock made the session's deadline; it also tells its expiry.
  const auto now = registry->manager()->now();
  const bool usable = session->session_id() == header.session_id && session->owner().bytes() == peer_key &&
                      session->recipient() == local_key && session->transcript_digest() == header.transcript_digest &&
                      session->deadline() == header.expires_at && session->is_fresh(now);
  if (!usable) return std::nullopt;
  return LiveFrame{.header = header, .registry = std::move(registry), .session = std::move(session)};
}

bool validate_live_session(const IdentityTable& manager, std::string_view local, std::string_view peer,
                           const LiveFrameHeader& header) {
  auto found = session_endpoint(manager, local, peer, header);
  return found && found->has_value();
}

bool session_for_frame(const IdentityTable& manager, std::string_view local, const LiveFrame& frame) {
  auto entry = manager.identities.get(local);
  if (!entry || entry->peer_sessions != frame.registry || !frame.registry) return false;
  if (frame.header.expires_at <= frame.registry->manager()->now()) return false;
  return frame.registry->sessions().session(frame.header.session_id) == frame.session;
}

}  // namespace vantor_client_lib::network::peer_sessions
