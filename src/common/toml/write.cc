/*
 * Collects the lines of a TOML document table by table and joins them under dotted headers at the
 * end. The open calls hand out indexes into one vector and line() appends to the body at such an
 * index, so tables may be filled in any order while the output keeps the order in which they were
 * opened. Values reach line() already in TOML form, as quote() and array() make them.
 */
#include "common/toml/write.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace common::toml {

Writer::Writer() { tables_.push_back(Table{}); }

std::size_t Writer::open(std::size_t parent, std::string_view key, bool array_entry) {
  Table table;
  table.path = tables_[parent].path;
  table.path.emplace_back(key);
  table.array_entry = array_entry;
  // The parent is updated by index before push_back, which may move the whole vector; a reference
  // to a table must not be kept across an open call.
  tables_[parent].has_sub_tables = true;
  tables_.push_back(std::move(table));
  return tables_.size() - 1;
}

std::size_t Writer::open_table(std::size_t parent, std::string_view key) { return open(parent, key, false); }

std::size_t Writer::open_array_entry(std::size_t parent, std::string_view key) { return open(parent, key, true); }

void Writer::line(std::size_t table, std::string_view key, std::string_view value) {
  auto& body = tables_[table].body;
  body.append(key);
  body.append(" = ");
  body.append(value);
  body.push_back('\n');
}

std::string Writer::render() const {
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < tables_.size(); ++i) {
    const Table& t = tables_[i];
    // A table with sub-tables but no lines of its own gets no header, since theirs imply it:
    // opening "a", then "b" under it, and filling only "b" gives just [a.b]. An empty table
    // without sub-tables and an array entry still need their header, because nothing else would
    // show that they exist.
    bool rendered = i == kRoot ? !t.body.empty() : (t.array_entry || !t.body.empty() || !t.has_sub_tables);
    if (!rendered) continue;
    if (!first) out.push_back('\n');
    first = false;
    if (i != kRoot) {
      std::string header;
      for (std::size_t k = 0; k < t.path.size(); ++k) header += (k ? "." : "") + t.path[k];
      out += t.array_entry ? fmt::format("[[{}]]\n", header) : fmt::format("[{}]\n", header);
    }
    out += t.body;
  }
  return out;
}

WriteResult write_text(Writer& w, std::size_t table, std::string_view key, std::string_view text) {
  if (!utf8::is_valid(text)) return std::unexpected(std::string("an error occurred when writing a value"));
  w.line(table, key, quote(text));
  return {};
}

std::string quote(std::string_view text) {
  bool needs_escape = false;  // a line break or a control character other than tab
  bool has_backslash_or_quote = false;
  bool has_single_quote = false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && ch != '\t') || c == 0x7f) needs_escape = true;
    if (ch == '\\' || ch == '"') has_backslash_or_quote = true;
    if (ch == '\'') has_single_quote = true;
  }
  // A literal string has no escapes, so the backslash stays single: C:\dir becomes 'C:\dir'.
  if (!needs_escape && has_backslash_or_quote && !has_single_quote) return fmt::format("'{}'", text);
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string array(std::span<const std::string> elements) {
  if (elements.empty()) return "[]";
  if (elements.size() == 1) return fmt::format("[{}]", elements[0]);
  std::string out = "[";
  for (const auto& e : elements) out += fmt::format("\n    {},", e);
  out += "\n]";
  return out;
}

}  // namespace common::toml
