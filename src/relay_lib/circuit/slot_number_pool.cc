#include "relay_lib/circuit/slot_number_pool.h"

#include <limits>

namespace relay_lib::circuit {

std::optional<std::uint32_t> SlotNumberPool::allocate(std::uint32_t limit) {
  if (!released_.empty()) {
    auto slot = released_.top();
    released_.pop();
    return slot;
  }
  if (next_ == std::numeric_limits<std::uint32_t>::max() || next_ >= limit) return std::nullopt;
  return next_++;
}

}  // namespace relay_lib::circuit
