/*
 * Opens the helper's Unix socket and cuts its byte stream into frames. A connection passes the
 * name rules first, which touch no file, and then the ownership checks of platform::unix_stream,
 * whose failures are folded into VpnError here. A frame reader is filled through space() and
 * filled() and asked with next(); only after a Frame answer may frame() and consume() be called.
 * The reader holds no lock, so one task at a time may use it.
 */
#include "mesh_vpn/home_helper/windows.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/io_error.h"

namespace mesh_vpn::home_helper::windows {

namespace us = platform::unix_stream;

VpnError not_owned() { return VpnError::security("The Ostrevane VPN service pipe is not owned by the system service"); }

// The 4 extra bytes hold the length field, so a frame of exactly `limit` bytes fits and a NeedMore
// answer leaves free space to read into.
FrameReader::FrameReader(std::size_t limit) : buffer_(limit + 4), limit_(limit) {}

// Bytes 02 01 00 00 give 258. The value means something only once four bytes are buffered, which
// next() tests and the other callers rely on.
std::size_t FrameReader::declared() const {
  return static_cast<std::size_t>(buffer_[0]) | static_cast<std::size_t>(buffer_[1]) << 8 |
         static_cast<std::size_t>(buffer_[2]) << 16 | static_cast<std::size_t>(buffer_[3]) << 24;
}

FrameReader::Next FrameReader::next() const {
  if (size_ < 4) return Next::NeedMore;
  const std::size_t length = declared();
  if (length > limit_) return Next::TooLong;
  return size_ >= 4 + length ? Next::Frame : Next::NeedMore;
}

std::span<const std::uint8_t> FrameReader::frame() const { return std::span(buffer_).first(4 + declared()); }

void FrameReader::consume() {
  const std::size_t whole = 4 + declared();
  // The two ranges can overlap, hence memmove. A span from frame() points into this buffer, so its
  // bytes must be used or copied before this call.
  std::memmove(buffer_.data(), buffer_.data() + whole, size_ - whole);
  size_ -= whole;
}

FrameReader frame_buffer(std::size_t limit) { return FrameReader(limit); }

namespace {

// Only a system failure keeps its error code; the other kinds all become the one ownership
// refusal.
VpnError from_failure(const us::Failure& failure) {
  if (failure.kind == us::Failure::Kind::System) return VpnError::io(common::IoError(failure.code));
  return not_owned();
}

}  // namespace

common::Result<void, VpnError> check_pipe_owner(const std::string& path, uid_t owner) {
  if (auto ok = us::check_owned(path, owner); !ok) return std::unexpected(from_failure(ok.error()));
  return {};
}

common::Result<void, VpnError> check_pipe_name(std::string_view path, std::string_view helper_pipe) {
  auto refused = [](int code) { return std::unexpected(VpnError::io(common::IoError(code))); };
  if (path.size() > kMaxPipePath) return refused(ENAMETOOLONG);
  if (path.find('\0') != std::string_view::npos) return refused(EINVAL);
  if (helper_pipe.empty()) return {};
  // The suffix after "<pipe>-" names a socket beside the pipe: no directory of its own, no way up.
  if (path.size() <= helper_pipe.size() || !path.starts_with(helper_pipe) || path[helper_pipe.size()] != '-') {
    // For the pipe /run/p, the path /run/p-7 passes, while /run/p and /run/px are refused here.
    // The length test comes first and keeps the index inside the path.
    return refused(EINVAL);
  }
  const std::string_view suffix = path.substr(helper_pipe.size() + 1);
  if (suffix.find('/') != std::string_view::npos || suffix.find("..") != std::string_view::npos) return refused(EINVAL);
  return {};
}

common::Result<us::Descriptor, VpnError> open_pipe(const std::string& path, uid_t owner, std::string_view helper_pipe) {
  if (auto named = check_pipe_name(path, helper_pipe); !named) return std::unexpected(std::move(named.error()));
  auto socket = us::connect_owned(path, owner);
  if (!socket) return std::unexpected(from_failure(socket.error()));
  return std::move(*socket);
}

boost::asio::awaitable<common::Result<us::Descriptor, VpnError>> connect_pipe(std::string path, PipeOptions options) {
  auto clock = options.clock ? std::move(options.clock) : common::rt::Clock::steady();
  if (auto named = check_pipe_name(path, options.helper_pipe); !named) co_return std::unexpected(std::move(named.error()));
  const auto until = clock->now() + kPipeWait;
  for (;;) {
    auto socket = us::connect_owned(path, options.owner);
    const bool busy = !socket && socket.error().kind == us::Failure::Kind::System &&
                      (socket.error().code == EAGAIN || socket.error().code == EINTR);
    // The deadline is tested after the attempt, so at least one is made and the caller gets the
    // error of the last one.
    if (!busy || !(clock->now() < until)) {
      if (!socket) co_return std::unexpected(from_failure(socket.error()));
      co_return std::move(*socket);
    }
    // With 20 ms left this sleeps 20 ms and not 50, and the loop then makes one last attempt.
    co_await clock->sleep_until(std::min(until, clock->now() + std::chrono::milliseconds(50)));
  }
}

}  // namespace mesh_vpn::home_helper::windows
