/*
 * Turns close codes and whole TransportErrors into a readable text and a debug form. Both code
 * functions decide in the same order: a table lookup by number first, then the TLS alert range,
 * then a fallback for other values. The TransportError functions wrap those results with the frame
 * type and the reason.
 */
#include "quic/core/transport_error.h"

#include <fmt/format.h>

namespace quic::core {
namespace {

struct Named {
  const char* name;
  const char* text;
};

// The result points into a static table, so it stays valid after the return; codes past the table
// give null. 0x0a finds PROTOCOL_VIOLATION, 0x11 finds nothing.
const Named* named(std::uint64_t v) {
  // Rows must stay in numeric code order, as the position is the code. The assertion below checks
  // the number of rows, not their order.
  static constexpr Named kNamed[] = {
      {"NO_ERROR", "the connection is being closed abruptly in the absence of any error"},
      {"INTERNAL_ERROR", "the endpoint encountered an internal error and cannot continue with the connection"},
      {"CONNECTION_REFUSED", "the server refused to accept a new connection"},
      {"FLOW_CONTROL_ERROR", "received more data than permitted in advertised data limits"},
      {"STREAM_LIMIT_ERROR",
       "received a frame for a stream identifier that exceeded advertised the stream limit for the corresponding "
       "stream type"},
      {"STREAM_STATE_ERROR", "received a frame for a stream that was not in a state that permitted that frame"},
      {"FINAL_SIZE_ERROR",
       "received a STREAM frame or a RESET_STREAM frame containing a different final size to the one already "
       "established"},
      {"FRAME_ENCODING_ERROR", "received a frame that was badly formatted"},
      {"TRANSPORT_PARAMETER_ERROR",
       "received transport parameters that were badly formatted, included an invalid value, was absent even though "
       "it is mandatory, was present though it is forbidden, or is otherwise in error"},
      {"CONNECTION_ID_LIMIT_ERROR",
       "the number of connection IDs provided by the peer exceeds the advertised active_connection_id_limit"},
      {"PROTOCOL_VIOLATION",
       "detected an error with protocol compliance that was not covered by more specific error codes"},
      {"INVALID_TOKEN", "received an invalid Retry Token in a client Initial"},
      {"APPLICATION_ERROR",
       "the application or application protocol caused the connection to be closed during the handshake"},
      {"CRYPTO_BUFFER_EXCEEDED", "received more data in CRYPTO frames than can be buffered"},
      {"KEY_UPDATE_ERROR", "key update error"},
      {"AEAD_LIMIT_REACHED", "the endpoint has reached the confidentiality or integrity limit for the AEAD algorithm"},
      {"NO_VIABLE_PATH", "no viable network path exists"},
  };
  // One entry per named code, indexed by the code.
  static_assert(std::size(kNamed) == Code::NO_VIABLE_PATH.value + 1);
  return v < std::size(kNamed) ? &kNamed[v] : nullptr;
}

// The 256 values that Code::crypto can build.
bool is_crypto(std::uint64_t v) { return v >= 0x100 && v <= 0x1ff; }

}  // namespace

std::string to_string(Code code) {
  if (const Named* n = named(code.value)) return n->text;
  // The low byte is the TLS alert, shown here in decimal: 0x128 gives error 40, while debug_string
  // shows it in hex as 28.
  if (is_crypto(code.value)) return fmt::format("the cryptographic handshake failed: error {}", code.value & 0xff);
  return "unknown error";
}

std::string debug_string(Code code) {
  if (const Named* n = named(code.value)) return n->name;
  if (is_crypto(code.value)) return fmt::format("Code::crypto({:02x})", code.value & 0xff);
  return fmt::format("Code({:x})", code.value);
}

std::string TransportError::text() const {
  std::string out = quic::core::to_string(code);
  if (frame) out += " in " + quic::core::to_string(*frame);
  // An empty reason adds nothing, so the text does not end in a stray colon.
  if (!reason.empty()) out += ": " + reason;
  return out;
}

std::string debug_string(const TransportError& e) {
  // Doubled braces print as single ones; the reason goes between the quotes as it is, without
  // escaping.
  return fmt::format("TransportError {{ code: {}, frame: {}, reason: \"{}\" }}", debug_string(e.code),
                     e.frame ? "Some(" + debug_string(*e.frame) + ")" : std::string("None"), e.reason);
}

}  // namespace quic::core
