// The frames of one received packet that concern connection IDs, paths, tokens, acknowledgement
// frequency, the end of the handshake and datagrams: the handlers that the frame dispatch
// (Connection::process_payload) calls for them.
//
//   if (auto r = quic::core::path_frames::on_new_connection_id(conn, frame); !r) return r;
#pragma once

#include <cstdint>

#include "common/result.h"
#include "quic/core/frame.h"
#include "quic/core/socket_address.h"
#include "quic/core/time.h"
#include "quic/core/transport_error.h"

namespace quic::core {
class Connection;
}

namespace quic::core::path_frames {

using Result = common::Result<void, TransportError>;

// A spare connection ID of the peer, possibly retiring older ones.
[[nodiscard]] Result on_new_connection_id(Connection& conn, const frame::NewConnectionId& frame);
// The peer retired one of our IDs: the endpoint hears of it.
[[nodiscard]] Result on_retire_connection_id(Connection& conn, Instant now, const frame::RetireConnectionId& frame);
// A PATH_RESPONSE is owed to `remote`; the packet numbered `number` carried the challenge.
void on_path_challenge(Connection& conn, const SocketAddress& remote, std::uint64_t number,
                       const frame::PathChallenge& frame);
// Validates the current path when it answers its outstanding challenge from its own address.
void on_path_response(Connection& conn, const SocketAddress& remote, const frame::PathResponse& frame);
// A client keeps the token for its next connection to the same server.
[[nodiscard]] Result on_new_token(Connection& conn, const frame::NewToken& frame);
// A client's handshake is confirmed: its Handshake keys go.
[[nodiscard]] Result on_handshake_done(Connection& conn, Instant now);
// The peer asks for another acknowledgement frequency.
[[nodiscard]] Result on_ack_frequency(Connection& conn, const frame::AckFrequency& frame);
[[nodiscard]] Result on_datagram(Connection& conn, const frame::Datagram& frame);

// Most sequence numbers a NEW_CONNECTION_ID may leave queued for RETIRE_CONNECTION_ID.
inline constexpr std::size_t kMaxRetireQueue = 50;

}  // namespace quic::core::path_frames
