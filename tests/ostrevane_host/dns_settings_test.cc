/*
 * Checks the saved DNS settings on two levels: the text form by itself, and the store that reads
 * and writes it as a file. One golden text serves both, first as the exact output of serialize and
 * input of deserialize, then as the file whose values must reach an AppConfig. Refused input is
 * made by altering that text in one place or by writing short broken ones. The store tests work in
 * a temporary directory and also check that a refusal leaves the configuration, or the file
 * already saved, as it was.
 */
#include "ostrevane_host/dns_settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include "mesh_vpn/config/toml_fields.h"

#include "support/temp_dir.h"

namespace ostrevane_host::dns_settings {
namespace ostrevane_host_dns_settings_test {

namespace config = mesh_vpn::config;

// Compared byte for byte, so field order, indentation and the trailing commas all count. The
// generation is the largest 64-bit unsigned value, 2^64 - 1, which a signed 64-bit integer could
// not hold.
constexpr std::string_view kGolden = R"(dns_servers = [
    "2001:db8::53",
    "192.168.1.1",
]
host_access = "lan_only"
host_name = "Cottage"

[home_network]
display_name = "Cottage"
generation = 18446744073709551615
approved_networks = [
    "192.168.1.0/24",
    "2001:db8:1::/64",
]
allow_home_internet = false
strict_resolver = "[2001:db8::53]:53"
loopback_resolver_explicitly_accepted = false

[home_network.selected_interface]
name = "eth0"
hardware_address = [
    2,
    17,
    34,
    51,
    68,
    85,
]
)";

// The home policy that matches the golden text except for the generation, which callers choose;
// the default 1 lets a test see a generation arrive from the file.
config::HostHomePolicy policy(std::uint64_t generation = 1) {
  config::HostHomePolicy p;
  p.display_name = "Cottage";
  p.generation = generation;
  config::HomeInterfaceSelection::Hardware hw{"eth0", {2, 17, 34, 51, 68, 85}};
  p.selected_interface.form = hw;
  p.approved_networks = {*common::ip_network::parse_network("192.168.1.0/24"), *common::ip_network::parse_network("2001:db8:1::/64")};
  p.strict_resolver = *mesh_vpn::config::SocketAddress::parse("[2001:db8::53]:53");
  return p;
}

TEST(DnsSettingsText, GoldenTextWritesAndReadsBack) {
  // The first address is spelled with leading zeros and spare zero groups, yet must be written as
  // 2001:db8::53: the text comes from the parsed address, not from the spelling.
  Settings s{{*common::ip_network::parse_address("2001:0db8:0:0::0053"), *common::ip_network::parse_address("192.168.1.1")},
             config::HostAccessMode::LanOnly, "Cottage", policy(18446744073709551615ull)};
  EXPECT_EQ(serialize(s), kGolden);
  auto read = deserialize(kGolden);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, s);

  // Unset optional fields are left out entirely, and an array of one element stays on one line
  // where the golden text breaks longer ones.
  Settings minimal{{*common::ip_network::parse_address("10.0.0.53")}, config::HostAccessMode::Internet, std::nullopt,
                   std::nullopt};
  EXPECT_EQ(serialize(minimal), "dns_servers = [\"10.0.0.53\"]\nhost_access = \"internet\"\n");
  EXPECT_EQ(deserialize(serialize(minimal)), minimal);
  // The list of servers may be empty but not absent (Refusals has the absent case); a missing
  // host_access stays unset instead of taking a default.
  auto only_servers = deserialize("dns_servers = []\n");
  ASSERT_TRUE(only_servers);
  EXPECT_TRUE(only_servers->dns_servers.empty());
  EXPECT_FALSE(only_servers->host_access);
}

TEST(DnsSettingsText, Refusals) {
  // Gives a copy of the golden text with the first match changed, so each case differs from
  // accepted input in one place. The check on the position reports a search text that no longer
  // occurs in the golden text.
  auto replace = [](std::string_view from, std::string_view to) {
    std::string text(kGolden);
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Each text is paired with a part of its error. Dropping the line with 85 leaves five address
  // bytes instead of six, and the generation 0 is refused although it is a valid integer.
  const std::pair<std::string, std::string> refused[] = {
      {replace("host_name", "hostname"), "unknown field `hostname`"},
      {replace("allow_home_internet", "allow_internet"), "unknown field `allow_internet`"},
      {replace("name = \"eth0\"", "name = \"eth0\"\nzone = 1"), "HomeInterfaceSelection"},
      {replace("18446744073709551615", "0"), "a nonzero u64"},
      {replace("    85,\n", ""), "HomeInterfaceSelection"},
      {replace("\"lan_only\"", "\"LAN_ONLY\""), "unknown variant `LAN_ONLY`"},
      {replace("dns_servers", "servers"), "unknown field `servers`"},
      {"host_access = \"internet\"\n", "missing field `dns_servers`"},
      {"dns_servers = [\"example.org\"]\n", "invalid IP address syntax"},
  };
  for (const auto& [text, part] : refused) {
    auto r = deserialize(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(part), std::string::npos) << r.error();
  }
}

// Each test gets a fresh fixture and thus its own directory. The order of members matters: store
// is loaded from the path of dir, which must be constructed first.
struct DnsStore : ::testing::Test {
  support::TempDir dir;
  DnsSettingsStore store = load(dir.path());
  config::AppConfig config = [] {
    auto c = config::AppConfig::default_config();
    c.mode = config::VpnMode::Gateway;
    c.host_forwarding = config::HostForwarding::Userspace;
    c.whitelist_enabled = true;
    // A home policy is present, so that a saved host_name has a display name to replace.
    c.home_host = policy();
    return c;
  }();
};

TEST_F(DnsStore, LoadAppliesInOrderAndOnlyWhenValid) {
  EXPECT_TRUE(load_dns_settings(store, config));  // no file: unchanged
  std::string golden(kGolden);
  // The 24 characters replaced are the whole text display_name = "Cottage". The policy now says
  // Barn while host_name still says Cottage, which makes the order of application visible.
  support::write_file(store.path, golden.replace(golden.find("display_name = \"Cottage\""), 24, "display_name = \"Barn\""));
  // Taken before the settings are applied, so the refusals below start from a configuration that
  // none of the file's values have touched.
  auto before = config;
  ASSERT_TRUE(load_dns_settings(store, config)) << load_dns_settings(store, config).error().full_text();
  EXPECT_EQ(config.host_access, config::HostAccessMode::LanOnly);
  EXPECT_EQ(config.dns_servers.size(), 2u);
  // host_name comes after home_network: it wins over the policy's own display name.
  EXPECT_EQ(config.home_host->display_name, "Cottage");
  // The fixture's generation is 1, so this value can only come from the file.
  EXPECT_EQ(config.home_host->generation, 18446744073709551615ull);

  // The 49-character name is well-formed TOML and gets its own message, while the other two fail
  // as malformed text. Each starts with an empty server list, which must not be applied either.
  const std::pair<std::string, std::string> refused[] = {
      {"dns_servers = []\nhost_name = \"" + std::string(49, 'n') + "\"\n",
       "Choose a short host name without control characters."},
      {"dns_servers = []\nhost_access = \"LAN_ONLY\"\n", "saved DNS settings are malformed: "},
      {"dns_servers = []\nextra = 1\n", "saved DNS settings are malformed: "},
  };
  for (const auto& [text, start] : refused) {
    config = before;
    support::write_file(store.path, text);
    auto r = load_dns_settings(store, config);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().full_text().starts_with(start)) << r.error().full_text();
    EXPECT_EQ(config, before);
  }
  // 17 bytes of settings and 4096 of padding make 4113. The padding is a TOML comment, so the size
  // alone is at fault.
  support::write_file(store.path, "dns_servers = []\n" + std::string(4096, '#'));
  EXPECT_EQ(load_dns_settings(store, config).error().full_text(), "administration input exceeds its size limit");
  // The file has to go first, since a link cannot be created over an existing path. The link's
  // target does not exist, yet the result is a refusal and not the unchanged success of a missing
  // file.
  std::filesystem::remove(store.path);
  std::filesystem::create_symlink(dir.path() / "elsewhere.toml", store.path);
  EXPECT_EQ(load_dns_settings(store, config).error().full_text(),
            "administration files must be private regular files without links");
}

// Loading applies what the file says without validating the result: the host start validates
// the configuration once, with the settings applied.
TEST_F(DnsStore, LoadLeavesTheValidationToTheStart) {
  // There is no home_network table here, so the host name must land on the policy the
  // configuration already has.
  support::write_file(store.path, "dns_servers = [\"0.0.0.0\"]\nhost_name = \"Barn\"\n");
  ASSERT_TRUE(load_dns_settings(store, config)) << load_dns_settings(store, config).error().full_text();
  EXPECT_EQ(config.dns_servers, std::vector{*common::ip_network::parse_address("0.0.0.0")});
  EXPECT_EQ(config.home_host->display_name, "Barn");
  // The address that loading accepted is refused by this separate step.
  EXPECT_EQ(config.validate().error().text(), "configuration error: invalid or duplicate DNS server override");
}

TEST_F(DnsStore, SaveKeepsTheHostNameAndRefusesAnOversizedText) {
  ASSERT_TRUE(save_dns_settings(store, config, "Cottage"));
  EXPECT_EQ(read_private_toml(store).value(), "Cottage");
  auto text = support::read_text(store.path);
  // Saving again with the name read back must give the identical text, so repeated saves do not
  // drift.
  ASSERT_TRUE(save_dns_settings(store, config, *read_private_toml(store)));
  EXPECT_EQ(support::read_text(store.path), text);
  // No file whose name starts with .dns- may remain in the directory after the saves.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".dns-")) << e.path();
  }

  // 200 approved networks are more than a Home session can carry (the configuration's check
  // comes before the text is made): refused, the file stays.
  auto big = config;
  big.home_host->approved_networks.clear();
  // The networks run from 2001:db8:1000::/64 to 2001:db8:10c7::/64, all different, so their number
  // is what gets refused and not a duplicate.
  for (int i = 0; i < 200; ++i) {
    big.home_host->approved_networks.push_back(*common::ip_network::parse_network(fmt::format("2001:db8:{:x}::/64", 0x1000 + i)));
  }
  auto r = save_dns_settings(store, big, "Cottage");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "VPN protocol error: Home approved networks exceed the route limit");
  EXPECT_EQ(support::read_text(store.path), text);
}

}  // namespace ostrevane_host_dns_settings_test
}  // namespace ostrevane_host::dns_settings
