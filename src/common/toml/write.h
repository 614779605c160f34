// The fixed layout in which configuration documents are written: root keys first, then each
// table under its dotted header in the order its key was met, one blank line between tables,
// arrays of two or more elements one element per line.
//
//   Writer w;
//   w.line(Writer::kRoot, "mode", quote("client"));
//   auto sub = w.open_table(Writer::kRoot, "home_client");
//   w.line(sub, "requested_mode", quote("home_only"));
//   std::string text = w.render();
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common::toml {

class Writer {
 public:
  static constexpr std::size_t kRoot = 0;
  Writer();

  // Opens the sub-table `key` of `parent`; its place in the document is reserved now.
  std::size_t open_table(std::size_t parent, std::string_view key);
  // Opens one entry of the array of tables `key` of `parent`.
  std::size_t open_array_entry(std::size_t parent, std::string_view key);
  // Appends "key = value\n" to the table's body; `value` is already in TOML form.
  void line(std::size_t table, std::string_view key, std::string_view value);
  std::string render() const;

 private:
  struct Table {
    std::vector<std::string> path;
    std::string body;
    bool array_entry = false;
    bool has_sub_tables = false;
  };
  std::size_t open(std::size_t parent, std::string_view key, bool array_entry);
  std::vector<Table> tables_;
};

// A writer's failure: "path contains invalid UTF-8 characters" or "an error occurred when
// writing a value".
using WriteResult = common::Result<void, std::string>;

// "key = <quoted text>" in `table`; text that is not UTF-8 cannot be written ("an error occurred
// when writing a value").
WriteResult write_text(Writer& w, std::size_t table, std::string_view key, std::string_view text);

// A TOML string for `text`: double quotes (tab escaped) when nothing needs escaping, single quotes
// when it holds a backslash or double quote but no single quote, line break or control
// character, an escaped basic string otherwise.
std::string quote(std::string_view text);
// "[]", "[a]", or one element per line, four spaces in, each followed by a comma.
std::string array(std::span<const std::string> elements);

}  // namespace common::toml
