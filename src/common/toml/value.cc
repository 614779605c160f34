#include "common/toml/value.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/utf8.h"

namespace common::toml {

std::string Integer::text() const {
  return negative ? fmt::format("-{}", magnitude) : fmt::format("{}", magnitude);
}

const Value* Value::find(std::string_view key) const {
  auto it = std::lower_bound(table.begin(), table.end(), key, [](const Entry& e, std::string_view k) { return e.key < k; });
  return it != table.end() && it->key == key ? &it->value : nullptr;
}

namespace {

// Lines longer than this are shown cut around the offending column, so a file of one huge line
// never lands whole in an error or a log.
constexpr std::size_t kShownCharacters = 200;

// The byte offset of character `n` (counted from 0) of `line`, or its size.
std::size_t offset_of(std::string_view line, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (count++ == n) return i;
  }
  return line.size();
}

// The number of characters of a well-formed text.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string render(const ReadError& error, std::string_view text) {
  if (!error.position) return utf8::escape_shown(error.message);
  const Position& p = *error.position;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // not a character of line 1
  std::string_view rest = text;
  for (std::uint32_t line = 1; line < p.line; ++line) {
    auto newline = rest.find('\n');
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
  }
  std::string_view content = rest.substr(0, rest.find('\n'));
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  // The window of at most kShownCharacters characters that holds the offending column.
  const std::size_t column = std::max<std::uint32_t>(p.column, 1) - 1;
  const std::size_t first = column < kShownCharacters ? 0 : column - kShownCharacters / 2;
  const std::size_t begin = offset_of(content, first);
  content = content.substr(begin, offset_of(content, first + kShownCharacters) - begin);
  // The line and the message hold the file's bytes: they are shown escaped, and the carets stand
  // under the escaped text of the offending column.
  const std::size_t before = offset_of(content, column - first);
  const std::size_t carets = std::clamp<std::size_t>(p.length, 1, kShownCharacters - (column - first));
  const std::string lead = utf8::escape_shown(content.substr(0, before));
  const std::string marked = utf8::escape_shown(content.substr(before, offset_of(content, column - first + carets) - before));
  std::string number = fmt::format("{}", p.line);
  std::string gutter(number.size() + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", p.line, p.column, gutter,
                     number, utf8::escape_shown(content), gutter, std::string(characters(lead) + 1, ' '),
                     std::string(std::max<std::size_t>(characters(marked), 1), '^'), utf8::escape_shown(error.message));
}

}  // namespace common::toml
