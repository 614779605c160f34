// The tray's test socket: in a test build (CMake OSTREVANE_TEST_SEAMS) OSTREVANE_TEST_TRAY_SOCKET
// names a Unix stream socket that a test listens on; the headless stand-in then reports its items'
// state there and takes the lines it reads as chosen items, so that a test drives the real
// executable's menu without a desktop. A build for users never reads the variable.
#include "ostrevane_host/tray.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"

namespace ostrevane_host::tray {

#ifdef OSTREVANE_TEST_SEAMS
namespace {

constexpr std::string_view kSeamTarget = "ostrevane_host::tray";
// A longer line is no item's identifier: it is dropped whole, and nothing grows with it.
constexpr std::size_t kLongestLine = 64;

class SocketTray final : public TrayIcon {
 public:
  SocketTray(int fd, EventProxy proxy) : fd_(fd), reader_([this, proxy = std::move(proxy)] { read(proxy); }) {
    write_line("ready");
  }
  ~SocketTray() override {
    ::shutdown(fd_, SHUT_RDWR);  // ends the reader's wait
    reader_.join();
    ::close(fd_);
  }
  void set_enabled(bool enabled) override { write_line(enabled ? "enabled" : "disabled"); }

 private:
  void write_line(std::string_view word) {
    std::string line = std::string(word) + "\n";
    for (std::size_t at = 0; at < line.size();) {
      ssize_t n = ::send(fd_, line.data() + at, line.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the test has gone: the tray goes on without it
      at += static_cast<std::size_t>(n);
    }
  }
  void read(const EventProxy& proxy) {
    std::string line;
    bool overlong = false;
    char buffer[512];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') {
          if (line.size() < kLongestLine) line.push_back(buffer[i]);
          else overlong = true;
          continue;
        }
        if (!overlong) proxy.post(TrayEvent::menu(line));
        line.clear();
        overlong = false;
      }
    }
  }

  int fd_;
  std::thread reader_;
};

}  // namespace
#endif

std::optional<common::Result<std::unique_ptr<TrayIcon>, common::Error>> test_tray(EventProxy proxy) {
#ifdef OSTREVANE_TEST_SEAMS
  const char* path = std::getenv(kTestTraySocketVariable);
  if (path == nullptr || *path == '\0') return std::nullopt;
  common::log::warn(kSeamTarget, "test tray socket in use", {{"path", path}});
  auto failed = [&](int error) -> common::Result<std::unique_ptr<TrayIcon>, common::Error> {
    return std::unexpected(
        common::Error(fmt::format("cannot reach the test tray socket {}", path)).caused_by(common::Error(std::strerror(error))));
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return failed(ENAMETOOLONG);
  std::strcpy(address.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    ::close(fd);
    return failed(error);
  }
  try {
    return std::unique_ptr<TrayIcon>(std::make_unique<SocketTray>(fd, std::move(proxy)));
  } catch (const std::system_error& e) {
    ::close(fd);
    return std::unexpected(common::Error("cannot start the test tray's reader").caused_by(common::Error(e.what())));
  }
#else
  (void)proxy;
  return std::nullopt;
#endif
}

}  // namespace ostrevane_host::tray
