#include "common/toml/value.h"

#include <algorithm>

#include <fmt/format.h>

namespace common::toml {

std::string Integer::text() const {
  return negative ? fmt::format("-{}", magnitude) : fmt::format("{}", magnitude);
}

const Value* Value::find(std::string_view key) const {
  auto it = std::lower_bound(table.begin(), table.end(), key, [](const Entry& e, std::string_view k) { return e.key < k; });
  return it != table.end() && it->key == key ? &it->value : nullptr;
}

std::string render(const ReadError& error, std::string_view text) {
  if (!error.position) return error.message;
  const Position& p = *error.position;
  std::string_view rest = text;
  for (std::uint32_t line = 1; line < p.line; ++line) {
    auto newline = rest.find('\n');
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
  }
  std::string_view content = rest.substr(0, rest.find('\n'));
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  std::string number = fmt::format("{}", p.line);
  std::string gutter(number.size() + 1, ' ');
  std::size_t carets = std::max<std::uint32_t>(p.length, 1);
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", p.line, p.column, gutter,
                     number, content, gutter, std::string(p.column, ' '), std::string(carets, '^'), error.message);
}

}  // namespace common::toml
