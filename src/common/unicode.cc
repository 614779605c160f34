#include "common/unicode.h"

#include <array>

#include <unicode/uchar.h>

namespace common::unicode {
namespace {

// Unicode 15.1 assigned 627 characters and changed no general category of an existing one; these
// are the additions with theirs (none of them is white space or has a case mapping).
struct AddedRange {
  char32_t first;
  char32_t last;
  std::int8_t category;
};
constexpr std::array<AddedRange, 3> kUnicode151Additions{{
    {0x2FFC, 0x2FFF, U_OTHER_SYMBOL},    // ideographic description characters
    {0x31EF, 0x31EF, U_OTHER_SYMBOL},    // CJK stroke HXG
    {0x2EBF0, 0x2EE5D, U_OTHER_LETTER},  // CJK unified ideographs extension I
}};

}  // namespace

std::int8_t general_category(char32_t c) {
  for (const auto& r : kUnicode151Additions) {
    if (c >= r.first && c <= r.last) return r.category;
  }
  return u_charType(static_cast<UChar32>(c));
}

bool is_format(char32_t c) { return general_category(c) == U_FORMAT_CHAR; }

}  // namespace common::unicode
