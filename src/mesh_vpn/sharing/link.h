// The sharing-link session's engine slot and the rule that forwards the session's sharing flag to
// the file-transfer engine running in it.
//
//   sharing::link::EngineSlot slot;
//   slot.start(generation, flag);                        // when the engine starts for a session
//   bool delivered = sharing::link::forward_engine_flag(slot, generation, !sharing_visible);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/rt/watch.h"

namespace mesh_vpn::sharing::link {

// The file-transfer engine of one sharing session, as the slot knows it: the session generation
// it was started for and the flag it watches.
struct RunningEngine {
  std::uint64_t generation;
  std::shared_ptr<common::rt::Watch<bool>> flag;
};

// One engine at most per sharing session; its start, its end and flag updates are serialised by
// the slot's mutex.
class EngineSlot {
 public:
  void start(std::uint64_t generation, std::shared_ptr<common::rt::Watch<bool>> flag);
  // Empties the slot when it still holds the engine of `generation`.
  void end(std::uint64_t generation);

 private:
  friend bool forward_engine_flag(EngineSlot& slot, std::uint64_t generation, bool flag);
  std::mutex mutex_;
  std::optional<RunningEngine> engine_;
};

// Stores `flag` into the watched flag of the engine running in the slot when that engine was
// started for `generation`, and reports whether it did; otherwise nothing changes.
bool forward_engine_flag(EngineSlot& slot, std::uint64_t generation, bool flag);

}  // namespace mesh_vpn::sharing::link
