/*
 * Derives the default shard count: 6 processors give bit_ceil(24) = 32, an unknown count (0) gives
 * 4.
 */
#include "common/sharded_map.h"

#include <thread>

namespace common::sharded_map {

std::size_t default_shard_count() {
  std::size_t processors = std::thread::hardware_concurrency();
  return std::bit_ceil(processors < 1 ? std::size_t{4} : processors * 4);
}

}  // namespace common::sharded_map
