// Slot numbers of the circuit pool: unsigned 32-bit numbers handed out from 0 upwards, released
// ones reused smallest first.
//
//   circuit::SlotNumberPool pool;
//   auto slot = pool.allocate(limit);     // none when every number below the limit is in use
//   pool.release(*slot);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <vector>

namespace relay_lib::circuit {

class SlotNumberPool {
 public:
  std::optional<std::uint32_t> allocate(std::uint32_t limit);
  void release(std::uint32_t slot) { released_.push(slot); }

 private:
  std::uint32_t next_ = 0;  // the lowest number never handed out
  std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> released_;
};

}  // namespace relay_lib::circuit
