#include "ostrevane_host/web_admin/network/network.h"
#include "ostrevane_host/web_admin/network/storage.h"

#include <gtest/gtest.h>

#include "ostrevane_host/admin_storage.h"
#include "support/temp_dir.h"

namespace ostrevane_host::web_admin::network {
namespace network_network_test {

Settings on(std::string_view address, std::string_view network) {
  return {true, parse_ipv4(address), parse_ipv4_network(network)};
}

TEST(LanSettingsText, ReadsAndWritesInDeclaredOrder) {
  auto off = read_settings("enabled = false\n");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, Settings{});
  EXPECT_EQ(write_settings(*off), "enabled = false\n");

  auto lan = read_settings("allowed_network = \"192.168.1.7/24\"\naddress = \"192.168.1.20\"\nenabled = true\n");
  ASSERT_TRUE(lan) << lan.error();
  EXPECT_EQ(write_settings(*lan),
            "enabled = true\naddress = \"192.168.1.20\"\nallowed_network = \"192.168.1.7/24\"\n");  // host bits kept
  EXPECT_EQ(read_settings(write_settings(*lan)), lan);
  EXPECT_TRUE(read_settings("enabled = true\naddress = \"0.0.0.0\"\n"));
  EXPECT_TRUE(read_settings("enabled = false\naddress = \"192.168.1.20\"\n"));  // refused by the storage only
}

TEST(LanSettingsText, ReadErrors) {
  for (const char* text : {"address = \"192.168.1.20\"\nallowed_network = \"192.168.1.0/24\"\n",
                           "enabled = \"true\"\n", "enabled = true\naddress = \"192.168.1.020\"\n",
                           "enabled = true\naddress = \"192.168.1.256\"\n", "enabled = true\naddress = \"192.168.1.20 \"\n",
                           "enabled = true\naddress = 3232235796\n", "enabled = true\nallowed_network = \"192.168.1.0\"\n",
                           "enabled = true\nallowed_network = \"192.168.1.0/33\"\n", "Enabled = true\n",
                           "enabled = true\nport = 1\n", "enabled = 1979-05-27T07:32:00Z\n", "enabled = true\nenabled = true\n"}) {
    EXPECT_FALSE(read_settings(text)) << text;
  }
  auto unknown = read_settings("enabled = true\nport = 1\n");
  EXPECT_NE(unknown.error().find("unknown field `port`"), std::string::npos) << unknown.error();
}

TEST(LanSettingsText, NetworkPrefixWithoutLeadingZero) {
  EXPECT_EQ(parse_ipv4_network("192.168.1.0/24")->to_string(), "192.168.1.0/24");
  EXPECT_EQ(parse_ipv4_network("0.0.0.0/0")->to_string(), "0.0.0.0/0");
  // The firewall's command line takes "/08"; this file never did.
  for (const char* text : {"192.168.1.0/024", "192.168.1.0/08", "192.168.1.0/+8", "192.168.1.0/", "::/8", "192.168.01.0/24"}) {
    EXPECT_FALSE(parse_ipv4_network(text)) << text;
  }
}

TEST(LanSettings, AcceptanceRule) {
  EXPECT_TRUE(settings_valid(Settings{}));
  EXPECT_TRUE(settings_valid(on("192.168.1.1", "192.168.1.0/24")));
  EXPECT_TRUE(settings_valid(on("10.1.2.3", "10.0.0.0/8")));
  EXPECT_TRUE(settings_valid(on("172.16.0.9", "172.16.0.0/12")));
  for (const auto& refused :
       {Settings{false, parse_ipv4("192.168.1.1"), std::nullopt}, Settings{true, parse_ipv4("192.168.1.1"), std::nullopt},
        on("192.168.1.0", "192.168.1.0/24"), on("192.168.1.255", "192.168.1.0/24"), on("192.168.1.1", "192.168.1.1/32"),
        on("192.168.1.1", "192.168.1.0/31"), on("192.168.1.7", "192.168.1.7/24"), on("8.8.8.8", "8.8.8.0/24"),
        on("192.168.2.1", "192.168.1.0/24"), on("10.0.0.1", "0.0.0.0/0"), on("172.16.0.1", "172.0.0.0/8")}) {
    EXPECT_FALSE(settings_valid(refused)) << write_settings(refused);
  }
}

TEST(LanCertificateText, KeepsPemTextsExactly) {
  Certificate c{*parse_ipv4("192.168.1.20"),
                "-----BEGIN CERTIFICATE-----\r\nMIIB\"x'\\y\r\n-----END CERTIFICATE-----\r\n",
                "-----BEGIN PRIVATE KEY-----\r\nMC4C\r\n-----END PRIVATE KEY-----\r\n", std::string(64, 'a')};
  auto text = write_certificate(c);
  EXPECT_TRUE(text.starts_with("address = \"192.168.1.20\"\ncertificate_pem = ")) << text;
  EXPECT_EQ(read_certificate(text), c);
  auto mismatched = c;
  mismatched.certificate_sha256 = "not checked";
  EXPECT_EQ(read_certificate(write_certificate(mismatched)), mismatched);

  EXPECT_FALSE(read_certificate("address = \"192.168.1.20\"\ncertificate_pem = \"\"\nkey_pem = \"\"\n"));
  EXPECT_FALSE(read_certificate(text + "extra = 1\n"));
}

TEST(LanSettingsStorage, LoadAndSave) {
  support::TempDir dir;
  auto admin = admin_storage::prepare_directory(dir.path() / "conf");
  ASSERT_TRUE(admin);
  storage::LanFiles files{*admin};
  EXPECT_EQ(*storage::load_settings(files), Settings{});
  EXPECT_EQ(storage::save_settings(files, on("192.168.1.0", "192.168.1.0/24")).error().full_text(), kInvalidSettings);
  EXPECT_FALSE(std::filesystem::exists(files.settings()));

  ASSERT_TRUE(storage::save_settings(files, on("192.168.1.20", "192.168.1.0/24")));
  EXPECT_EQ(support::read_text(files.settings()),
            "enabled = true\naddress = \"192.168.1.20\"\nallowed_network = \"192.168.1.0/24\"\n");
  EXPECT_EQ(*storage::load_settings(files), on("192.168.1.20", "192.168.1.0/24"));

  support::write_file(files.settings(), "enabled = \"yes\"\n");
  EXPECT_TRUE(storage::load_settings(files).error().full_text().starts_with("saved LAN administration settings are malformed: "));
  EXPECT_FALSE(storage::save_settings(files, Settings{}));  // the current file must still load
  EXPECT_EQ(support::read_text(files.settings()), "enabled = \"yes\"\n");
  support::write_file(files.settings(), "enabled = false\naddress = \"192.168.1.20\"\n");
  EXPECT_EQ(storage::load_settings(files).error().full_text(), kInvalidSettings);
}

}  // namespace network_network_test
}  // namespace ostrevane_host::web_admin::network
