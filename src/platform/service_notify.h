// The service side of the service manager (service_manager.h is its control side): status
// reports through the notify socket named by NOTIFY_SOCKET ("READY=1", "STOPPING=1",
// "EXTEND_TIMEOUT_USEC=..."), and SIGTERM and SIGINT as stop requests. Without NOTIFY_SOCKET the
// process was not started by the service manager.
//
//   auto socket = platform::service_notify::NotifySocket::from_environment();
//   if (!socket) return not_started();
//   socket->send("READY=1");
//   platform::service_notify::StopSignals signals([&](int) { token.cancel(); });
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace platform::service_notify {

inline constexpr const char* kNotifySocketVariable = "NOTIFY_SOCKET";

class NotifySocket {
 public:
  // NOTIFY_SOCKET when set and non-empty.
  static std::optional<NotifySocket> from_environment();
  // A path, or an abstract address written with a leading '@'.
  explicit NotifySocket(std::string address) : address_(std::move(address)) {}

  // Sends one datagram of newline-separated assignments.
  common::Result<void, common::IoError> send(std::string_view message) const;
  const std::string& address() const { return address_; }

 private:
  std::string address_;
};

// Delivers SIGTERM and SIGINT to `on_signal` on a thread of its own while the value lives; the
// previous dispositions come back when it goes. One instance per process at a time.
class StopSignals {
 public:
  explicit StopSignals(std::function<void(int)> on_signal);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  std::function<void(int)> on_signal_;
  common::UniqueFd read_end_;
  std::thread watcher_;
};

}  // namespace platform::service_notify
