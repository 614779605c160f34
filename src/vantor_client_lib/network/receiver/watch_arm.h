// A race arm that ends once a watch has been stored to since the version `seen`, waited on with
// no coroutine of its own (the callback form of Watch::changed). The watch must outlive the race.
//
//   auto first = co_await rt::select_biased(changed_since(*stopping, seen), rt::arm::ready(jobs));
#pragma once

#include <cstdint>

#include "common/rt/race.h"
#include "common/rt/watch.h"

namespace vantor_client_lib::network::receiver {

template <typename T>
auto changed_since(const common::rt::Watch<T>& watch, std::uint64_t seen) {
  // Registered before each look, so a store in between is kept.
  return common::rt::arm::when([&watch] { return watch.change_waiter(); },
                               [&watch, seen] { return watch.snapshot().second != seen; });
}

}  // namespace vantor_client_lib::network::receiver
