/*
 * Times a session through one optional instant that mark fills and take_elapsed empties.
 */
#include "mesh_vpn/service/session_start.h"

#include <utility>

namespace mesh_vpn::service::session_start {

void SessionStartInstant::mark() {
  std::lock_guard lock(mutex_);
  if (!start_) start_ = clock_();
}

std::optional<common::Duration> SessionStartInstant::take_elapsed() {
  std::lock_guard lock(mutex_);
  // Reading and clearing in one step lets the next mark start afresh.
  auto start = std::exchange(start_, std::nullopt);
  if (!start) return std::nullopt;
  return clock_().saturating_duration_since(*start);
}

}  // namespace mesh_vpn::service::session_start
