// Event: what a connection tells its application, in the order the application polls them: the
// handshake data became readable, the handshake completed, a stream changed, a datagram arrived
// or there is room to send one, and last, once, the error that ended the connection.
//
//   while (auto event = connection.poll()) {
//     if (auto* lost = std::get_if<quic::core::Event::ConnectionLost>(&event->kind)) report(lost->reason);
//   }
#pragma once

#include <variant>

#include "quic/core/connection_error.h"
#include "quic/core/streams/stream_table.h"

namespace quic::core {

struct Event {
  struct HandshakeInfoReady {};  // the application protocol and server name can be read
  struct Connected {};           // the handshake completed on this side
  struct ConnectionLost {
    ConnectionError reason;
  };
  struct Stream {
    streams::StreamNotice notice;
  };
  struct DatagramReceived {};
  struct DatagramRoomAvailable {};
  std::variant<HandshakeInfoReady, Connected, ConnectionLost, Stream, DatagramReceived, DatagramRoomAvailable> kind;
};

}  // namespace quic::core
