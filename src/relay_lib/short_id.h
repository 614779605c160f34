// The short form in which the relay client names identities, senders, relays and message keys in
// its diagnostic lines and hop paths: the first 8 bytes of the text, cut back to the start of a
// UTF-8 character when byte 8 falls inside one (so 7, 6 or 5 bytes); shorter texts stay whole.
//
//   relay_lib::short_id("h5kd0QmZ7x...");   // "h5kd0QmZ"
#pragma once

#include <cstddef>
#include <string_view>

#include "common/utf8.h"

namespace relay_lib {

inline constexpr std::size_t kShortIdBytes = 8;

inline std::string_view short_id(std::string_view text) { return common::utf8::truncate(text, kShortIdBytes); }

}  // namespace relay_lib
