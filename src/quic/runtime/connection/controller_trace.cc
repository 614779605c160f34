/*
 * Decides once, at creation, whether a connection is traced, then logs which controller instance
 * serves which connection and remote address. The order is create, bind, emit_connection; emitting
 * before bind does nothing.
 */
#include "quic/runtime/connection/controller_trace.h"

#include "common/log.h"

namespace quic::runtime::connection::controller_trace {

namespace {

// The controller's model target: the event is read beside the controller's own events.
constexpr std::string_view kControllerTraceTarget = "quic::core::congestion::bbr3::model";

}  // namespace

ControllerTrace ControllerTrace::create(const core::congestion::Controller& controller) {
  if (!common::log::enabled(common::log::Level::Debug, kControllerTraceTarget)) return disabled();
  if (!std::holds_alternative<core::congestion::PacingHint::Rate>(controller.pacing_hint().hint)) return disabled();
  return ControllerTrace(State::Armed);
}

// A second call changes nothing: the trace is no longer armed and keeps its first id.
void ControllerTrace::bind(std::uint64_t stable_connection_id) {
  if (!is_armed()) return;
  state_ = State::Bound;
  stable_connection_id_ = stable_connection_id;
  last_.reset();
}

void emit_connection(ControllerTrace& trace, std::uint64_t controller_instance_id, const core::SocketAddress& remote) {
  if (trace.state_ != ControllerTrace::State::Bound) return;
  // Only the last pair is remembered: instance 7 at one remote logs once however often it is
  // reported, logs again at a new remote, and once more on returning to the first.
  if (trace.last_ && trace.last_->first == controller_instance_id && trace.last_->second == remote)
    return;
  trace.last_.emplace(controller_instance_id, remote);
  common::log::debug(kControllerTraceTarget, "BBRv3 controller connection",
                     {{"stable_connection_id", trace.stable_connection_id_},
                      {"controller_instance_id", controller_instance_id},
                      {"remote", remote.to_string()}});
}

}  // namespace quic::runtime::connection::controller_trace
