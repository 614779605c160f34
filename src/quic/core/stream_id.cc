/*
 * Renders stream ids, directions and sides as text, a readable form for messages and a short form
 * for debugging.
 */
#include "quic/core/stream_id.h"

#include <fmt/format.h>

namespace quic::core {

std::string to_string(StreamId id) {
  // Value 14 is binary 1110: bit 0 clear, bit 1 set, index 3, giving "client unidirectional stream
  // 3".
  return fmt::format("{} {}directional stream {}", id.initiator() == Side::Client ? "client" : "server",
                     id.dir() == Dir::Bi ? "bi" : "uni", id.index());
}

std::string debug_string(StreamId id) { return fmt::format("StreamId({})", id.value); }

std::string_view to_string(Dir dir) { return dir == Dir::Bi ? "bidirectional" : "unidirectional"; }
std::string_view debug_string(Dir dir) { return dir == Dir::Bi ? "Bi" : "Uni"; }
std::string_view debug_string(Side side) { return side == Side::Client ? "Client" : "Server"; }

}  // namespace quic::core
