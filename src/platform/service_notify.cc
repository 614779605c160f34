#include "platform/service_notify.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/result.h"

namespace platform::service_notify {

std::optional<NotifySocket> NotifySocket::from_environment() {
  const char* value = std::getenv(kNotifySocketVariable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return NotifySocket(value);
}

common::Result<void, common::IoError> NotifySocket::send(std::string_view message) const {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (address_.size() >= sizeof(addr.sun_path)) return std::unexpected(common::IoError(ENAMETOOLONG));
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  if (address_.front() == '@') {
    addr.sun_path[0] = '\0';  // abstract namespace
  } else {
    length += 1;
  }
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(common::IoError::last());
  ssize_t sent = ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), length);
  if (sent < 0) return std::unexpected(common::IoError::last());
  return {};
}

namespace {

// The signal handler may only write to a pipe.
std::atomic<int> g_signal_pipe{-1};

void on_stop_signal(int signal) {
  int saved = errno;
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

struct sigaction g_previous_term {};
struct sigaction g_previous_int {};

}  // namespace

StopSignals::StopSignals(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // without a pipe the default dispositions stay
  read_end_.reset(fds[0]);
  g_signal_pipe.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, &g_previous_term);
  ::sigaction(SIGINT, &action, &g_previous_int);
  watcher_ = std::thread([this] {
    unsigned char byte;
    while (::read(read_end_.get(), &byte, 1) == 1) {
      if (byte == 0) break;  // the end marker of the destructor
      on_signal_(byte);
    }
  });
}

StopSignals::~StopSignals() {
  if (!read_end_) return;
  ::sigaction(SIGTERM, &g_previous_term, nullptr);
  ::sigaction(SIGINT, &g_previous_int, nullptr);
  int write_end = g_signal_pipe.exchange(-1);
  unsigned char end = 0;
  [[maybe_unused]] auto n = ::write(write_end, &end, 1);
  if (watcher_.joinable()) watcher_.join();
  ::close(write_end);
}

}  // namespace platform::service_notify
