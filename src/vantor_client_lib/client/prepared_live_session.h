// A prepared live session: what a sender took from the network manager (through the tables it
// shares for this, prepared_session_source.h) to write to one peer
// (the identity's registration, the session, the circuit and its first hop's QUIC connection),
// checked again just before each write so that a re-registration, an expired or replaced
// session, a removed circuit or a replaced first-hop connection ends the send.
//
//   auto prepared = session::prepare_live_session(*manager, local, peer, circuit_id);
//   if (!prepared || !*prepared) fail(...);                  // an error, or not current
//   if (auto ok = session::check_prepared_live_session(*manager, **prepared); !ok) fail(ok.error());
//
// Handles are compared by identity, never by their texts: a new registration of the same
// identity (a new registry) or a new connection to the same relay fails the check.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "relay_lib/errors.h"
#include "quic/runtime/connection/connection.h"
#include "relay_lib/errors.h"
#include "vantor_client_lib/prepared_session_source.h"

namespace vantor_client_lib::client::session {

inline constexpr std::string_view kPreparedNotCurrent = "prepared live session is no longer current";
inline constexpr std::string_view kPreparedFirstHopChanged = "prepared live session first hop changed";

struct PreparedLiveSession {
  std::string identity;    // the local identity's text
  std::string peer;        // the peer's identity text
  std::string first_hop;   // the first relay's key in the relay connection table
  std::string circuit_id;
  PreparedSessionSource::Registry registry;  // the registration's
  std::shared_ptr<const PreparedSessionSource::LiveSession> session;
  quic::runtime::Connection connection;  // the first hop's connection, held so it is told apart
  PreparedSessionSource::Transport transport;  // written on
};

// InvalidPeer for a peer text that is no key, StateUnavailable for an identity not registered,
// Transport with the route's text when the circuit's first hop is not reachable; none when the
// identity has no current session with the peer.
common::Result<std::optional<PreparedLiveSession>, relay_lib::errors::PeerSessionError>
prepare_live_session(const PreparedSessionSource& manager, std::string_view identity, std::string_view peer,
                     std::string_view circuit_id);

// kPreparedNotCurrent: the identity is not registered with the same registry, the session is no
// longer its current one for the peer, or the circuit is gone. kPreparedFirstHopChanged: the
// first relay has no open connection, or it no longer carries the identity with the same
// registry over the same QUIC connection.
common::Result<void, std::string> check_prepared_live_session(const PreparedSessionSource& manager,
                                                                           const PreparedLiveSession& prepared);

}  // namespace vantor_client_lib::client::session
