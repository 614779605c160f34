// Small value types of the relay client whose words reach its logs and diagnostics: the error of
// reading a relay stream, the engine profile of a network manager, the kind of a relay connect
// failure, and the short form of identities in diagnostic lines. The pacing-admission and
// proof-of-work producer errors travel between components and live with the relay errors.
//
//   EngineProfile::LiveOnly;           // debug name "LiveOnly"
//   unavailable_for(profile);          // "operation is unavailable for the LiveOnly engine profile"
//   short_id(identity_text);           // its first 8 bytes, cut to a character boundary
//   short_shown(message_id);           // the same over its escaped form, for text a peer chose
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "relay_lib/errors.h"
#include "relay_lib/pow/producer.h"
#include "relay_lib/short_id.h"

namespace vantor_client_lib {

using relay_lib::short_id;

// The short form of a text that comes off the network (a message id, a claimed sender): its
// control characters, ill-formed bytes and backslashes escaped first, so that a peer cannot
// write raw bytes into a diagnostic line, then cut to 8 bytes on a character boundary.
std::string short_shown(std::string_view text);
using relay_lib::errors::PacingDeadlineError;
using relay_lib::pow::producer::PowProducerError;

// Reading one stream batch from a relay stream.
enum class StreamReadError : std::uint8_t { Framing = 0, Timeout = 1 };
std::string_view text(StreamReadError e);

enum class EngineProfile : std::uint8_t { Messaging, LiveOnly };
std::string_view debug_name(EngineProfile profile);
// The error of an operation that `profile` does not offer.
std::string unavailable_for(EngineProfile profile);
// What a live-only engine reports for a chat message it drops.
std::string live_only_chat_drop(std::string_view sender);

// The kind of a relay connect failure, printed in the connect-failure diagnostic.
enum class RelayFailureKind : std::uint8_t { Path = 0, Relay = 1 };
std::string_view debug_name(RelayFailureKind kind);

}  // namespace vantor_client_lib
