#include "platform/unix_stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
  if (kind == Kind::NotOwned) return what;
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

namespace {

common::Result<Descriptor, Failure> connect_to(const std::string& path, uid_t expected, int flags) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return std::unexpected(Failure{.code = ENAMETOOLONG});
  std::memcpy(address.sun_path, path.data(), path.size());
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (socket.get() < 0) return std::unexpected(Failure{.code = errno});
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(Failure{.code = errno});
  return checked(std::move(socket), expected);
}

Failure not_owned(std::string what) { return Failure{.kind = Failure::Kind::NotOwned, .what = std::move(what)}; }

// The owner and write checks of one object, which must be of `type` (S_IFDIR, S_IFSOCK).
common::Result<void, Failure> check_object(int fd, mode_t type, uid_t owner, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Failure{.code = errno});
  if ((st.st_mode & S_IFMT) != type)
    return std::unexpected(not_owned(fmt::format("{} is not a {}", name, type == S_IFDIR ? "directory" : "socket")));
  if (st.st_uid != owner) return std::unexpected(not_owned(fmt::format("{} is owned by uid {}", name, st.st_uid)));
  // With an access control list the group bits are its mask: a named user's write shows there too.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(not_owned(fmt::format("{} is writable by other users", name)));
  return {};
}

}  // namespace

common::Result<Descriptor, Failure> connect_checked(const std::string& path, uid_t expected) {
  return connect_to(path, expected, 0);
}

common::Result<void, Failure> check_owned(const std::string& path, uid_t owner) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return std::unexpected(Failure{.code = EINVAL});
  const std::string directory = slash == 0 ? std::string("/") : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  // Held, not followed: the socket is looked at inside the very directory that was checked.
  Descriptor dir(::open(directory.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(Failure{.code = errno});
  if (auto ok = check_object(dir.get(), S_IFDIR, owner, "socket directory"); !ok) return ok;
  Descriptor socket(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (socket.get() < 0) return std::unexpected(Failure{.code = errno});
  return check_object(socket.get(), S_IFSOCK, owner, "socket path");
}

common::Result<Descriptor, Failure> connect_owned(const std::string& path, uid_t owner) {
  if (auto ok = check_owned(path, owner); !ok) return std::unexpected(std::move(ok.error()));
  return connect_to(path, owner, SOCK_NONBLOCK);
}

}  // namespace platform::unix_stream
