#include "mesh_vpn/home_runtime/workers.h"

#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/home_runtime/allowlist.h"
#include "mesh_vpn/home_runtime/enrollment.h"

namespace mesh_vpn::home_runtime {

void spawn_workers(WorkerInputs inputs, common::rt::TaskSet<common::Result<void, VpnError>>& workers,
                   const common::rt::CancellationToken& token) {
  if (!inputs.runtime || !inputs.run) return;
  workers.spawn(enrollment::task(std::move(inputs.enrollment_queue), inputs.runtime, inputs.run, token));
  workers.spawn(allowlist_task(std::move(inputs.runtime), std::move(inputs.run), token));
}

}  // namespace mesh_vpn::home_runtime
