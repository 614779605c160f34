// TOML records declared as tables: one row per key binds its name, whether it is required, how
// its value is read into the record and how it is written from it. The strict reader walks the
// rows for names, requirements and the messages' key lists (declared order), the writer walks
// them in the same order for the fixed layout, so a key's name, rule and code cannot drift apart.
//
//   constexpr toml::Member<Settings> kMembers[] = {
//       {"enabled", true, toml::read_field<&Settings::enabled>, toml::write_field<&Settings::enabled>},
//       {"address", false, read_address_into, write_address},
//   };
//   constexpr toml::RecordTable<Settings> kSettings{"Settings", kMembers};
//   auto settings = toml::read_table(doc->root, kSettings);            // strict read
//   auto written = toml::write_table(*settings, w, Writer::kRoot, kSettings);
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/result.h"
#include "common/toml/read.h"
#include "common/toml/value.h"
#include "common/toml/write.h"

namespace common::toml {

namespace detail {

struct Field {
  std::string_view name;
  bool required;
};
using FieldReader = std::function<common::Result<void, ReadError>(std::size_t index, const Value& value)>;

// The reader behind the tables: takes a table's keys in ascending byte order (so of several faults
// the one under the first key is reported), refuses or skips unknown keys, then reports the first
// missing required key in declared order. An array is read by position (missing trailing optional
// values keep their defaults, surplus values are ignored). Errors of `read_field` get the key
// prepended to their path and, when they have none, the position of the value.
common::Result<void, ReadError> read_fields(const Value& v, std::string_view record, std::span<const Field> fields,
                                           bool skip_unknown, bool table_only, const FieldReader& read_field);

}  // namespace detail

template <typename Record>
struct Member {
  using Read = common::Result<void, ReadError> (*)(Record& record, const Value& value);
  // Writes the key (named by the row) into `table`, or nothing for a value left out.
  using Write = WriteResult (*)(const Record& record, Writer& writer, std::size_t table, std::string_view key);

  std::string_view name;
  bool required;
  Read read;
  Write write = nullptr;  // none for a record that is only read
};

template <typename Record>
struct RecordTable {
  std::string_view name;  // "HostHomePolicy": messages say "struct HostHomePolicy"
  std::span<const Member<Record>> members;
  bool skip_unknown = false;  // relay configuration tables skip keys they do not name
  bool table_only = false;    // an array is refused like any other value that is not a table
};

// Reads a table by key, or (unless `table_only`) an array by position (see detail::read_fields), into `record`, whose
// values stay for the keys that are absent.
template <typename Record>
common::Result<void, ReadError> read_into(const Value& v, Record& record, const RecordTable<Record>& table) {
  std::vector<detail::Field> fields;
  fields.reserve(table.members.size());
  for (const auto& m : table.members) fields.push_back({m.name, m.required});
  return detail::read_fields(v, table.name, fields, table.skip_unknown, table.table_only,
                             [&](std::size_t i, const Value& value) { return table.members[i].read(record, value); });
}

// A value-initialised record read from `v`.
template <typename Record>
common::Result<Record, ReadError> read_table(const Value& v, const RecordTable<Record>& table) {
  Record record{};
  if (auto r = read_into(v, record, table); !r) return std::unexpected(std::move(r.error()));
  return record;
}

// Writes the rows that have a writer, in their order; the first writer's failure ends it.
template <typename Record>
WriteResult write_table(const Record& record, Writer& w, std::size_t at, const RecordTable<Record>& table) {
  for (const auto& m : table.members) {
    if (!m.write) continue;
    if (auto r = m.write(record, w, at, m.name); !r) return r;
  }
  return {};
}

namespace detail {

template <typename T>
struct MemberOf;
template <typename Record, typename T>
struct MemberOf<T Record::*> {
  using record = Record;
  using type = T;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
constexpr std::string_view unsigned_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
}

template <typename T>
common::Result<T, ReadError> read_plain(const Value& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_float(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return read_strings(v);
  } else {
    static_assert(std::is_unsigned_v<T>, "read_field reads bool, string, double, strings and unsigned integers");
    auto n = read_unsigned(v, std::numeric_limits<T>::max(), unsigned_name<T>());
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<T>(*n);
  }
}

template <typename T>
WriteResult write_plain(const T& value, Writer& w, std::size_t table, std::string_view key) {
  if constexpr (std::is_same_v<T, bool>) {
    w.line(table, key, value ? "true" : "false");
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return write_text(w, table, key, value);
  } else {
    static_assert(std::is_unsigned_v<T>, "write_field writes bool, string and unsigned integers");
    w.line(table, key, fmt::format("{}", value));
    return {};
  }
}

}  // namespace detail

// The reader of a plain field: bool, string, double ("f64"), array of strings, an unsigned
// integer within its type's range ("u8" … "u64"), or an optional of one of them (set when read).
template <auto Field>
common::Result<void, ReadError> read_field(typename detail::MemberOf<decltype(Field)>::record& record, const Value& v) {
  using T = typename detail::MemberOf<decltype(Field)>::type;
  if constexpr (detail::IsOptional<T>::value) {
    return assign(record.*Field, detail::read_plain<typename T::value_type>(v));
  } else {
    return assign(record.*Field, detail::read_plain<T>(v));
  }
}

// The writer of a plain field: bool, UTF-8 string, unsigned integer, or an optional of one of
// them (nothing written when empty).
template <auto Field>
WriteResult write_field(const typename detail::MemberOf<decltype(Field)>::record& record, Writer& w, std::size_t table,
                        std::string_view key) {
  using T = typename detail::MemberOf<decltype(Field)>::type;
  if constexpr (detail::IsOptional<T>::value) {
    if (!(record.*Field)) return {};
    return detail::write_plain(*(record.*Field), w, table, key);
  } else {
    return detail::write_plain(record.*Field, w, table, key);
  }
}

// The reader of a nested record (or optional one) of a type with `static read_toml(const Value&)`.
template <auto Field>
common::Result<void, ReadError> read_nested(typename detail::MemberOf<decltype(Field)>::record& record, const Value& v) {
  using T = typename detail::MemberOf<decltype(Field)>::type;
  if constexpr (detail::IsOptional<T>::value) {
    return assign(record.*Field, T::value_type::read_toml(v));
  } else {
    return assign(record.*Field, T::read_toml(v));
  }
}

// Its writer: `write_toml(Writer&, table)` into the sub-table `key` (nothing for an empty optional).
template <auto Field>
WriteResult write_nested(const typename detail::MemberOf<decltype(Field)>::record& record, Writer& w, std::size_t table,
                         std::string_view key) {
  using T = typename detail::MemberOf<decltype(Field)>::type;
  if constexpr (detail::IsOptional<T>::value) {
    if (!(record.*Field)) return {};
    return (record.*Field)->write_toml(w, w.open_table(table, key));
  } else {
    return (record.*Field).write_toml(w, w.open_table(table, key));
  }
}

// The reader of an enumeration (or optional enumeration) written as one of `Words`, the word's
// index being the enumerator's value.
template <auto Field, const auto& Words>
common::Result<void, ReadError> read_word_field(typename detail::MemberOf<decltype(Field)>::record& record,
                                               const Value& v) {
  using T = typename detail::MemberOf<decltype(Field)>::type;
  auto index = read_word(v, Words);
  if (!index) return std::unexpected(std::move(index.error()));
  if constexpr (detail::IsOptional<T>::value) {
    record.*Field = static_cast<typename T::value_type>(*index);
  } else {
    record.*Field = static_cast<T>(*index);
  }
  return {};
}

// Its writer: the word of the enumerator, quoted (nothing for an empty optional).
template <auto Field, const auto& Words>
WriteResult write_word_field(const typename detail::MemberOf<decltype(Field)>::record& record, Writer& w,
                             std::size_t table, std::string_view key) {
  using T = typename detail::MemberOf<decltype(Field)>::type;
  if constexpr (detail::IsOptional<T>::value) {
    if (!(record.*Field)) return {};
    w.line(table, key, quote(Words[static_cast<std::size_t>(*(record.*Field))]));
  } else {
    w.line(table, key, quote(Words[static_cast<std::size_t>(record.*Field)]));
  }
  return {};
}

}  // namespace common::toml
