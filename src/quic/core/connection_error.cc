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

}  // namespace quic::core
