// The connection to a local service over a Unix stream socket, standing in for a named pipe
// whose server is checked: the peer's credentials (SO_PEERCRED) must name the expected user, or
// the connection is closed before a byte of it is read or written.
//
//   auto fd = platform::unix_stream::connect_checked("/run/ostrevane/vpn-helper.sock", 0);
//   if (!fd) report(fd.error().text());            // "peer runs as uid 1000, not 0"
//   socket.assign(boost::asio::local::stream_protocol(), fd->release());
//
// A service's socket is also checked where it lies (connect_owned): the socket file and its
// directory must belong to the expected user and be writable by nobody else, so that no other
// account can have put its own socket, or a link to one, in its place.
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
  enum class Kind { System, WrongPeer, NotOwned };
  Kind kind = Kind::System;
  int code = 0;         // the system's error number (System)
  uid_t peer_uid = 0;   // who the peer runs as (WrongPeer)
  uid_t expected = 0;
  std::string what = {};  // what is wrong with the path (NotOwned)
  // "{system text} (os error N)", "peer runs as uid P, not E", or the path's fault
  // ("socket directory is owned by uid 1000", "socket path is not a socket", ...).
  std::string text() const;
};

// The uid of the process at the other end of a connected Unix socket.
common::Result<uid_t, Failure> peer_uid(int fd);
// Checks an already connected socket (a socketpair end, an accepted connection): its peer must
// run as `expected`; otherwise the descriptor is shut down and closed, unread.
common::Result<Descriptor, Failure> checked(Descriptor socket, uid_t expected);
// Connects to `path` (close-on-exec) and checks its peer as above.
common::Result<Descriptor, Failure> connect_checked(const std::string& path, uid_t expected);
// Checks that the socket at `path` lies where only `owner` can have put it: its directory is a
// directory and the socket a socket (neither a link), both owned by `owner` and without group or
// other write permission. A missing directory or socket is a System failure (ENOENT).
common::Result<void, Failure> check_owned(const std::string& path, uid_t owner);
// check_owned, then a non-blocking connect (close-on-exec) and the peer check of `checked`. A
// listener whose queue is full fails at once with EAGAIN; the descriptor stays non-blocking.
common::Result<Descriptor, Failure> connect_owned(const std::string& path, uid_t owner);

}  // namespace platform::unix_stream

template <>
inline constexpr bool common::kFormatsAsText<platform::unix_stream::Failure> = true;
