// UTF-8 text and the few Unicode rules that every reader of names and settings shares: where a
// text stops being well-formed, one step through it, a cut that never splits a character, a lossy
// decoding for display, and Unicode White_Space (ICU's character database).
//
//   if (auto ok = common::utf8::validate(bytes); !ok) report(ok.error().text());
//   std::string_view key = common::utf8::trim_white_space(line);
//   std::string shown = common::utf8::lossy(reason);   // ill-formed parts become U+FFFD
//
// Well-formed means the Unicode definition: shortest forms only, no surrogates, nothing past
// U+10FFFF. An ill-formed sequence is measured as its maximal subpart (the longest prefix that
// could have begun a well-formed sequence), so that one replacement character stands for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_format.h"

#include "common/result.h"

namespace common::utf8 {

// Where the first ill-formed sequence starts and, unless the text ends inside a sequence that was
// well-formed so far, how many bytes it spans.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
  std::string text() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

common::Result<void, Utf8Error> validate(std::string_view text);
common::Result<void, Utf8Error> validate(std::span<const std::uint8_t> bytes);
bool is_valid(std::string_view text);

enum class StepKind : std::uint8_t {
  Scalar,      // a well-formed character
  Invalid,     // an ill-formed sequence: `length` is its maximal subpart
  Incomplete,  // the text ends inside a sequence that was well-formed so far: `length` bytes remain
};

// One step through a text: what starts at a position and how many bytes it takes (at least one).
struct Step {
  StepKind kind = StepKind::Scalar;
  char32_t scalar = 0;  // U+FFFD unless kind is Scalar
  std::size_t length = 1;
};

// The step at `pos`; `pos` must be below text.size().
Step step(std::string_view text, std::size_t pos);

// The characters of a well-formed text; nullopt when it is not well-formed.
std::optional<std::vector<char32_t>> code_points(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character boundary:
// continuation bytes at the cut are left out with the character they belong to.
std::string_view truncate(std::string_view text, std::size_t max_bytes);

// `text` with its control characters (general category Cc) written as escapes: "\0", "\t", "\n",
// "\r", the others as "\u{1b}"; other bytes pass unchanged (the logger's `escape_controls`).
std::string escape_controls(std::string_view text);
// The same, and also every byte of an ill-formed sequence as "\x{ff}" and a backslash as "\\",
// so that whatever bytes a peer sent can be told back from the text shown.
std::string escape_untrusted(std::string_view text);

// The same as escape_controls, and also every byte of an ill-formed sequence as "\x{ff}"; a
// backslash passes unchanged. For bytes of a file or of another program shown to the user in one
// line: a TOML excerpt, a value read from a file.
std::string escape_shown(std::string_view text);
// escape_shown over each line of `text`, its line breaks kept: a "\r" before a "\n" and one line
// break at the end (with its "\r") are dropped. For a message whose own layout spans lines (an
// excerpt with a caret under its column) and for a program's output shown line by line.
std::string escape_shown_lines(std::string_view text);

// The text with each ill-formed sequence (and a sequence cut short at the end) replaced by U+FFFD.
std::string lossy(std::string_view text);
std::string lossy(std::span<const std::uint8_t> bytes);

// Unicode White_Space.
bool is_white_space(char32_t c);
// A control character (general category Cc: U+0000 to U+001F, U+007F to U+009F).
bool is_control(char32_t c);
// The text without leading and trailing White_Space; ill-formed bytes are not white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace common::utf8

template <>
inline constexpr bool common::kFormatsAsText<common::utf8::Utf8Error> = true;
