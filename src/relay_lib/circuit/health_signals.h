// The circuit manager's three wake signals for the relay client's network scheduler, which sleeps
// until next_health_deadline: the deadline moved earlier, a circuit's health
// changed, a probe is wanted. Each is a wake-one signal: a signal raised while nobody waits is
// kept as one permit (never more), and the next wait completes at once.
//
//   co_await (circuit::wait_health_changed(manager) || timer.async_wait(use_awaitable));
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/rt/notify.h"
#include "relay_lib/circuit/manager.h"

namespace relay_lib::circuit {

inline boost::asio::awaitable<void> wait_health_deadline_changed(CircuitManager& manager) {
  return manager.health_deadline_changed->notified();
}
inline boost::asio::awaitable<void> wait_health_changed(CircuitManager& manager) {
  return manager.health_changed->notified();
}
inline boost::asio::awaitable<void> wait_probe_wanted(CircuitManager& manager) {
  return manager.probe_wanted->notified();
}

}  // namespace relay_lib::circuit
