/*
 * Turns frame type codes into text: both functions try the table of single-code names first and
 * differ in what they do with the remaining codes.
 */
#include "quic/core/frame_type.h"

#include <fmt/format.h>

namespace quic::core {
namespace {

// Returns null for a code without a name of its own, including the STREAM and DATAGRAM ranges,
// whose low bits are flags; callers must test for that.
const char* single_name(std::uint64_t v) {
  switch (v) {
    case 0x00: return "PADDING";
    case 0x01: return "PING";
    case 0x02: return "ACK";
    case 0x03: return "ACK_ECN";
    case 0x04: return "RESET_STREAM";
    case 0x05: return "STOP_SENDING";
    case 0x06: return "CRYPTO";
    case 0x07: return "NEW_TOKEN";
    case 0x10: return "MAX_DATA";
    case 0x11: return "MAX_STREAM_DATA";
    case 0x12: return "MAX_STREAMS_BIDI";
    case 0x13: return "MAX_STREAMS_UNI";
    case 0x14: return "DATA_BLOCKED";
    case 0x15: return "STREAM_DATA_BLOCKED";
    case 0x16: return "STREAMS_BLOCKED_BIDI";
    case 0x17: return "STREAMS_BLOCKED_UNI";
    case 0x18: return "NEW_CONNECTION_ID";
    case 0x19: return "RETIRE_CONNECTION_ID";
    case 0x1a: return "PATH_CHALLENGE";
    case 0x1b: return "PATH_RESPONSE";
    case 0x1c: return "CONNECTION_CLOSE";
    case 0x1d: return "APPLICATION_CLOSE";
    case 0x1e: return "HANDSHAKE_DONE";
    case 0x1f: return "IMMEDIATE_ACK";
    case 0xaf: return "ACK_FREQUENCY";
    default: return nullptr;
  }
}

}  // namespace

std::string to_string(FrameType ty) {
  if (const char* name = single_name(ty.value)) return name;
  if (ty.is_stream()) return "STREAM";
  if (ty.is_datagram()) return "DATAGRAM";
  // Two hex digits are a minimum, so code 0x1234 prints as "<unknown 1234>".
  return fmt::format("<unknown {:02x}>", ty.value);
}

std::string debug_string(FrameType ty) {
  // STREAM codes are not folded into one name here, so the flag bits stay visible.
  if (const char* name = single_name(ty.value)) return name;
  return fmt::format("Type({:02x})", ty.value);
}

}  // namespace quic::core
