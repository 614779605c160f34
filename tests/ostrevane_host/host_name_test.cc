#include "ostrevane_host/host_name.h"

#include <gtest/gtest.h>

namespace ostrevane_host::host_name {
namespace ostrevane_host_host_name_test {

TEST(HostName, TheOneRule) {
  const std::string three_byte = "\xe2\x82\xac";  // €
  std::string seventeen_euros;
  for (int i = 0; i < 17; ++i) seventeen_euros += three_byte;
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"Living room", true},
      {std::string(48, 'a'), true},
      {std::string(49, 'a'), false},
      {seventeen_euros, false},  // 17 characters, 51 bytes
      {"", false},
      {" Home", false},
      {"Home ", false},
      {"Home\xc2\xa0Host", true},  // a no-break space inside
      {"\xc2\xa0Home", false},     // Unicode white space at the start
      {"Home\xe3\x80\x80", false},  // ideographic space at the end
      {"Ho\tme", false},
      {"Ho\nme", false},
      {"Ho\x7fme", false},
      {"Ho\xc2\x85me", false},  // U+0085
      {"Ho\xc0\xafme", false},      // an overlong "/"
      {"Ho\xed\xa0\x80me", false},  // a surrogate
      {"Home\xf0\x9f\x8f", false},  // cut short
  };
  for (const auto& c : cases) {
    auto r = check_host_name(c.name);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), "Choose a short host name without control characters.");
    }
  }
}

TEST(HostName, CurrentDisplayNamePrefersTheHostRecord) {
  auto config = mesh_vpn::config::AppConfig::default_config();
  EXPECT_EQ(current_display_name(config), "Ostrevane Home");
  config.home_host.emplace();
  config.home_host->display_name = "Policy name";
  EXPECT_EQ(current_display_name(config), "Policy name");
  config.ostrevane.emplace();
  config.ostrevane->display_name = "Record name";
  EXPECT_EQ(current_display_name(config), "Record name");
}

TEST(HostName, SetDisplayNameWithoutRecordsOnlyChecks) {
  auto config = mesh_vpn::config::AppConfig::default_config();
  config.mode = mesh_vpn::config::VpnMode::Gateway;
  auto before = config;
  EXPECT_TRUE(set_display_name(config, "Cottage"));
  EXPECT_EQ(config, before);
  EXPECT_EQ(set_display_name(config, " Cottage").error().message(),
            "Choose a short host name without control characters.");
}

}  // namespace ostrevane_host_host_name_test
}  // namespace ostrevane_host::host_name
