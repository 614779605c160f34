// A parsed TOML document as plain values, with the position of every key and value, and the
// reading error that strict record readers return. The parser behind it stays inside parse.cc.
//
//   auto doc = common::toml::parse(text);
//   if (!doc) return render(doc.error(), text);   // "TOML parse error at line 1, column 7 ..."
//   for (const auto& entry : doc->root.table) ...  // keys in ascending byte order
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common::toml {

// Where a key or value stands: line and column counted from 1 (columns in characters), and the
// number of characters it covers on its first line.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  std::uint32_t length = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// Any integer of a document: TOML's signed 64-bit range, and also the unsigned 64-bit values
// above it, which configuration files hold for 64-bit generations and handles.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
  std::string text() const;
  friend bool operator==(const Integer&, const Integer&) = default;
};

struct Entry;

struct Value {
  enum class Kind : std::uint8_t { String, Integer, Float, Boolean, DateTime, Array, Table };
  Kind kind = Kind::Table;
  Position position;
  std::string string;  // String; DateTime as written
  Integer integer;
  double floating = 0;
  bool boolean = false;
  std::vector<Value> array;
  std::vector<Entry> table;  // ascending byte order of the keys

  bool is_table() const { return kind == Kind::Table; }
  bool is_array() const { return kind == Kind::Array; }
  // The entry of `key`, or nullptr.
  const Value* find(std::string_view key) const;
};

struct Entry {
  std::string key;
  Position key_position;
  Value value;
};

// A reading failure: one message, the position of the offending text when known, and the keys
// that led to it from the root.
struct ReadError {
  std::string message;
  std::optional<Position> position;
  std::vector<std::string> keys;

  static ReadError at(const Position& p, std::string message) { return ReadError{std::move(message), p, {}}; }
};

struct Document {
  Value root;
};

// Parses a whole document; duplicate keys and syntax errors fail with the parser's message.
common::Result<Document, ReadError> parse(std::string_view text);

// "TOML parse error at line L, column C", the offending line of `text` with carets under the
// offending text, then the message, on lines of their own. An error without a position is its
// message alone. The line and the message are escaped (common::utf8::escape_shown), so that the
// file's bytes neither cut a line nor reach a terminal; the carets stand under the escaped text.
std::string render(const ReadError& error, std::string_view text);

}  // namespace common::toml
