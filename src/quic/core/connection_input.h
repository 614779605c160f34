// ConnectionInput: what the endpoint gives a connection: a datagram routed to it (its first packet
// decoded up to the protected part, the coalesced packets after it as bytes), or the local
// connection IDs it just issued for it.
//
//   connection.handle_event(quic::core::ConnectionInput{quic::core::ConnectionInput::IssuedCids{ids, now}});
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "quic/core/bytes.h"
#include "quic/core/issued_connection_id.h"
#include "quic/core/packet.h"
#include "quic/core/socket_address.h"
#include "quic/core/time.h"
#include "quic/core/transmit.h"

namespace quic::core {

// A datagram for a connection: its first packet is decoded up to the protected part.
struct RoutedDatagram {
  Instant now;
  SocketAddress remote;
  std::optional<EcnCodepoint> ecn;
  PartialDecode first;
  std::optional<Bytes> rest;  // the coalesced packets after the first
};

struct ConnectionInput {
  struct Datagram {
    RoutedDatagram datagram;
  };
  struct IssuedCids {
    std::vector<IssuedConnectionId> ids;
    Instant now;
  };
  std::variant<Datagram, IssuedCids> kind;
};

}  // namespace quic::core
