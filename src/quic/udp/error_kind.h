// The kinds of the operating-system errors that the QUIC runtime tells apart when a send or a
// receive fails. Decisions use the kind, never the error's text.
//
//   if (quic::udp::error_kind(err) == quic::udp::ErrorKind::WouldBlock) wait_writable();
//   if (quic::udp::is_discardable_kind(quic::udp::error_kind(err))) drop_datagrams();
#pragma once

#include <cstdint>

#include "common/io_error.h"

namespace quic::udp {

enum class ErrorKind : std::uint8_t {
  WouldBlock,          // EAGAIN, EWOULDBLOCK
  ConnectionReset,     // ECONNRESET
  ConnectionRefused,   // ECONNREFUSED
  HostUnreachable,     // EHOSTUNREACH
  NetworkUnreachable,  // ENETUNREACH
  InvalidInput,        // EINVAL
  PermissionDenied,    // EPERM: a local firewall rule dropped the datagram
  NoBufferSpace,       // ENOBUFS: a full device queue dropped the datagram
  Other,
};

ErrorKind error_kind(const common::IoError& error);

// The kinds of a send error after which a connection drops the datagrams and carries on: the
// peer or the path is (for now) unreachable, or a local firewall or a full queue dropped them.
// Every other send error ends the connection.
bool is_discardable_kind(ErrorKind kind);

// EMSGSIZE: the datagram is larger than the path allows. Only a single datagram may be dropped
// for it; a batch of segments failing with it is not discardable on that ground.
bool is_message_too_long(const common::IoError& error);

}  // namespace quic::udp
