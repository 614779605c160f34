#include "common/rt/select.h"

#include "common/random.h"

namespace common::rt::select_detail {

// Not a secret: the crypto source serves only because it is the process's one random source.
bool second_first() { return (common::random::u64() & 1) != 0; }

}  // namespace common::rt::select_detail
