#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "common/result.h"
#include "common/toml/value.h"

namespace common::toml {
namespace {

using Where = std::pair<std::uint32_t, std::uint32_t>;  // line, column

// Moves `i` past the string that starts at text[i] (basic or literal, single or triple quoted),
// through `advance`, which keeps the caller's line and column.
template <typename Advance>
void skip_string(std::string_view text, std::size_t& i, Advance& advance) {
  char quote = text[i];
  bool triple = text.substr(i, 3) == std::string(3, quote);
  advance(triple ? 3 : 1);
  while (i < text.size()) {
    if (quote == '"' && text[i] == '\\') {
      advance(2);
      continue;
    }
    if (triple) {
      if (text.substr(i, 3) == std::string(3, quote)) {
        advance(3);
        while (i < text.size() && text[i] == quote) advance(1);  // up to two quotes may close it
        return;
      }
    } else if (text[i] == quote || text[i] == '\n') {
      advance(1);
      return;
    }
    advance(1);
  }
}

// Keeps the line and column (in characters) of a walk through a document.
struct Cursor {
  std::string_view text;
  std::size_t i = 0;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  void operator()(std::size_t n) {
    for (std::size_t k = 0; k < n && i < text.size(); ++k, ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '\n') {
        ++line;
        column = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++column;
      }
    }
  }
};

// The deepest nesting a document may have: every part of a table header or key, every array and
// every inline table is one level below the one that holds it (`a.b = [1]` reaches level 3). The parser and the
// conversion below recurse once per level, so a file of 100,000 dotted key parts must be
// refused before it reaches them.
constexpr int kMaxNesting = 128;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The position where `text` first goes deeper than kMaxNesting, if it does. A lexical walk that
// only tells keys from values and skips strings and comments; the syntax is the parser's to check.
std::optional<Position> too_deep(std::string_view text) {
  struct Frame {
    int level;   // level of the array or inline table itself; its keys or elements lie below
    bool table;  // an inline table: keys follow '{' and ','
  };
  std::vector<Frame> frames;
  Cursor at{text};
  int header = 0;          // level of the table that the last header opened
  bool in_key = true;      // reading a key (or a header), not a value
  bool fresh = true;       // nothing read yet on this line at the top level
  bool in_header = false;
  int parts = 1;           // parts of the key or header read so far
  int value_level = 0;     // level of the value being read
  auto base = [&] { return frames.empty() ? header : frames.back().level; };
  auto here = [&] { return Position{at.line, at.column, 1}; };
  while (at.i < text.size()) {
    char c = text[at.i];
    if (c == '#') {
      while (at.i < text.size() && text[at.i] != '\n') at(1);
      continue;
    }
    if (c == '"' || c == '\'') {
      skip_string(text, at.i, at);
      fresh = false;
      continue;
    }
    if (c == '\n' && frames.empty()) {
      in_key = fresh = true;
      in_header = false;
      parts = 1;
      at(1);
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      at(1);
      continue;
    }
    if (in_header) {
      if (c == '.' && ++parts + header > kMaxNesting) return here();
      if (c == ']') {
        in_header = false;
        header += parts;
        if (header > kMaxNesting) return here();
      }
    } else if (in_key) {
      if (c == '[' && fresh && frames.empty()) {
        in_header = true;
        // An array of tables is one level more than its name: the table is an element of it.
        header = text.substr(at.i, 2) == "[[" ? 1 : 0;
        parts = 1;
        at(header + 1);
        fresh = false;
        continue;
      }
      if (c == '.' && base() + ++parts > kMaxNesting) return here();
      if (c == '}' && !frames.empty()) {  // an empty inline table
        frames.pop_back();
        in_key = false;
      }
      if (c == '=') {
        in_key = false;
        value_level = base() + parts;
        if (value_level > kMaxNesting) return here();
      }
    } else if (c == '[' || c == '{') {
      frames.push_back(Frame{value_level + 1, c == '{'});
      if (frames.back().level > kMaxNesting) return here();
      if (c == '{') {
        in_key = true;
        parts = 1;
      } else {
        value_level = frames.back().level;
      }
    } else if (c == ',' && !frames.empty()) {
      if (frames.back().table) {
        in_key = true;
        parts = 1;
      } else {
        value_level = frames.back().level + 1;
      }
    } else if ((c == ']' || c == '}') && !frames.empty()) {
      frames.pop_back();
    }
    fresh = false;
    at(1);
  }
  return std::nullopt;
}


// TOML integers stop at 2^63 - 1, but the configuration holds unsigned 64-bit values. Before
// parsing, each decimal integer in a value position that lies above the signed range and within
// the unsigned one is replaced by a hexadecimal literal of the same length (so every position
// stays where it was); the real value is remembered under the literal's position.
class BigIntegers {
 public:
  std::string rewrite(std::string_view text) {
    std::string out(text);
    char last = '\n';  // last significant character outside strings and comments
    int array_depth = 0;
    Cursor advance{text};
    std::size_t& i = advance.i;
    while (i < text.size()) {
      char c = text[i];
      if (c == '#') {
        while (i < text.size() && text[i] != '\n') advance(1);
        continue;
      }
      if (c == '"' || c == '\'') {
        skip_string(text, i, advance);
        last = '"';
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        advance(1);
        continue;
      }
      bool value_position = last == '=' || (array_depth > 0 && (last == '[' || last == ','));
      if (value_position && (std::isdigit(static_cast<unsigned char>(c)) || c == '+')) {
        std::size_t end = i + 1;
        while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
        if (auto value = big_value(text.substr(i, end - i)); value && ends_value(text, end)) {
          std::size_t length = end - i;
          std::string literal = fmt::format("0x{:0>{}x}", values_.size(), length - 2);
          out.replace(i, length, literal);
          values_[{advance.line, advance.column}] = *value;
        }
        std::size_t length = end - i;
        advance(length);
        last = '0';
        continue;
      }
      if (c == '[') {
        if (value_position || last == '=') ++array_depth;
      } else if (c == ']' && array_depth > 0) {
        --array_depth;
      }
      last = c;
      advance(1);
    }
    return out;
  }

  std::optional<std::uint64_t> lookup(const ::toml::source_position& p) const {
    auto it = values_.find({p.line, p.column});
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // The value of a decimal literal (optional "+", digits, underscores between digits) when it
  // lies above the signed 64-bit range and fits 64 unsigned bits.
  static std::optional<std::uint64_t> big_value(std::string_view token) {
    if (!token.empty() && token.front() == '+') token.remove_prefix(1);
    if (token.empty() || token.front() == '0' || token.front() == '_' || token.back() == '_') return std::nullopt;
    std::uint64_t value = 0;
    char previous = 0;
    for (char ch : token) {
      if (ch == '_') {
        if (previous == '_') return std::nullopt;
      } else {
        auto digit = static_cast<std::uint64_t>(ch - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
      }
      previous = ch;
    }
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return value;
  }

  // True when the literal ends here: what follows is a delimiter, not a key separator.
  static bool ends_value(std::string_view text, std::size_t end) {
    std::size_t k = end;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    if (k == text.size()) return true;
    char next = text[k];
    return next == '\n' || next == '\r' || next == ',' || next == ']' || next == '}' || next == '#';
  }

  std::map<Where, std::uint64_t> values_;
};

Position position_of(const ::toml::source_region& r) {
  Position p{r.begin.line, r.begin.column, 1};
  if (r.end.line == r.begin.line && r.end.column > r.begin.column) p.length = r.end.column - r.begin.column;
  return p;
}

Value convert(const ::toml::node& node, const BigIntegers& big) {
  Value v;
  v.position = position_of(node.source());
  switch (node.type()) {
    case ::toml::node_type::string:
      v.kind = Value::Kind::String;
      v.string = node.as_string()->get();
      break;
    case ::toml::node_type::integer: {
      v.kind = Value::Kind::Integer;
      if (auto value = big.lookup(node.source().begin)) {
        v.integer = Integer{false, *value};
      } else {
        std::int64_t n = node.as_integer()->get();
        v.integer.negative = n < 0;
        v.integer.magnitude = n < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(n)
                                    : static_cast<std::uint64_t>(n);
      }
      break;
    }
    case ::toml::node_type::floating_point:
      v.kind = Value::Kind::Float;
      v.floating = node.as_floating_point()->get();
      break;
    case ::toml::node_type::boolean:
      v.kind = Value::Kind::Boolean;
      v.boolean = node.as_boolean()->get();
      break;
    case ::toml::node_type::date:
    case ::toml::node_type::time:
    case ::toml::node_type::date_time: {
      v.kind = Value::Kind::DateTime;
      break;
    }
    case ::toml::node_type::array:
      v.kind = Value::Kind::Array;
      for (const auto& element : *node.as_array()) v.array.push_back(convert(element, big));
      break;
    case ::toml::node_type::table:
    default:
      v.kind = Value::Kind::Table;
      for (const auto& [key, child] : *node.as_table()) {
        v.table.push_back(Entry{std::string(key.str()), position_of(key.source()), convert(child, big)});
      }
      std::sort(v.table.begin(), v.table.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
      break;
  }
  return v;
}

}  // namespace

common::Result<Document, ReadError> parse(std::string_view text) {
  // The parser skips a byte-order mark without counting it as a column; so must the positions
  // of the big integers.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  if (auto deep = too_deep(text)) {
    return std::unexpected(ReadError::at(*deep, fmt::format("nested deeper than {} levels", kMaxNesting)));
  }
  try {
    BigIntegers big;
    std::string rewritten = big.rewrite(text);
    ::toml::table table = ::toml::parse(rewritten);
    Document doc;
    doc.root = convert(table, big);
    doc.root.position = Position{1, 1, 0};
    return doc;
  } catch (const ::toml::parse_error& e) {
    return std::unexpected(ReadError::at(position_of(e.source()), std::string(e.description())));
  } catch (const std::bad_alloc&) {
    return std::unexpected(ReadError{"not enough memory to read the document", std::nullopt, {}});
  }
}

}  // namespace common::toml
