// The boot-time cleanup of native forwarding: after a machine crash or power loss, each lease's
// boot task (its owner-checked Release, registered by Acquire) runs once before the host starts.
//
//   auto ran = kernel_gateway::windows::run_boot_tasks_to_end();   // `ostrevane-host run-boot-tasks`
//
// Only a task file of ours is run: a regular file named "Ostrevane-" and a lease identifier in
// the system directory's Tasks, owned by root and readable by nobody else, whose program is the
// protected powershell.exe and whose arguments are the fixed switches and an encoded command.
// Anything else is skipped with a warning and counts as a failure.
#pragma once

#include <cstddef>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::kernel_gateway::windows {

struct BootTasks {
  std::size_t ran = 0;     // tasks run to a successful end
  std::size_t failed = 0;  // tasks refused or failed (each logged)
};

// Runs every task on an event loop of its own; `Io` when the task folder cannot be listed (a
// missing folder is no task).
common::Result<BootTasks, VpnError> run_boot_tasks_to_end();

}  // namespace mesh_vpn::kernel_gateway::windows
