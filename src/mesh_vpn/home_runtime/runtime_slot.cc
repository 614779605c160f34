#include "mesh_vpn/home_runtime/runtime_slot.h"

#include <shared_mutex>

namespace mesh_vpn::home_runtime {

bool has_current_runtime(const HomeRuntimeSlot& slot) {
  std::shared_lock read(slot.mutex);
  return !slot.mutex.poisoned() && slot.runtime != nullptr;
}

bool is_current_runtime(const HomeRuntimeSlot& slot, std::uint64_t generation) {
  std::shared_lock read(slot.mutex);
  return !slot.mutex.poisoned() && slot.runtime != nullptr && slot.generation == generation;
}

}  // namespace mesh_vpn::home_runtime
