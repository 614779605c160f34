#include "common/toml/read.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "common/result.h"

namespace common::toml {
namespace {

std::string escape(std::string_view text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(ch));
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", d);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string_view kind_word(const Value& v) {
  switch (v.kind) {
    case Value::Kind::String: return "string";
    case Value::Kind::Integer: return "integer";
    case Value::Kind::Float: return "float";
    case Value::Kind::Boolean: return "boolean";
    case Value::Kind::DateTime: return "datetime";
    case Value::Kind::Array: return "array";
    case Value::Kind::Table: return "table";
  }
  return "table";
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::String: return fmt::format("string \"{}\"", escape(v.string));
    case Value::Kind::Integer: return fmt::format("integer `{}`", v.integer.text());
    case Value::Kind::Float: return fmt::format("floating point `{}`", float_text(v.floating));
    case Value::Kind::Boolean: return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::DateTime:
    case Value::Kind::Table: return "map";
  }
  return "map";
}

std::string expected_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return out;
}

ReadError invalid_type(const Value& v, std::string_view what) {
  return ReadError::at(v.position, fmt::format("invalid type: {}, expected {}", describe(v), what));
}

ReadError invalid_integer(const Value& v, std::string_view what) {
  return ReadError::at(v.position, fmt::format("invalid value: integer `{}`, expected {}", v.integer.text(), what));
}

common::Result<std::string, ReadError> read_string(const Value& v, std::string_view what) {
  if (v.kind != Value::Kind::String) return std::unexpected(invalid_type(v, what));
  return v.string;
}

common::Result<bool, ReadError> read_bool(const Value& v) {
  if (v.kind != Value::Kind::Boolean) return std::unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

common::Result<std::uint64_t, ReadError> read_unsigned(const Value& v, std::uint64_t max, std::string_view what) {
  if (v.kind != Value::Kind::Integer) return std::unexpected(invalid_type(v, what));
  if (v.integer.negative || v.integer.magnitude > max) return std::unexpected(invalid_integer(v, what));
  return v.integer.magnitude;
}

common::Result<double, ReadError> read_float(const Value& v) {
  if (v.kind == Value::Kind::Float) return v.floating;
  if (v.kind != Value::Kind::Integer) return std::unexpected(invalid_type(v, "f64"));
  double magnitude = static_cast<double>(v.integer.magnitude);
  return v.integer.negative ? -magnitude : magnitude;
}

common::Result<std::uint64_t, ReadError> read_nonzero_u64(const Value& v) {
  if (v.kind != Value::Kind::Integer) return std::unexpected(invalid_type(v, "a nonzero u64"));
  if (v.integer.negative || v.integer.magnitude == 0) return std::unexpected(invalid_integer(v, "a nonzero u64"));
  return v.integer.magnitude;
}

common::Result<std::size_t, ReadError> read_word(const Value& v, std::span<const std::string_view> words) {
  auto match = [&](std::string_view word, const Position& at) -> common::Result<std::size_t, ReadError> {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == word) return i;
    }
    return std::unexpected(
        ReadError::at(at, fmt::format("unknown variant `{}`, expected {}", word, expected_list(words))));
  };
  if (v.kind == Value::Kind::String) return match(v.string, v.position);
  if (v.kind != Value::Kind::Table) return std::unexpected(ReadError::at(v.position, "wanted string or table"));
  if (v.table.empty()) return std::unexpected(ReadError::at(v.position, "wanted exactly 1 element, found 0 elements"));
  if (v.table.size() > 1) {
    return std::unexpected(ReadError::at(v.position, "wanted exactly 1 element, more than 1 element"));
  }
  const Entry& entry = v.table.front();
  auto index = match(entry.key, entry.key_position);
  if (!index) return index;
  const Value& content = entry.value;
  if (content.kind == Value::Kind::Table) {
    if (!content.table.empty()) return std::unexpected(ReadError::at(content.position, "expected empty table"));
  } else if (content.kind == Value::Kind::Array) {
    if (!content.array.empty()) return std::unexpected(ReadError::at(content.position, "expected empty array"));
  } else {
    return std::unexpected(ReadError::at(content.position, fmt::format("expected table, found {}", kind_word(content))));
  }
  return index;
}

common::Result<std::vector<std::string>, ReadError> read_strings(const Value& v) {
  return read_sequence<std::string>(v, [](const Value& e) { return read_string(e); });
}

ReadError within(ReadError error, std::string_view key, const Position& at) {
  error.keys.insert(error.keys.begin(), std::string(key));
  if (!error.position) error.position = at;
  return error;
}

}  // namespace common::toml
