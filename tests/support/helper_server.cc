#include "support/helper_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "home_helper_generated.h"

namespace support {

namespace gen = mesh_vpn::generated;

namespace {

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  return address;
}

// Waits up to `limit` for `fd` to be readable.
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace

HelperPeer::~HelperPeer() { close(); }

std::optional<HelperBytes> HelperPeer::read_frame(std::chrono::milliseconds silence) {
  for (;;) {
    if (pending_.size() >= 4) {
      const std::size_t length = pending_[0] | pending_[1] << 8 | pending_[2] << 16 | std::size_t(pending_[3]) << 24;
      if (pending_.size() >= 4 + length) {
        HelperBytes frame(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(4 + length));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(4 + length));
        return frame;
      }
    }
    if (fd_ < 0 || !readable(fd_, silence)) return std::nullopt;
    std::uint8_t chunk[65536];
    const auto n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    pending_.insert(pending_.end(), chunk, chunk + n);
  }
}

bool HelperPeer::closed_unread() {
  if (fd_ < 0 || !pending_.empty() || !readable(fd_, std::chrono::seconds(30))) return false;
  char byte;
  const auto n = ::read(fd_, &byte, 1);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

void HelperPeer::send(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    const auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void HelperPeer::drip(std::span<const std::uint8_t> bytes, std::chrono::milliseconds gap, const std::function<bool()>& stop) {
  for (std::uint8_t byte : bytes) {
    if (stop() || fd_ < 0 || ::send(fd_, &byte, 1, MSG_NOSIGNAL) != 1) return;
    std::this_thread::sleep_for(gap);
  }
}

void HelperPeer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

HelperServer::HelperServer(Script script) : path_((dir_.path() / "vpn-helper.sock").string()), script_(std::move(script)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = address_of(path_);
  EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  // Writable by its owner alone, whatever the umask: the socket the client accepts.
  EXPECT_EQ(::chmod(path_.c_str(), 0755), 0);
  EXPECT_EQ(::listen(listener_, 4), 0);
  thread_ = std::thread([this] {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      {
        std::lock_guard lock(mutex_);
        ++accepted_;
      }
      {
        HelperPeer peer(connection);
        script_(peer);
      }
      std::lock_guard lock(mutex_);
      ++served_;
      changed_.notify_all();
    }
  });
}

HelperServer::~HelperServer() {
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  thread_.join();
}

std::size_t HelperServer::connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

bool HelperServer::wait_served(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return served_ >= count; });
}

ForeignHelperServer::ForeignHelperServer(const std::string& path, uid_t uid) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto address = address_of(path);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0755) != 0)
      ::_exit(3);
    // The credentials the client sees are those of the listen() call.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0 || ::listen(listener, 1) != 0) ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    const int connection = ::accept(listener, nullptr, nullptr);
    (void)!::send(connection, "\x04\0\0\0VLHH", 8, MSG_NOSIGNAL);
    char byte;
    const auto n = ::read(connection, &byte, 1);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
  }
  ::close(ready[1]);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the foreign listener did not start";
  ::close(ready[0]);
}

ForeignHelperServer::~ForeignHelperServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ForeignHelperServer::closed_unread() {
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return false;
  pid_ = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ChannelEnd::ChannelEnd(std::string path) : path_(std::move(path)) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = address_of(path_);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path_;
  EXPECT_EQ(::chmod(path_.c_str(), 0755), 0);
  EXPECT_EQ(::listen(fd_, 4), 0);
  thread_ = std::thread([this] {
    for (;;) {
      const int connection = ::accept(fd_, nullptr, nullptr);
      if (connection < 0) return;
      std::lock_guard lock(mutex_);
      connections_.push_back(connection);
      accepted_.notify_all();
    }
  });
}

ChannelEnd::~ChannelEnd() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
  for (int c : connections_) ::close(c);
}

std::size_t ChannelEnd::connections() {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

bool ChannelEnd::wait_connected(std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  return accepted_.wait_for(lock, limit, [&] { return !connections_.empty(); });
}

bool ChannelEnd::first_closed_unwritten() {
  int fd;
  {
    std::lock_guard lock(mutex_);
    if (connections_.empty()) return false;
    fd = connections_.front();
  }
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 30000) <= 0) return false;
  char byte;
  return ::read(fd, &byte, 1) == 0;
}

namespace helper_frames {

namespace {

template <typename Make>
HelperBytes finish(Make make) {
  flatbuffers::FlatBufferBuilder b;
  b.FinishSizePrefixed(make(b), "VLHH");
  return HelperBytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

const gen::HelperMessage* message_of(std::span<const std::uint8_t> frame) {
  return flatbuffers::GetSizePrefixedRoot<gen::HelperMessage>(frame.data());
}

}  // namespace

HelperBytes prepared() {
  return finish([](auto& b) { return gen::CreateHelperMessage(b, gen::Payload::Prepared, gen::CreatePrepared(b).Union()); });
}
HelperBytes activated(std::uint32_t interface_index, std::string_view name, std::optional<std::string_view> channel) {
  return finish([&](auto& b) {
    auto n = b.CreateString(name.data(), name.size());
    flatbuffers::Offset<flatbuffers::String> c;
    if (channel) c = b.CreateString(channel->data(), channel->size());
    return gen::CreateHelperMessage(b, gen::Payload::Activated, gen::CreateActivated(b, interface_index, n, c).Union());
  });
}
HelperBytes acknowledged() {
  return finish(
      [](auto& b) { return gen::CreateHelperMessage(b, gen::Payload::Acknowledged, gen::CreateAcknowledged(b).Union()); });
}
HelperBytes failed(std::uint8_t wire_kind, std::string_view message) {
  return finish([&](auto& b) {
    auto text = b.CreateString(message.data(), message.size());
    return gen::CreateHelperMessage(b, gen::Payload::Failed, gen::CreateFailed(b, wire_kind, text).Union());
  });
}
HelperBytes status_report(std::uint8_t state) {
  return finish(
      [&](auto& b) { return gen::CreateHelperMessage(b, gen::Payload::StatusReport, gen::CreateStatusReport(b, state).Union()); });
}

std::string request_kind(std::span<const std::uint8_t> frame) {
  return gen::EnumNamePayload(message_of(frame)->payload_type());
}

std::vector<std::string> added_relays(std::span<const std::uint8_t> frame) {
  std::vector<std::string> out;
  const auto* message = message_of(frame);
  const flatbuffers::Vector<flatbuffers::Offset<gen::HelperAddress>>* relays = nullptr;
  if (const auto* added = message->payload_as_AddRelays()) relays = added->relays();
  if (const auto* activate = message->payload_as_Activate()) relays = activate->relays();
  if (!relays) return out;
  for (const auto* address : *relays) {
    const auto* octets = address->octets();
    if (octets->size() == 4) {
      out.push_back(boost::asio::ip::address_v4({octets->Get(0), octets->Get(1), octets->Get(2), octets->Get(3)}).to_string());
    } else {
      boost::asio::ip::address_v6::bytes_type bytes{};
      for (std::size_t i = 0; i < bytes.size() && i < octets->size(); ++i) bytes[i] = octets->Get(static_cast<flatbuffers::uoffset_t>(i));
      out.push_back(boost::asio::ip::address_v6(bytes).to_string());
    }
  }
  return out;
}

}  // namespace helper_frames

}  // namespace support
