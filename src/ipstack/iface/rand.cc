#include "ipstack/iface/rand.h"

#include "common/random.h"

namespace ipstack::iface {

std::uint64_t Rand::os_seed() { return common::random::u64(); }

}  // namespace ipstack::iface
