// Waiting for a change of the circuit pool: a waiter on the table's topology_changed
// notification, registered before the caller reads the state it waits on.
//
//   auto waiter = circuit::subscribe_state_change(manager);
//   if (!ready(manager)) co_await waiter.wait();
#pragma once

#include "common/rt/notify.h"
#include "relay_lib/circuit/table.h"

namespace relay_lib::circuit {

common::rt::Notify::Waiter subscribe_state_change(CircuitTable& table);

}  // namespace relay_lib::circuit
