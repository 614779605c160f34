// Placeholder until the frame dispatch lands: 1-RTT and 0-RTT payloads are read for nothing.
#include "quic/core/connection/connection.h"

namespace quic::core {

std::expected<void, TransportError> Connection::process_payload(Instant, const SocketAddress&, std::uint64_t, Packet) {
  return {};
}

}  // namespace quic::core
