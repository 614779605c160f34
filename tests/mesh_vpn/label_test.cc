#include "mesh_vpn/label.h"

#include <string>

#include <gtest/gtest.h>

namespace mesh_vpn_label_test {

TEST(Labels, AbbreviatedByCharacters) {
  EXPECT_EQ(mesh_vpn::label::abbreviate_label("abcdefghijklmnopqrstuv"), "abcdefghijklmnopqrstuv");  // 22
  EXPECT_EQ(mesh_vpn::label::abbreviate_label("abcdefghijklmnopqrstuvw"), "abcdefghijklmn\u2026pqrstuvw");  // 23
  std::string identity = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";  // 43
  EXPECT_EQ(mesh_vpn::label::abbreviate_label(identity), "ABCDEFGHIJKLMN\u2026jklmnopq");
  std::string two_byte;
  for (int i = 0; i < 20; ++i) two_byte += "\u00e9";
  EXPECT_EQ(mesh_vpn::label::abbreviate_label(two_byte), two_byte);
  std::string accents;
  for (int i = 0; i < 30; ++i) accents += (i % 2 ? "\u00e0" : "a");
  std::string shortened = mesh_vpn::label::abbreviate_label(accents);
  std::string expected;
  for (int i = 0; i < 14; ++i) expected += (i % 2 ? "\u00e0" : "a");
  expected += "\u2026";
  for (int i = 22; i < 30; ++i) expected += (i % 2 ? "\u00e0" : "a");
  EXPECT_EQ(shortened, expected);
}

}  // namespace mesh_vpn_label_test
