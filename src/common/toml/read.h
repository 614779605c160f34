// Strict reading of TOML values: the value readers with their exact messages and the enumeration
// word reader. Records are declared as tables of them (common/toml/record.h).
//
//   auto mtu = read_unsigned(value, 65535, "u16");   // "invalid value: integer `70000`, expected u16"
//   auto mode = read_word(value, kModes);            // "unknown variant `x`, expected `client` or `gateway`"
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/toml/value.h"

namespace common::toml {

// The offending value as messages name it: string "x", integer `5`, floating point `1.0`,
// boolean `true`, sequence, map.
std::string describe(const Value& v);
// `a` | `a` or `b` | one of `a`, `b`, `c`
std::string expected_list(std::span<const std::string_view> names);

// "invalid type: {found}, expected {what}" at the value.
ReadError invalid_type(const Value& v, std::string_view what);
// "invalid value: integer `{n}`, expected {what}" at the value.
ReadError invalid_integer(const Value& v, std::string_view what);

common::Result<std::string, ReadError> read_string(const Value& v, std::string_view what = "a string");
common::Result<bool, ReadError> read_bool(const Value& v);
// An integer from 0 to `max`; `what` names the width ("u16").
common::Result<std::uint64_t, ReadError> read_unsigned(const Value& v, std::uint64_t max, std::string_view what);
// A float, or an integer taken as the nearest float ("f64").
common::Result<double, ReadError> read_float(const Value& v);
// An integer from 1 to 2^64 - 1 ("a nonzero u64").
common::Result<std::uint64_t, ReadError> read_nonzero_u64(const Value& v);

// An enumeration word: the string itself, or a one-entry table whose key is the word and whose
// value is an empty table or array. Returns the word's index.
common::Result<std::size_t, ReadError> read_word(const Value& v, std::span<const std::string_view> words);

// Stores a reader's value in `target`, passing its error on.
template <typename T, typename U>
common::Result<void, ReadError> assign(T& target, common::Result<U, ReadError> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

template <typename Enum>
common::Result<void, ReadError> assign_word(Enum& target, const Value& v,
                                                         std::span<const std::string_view> words) {
  auto index = read_word(v, words);
  if (!index) return std::unexpected(std::move(index.error()));
  target = static_cast<Enum>(*index);
  return {};
}

// An array whose elements are read in order by `read_element`.
template <typename T, typename ReadElement>
common::Result<std::vector<T>, ReadError> read_sequence(const Value& v,
                                                                     ReadElement read_element) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  for (const auto& element : v.array) {
    auto item = read_element(element);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// An array of strings, in order.
common::Result<std::vector<std::string>, ReadError> read_strings(const Value& v);

// Adds `key` in front of the error's key path and gives it `at` when it has no position.
ReadError within(ReadError error, std::string_view key, const Position& at);

}  // namespace common::toml
