// ClientError: what the relay client's operations for the application return (sending through an
// authenticated circuit, live sessions, relay pings, operations the engine's profile does not
// offer). The application words its own messages around it.
//
//   return std::unexpected(ClientError::of(ClientError::Kind::RelayPing, reason));
//   fmt::format("circuit-only delivery failed closed: {}", error.text());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error_format.h"
#include "vantor_client_lib/vocabulary.h"

namespace vantor_client_lib::client {

struct ClientError {
  enum class Kind : std::uint8_t {
    IdentityNotRegistered,   // "No identity registered"
    NoRelayConnection,       // "No relay connection"
    InvalidKey,              // the text
    Encryption,              // the text
    BlockBuild,              // the text
    NoAuthenticatedCircuit,  // "Block builder returned no authenticated circuit"
    CircuitSendFailed,       // "Authenticated circuit send failed"
    StreamFrame,             // the static text
    LiveSession,             // the text
    RelayPing,               // "relay ping failed: " and the text
    ProfileUnavailable,      // "operation is unavailable for the <profile> engine profile"
  };
  Kind kind;
  std::string detail{};         // InvalidKey, Encryption, BlockBuild, LiveSession, RelayPing
  std::string_view frame{};     // StreamFrame: a text of the program, never freed
  EngineProfile profile = EngineProfile::Messaging;  // ProfileUnavailable

  static ClientError of(Kind kind, std::string detail = {}) { return {.kind = kind, .detail = std::move(detail)}; }
  static ClientError stream_frame(std::string_view frame) { return {.kind = Kind::StreamFrame, .frame = frame}; }
  static ClientError unavailable(EngineProfile profile) {
    return {.kind = Kind::ProfileUnavailable, .profile = profile};
  }
  std::string text() const;
  // The case name; a text payload quoted and escaped in parentheses; the profile's case name.
  std::string debug() const;
  friend bool operator==(const ClientError&, const ClientError&) = default;
};

}  // namespace vantor_client_lib::client

template <>
inline constexpr bool common::kFormatsAsText<vantor_client_lib::client::ClientError> = true;
