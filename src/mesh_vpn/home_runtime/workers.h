// The Home runtime's workers of one attached VPN run, started beside the run's other workers
// and ended with the run's token.
//
//   auto inputs = home_runtime::verify_account_binding(runtime, admission, config);
//   home_runtime::spawn_workers(std::move(inputs), workers, workers_token);
#pragma once

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/task_set.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/home_runtime/home_runtime.h"

namespace mesh_vpn::home_runtime {

// Spawns the device enrollment task and then the device allowlist task into `workers` with
// `token`; returns once both are in the set.
// Inputs without a runtime or a run spawn nothing.
void spawn_workers(WorkerInputs inputs, common::rt::TaskSet<common::Result<void, VpnError>>& workers,
                   const common::rt::CancellationToken& token);

}  // namespace mesh_vpn::home_runtime
