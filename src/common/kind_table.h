// The kinds of an error type as one table: each kind with its name (the debug form) and its
// display text, listed in the order of the enumeration. An error's `text()` and `debug()` both
// read the table, adding only what a kind carries (a detail, an inner error).
//
//   constexpr kind_table::Entry<Kind> kKinds[] = {{Kind::Expired, "Expired", "Session has expired"}, ...};
//   static_assert(kind_table::complete(kKinds, Kind::Retired));   // Retired: the last kind
//   std::string text() const { return kind_table::text(kKinds, kind); }
//   std::string debug() const { return kind_table::name(kKinds, kind); }
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace common::kind_table {

template <typename Kind>
struct Entry {
  Kind kind;
  std::string_view name;
  std::string_view text;  // for a kind with a detail, the text before it
};

// True when the table lists every kind up to `last` once, in the order of their values from 0.
template <typename Kind, std::size_t N>
constexpr bool complete(const Entry<Kind> (&table)[N], Kind last) {
  if (N != static_cast<std::size_t>(last) + 1) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (static_cast<std::size_t>(table[i].kind) != i) return false;
  return true;
}

// The entry of `kind`; a value outside the enumeration (a cast can make one) has an empty name
// and text.
template <typename Kind, std::size_t N>
constexpr Entry<Kind> entry(const Entry<Kind> (&table)[N], Kind kind) {
  auto index = static_cast<std::size_t>(kind);
  return index < N ? table[index] : Entry<Kind>{kind, {}, {}};
}

template <typename Kind, std::size_t N>
std::string name(const Entry<Kind> (&table)[N], Kind kind) {
  return std::string(entry(table, kind).name);
}

template <typename Kind, std::size_t N>
std::string text(const Entry<Kind> (&table)[N], Kind kind) {
  return std::string(entry(table, kind).text);
}

// The debug form of a kind that carries something: its name, then the carried value's debug form
// in parentheses.
template <typename Kind, std::size_t N>
std::string name_of_carrying(const Entry<Kind> (&table)[N], Kind kind, std::string_view inner) {
  std::string out(entry(table, kind).name);
  out += '(';
  out += inner;
  out += ')';
  return out;
}

// A detail text in its debug form: quoted, with its special characters escaped.
inline std::string quoted(std::string_view text) { return fmt::format("{:?}", text); }

}  // namespace common::kind_table
