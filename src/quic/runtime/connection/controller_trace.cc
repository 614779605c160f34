#include "quic/runtime/connection/controller_trace.h"

#include <netinet/in.h>

#include <cstring>
#include <variant>

#include "common/log.h"

namespace quic::runtime::connection::controller_trace {

namespace {

// The controller's model target: the event is read beside the controller's own events.
constexpr std::string_view kTarget = "quic::core::congestion::bbr3::model";

}  // namespace

ControllerTrace ControllerTrace::create(const core::congestion::Controller& controller) {
  if (!common::log::enabled(common::log::Level::Debug, kTarget)) return disabled();
  if (!std::holds_alternative<core::congestion::PacingHint::Rate>(controller.pacing_hint().hint)) return disabled();
  return ControllerTrace(State::Armed);
}

void ControllerTrace::bind(std::uint64_t stable_connection_id) {
  if (!is_armed()) return;
  state_ = State::Bound;
  stable_connection_id_ = stable_connection_id;
  last_.reset();
}

bool same_socket_address(const udp::SocketAddress& a, const udp::SocketAddress& b) {
  const sockaddr* x = a.data();
  const sockaddr* y = b.data();
  if (x->sa_family != y->sa_family) return false;
  if (x->sa_family == AF_INET) {
    const auto* p = reinterpret_cast<const sockaddr_in*>(x);
    const auto* q = reinterpret_cast<const sockaddr_in*>(y);
    return p->sin_port == q->sin_port && p->sin_addr.s_addr == q->sin_addr.s_addr;
  }
  const auto* p = reinterpret_cast<const sockaddr_in6*>(x);
  const auto* q = reinterpret_cast<const sockaddr_in6*>(y);
  return p->sin6_port == q->sin6_port && p->sin6_flowinfo == q->sin6_flowinfo &&
         p->sin6_scope_id == q->sin6_scope_id && std::memcmp(&p->sin6_addr, &q->sin6_addr, sizeof p->sin6_addr) == 0;
}

void emit_connection(ControllerTrace& trace, std::uint64_t controller_instance_id, const udp::SocketAddress& remote) {
  if (trace.state_ != ControllerTrace::State::Bound) return;
  if (trace.last_ && trace.last_->first == controller_instance_id && same_socket_address(trace.last_->second, remote))
    return;
  trace.last_.emplace(controller_instance_id, remote);
  common::log::debug(kTarget, "BBRv3 controller connection",
                     {{"stable_connection_id", trace.stable_connection_id_},
                      {"controller_instance_id", controller_instance_id},
                      {"remote", udp::to_string(remote)}});
}

}  // namespace quic::runtime::connection::controller_trace
