#include "relay_lib/schema/display_name.h"

#include <string>

#include <gtest/gtest.h>

namespace relay_lib::schema {
namespace schema_display_name_test {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DisplayName, AcceptsAndRejectsInRuleOrder) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"Room 101", true},
      {"Kitchen tablet", true},
      {"", false},
      {" Kitchen", false},
      {"Kitchen ", false},
      {"Kitchen\u3000", false},
      {repeat("\u4e2d", 64), true},   // three bytes each
      {repeat("\u4e2d", 65), false},
      {repeat("a", 64), true},
      {repeat("a", 65), false},
      {"Kitchen\u00a0tablet", false},  // a separator other than the space
      {"Kitchen\u200btablet", false},  // a format character
      {"tab\tstop", false},            // a control
      {"private\ue000use", false},
      {"unassigned\U000e0080", false},
      {"\U0002ebf0 ideograph", true},  // added in Unicode 15.1
      {"\u2ffc\u31ef", true},          // 15.1 symbols
      {"to\u212aen=1", false},         // Kelvin sign lower-cases to k
      {"ToKeN=1", false},
      {"token 1", true},
      {"token", true},
      {"http://example", false},
      {"PassWord=x", false},
      {"passwd=x", false},
      {"secret=x", false},
      {"credential=x", false},
      {"private_key=x", false},
      {"my 10.0.0.1 box", false},
      {"10.0.0.0/8", false},
      {"net 10.0.0.0/255.0.0.0", false},
      {"wild 10.0.0.0/0.0.0.255", false},
      {"[::1]", false},
      {"fe80::1%eth0", false},
      {"at 192.168.1.1:8080", false},
      {"(10.1.2.3)", false},
      {"a;10.1.2.3", false},
      {"10.0.0.0/33", true},
      {"10.0.0.0/255.0.255.0", true},
      {"::/129", true},
      {"10.0.0.1/", true},
      {"10.00.0.1", true},  // a leading zero is no address
      {"1.2.3", true},
      {"\xff\xfe", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_display_name(c.name).has_value(), c.accepted) << c.name;
  }
}

TEST(DisplayName, AddressForms) {
  struct Case {
    std::string_view text;
    bool matches;
  };
  const Case cases[] = {
      {"0.0.0.0", true},       {"255.255.255.255", true}, {"256.0.0.1", false},  {"1.2.3.4.5", false},
      {"1.2.3.4/+24", true},   {"1.2.3.4/32", true},      {"1.2.3.4/-1", false}, {"1.2.3.4/4294967296", false},
      {"1.2.3.4/24/1", false}, {"1.2.3.4/0.0.0.0", true}, {"1.2.3.4/x", false},  {"::1", true},
      {"::1/128", true},       {"::1/+0", true},          {"fe80::1%", false},   {"fe80::1%a%b", false},
      {"fe80::1%eth0/64", true}, {"::ffff:1.2.3.4", true}, {"1:2:3:4:5:6:7:8:9", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(display_name::parses_as_ip_network(c.text), c.matches) << c.text;
  EXPECT_TRUE(display_name::contains_network_address("x  [::1]:443 y"));
  EXPECT_FALSE(display_name::contains_network_address("room 101, floor 2"));
}

}  // namespace schema_display_name_test
}  // namespace relay_lib::schema
