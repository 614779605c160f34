#include "quic/udp/socket_state.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/result.h"
#include "quic/udp/error_kind.h"
#include "quic/udp/imp.h"

namespace quic::udp {

namespace {

constexpr std::string_view kSocketStateTarget = "quic::udp";
constexpr auto kSendErrorLogInterval = std::chrono::seconds(60);

template <typename T>
std::string optional_text(const std::optional<T>& value, auto&& render) {
  return value ? std::string(render(*value)) : std::string("none");
}

}  // namespace

UdpSocketState::UdpSocketState(Clock::time_point now) {
  // Two minutes back, so that the first error is logged; the clock's start when that cannot be
  // represented.
  const auto back = std::chrono::seconds(120);
  last_send_error_ = now.time_since_epoch() >= Clock::duration::min() + back ? now - back : now;
}

common::Result<void, common::IoError> UdpSocketState::send(int fd, const Transmit& transmit) {
  auto sent = imp::send(fd, transmit);
  if (sent) return {};
  if (error_kind(sent.error()) == ErrorKind::WouldBlock) return std::unexpected(sent.error());
  log_sendmsg_error(sent.error(), transmit, Clock::now());
  return {};
}

void UdpSocketState::log_sendmsg_error(const common::IoError& error, const Transmit& transmit,
                                       Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    if (now - last_send_error_ <= kSendErrorLogInterval) return;
    last_send_error_ = now;
  }
  common::log::warn(
      kSocketStateTarget,
      fmt::format("sendmsg error: {}, Transmit: {{ destination: {}, src_ip: {}, ecn: {}, len: {}, segment_size: {} }}",
                  error.text(), transmit.destination.to_string(),
                  optional_text(transmit.src_ip, [](const IpAddress& a) { return a.to_string(); }),
                  optional_text(transmit.ecn, [](EcnCodepoint e) { return ecn_name(e); }), transmit.contents.size(),
                  optional_text(transmit.segment_size, [](std::size_t s) { return std::to_string(s); })));
}

std::size_t UdpSocketState::max_send_segments() const {
  return gso_unsupported() ? 1 : imp::max_gso_segments();
}

std::string UdpSocketState::text(Clock::time_point now) const {
  Clock::time_point last;
  {
    std::lock_guard lock(mutex_);
    last = last_send_error_;
  }
  return fmt::format("UdpSocketState {{ last_send_error: {:.1f} s ago, gso_unsupported: {} }}",
                     std::chrono::duration<double>(now - last).count(), gso_unsupported());
}

}  // namespace quic::udp
