#include "mesh_vpn/sharing/link.h"

namespace mesh_vpn::sharing::link {

void EngineSlot::start(std::uint64_t generation, std::shared_ptr<common::rt::Watch<bool>> flag) {
  std::lock_guard lock(mutex_);
  engine_ = RunningEngine{generation, std::move(flag)};
}

void EngineSlot::end(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (engine_ && engine_->generation == generation) engine_.reset();
}

bool forward_engine_flag(EngineSlot& slot, std::uint64_t generation, bool flag) {
  std::lock_guard lock(slot.mutex_);
  if (!slot.engine_ || slot.engine_->generation != generation || !slot.engine_->flag) return false;
  slot.engine_->flag->store(flag);
  return true;
}

}  // namespace mesh_vpn::sharing::link
