/*
 * Takes TOML through its whole path: parse turns text into a tree of values with positions, the
 * read functions turn values into typed results or a ReadError, and render shows such an error
 * with the offending line. In the other direction a Writer collects lines per table and lays them
 * out as text. A record table joins both directions, since the same rows drive read_table and
 * write_table. Many expectations are exact strings, so a change of wording, spacing or column
 * counting shows up here.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/toml/read.h"
#include "common/toml/record.h"
#include "common/toml/value.h"
#include "common/toml/write.h"

namespace common::toml {
namespace toml_toml_test {

TEST(TomlParse, KeysSortedWithPositions) {
  auto doc = parse("zeta = 1\nalpha = \"x\"\n[t]\nb = [1, 2]\n");
  ASSERT_TRUE(doc.has_value());
  const auto& root = doc->root.table;
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root[0].key, "alpha");
  EXPECT_EQ(root[0].key_position, (Position{2, 1, 5}));
  EXPECT_EQ(root[0].value.position.line, 2u);
  EXPECT_EQ(root[0].value.position.column, 9u);
  EXPECT_EQ(root[1].key, "t");
  EXPECT_EQ(root[2].key, "zeta");
}

TEST(TomlParse, UnsignedValuesAboveTheSignedRange) {
  // An integer is kept as a sign and a 64-bit magnitude, so values above the signed maximum fit.
  // The same digits inside a string, a comment or a key must stay untouched text, and 2^64, tried
  // last, is refused since no magnitude can hold it.
  auto doc = parse(
      "a = 18446744073709551615\n"
      "b = [9223372036854775808, 1]\n"
      "c = \"18446744073709551615\"  # 18446744073709551615\n"
      "d = { 18446744073709551615 = 9223372036854775807 }\n"
      "e = -9223372036854775808\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(doc->root.find("a")->integer, (Integer{false, 18446744073709551615u}));
  EXPECT_EQ(doc->root.find("a")->position, (Position{1, 5, 20}));
  EXPECT_EQ(doc->root.find("b")->array[0].integer, (Integer{false, 9223372036854775808u}));
  EXPECT_EQ(doc->root.find("b")->array[1].integer, (Integer{false, 1}));
  EXPECT_EQ(doc->root.find("c")->string, "18446744073709551615");
  const Value* d = doc->root.find("d");
  ASSERT_EQ(d->table.size(), 1u);
  EXPECT_EQ(d->table[0].key, "18446744073709551615");
  EXPECT_EQ(d->table[0].value.integer.magnitude, 9223372036854775807u);
  EXPECT_EQ(doc->root.find("e")->integer.text(), "-9223372036854775808");
  EXPECT_FALSE(parse("a = 18446744073709551616\n").has_value());
}

TEST(TomlParse, SyntaxAndDuplicateErrorsCarryPositions) {
  std::string text = "a = 1\na = 2\n";
  auto doc = parse(text);
  ASSERT_FALSE(doc.has_value());
  ASSERT_TRUE(doc.error().position.has_value());
  EXPECT_EQ(doc.error().position->line, 2u);
  // rfind with start 0 finds the text only at the very beginning, which makes this a prefix check
  // that leaves the column number open.
  EXPECT_EQ(render(doc.error(), text).rfind("TOML parse error at line 2, column ", 0), 0u);
}

// The carets under the offending text. The file's bytes are shown escaped, with the carets under
// their escaped form: columns count characters, "é" is one, an escaped ESC six, 0xFF six.
TEST(TomlRender, CaretsUnderTheOffendingText) {
  struct Case {
    const char* name;
    ReadError error;
    std::string text;
    std::string shown;
  };
  // In the second row column 9 is the closing quote. The six characters before the ESC take one
  // column each, and the ESC and the byte FF take six each when escaped, so the caret follows 18
  // columns. In the third row a length of 2 covers an ESC and a BEL, shown as 6 + 5 = 11 carets.
  const Case cases[] = {
      {"plain text", ReadError::at(Position{2, 7, 5}, "invalid value: integer `65536`, expected u16"),
       "mode = \"client\"\nmtu = 65536\n",
       "TOML parse error at line 2, column 7\n  |\n2 | mtu = 65536\n  |       ^^^^^\n"
       "invalid value: integer `65536`, expected u16"},
      {"escaped bytes before the column", ReadError::at(Position{1, 9, 1}, "bad `\x1b[2J`\nvalue"),
       "k = \"\xc3\xa9\x1b\xff\" x\n",
       "TOML parse error at line 1, column 9\n  |\n1 | k = \"\xc3\xa9\\u{1b}\\x{ff}\" x\n  |                   ^\n"
       "bad `\\u{1b}[2J`\\nvalue"},
      {"escaped bytes at the column", ReadError::at(Position{1, 6, 2}, "x"), "k = \"\x1b\x07\"\n",
       "TOML parse error at line 1, column 6\n  |\n1 | k = \"\\u{1b}\\u{7}\"\n  |      ^^^^^^^^^^^\nx"},
      {"no position", ReadError{"plain \x1b", std::nullopt, {}}, "", "plain \\u{1b}"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.error, c.text), c.shown) << c.name;
}

std::string repeated(std::string_view part, std::size_t n, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += separator;
    out += part;
  }
  return out;
}

TEST(TomlParse, NestingIsBoundedBeforeTheParserSeesIt) {
  // 128 levels below the root are read, one more is refused at the place where it begins, in
  // every way a document can nest; a huge dotted key is refused without recursion.
  struct Case {
    const char* name;
    std::string text;
  };
  std::string siblings;
  for (int i = 0; i < 200; ++i) siblings += fmt::format("{}k{}.c = 1", i ? ", " : "", i);
  // Each key part, each array bracket and each inline table brace counts as one level. The header
  // row has 127 parts plus `b`, which makes 128; an array of tables spends one more level on its
  // entry, so it has room for 126 parts. An inline table with its key costs two levels, so 63 of
  // them below `a` reach 127 and one more would reach 129.
  const Case at_limit[] = {
      {"dotted key", repeated("a", 128, ".") + " = 1\n"},
      {"header", "[" + repeated("a", 127, ".") + "]\nb = 1\n"},
      {"array of tables", "[[" + repeated("a", 126, ".") + "]]\nb = 1\n"},
      {"arrays", "a = " + std::string(127, '[') + std::string(127, ']') + "\n"},
      {"inline tables", "a = " + repeated("{b = ", 63, "") + "1" + std::string(63, '}') + "\n"},
      {"header then dotted key", "[" + repeated("a", 64, ".") + "]\n" + repeated("b", 64, ".") + " = 1\n"},
      {"siblings do not add up", "a = {" + siblings + "}\nd = [" + repeated("[1]", 200, ", ") + "]\n"},
      {"dots in strings, values and comments", "a = \"" + std::string(300, '.') + "\"\nb = 1.5 # " +
                                                   std::string(300, '.') + "\n'" + std::string(300, '.') + "' = 2\n"},
  };
  for (const auto& c : at_limit) {
    auto doc = parse(c.text);
    EXPECT_TRUE(doc.has_value()) << c.name << ": " << doc.error().message;
  }
  // A dot is charged for the part that follows it, and the equals sign for a key that has no dot.
  // With 129 parts the 128th dot, at column 256, is the one refused, and the key of 100,000 parts
  // stops at that same column. Below a header of 128 parts, the `=` after `b` at column 3 is
  // already too deep.
  const std::pair<Case, Position> too_deep[] = {
      {{"dotted key", repeated("a", 129, ".") + " = 1\n"}, Position{1, 256, 1}},
      {{"header", "[" + repeated("a", 129, ".") + "]\n"}, Position{1, 257, 1}},
      {{"key below a full header", "[" + repeated("a", 128, ".") + "]\nb = 1\n"}, Position{2, 3, 1}},
      {{"array of tables", "[[" + repeated("a", 128, ".") + "]]\n"}, Position{1, 256, 1}},
      {{"arrays", "a = " + std::string(129, '[') + std::string(129, ']') + "\n"}, Position{1, 132, 1}},
      {{"inline tables", "a = " + repeated("{b = ", 64, "") + "1" + std::string(64, '}') + "\n"}, Position{1, 323, 1}},
      {{"inline table keys", "x = 1\na = {" + repeated("b", 128, ".") + " = 1}\n"}, Position{2, 257, 1}},
      {{"header then dotted key", "[" + repeated("a", 64, ".") + "]\n" + repeated("b", 65, ".") + " = 1\n"},
       Position{2, 128, 1}},
      {{"100,000 dotted parts", repeated("a", 100'000, ".") + " = 1\n"}, Position{1, 256, 1}},
  };
  for (const auto& [c, where] : too_deep) {
    auto doc = parse(c.text);
    ASSERT_FALSE(doc.has_value()) << c.name;
    EXPECT_EQ(doc.error().message, "nested deeper than 128 levels") << c.name;
    EXPECT_EQ(doc.error().position, where) << c.name;
  }
}

TEST(TomlParse, AByteOrderMarkKeepsTheValuesOfTheFirstLine) {
  // The literal is split after the mark because `a` is a hexadecimal digit and would otherwise be
  // read as part of the `\xBF` escape.
  auto doc = parse("\xEF\xBB\xBF" "a = 18446744073709551615\nb = 2\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(doc->root.find("a")->integer, (Integer{false, 18446744073709551615u}));
  std::string bad = "\xEF\xBB\xBF" "a = x\n";
  auto shown = render(parse(bad).error(), bad);
  // The shown line must start with `a`, without the mark in front of it.
  EXPECT_NE(shown.find("\n1 | a = x\n"), std::string::npos) << shown;
}

TEST(TomlRender, ALongLineIsShownCutAroundTheOffendingColumn) {
  // Near the start: the first 200 characters; far along: 100 before the column and 100 from it.
  const std::string line = "a = \"" + std::string(2'000'000, 'x') + "\" y";
  auto near = render(ReadError::at(Position{1, 3, 1}, "m"), line);
  EXPECT_EQ(near, "TOML parse error at line 1, column 3\n  |\n1 | a = \"" + std::string(195, 'x') + "\n  |   ^\nm");
  // The x characters fill columns 6 to 2,000,005, so column 2,000,007 is the space after the
  // closing quote. The 100 characters before it are 99 x and that quote; the caret line has 101
  // spaces because one separates the bar from the text.
  auto far = render(ReadError::at(Position{1, 2'000'007, 1}, "m"), line);
  EXPECT_EQ(far, "TOML parse error at line 1, column 2000007\n  |\n1 | " + std::string(99, 'x') + "\" y\n  |" +
                     std::string(101, ' ') + "^\nm");
  // Characters, not bytes, and never half of one.
  std::string accents;
  // Each accent is two bytes, so a cut at 200 characters keeps the five of `k = "` and 195
  // accents, or 390 bytes of them. The carets are cut to the shown text as well: 200 of the 500
  // asked for.
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
  auto shown = render(ReadError::at(Position{1, 1, 500}, "m"), "k = \"" + accents + "\"");
  EXPECT_EQ(shown, "TOML parse error at line 1, column 1\n  |\n1 | k = \"" + accents.substr(0, 195 * 2) + "\n  | " +
                       std::string(200, '^') + "\nm");
}

TEST(TomlRead, ValueDescriptionsAndWords) {
  auto doc = parse("s = \"a\\\"b\\n\"\ni = -3\nf = 1.0\nb = true\na = []\nt = {}\nw = { two = {} }\nx = { two = 1 }\n");
  ASSERT_TRUE(doc.has_value());
  const Value& root = doc->root;
  EXPECT_EQ(describe(*root.find("s")), "string \"a\\\"b\\n\"");
  EXPECT_EQ(describe(*root.find("i")), "integer `-3`");
  EXPECT_EQ(describe(*root.find("f")), "floating point `1.0`");
  EXPECT_EQ(describe(*root.find("b")), "boolean `true`");
  EXPECT_EQ(describe(*root.find("a")), "sequence");
  EXPECT_EQ(describe(*root.find("t")), "map");
  static constexpr std::string_view kWords[] = {"one", "two"};
  // A word may be given as a string or as a table with exactly one key whose value is itself a
  // table; the result is the index in the list, here 1 for `two`.
  EXPECT_EQ(read_word(*root.find("w"), kWords).value(), 1u);
  EXPECT_EQ(read_word(*root.find("x"), kWords).error().message, "expected table, found integer");
  EXPECT_EQ(read_word(*root.find("t"), kWords).error().message, "wanted exactly 1 element, found 0 elements");
  EXPECT_EQ(read_word(*root.find("i"), kWords).error().message, "wanted string or table");
  // The unknown word appears raw here, with its quote and line break, whereas describe escapes
  // them. Escaping for display is left to render.
  EXPECT_EQ(read_word(*root.find("s"), kWords).error().message, "unknown variant `a\"b\n`, expected `one` or `two`");
  EXPECT_EQ(read_unsigned(*root.find("i"), 65535, "u16").error().message, "invalid value: integer `-3`, expected u16");
  static constexpr std::string_view kThree[] = {"a", "b", "c"};
  EXPECT_EQ(expected_list(kThree), "one of `a`, `b`, `c`");
}

TEST(TomlWrite, LayoutOfTablesAndArrays) {
  Writer w;
  w.line(Writer::kRoot, "a", quote("x"));
  auto parent = w.open_table(Writer::kRoot, "p");  // holds only a sub-table: no header of its own
  auto child = w.open_table(parent, "c");
  w.line(child, "list", array(std::vector<std::string>{"1", "2"}));
  auto entry = w.open_array_entry(Writer::kRoot, "e");
  w.line(entry, "one", array(std::vector<std::string>{"\"z\""}));
  // This key is added after the tables were opened, yet it has to come out before the first
  // header, since TOML would otherwise read it as a member of the table above it.
  w.line(Writer::kRoot, "late", "true");
  // An array of one element stays on its line, while two elements get a line each with a trailing
  // comma.
  EXPECT_EQ(w.render(),
            "a = \"x\"\nlate = true\n\n[p.c]\nlist = [\n    1,\n    2,\n]\n\n[[e]]\none = [\"z\"]\n");
  // A backslash alone selects the single-quoted form, which needs no escapes; a text that also
  // holds a single quote, a tab or a line break falls back to double quotes.
  EXPECT_EQ(quote("C:\\Users\\me"), "'C:\\Users\\me'");
  EXPECT_EQ(quote("it's \"q\""), "\"it's \\\"q\\\"\"");
  EXPECT_EQ(quote("tab\there"), "\"tab\\there\"");
  EXPECT_EQ(quote("line\nbreak"), "\"line\\nbreak\"");
}

// A small record: the table's rows give the reader its names, requirements and order, and the
// writer the same rows in the same order.
enum class Colour : std::uint8_t { Red, Green };
// The words stand in the order of the enumerators, so index 1, `green`, pairs with Colour::Green.
// Reordering one list without the other would swap the meanings.
constexpr std::string_view kColours[] = {"red", "green"};
struct Sample {
  std::uint8_t level = 7;
  std::string name;
  std::optional<Colour> colour;
  std::optional<std::string> note;
  bool on = true;
};
// The flag marks a required key. It is independent of the member's initialiser: `on` starts as
// true but still has to be present, while `level` may be left out and keeps its 7.
constexpr Member<Sample> kSampleMembers[] = {
    {"level", false, read_field<&Sample::level>, write_field<&Sample::level>},
    {"name", true, read_field<&Sample::name>, write_field<&Sample::name>},
    {"colour", false, read_word_field<&Sample::colour, kColours>, write_word_field<&Sample::colour, kColours>},
    {"note", false, read_field<&Sample::note>, write_field<&Sample::note>},
    {"on", true, read_field<&Sample::on>, write_field<&Sample::on>},
};
constexpr RecordTable<Sample> kSample{"Sample", kSampleMembers};

std::string read_message(std::string_view text, bool skip_unknown = false) {
  auto doc = parse(text);
  if (!doc) return "parse: " + doc.error().message;
  // The table is built afresh from the same rows because skip_unknown differs per call.
  auto r = read_table(doc->root, RecordTable<Sample>{"Sample", kSampleMembers, skip_unknown});
  if (r) return "ok";
  std::string keys;
  // Key names are put before the message with a dot after each, so a fault in `level` reads
  // `level.invalid value: ...`.
  for (const auto& k : r.error().keys) keys += k + ".";
  return keys + r.error().message;
}

TEST(TomlRecord, RowsDriveReadingAndWriting) {
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"name = \"n\"\non = false\n", "ok"},
      {"on = true\n", "missing field `name`"},
      {"", "missing field `name`"},  // the first missing key in declared order
      {"name = \"n\"\non = true\nzzz = 1\n",
       "unknown field `zzz`, expected one of `level`, `name`, `colour`, `note`, `on`"},
      {"level = 256\nname = \"n\"\non = true\n", "level.invalid value: integer `256`, expected u8"},
      // Of several faults, the one under the first key in byte order.
      {"on = 1\ncolour = \"blue\"\nname = \"n\"\n", "colour.unknown variant `blue`, expected `red` or `green`"},
      {"name = 5\non = true\n", "name.invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message(c.text), c.message) << c.text;
  EXPECT_EQ(read_message("name = \"n\"\non = true\nzzz = 1\n", true), "ok");

  auto doc = parse("colour = \"green\"\nname = \"n\"\non = false\n");
  ASSERT_TRUE(doc);
  auto sample = read_table(doc->root, kSample);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->level, 7);  // absent: the record's own default
  EXPECT_EQ(sample->colour, Colour::Green);
  EXPECT_FALSE(sample->note);

  Writer w;
  ASSERT_TRUE(write_table(*sample, w, Writer::kRoot, kSample));
  // Output follows the order of the rows, not that of the input. The default `level` is written
  // out, while the unset `note` leaves no line.
  EXPECT_EQ(w.render(), "level = 7\nname = \"n\"\ncolour = \"green\"\non = false\n");
  // A lone FF byte is not valid UTF-8, so no TOML string can hold it and the write has to fail.
  sample->note = "\xff";
  EXPECT_EQ(write_table(*sample, w, Writer::kRoot, kSample).error(), "an error occurred when writing a value");
}

}  // namespace toml_toml_test
}  // namespace common::toml
