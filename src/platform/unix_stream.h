// The connection to a local service over a Unix stream socket, standing in for a named pipe
// whose server is checked: the peer's credentials (SO_PEERCRED) must name the expected user, or
// the connection is closed before a byte of it is read or written.
//
//   auto fd = platform::unix_stream::connect_checked("/run/ostrevane/vpn-helper.sock", 0);
//   if (!fd) report(fd.error().text());            // "peer runs as uid 1000, not 0"
//   socket.assign(boost::asio::local::stream_protocol(), fd->release());
#pragma once

#include <string>
#include <sys/types.h>

#include "common/error_format.h"
#include "common/result.h"

namespace platform::unix_stream {

// An owned descriptor, closed when dropped.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  int get() const { return fd_; }
  // Hands the descriptor over; this one is empty afterwards.
  int release();

 private:
  int fd_ = -1;
};

struct Failure {
  enum class Kind { System, WrongPeer };
  Kind kind = Kind::System;
  int code = 0;         // the system's error number (System)
  uid_t peer_uid = 0;   // who the peer runs as (WrongPeer)
  uid_t expected = 0;
  // "{system text} (os error N)", or "peer runs as uid P, not E".
  std::string text() const;
};

// The uid of the process at the other end of a connected Unix socket.
common::Result<uid_t, Failure> peer_uid(int fd);
// Checks an already connected socket (a socketpair end, an accepted connection): its peer must
// run as `expected`; otherwise the descriptor is shut down and closed, unread.
common::Result<Descriptor, Failure> checked(Descriptor socket, uid_t expected);
// Connects to `path` (close-on-exec) and checks its peer as above.
common::Result<Descriptor, Failure> connect_checked(const std::string& path, uid_t expected);

}  // namespace platform::unix_stream

template <>
inline constexpr bool common::kFormatsAsText<platform::unix_stream::Failure> = true;
