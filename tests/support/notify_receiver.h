// A service-manager notify socket of a test's own, bound in a temporary directory: the service
// under test sends its status reports to it.
//
//   support::NotifyReceiver notify;
//   spawn(..., "NOTIFY_SOCKET=" + notify.path().string());
//   EXPECT_EQ(notify.next(), "READY=1");
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/service_notify.h"
#include "common/unique_fd.h"
#include "support/temp_dir.h"

namespace support {

class NotifyReceiver {
 public:
  NotifyReceiver() : path_(dir_.path() / "notify") {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // The next datagram, or "" when none comes within `timeout`.
  std::string next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  platform::service_notify::NotifySocket socket() const { return platform::service_notify::NotifySocket(path_.string()); }
  const std::filesystem::path& path() const { return path_; }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  common::UniqueFd fd_;
};

}  // namespace support
