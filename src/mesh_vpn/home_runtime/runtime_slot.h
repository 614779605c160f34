// The Home runtime slot: the Home host runtime currently attached (none while no host runs) with
// the generation it was attached under, behind a reader-writer lock; and the two look-ups that
// tell whether a runtime, or a given generation of one, is current.
//
//   home_runtime::HomeRuntimeSlot slot;
//   if (home_runtime::is_current_runtime(slot, generation)) publish(...);   // still that runtime's
//
// A broken lock (a writer that left by an exception) reads as an empty slot.
#pragma once

#include <cstdint>
#include <memory>

#include "common/poison_mutex.h"

namespace mesh_vpn::home_runtime {

class HomeHostRuntime;

struct HomeRuntimeSlot {
  mutable common::PoisonSharedMutex mutex;
  std::shared_ptr<HomeHostRuntime> runtime;  // none: no runtime attached
  std::uint64_t generation = 0;
};

bool has_current_runtime(const HomeRuntimeSlot& slot);
bool is_current_runtime(const HomeRuntimeSlot& slot, std::uint64_t generation);

}  // namespace mesh_vpn::home_runtime
