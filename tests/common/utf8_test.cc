#include "common/utf8.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace common::utf8 {
namespace common_utf8_test {

TEST(Utf8, ValidateTellsWhereAndHowLong) {
  struct Case {
    std::string text;
    std::optional<Utf8Error> error;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8f\xa0", std::nullopt},  // é € 🏠
      {"\xf4\x8f\xbf\xbf", std::nullopt},                        // U+10FFFF
      {"a\xff", Utf8Error{1, 1}},
      {"a\x80", Utf8Error{1, 1}},                 // a lone continuation byte
      {"\xc0\xaf", Utf8Error{0, 1}},              // overlong two-byte form
      {"\xe0\x80\x80", Utf8Error{0, 1}},          // overlong three-byte form
      {"\xf0\x80\x80\x80", Utf8Error{0, 1}},      // overlong four-byte form
      {"\xed\xa0\x80", Utf8Error{0, 1}},          // a surrogate
      {"\xf4\x90\x80\x80", Utf8Error{0, 1}},      // past U+10FFFF
      {"\xf5\x80\x80\x80", Utf8Error{0, 1}},
      {"ab\xe2\x82z", Utf8Error{2, 2}},           // third byte missing inside the text
      {"\xf0\x9f\x8f" "z", Utf8Error{0, 3}},
      {"ab\xe2\x82", Utf8Error{2, std::nullopt}},  // cut short at the end
      {"\xc3", Utf8Error{0, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto r = validate(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text;
      EXPECT_TRUE(is_valid(c.text));
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), *c.error) << c.text;
    EXPECT_FALSE(is_valid(c.text));
  }
  EXPECT_EQ(validate(std::string_view("ab\xe2\x82z")).error().text(), "invalid utf-8 sequence of 2 bytes from index 2");
  EXPECT_EQ(fmt::format("{}", validate(std::string_view("ab\xe2\x82")).error()),
            "incomplete utf-8 byte sequence from index 2");
  const std::uint8_t bytes[] = {'o', 'k', 0xe9};
  EXPECT_EQ(validate(std::span<const std::uint8_t>(bytes)).error(), (Utf8Error{2, std::nullopt}));
}

// ASCII is skipped a word at a time: a fault just before, on or past a word's edge is found where
// it is, also after a character of several bytes.
TEST(Utf8, AFaultAfterARunOfAsciiIsFoundWhereItIs) {
  for (std::size_t run = 0; run <= 17; ++run) {
    const std::string ascii(run, 'a');
    EXPECT_EQ(validate(ascii + "\xff" + std::string(9, 'b')).error(), (Utf8Error{run, 1})) << run;
    EXPECT_EQ(validate(ascii + "\xe2\x82" + std::string(9, 'b')).error(), (Utf8Error{run, 2})) << run;
    EXPECT_EQ(validate(ascii + "\xe2\x82").error(), (Utf8Error{run, std::nullopt})) << run;
    EXPECT_TRUE(validate(ascii + "\xc3\xa9" + ascii + "\xf0\x9f\x8f\xa0" + ascii)) << run;
    EXPECT_EQ(validate(ascii + "\xc3\xa9" + ascii + "\x80").error(), (Utf8Error{2 * run + 2, 1})) << run;
  }
}

TEST(Utf8, StepAndCodePoints) {
  std::string_view text = "a\xc3\xa9\xff\xf0\x9f\x8f";
  Step s = step(text, 1);
  EXPECT_EQ(s.kind, StepKind::Scalar);
  EXPECT_EQ(s.scalar, U'\u00e9');
  EXPECT_EQ(s.length, 2u);
  s = step(text, 3);
  EXPECT_EQ(s.kind, StepKind::Invalid);
  EXPECT_EQ(s.scalar, U'\ufffd');
  EXPECT_EQ(s.length, 1u);
  s = step(text, 4);
  EXPECT_EQ(s.kind, StepKind::Incomplete);
  EXPECT_EQ(s.length, 3u);
  EXPECT_EQ(code_points("a\xc3\xa9\xf0\x9f\x8f\xa0"), (std::vector<char32_t>{U'a', U'\u00e9', U'\U0001f3e0'}));
  EXPECT_EQ(code_points(text), std::nullopt);
  EXPECT_EQ(code_points(""), std::vector<char32_t>{});
}

TEST(Utf8, TruncateNeverSplitsACharacter) {
  const std::string euro = "\xe2\x82\xac";
  EXPECT_EQ(truncate("abc", 3), "abc");
  EXPECT_EQ(truncate("abc", 2), "ab");
  EXPECT_EQ(truncate("a" + euro, 3), "a");  // the cut would leave the euro's first two bytes
  EXPECT_EQ(truncate("a" + euro, 4), "a" + euro);
  EXPECT_EQ(truncate(euro + euro, 5), euro);
  EXPECT_EQ(truncate(euro, 0), "");
  EXPECT_EQ(truncate(euro, 2), "");
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  EXPECT_EQ(lossy(std::string_view("caf\xc3\xa9")), "caf\xc3\xa9");
  // Each ill-formed maximal subpart is one U+FFFD, as the Unicode standard recommends.
  EXPECT_EQ(lossy(std::string_view("a\xf0\x9f\x8fz")), "a\xef\xbf\xbdz");
  EXPECT_EQ(lossy(std::string_view("\xe0\x80\x80")), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(lossy(std::string_view("\xed\xa0\x80")), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(lossy(std::string_view("end\xe2\x82")), "end\xef\xbf\xbd");
  const std::uint8_t bytes[] = {0xff, 'x'};
  EXPECT_EQ(lossy(std::span<const std::uint8_t>(bytes)), "\xef\xbf\xbdx");
}

TEST(Utf8, WhiteSpaceAndControls) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000', U'\u200a',
                     U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
  // Zero-width space, the byte-order mark and the Mongolian vowel separator are not White_Space.
  for (char32_t c : {U'a', U'\u200b', U'\ufeff', U'\u180e', U'\0'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
  EXPECT_TRUE(is_control(U'\0'));
  EXPECT_TRUE(is_control(U'\x1f'));
  EXPECT_TRUE(is_control(U'\x7f'));
  EXPECT_TRUE(is_control(U'\u009f'));
  EXPECT_FALSE(is_control(U' '));
  EXPECT_FALSE(is_control(U'\u00a0'));
}

// A peer's bytes: ill-formed UTF-8 byte by byte and the backslash too, so the shown text is
// unambiguous; the logger's escaping leaves both as they are.
TEST(Utf8, UntrustedTextIsEscapedByteForByte) {
  EXPECT_EQ(escape_untrusted("a\nb\xff\xc3 \\x{ff} caf\xc3\xa9\x1b"), "a\\nb\\x{ff}\\x{c3} \\\\x{ff} caf\xc3\xa9\\u{1b}");
  EXPECT_EQ(escape_controls("a\xff\\\n"), "a\xff\\\\n");
}

// A file's or a program's bytes shown to the user: controls and ill-formed bytes escaped, a
// backslash (a Windows path, a TOML escape) left as written; by line, the line breaks kept.
TEST(Utf8, ShownTextKeepsItsBackslashesAndByLineItsLineBreaks) {
  EXPECT_EQ(escape_shown("a\nb\xff \\u0000 caf\xc3\xa9\x1b[2J"), "a\\nb\\x{ff} \\u0000 caf\xc3\xa9\\u{1b}[2J");
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"", ""},
      {"one line\n", "one line"},
      {"windows\r\nlines\r\n", "windows\nlines"},
      {"a\x1b]0;x\x07\n\xff\xfe\tb\rc", "a\\u{1b}]0;x\\u{7}\n\\x{ff}\\x{fe}\\tb\\rc"},
      {"kept\n\nempty line", "kept\n\nempty line"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_shown_lines(c.text), c.shown) << c.text;
}

TEST(Utf8, TrimWhiteSpace) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  key  ", "key"},
      {"\xe3\x80\x80key\xc2\xa0", "key"},         // ideographic space, no-break space
      {"a b", "a b"},
      {"\xc2\x20key", "\xc2\x20key"},             // an ill-formed byte is not white space
      {" key\xe2\x80", "key\xe2\x80"},            // nor is a sequence cut short
      {"\x80 key", "\x80 key"},
      {"key \x80", "key \x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace common_utf8_test
}  // namespace common::utf8
