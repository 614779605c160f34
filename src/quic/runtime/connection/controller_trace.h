// ControllerTrace: ties a connection to its congestion controller in the diagnostics. The
// controller's own model events carry only its instance id; the one event "BBRv3 controller
// connection" says which connection (stable id) and which peer (remote address) an instance
// belongs to, once at the driver's first step and again whenever the pair changes.
//
//   auto trace = ControllerTrace::create(controller);     // at connection creation
//   trace.bind(stable_connection_id);                      // at the driver's first step
//   emit_connection(trace, congestion::instance_id(controller), remote);
//
// Whether a connection is traced is settled at creation: DEBUG enabled for the controller's
// model target and a controller that paces at a rate (BBRv3; Cubic never does).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "quic/core/congestion/controller.h"
#include "quic/core/socket_address.h"

namespace quic::runtime::connection::controller_trace {

class ControllerTrace {
 public:
  static ControllerTrace create(const core::congestion::Controller& controller);
  static ControllerTrace disabled() { return ControllerTrace(State::Disabled); }

  bool is_disabled() const { return state_ == State::Disabled; }
  bool is_armed() const { return state_ == State::Armed; }
  // An armed trace becomes bound to the connection; any other state stays as it is.
  void bind(std::uint64_t stable_connection_id);

 private:
  enum class State : std::uint8_t { Disabled, Armed, Bound };
  explicit ControllerTrace(State state) : state_(state) {}
  friend void emit_connection(ControllerTrace&, std::uint64_t, const core::SocketAddress&);
  State state_;
  std::uint64_t stable_connection_id_ = 0;                              // when bound
  std::optional<std::pair<std::uint64_t, core::SocketAddress>> last_;  // controller, remote
};

// Emits the event when the trace is bound and the pair differs from the last one reported.
void emit_connection(ControllerTrace& trace, std::uint64_t controller_instance_id, const core::SocketAddress& remote);

}  // namespace quic::runtime::connection::controller_trace
