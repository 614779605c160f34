/*
 * Sorts errno values into the kinds that senders and receivers act on, and tells which of them
 * cost only the datagrams. EMSGSIZE has no kind of its own and comes out as Other, so
 * is_message_too_long looks at the raw error instead.
 */
#include "quic/udp/error_kind.h"

#include <cerrno>

namespace quic::udp {

ErrorKind error_kind(const common::IoError& error) {
  switch (error.code()) {
    // Where the two constants are equal, as on Linux, a second case label would not compile, hence
    // the guard.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return ErrorKind::WouldBlock;
    case ECONNRESET:
      return ErrorKind::ConnectionReset;
    case ECONNREFUSED:
      return ErrorKind::ConnectionRefused;
    case EHOSTUNREACH:
      return ErrorKind::HostUnreachable;
    case ENETUNREACH:
      return ErrorKind::NetworkUnreachable;
    case EINVAL:
      return ErrorKind::InvalidInput;
    case EPERM:
      return ErrorKind::PermissionDenied;
    case ENOBUFS:
      return ErrorKind::NoBufferSpace;
    default:
      return ErrorKind::Other;
  }
}

bool is_discardable_kind(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ConnectionReset:
    case ErrorKind::ConnectionRefused:
    case ErrorKind::HostUnreachable:
    case ErrorKind::NetworkUnreachable:
    case ErrorKind::PermissionDenied:
    case ErrorKind::NoBufferSpace:
      return true;
    default:
      return false;
  }
}

bool is_message_too_long(const common::IoError& error) { return error.code() == EMSGSIZE; }

}  // namespace quic::udp
