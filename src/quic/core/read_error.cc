#include "quic/core/read_error.h"

#include <fmt/format.h>

namespace quic::core {

std::string ReadError::text() const {
  switch (kind) {
    case Kind::Reset:
      return fmt::format("stream reset by peer: error {}", error_code.value());
    case Kind::ConnectionLost:
      return "connection lost";
    case Kind::ClosedStream:
      return "closed stream";
    case Kind::IllegalOrderedRead:
      return "ordered read after unordered read";
    case Kind::ZeroRttRejected:
      return "0-RTT rejected";
  }
  return {};
}

std::string debug_string(const ReadError& e) {
  switch (e.kind) {
    case ReadError::Kind::Reset:
      return fmt::format("Reset({})", e.error_code.value());
    case ReadError::Kind::ConnectionLost:
      return "ConnectionLost(" + (e.reason ? debug_string(*e.reason) : std::string("None")) + ")";
    case ReadError::Kind::ClosedStream:
      return "ClosedStream";
    case ReadError::Kind::IllegalOrderedRead:
      return "IllegalOrderedRead";
    case ReadError::Kind::ZeroRttRejected:
      return "ZeroRttRejected";
  }
  return {};
}

}  // namespace quic::core
