/*
 * Pins the category lookup and the format-character test to fixed code points, with ICU's
 * enumerators as the expected categories.
 */
#include "common/unicode.h"

#include <cstdint>
#include <utility>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace common_unicode_test {

namespace unicode = common::unicode;

TEST(Unicode, GeneralCategoryFromIcuAndTheLaterAdditions) {
  const std::pair<char32_t, std::int8_t> cases[] = {
      {U'a', U_LOWERCASE_LETTER},     {U'A', U_UPPERCASE_LETTER}, {U'7', U_DECIMAL_DIGIT_NUMBER},
      {0x00AD, U_FORMAT_CHAR},        {0x0301, U_NON_SPACING_MARK}, {0x2FFB, U_OTHER_SYMBOL},
      // Added in Unicode 15.1, unassigned in ICU's 15.0 database: both ends of each range.
      {0x2FFC, U_OTHER_SYMBOL},       {0x2FFF, U_OTHER_SYMBOL},   {0x31EF, U_OTHER_SYMBOL},
      {0x2EBF0, U_OTHER_LETTER},      {0x2EE5D, U_OTHER_LETTER},
      // Just past them, and beyond the code space.
      {0x2EE5E, U_UNASSIGNED},        {0x110000, U_UNASSIGNED},   {0xFFFFFFFF, U_UNASSIGNED},
  };
  for (const auto& [c, category] : cases) {
    // C++20 deletes operator<< for char32_t on a narrow stream; the cast lets a failing code point
    // print as a hex number.
    EXPECT_EQ(unicode::general_category(c), category) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Unicode, FormatCharactersAreCategoryCf) {
  for (char32_t c : {0x00ADU, 0x061CU, 0x200BU, 0x200CU, 0x200DU, 0x202EU, 0x2066U, 0xFEFFU, 0x13439U, 0xE0001U, 0xE007FU}) {
    EXPECT_TRUE(unicode::is_format(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  // Five are neighbours of format characters above: 0x00AC, 0x200A, 0x2065 and 0xE0000 come right
  // before one, 0xE0080 right after. 0x2FFC is a symbol, and 0x110000 lies one past the last code
  // point.
  for (char32_t c : {0x0020U, 0x00ACU, 0x200AU, 0x2065U, 0xE0000U, 0xE0080U, 0x2FFCU, 0x110000U}) {
    EXPECT_FALSE(unicode::is_format(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

}  // namespace common_unicode_test
