#include "platform/unix_stream.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

namespace platform::unix_stream {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int Descriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string Failure::text() const {
  if (kind == Kind::WrongPeer) return fmt::format("peer runs as uid {}, not {}", peer_uid, expected);
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

common::Result<uid_t, Failure> peer_uid(int fd) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return std::unexpected(Failure{.code = errno});
  return credentials.uid;
}

common::Result<Descriptor, Failure> checked(Descriptor socket, uid_t expected) {
  auto uid = peer_uid(socket.get());
  if (!uid) return std::unexpected(uid.error());
  if (*uid != expected) {
    ::shutdown(socket.get(), SHUT_RDWR);
    return std::unexpected(Failure{.kind = Failure::Kind::WrongPeer, .peer_uid = *uid, .expected = expected});
  }
  return socket;
}

common::Result<Descriptor, Failure> connect_checked(const std::string& path, uid_t expected) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return std::unexpected(Failure{.code = ENAMETOOLONG});
  std::memcpy(address.sun_path, path.data(), path.size());
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::unexpected(Failure{.code = errno});
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(Failure{.code = errno});
  return checked(std::move(socket), expected);
}

}  // namespace platform::unix_stream
