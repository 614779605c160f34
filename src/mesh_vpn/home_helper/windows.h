// The VPN helper service's socket, standing in for its named pipe: opening it only where the
// system service alone can have put it, and the frames on it (a 4-byte little-endian length L,
// then L bytes: one size-prefixed helper message).
//
//   auto socket = co_await windows::connect_pipe(std::string(native_home::kHelperPipe), {.clock = clock});
//   windows::FrameReader reader = windows::frame_buffer(windows::kLinkFrameLimit);
//   auto got = reader.next();                         // Frame, TooLong or NeedMore
//   auto room = reader.space();  /* read into it */  reader.filled(n);
//
// "Owned by the system service" means here: the socket's directory and the socket file belong to
// the service's user (root) and are writable by nobody else, neither is a link, and the process at
// the other end runs as that user (SO_PEERCRED). Anything else is refused before a byte is read
// or written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "mesh_vpn/error.h"
#include "platform/unix_stream.h"

namespace mesh_vpn::home_helper::windows {

// The longest L of a frame of the request link and of a tunnel channel.
inline constexpr std::size_t kLinkFrameLimit = 32768;
inline constexpr std::size_t kTunnelFrameLimit = 2048;
// How long a busy helper socket (its listen queue full) is tried again.
inline constexpr std::chrono::seconds kPipeWait{5};

// The longest socket path: sun_path holds 108 bytes with the terminating NUL.
inline constexpr std::size_t kMaxPipePath = 107;

// `Security` "The Ostrevane VPN service pipe is not owned by the system service".
VpnError not_owned();

// The read buffer of one link: the bytes read so far, a partial frame and any frames behind it.
class FrameReader {
 public:
  enum class Next { Frame, NeedMore, TooLong };
  explicit FrameReader(std::size_t limit);

  // What the buffer starts with: a whole frame (frame() gives it, length field included), too
  // little, or a length above the limit (known as soon as the 4 length bytes are in).
  Next next() const;
  std::span<const std::uint8_t> frame() const;
  // Removes the frame that next() found; the bytes behind it move to the front.
  void consume();
  // The free space behind the buffered bytes: room for at least one whole frame of the limit.
  std::span<std::uint8_t> space() { return std::span(buffer_).subspan(size_); }
  void filled(std::size_t n) { size_ += n; }
  bool empty() const { return size_ == 0; }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t declared() const;
  std::vector<std::uint8_t> buffer_;  // limit + 4 bytes, allocated once
  std::size_t size_ = 0;
  std::size_t limit_;
};

// An empty read buffer for frames of at most `limit` bytes after the length field.
FrameReader frame_buffer(std::size_t limit);

// The path checks: `Security` not_owned() for a directory or socket of another user, writable by
// others, or a link; `Io` for a missing one or another system failure.
common::Result<void, VpnError> check_pipe_owner(const std::string& path, uid_t owner);
// The name checks of a socket path before anything is opened: `Io` ENAMETOOLONG for a path over
// 107 bytes, `Io` EINVAL for one holding a NUL. `helper_pipe` set: the path is a tunnel channel the
// service named, which must be that pipe's path, "-" and a suffix without "/" or "..", so that it
// lies beside the pipe in the service's own directory (EINVAL otherwise).
common::Result<void, VpnError> check_pipe_name(std::string_view path, std::string_view helper_pipe = {});
// One connection attempt after the name and path checks, peer checked: `Security` not_owned()
// for a peer of another user, `Io` otherwise (EAGAIN: every connection slot is busy).
common::Result<platform::unix_stream::Descriptor, VpnError> open_pipe(const std::string& path, uid_t owner,
                                                                      std::string_view helper_pipe = {});

struct PipeOptions {
  uid_t owner = 0;  // the helper service's user
  std::shared_ptr<common::rt::Clock> clock = nullptr;  // none: the steady clock
  std::string helper_pipe = {};  // set: `path` is a tunnel channel of this pipe (check_pipe_name)
};
// open_pipe, tried again every 50 ms while the socket is busy, for at most 5 s (then that `Io`).
boost::asio::awaitable<common::Result<platform::unix_stream::Descriptor, VpnError>> connect_pipe(std::string path,
                                                                                                 PipeOptions options);

}  // namespace mesh_vpn::home_helper::windows
