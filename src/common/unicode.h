// The Unicode general category of a character, for the rules that read it (what a display name
// may show, which characters a file name must not hide). ICU's character database is Unicode
// 15.0; the few characters Unicode 15.1 added carry their category from a small table here.
//
//   if (common::unicode::is_format(c)) reject();          // general category Cf
//   auto gc = common::unicode::general_category(c);       // U_OTHER_LETTER, ...
#pragma once

#include <cstdint>

namespace common::unicode {

// ICU's category value (`UCharCategory`: U_UPPERCASE_LETTER, U_FORMAT_CHAR, ...) of `c`;
// U_UNASSIGNED for an unassigned code point or anything past U+10FFFF.
std::int8_t general_category(char32_t c);
// General category Cf: invisible characters that steer layout (soft hyphen, bidirectional
// controls, zero-width characters, tags).
bool is_format(char32_t c);

}  // namespace common::unicode
