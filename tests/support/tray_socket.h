// The test's end of the tray's test socket (a test build's OSTREVANE_TEST_TRAY_SOCKET): a Unix
// stream socket the test listens on, the host's headless tray connecting to it. The tray writes
// "ready", "enabled" and "disabled" lines; the test writes the identifiers of chosen items.
//
//   support::TraySocket tray(dir.path() / "tray.sock");
//   environment.push_back(tray.variable());
//   ASSERT_EQ(tray.next_line(60s), "ready");
//   tray.choose("open");
//   EXPECT_EQ(tray.next_line(10s), "disabled");
//
// Every wait is bounded; what did not come reads as "(nothing)".
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace support {

class TraySocket {
 public:
  explicit TraySocket(std::filesystem::path path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (listener_ >= 0 && (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                           ::listen(listener_, 4) != 0)) {
      ::close(listener_);
      listener_ = -1;
    }
  }
  ~TraySocket() {
    if (peer_ >= 0) ::close(peer_);
    if (listener_ >= 0) ::close(listener_);
  }
  TraySocket(const TraySocket&) = delete;
  TraySocket& operator=(const TraySocket&) = delete;

  bool listening() const { return listener_ >= 0; }
  std::string variable() const { return "OSTREVANE_TEST_TRAY_SOCKET=" + path_.string(); }

  // The tray's next line, once it has come; "(nothing)" after `limit`, "(closed)" when the tray
  // has closed its end.
  std::string next_line(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (closed_) return "(closed)";
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "(nothing)";
      if (peer_ < 0) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) == 1) peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      char chunk[256];
      const ssize_t n = ::recv(peer_, chunk, sizeof chunk, 0);
      if (n <= 0) closed_ = true;
      else buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Sends `text` as it stands (a chosen item's identifier ends with a line break).
  bool send(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::send(peer_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool choose(std::string_view item) { return send(std::string(item) + "\n"); }

 private:
  std::filesystem::path path_;
  int listener_ = -1;
  int peer_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace support
