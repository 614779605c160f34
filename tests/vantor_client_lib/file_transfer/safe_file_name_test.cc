#include "vantor_client_lib/file_transfer/safe_file_name.h"

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace file_transfer_safe_file_name_test {

using vantor_client_lib::file_transfer::safe_file_name;

TEST(SafeFileName, CleaningTrimmingAndReservedDeviceNames) {
  struct Row {
    std::string in, want;
  };
  const Row rows[] = {
      {"report.pdf", "report.pdf"},
      {"...", "received-file"},
      {"   ", "received-file"},
      {"\u200B\u202E\uFEFF", "received-file"},  // removed characters only
      {"", "received-file"},
      {" . notes.txt. ", "notes.txt"},
      {"a:b?c.txt", "a_b_c.txt"},
      {"in\u202Efdp.exe", "infdp.exe"},           // the right-to-left override disappears
      {"zw\u200Cnj\u200Dj", "zw\u200Cnj\u200Dj"},  // ZWNJ and ZWJ are kept
      {"tab\tnl\n\x7f\u0085\"*/<>\\|", "tab_nl" + std::string(10, '_')},
      {"con.txt", "_con.txt"},
      {"COM1 .log", "_COM1 .log"},  // the stem is checked after its trailing space is trimmed
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"lpt9", "_lpt9"},
      {"CONIN$.dat", "_CONIN$.dat"},
      {"COM10.txt", "COM10.txt"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"bad\xff" "byte", "bad\uFFFDbyte"},  // an ill-formed byte becomes one replacement character
  };
  for (const auto& r : rows) EXPECT_EQ(safe_file_name(r.in), r.want) << r.in;
}

TEST(SafeFileName, LongNamesAreCutTo255BytesKeepingOnlyAShortExtension) {
  const std::string four = std::string(296, 'a') + ".txt";
  ASSERT_EQ(four.size(), 300u);
  auto kept = safe_file_name(four);
  EXPECT_EQ(kept, std::string(251, 'a') + ".txt");

  const std::string forty = std::string(260, 'b') + "." + std::string(39, 'e');
  EXPECT_EQ(safe_file_name(forty), std::string(255, 'b'));

  // A cut inside a three-byte character moves back before it; trailing dots of the cut stem go.
  std::string wide;
  while (wide.size() < 300) wide += "\u20AC";  // 3 bytes each
  auto cut = safe_file_name(wide + ".txt");  // 251 bytes for the stem: 83 characters and a third
  EXPECT_TRUE(common::utf8::is_valid(cut));
  EXPECT_EQ(cut, wide.substr(0, 249) + ".txt");
  EXPECT_EQ(safe_file_name(std::string(254, 'c') + "..." + std::string(40, 'd')), std::string(254, 'c'));
  // The cut stem loses its trailing dots before the extension goes back on.
  EXPECT_EQ(safe_file_name("x" + std::string(300, '.') + "y"), "x.y");
}

}  // namespace file_transfer_safe_file_name_test
