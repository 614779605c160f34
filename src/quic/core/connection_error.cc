#include "quic/core/connection_error.h"

namespace quic::core {

std::string ConnectionError::text() const {
  switch (kind) {
    case Kind::VersionMismatch:
      return "peer doesn't implement any supported version";
    case Kind::TransportError:
      return std::get<core::TransportError>(payload).text();
    case Kind::ConnectionClosed:
      return "aborted by peer: " + std::get<frame::ConnectionClose>(payload).to_string();
    case Kind::ApplicationClosed:
      return "closed by peer: " + std::get<frame::ApplicationClose>(payload).to_string();
    case Kind::Reset:
      return "reset by peer";
    case Kind::TimedOut:
      return "timed out";
    case Kind::LocallyClosed:
      return "closed";
    case Kind::CidsExhausted:
      return "CIDs exhausted";
  }
  return {};
}

std::string debug_string(const ConnectionError& e) {
  switch (e.kind) {
    case ConnectionError::Kind::VersionMismatch:
      return "VersionMismatch";
    case ConnectionError::Kind::TransportError:
      return "TransportError(" + debug_string(std::get<core::TransportError>(e.payload)) + ")";
    case ConnectionError::Kind::ConnectionClosed:
      return "ConnectionClosed(" + frame::debug_string(std::get<frame::ConnectionClose>(e.payload)) + ")";
    case ConnectionError::Kind::ApplicationClosed:
      return "ApplicationClosed(" + frame::debug_string(std::get<frame::ApplicationClose>(e.payload)) + ")";
    case ConnectionError::Kind::Reset:
      return "Reset";
    case ConnectionError::Kind::TimedOut:
      return "TimedOut";
    case ConnectionError::Kind::LocallyClosed:
      return "LocallyClosed";
    case ConnectionError::Kind::CidsExhausted:
      return "CidsExhausted";
  }
  return {};
}

}  // namespace quic::core
