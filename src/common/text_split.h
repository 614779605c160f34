// Splitting a text at every occurrence of one separator character. The parts are views into the
// text: empty parts are kept, so a text with n separators always gives n + 1 parts.
//
//   common::text_split::split("$argon2id$v=19$", '$');   // {"", "argon2id", "v=19", ""}
//   common::text_split::split("", ',');                  // {""}
#pragma once

#include <string_view>
#include <vector>

namespace common::text_split {

std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace common::text_split
