// UdpSocketState: what the UDP layer keeps per socket, shared by the endpoint and every
// connection that sends on it: whether segmentation offload failed on this socket, and when a
// send error on the endpoint's response path was last logged (at most once a minute).
//
//   quic::udp::UdpSocketState state;                       // after imp::prepare_socket(fd)
//   auto sent = state.send(fd, transmit);                  // fails only with would-block
//   auto accepted = quic::udp::imp::try_send(state, fd, transmit);
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "common/io_error.h"
#include "common/result.h"
#include "quic/udp/transmit.h"

namespace quic::udp {

using Clock = std::chrono::steady_clock;

class UdpSocketState {
 public:
  UdpSocketState() : UdpSocketState(Clock::now()) {}
  // `now` stands for the time of set-up: the first send error is always logged.
  explicit UdpSocketState(Clock::time_point now);
  UdpSocketState(const UdpSocketState&) = delete;
  UdpSocketState& operator=(const UdpSocketState&) = delete;

  // Sends the transmit as it is, without the offload fallback. A would-block error is returned;
  // any other error is logged (rate-limited) and the datagrams are lost: the send reports success.
  common::Result<void, common::IoError> send(int fd, const Transmit& transmit);

  // Logs a send error as one WARN event when more than 60 s have passed since the last one.
  void log_sendmsg_error(const common::IoError& error, const Transmit& transmit, Clock::time_point now);

  bool gso_unsupported() const { return gso_unsupported_.load(std::memory_order_relaxed); }
  void set_gso_unsupported() { gso_unsupported_.store(true, std::memory_order_relaxed); }
  // The most segments one send may carry: 1 once offload failed here, else the process-wide limit.
  std::size_t max_send_segments() const;

  // "UdpSocketState { last_send_error: 12.5 s ago, gso_unsupported: false }"
  std::string text(Clock::time_point now) const;

 private:
  mutable std::mutex mutex_;  // guards last_send_error_ only, never held around a socket call
  Clock::time_point last_send_error_;
  std::atomic<bool> gso_unsupported_{false};
};

}  // namespace quic::udp
