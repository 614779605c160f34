#include "ipstack/base/rand.h"

#include "common/random.h"

namespace ipstack::base {

std::uint64_t Rand::os_seed() { return common::random::u64(); }

}  // namespace ipstack::base
