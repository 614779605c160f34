// The upper bound of a routed session packet's encoded size, from lengths alone, so that the send
// path can reserve emission capacity before it seals or mines anything.
//
//   auto bound = session_onion::size_bound({.entry_lengths = lens, .target_length = 43, .active_hops = 2}, payload.size(), 43);
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace relay_lib::schema::session_onion {

struct RouteLengths {
  std::span<const std::size_t> entry_lengths;  // identity text lengths, owner first
  std::size_t target_length = 0;
  std::size_t active_hops = 0;
};

// Every overflow and every limit is an error text, never a wrap.
common::Result<std::uint64_t, std::string> size_bound(const RouteLengths& route, std::uint64_t payload_length,
                                                     std::uint64_t identity_length);

}  // namespace relay_lib::schema::session_onion
