// ConnectionError: why a connection ended, as the application learns it once, after all its
// other events: a transport error (ours or the peer's), the peer's close, a stateless reset, the
// idle timeout, a local close, or no version or connection ID left.
//
//   auto e = quic::core::ConnectionError::transport(TransportError::AEAD_LIMIT_REACHED("confidentiality limit reached"));
//   e.text();   // "the endpoint has reached the confidentiality or integrity limit ...: confidentiality limit reached"
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/error_format.h"
#include "quic/core/frame.h"
#include "quic/core/transport_error.h"

namespace quic::core {

struct ConnectionError {
  enum class Kind : std::uint8_t {
    VersionMismatch,
    TransportError,
    ConnectionClosed,   // the peer's transport CONNECTION_CLOSE
    ApplicationClosed,  // the peer's application CONNECTION_CLOSE
    Reset,
    TimedOut,
    LocallyClosed,
    CidsExhausted,
  };
  Kind kind = Kind::LocallyClosed;
  std::variant<std::monostate, core::TransportError, frame::ConnectionClose, frame::ApplicationClose> payload;

  static ConnectionError of(Kind kind) { return {kind, std::monostate{}}; }
  static ConnectionError transport(core::TransportError e) { return {Kind::TransportError, std::move(e)}; }
  static ConnectionError closed(frame::ConnectionClose c) { return {Kind::ConnectionClosed, std::move(c)}; }
  static ConnectionError application_closed(frame::ApplicationClose c) {
    return {Kind::ApplicationClosed, std::move(c)};
  }
  // The transport error of a TransportError kind; null for the others.
  const core::TransportError* transport_error() const { return std::get_if<core::TransportError>(&payload); }

  std::string text() const;
  friend bool operator==(const ConnectionError&, const ConnectionError&) = default;
};

// The variant's name, with its payload in parentheses: "TimedOut", "TransportError(TransportError { ... })".
std::string debug_string(const ConnectionError& e);

}  // namespace quic::core

template <>
inline constexpr bool common::kFormatsAsText<quic::core::ConnectionError> = true;
