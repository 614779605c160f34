// The live sessions that incoming live frames are written on: a frame names the session (by its
// 32-byte id) that a peer established with a local identity, and is taken only while that
// session is still the one the identity's registration holds.
//
//   auto endpoint = peer_sessions::session_endpoint(*manager, local, peer, header);
//   if (!endpoint) drop(endpoint.error().text());   // "Peer session state is unavailable", ...
//   else if (!*endpoint) drop("not current");
//   if (peer_sessions::session_for_frame(*manager, local, **endpoint)) deliver(...);
//
// Sessions and registries are compared as the same objects: a re-registered identity (a new
// registry) makes every earlier frame not current, even when the texts are equal.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "common/instant.h"
#include "common/result.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/errors.h"

namespace vantor_client_lib::network {
class IdentityTable;
}

namespace vantor_client_lib::network::peer_sessions {

class PeerSessionEndpoint;

// What a live frame says of its session.
struct LiveFrameHeader {
  relay_lib::crypto::asymmetric::session_authentication::Bytes32 session_id{};
  common::Instant expires_at{};
  relay_lib::crypto::asymmetric::session_authentication::Bytes32 transcript_digest{};
};

// A frame's session as it was found for it.
struct LiveFrame {
  LiveFrameHeader header;
  std::shared_ptr<PeerSessionEndpoint> registry;
  std::shared_ptr<const relay_lib::crypto::asymmetric::session_authentication::LiveSession> session;
};

// InvalidPeer for a peer text that is no key, StateUnavailable for an identity not registered,
// the registry's UnknownSession for an id it does not hold; none (not current) when the session
// is another peer's or identity's, differs from the header, or is expired or used up.
common::Result<std::optional<LiveFrame>, relay_lib::errors::PeerSessionError> session_endpoint(
    const IdentityTable& manager, std::string_view local, std::string_view peer, const LiveFrameHeader& header);
// The same for a peer whose key was already read from its text (never an invalid peer).
common::Result<std::optional<LiveFrame>, relay_lib::errors::PeerSessionError> session_endpoint(
    const IdentityTable& manager, std::string_view local, const std::array<std::uint8_t, 32>& peer_key,
    const LiveFrameHeader& header);

// session_endpoint's rule on what its look-ups found: the registration's session registry and
// signing key (the session's recipient), and the session that registry holds for the header's
// id (none: the registry's UnknownSession). For a caller that has looked them up once already.
common::Result<std::optional<LiveFrame>, relay_lib::errors::PeerSessionError> frame_of_session(
    std::shared_ptr<PeerSessionEndpoint> registry, const relay_lib::crypto::asymmetric::IdentityKey& local_key,
    std::shared_ptr<const relay_lib::crypto::asymmetric::session_authentication::LiveSession> session,
    const std::array<std::uint8_t, 32>& peer_key, const LiveFrameHeader& header);

// session_endpoint reduced to whether the frame may be taken.
bool validate_live_session(const IdentityTable& manager, std::string_view local, std::string_view peer,
                           const LiveFrameHeader& header);

// Whether the frame's session is still the identity's current one for its id: false from its
// expiry on, for an identity not registered or registered anew, and for another session.
bool session_for_frame(const IdentityTable& manager, std::string_view local, const LiveFrame& frame);

}  // namespace vantor_client_lib::network::peer_sessions
