/*
 * Turns the relay client's small enums and texts chosen by peers into the words its diagnostics
 * print; the longer messages are built from the short helpers, so rewording a helper rewords them
 * too.
 */
#include "vantor_client_lib/vocabulary.h"

#include "common/utf8.h"

namespace vantor_client_lib {

std::string_view text(StreamReadError e) {
  // A two-way choice: an enumerator added later would read as a timeout here.
  return e == StreamReadError::Framing ? "stream framing or size limit failed" : "stream read timed out";
}

std::string_view debug_name(EngineProfile profile) {
  return profile == EngineProfile::Messaging ? "Messaging" : "LiveOnly";
}

std::string unavailable_for(EngineProfile profile) {
  return "operation is unavailable for the " + std::string(debug_name(profile)) + " engine profile";
}

std::string short_shown(std::string_view text) {
  // The limit counts escaped bytes, so a text with escapes shows fewer of its own characters.
  return std::string(common::utf8::truncate(common::utf8::escape_untrusted(text), relay_lib::kShortIdBytes));
}

std::string live_only_chat_drop(std::string_view sender) {
  return "CHAT DROP: live-only engine does not accept chat from=" + short_shown(sender);
}

std::string_view debug_name(RelayFailureKind kind) { return kind == RelayFailureKind::Path ? "Path" : "Relay"; }

}  // namespace vantor_client_lib
