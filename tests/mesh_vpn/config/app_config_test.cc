/*
 * Pins down how an AppConfig is rendered to TOML, read back, validated, loaded and saved, down to
 * the exact error texts. Most tests are tables: a builder makes a configuration or file text that
 * is accepted, one thing in it is changed, and the resulting message is compared, so a message is
 * tied to a single check. Reading text and rendering return bare messages, whereas validate(),
 * load() and save() put "configuration error: " in front. Round trips compare whole records, so a
 * field lost on the way through the file shows up as a difference.
 */
#include "mesh_vpn/config/app_config.h"

#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "mesh_vpn/home_policy.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/temp_dir.h"

namespace mesh_vpn::config {

using common::ip_network::IpAddress;
using common::ip_network::IpNetwork;

namespace config_app_config_test {

// Makes a new key pair and keeps only the text of its second half. Two calls give different
// identities, so a test that needs the same one twice has to store the result.
std::string new_identity() { return relay_lib::crypto::asymmetric::generate_signing_key().second.text(); }

// 32 bytes that are not an Ed25519 point, as identity text.
std::string non_point_identity() {
  // There is no upper bound because about half of all candidate encodings have no curve point, so
  // a refusal comes after a few steps. The result still has the full 32 bytes, so it gets past the
  // length check and fails on the point check instead.
  for (std::uint8_t first = 2;; ++first) {
    std::array<std::uint8_t, 32> bytes{};
    bytes[0] = first;
    if (!relay_lib::crypto::asymmetric::verifying_key_from_bytes(bytes)) {
      return relay_lib::crypto::asymmetric::encode_key_text(bytes);
    }
  }
}

IpNetwork net(std::string_view t) {
  auto slash = t.find('/');
  return IpNetwork{boost::asio::ip::make_address(std::string(t.substr(0, slash))),
                   static_cast<std::uint8_t>(std::stoi(std::string(t.substr(slash + 1))))};
}
// make_address throws on text that is not an address, so a typing mistake in a test fails that
// test at once.
IpAddress addr(std::string_view t) { return boost::asio::ip::make_address(std::string(t)); }

// Uses EXPECT because a fatal gtest assertion cannot stand in a function that returns a value. If
// the text is read without an error, the empty string returned here makes the caller's comparison
// fail as well.
std::string read_error(std::string_view text) {
  auto r = AppConfig::read_toml_text(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error();
}

// The last line of a rendered reading error: the message itself.
std::string message_of(std::string_view text) {
  std::string e = read_error(text);
  // For an error without a line break, rfind gives npos, and npos + 1 wraps to 0, so the whole
  // text is returned.
  return e.substr(e.rfind('\n') + 1);
}

// Holds plain top-level keys only and ends in a line feed, so a test can append further keys or a
// table header directly. Added top-level keys must come before any header, since TOML assigns what
// follows a header to that table.
constexpr std::string_view kMinimal =
    "mode = \"client\"\nidentity_path = \"k\"\ninterface_name = \"vantorlink\"\nmtu = 1400\nroutes = []\n";

// A policy that passes validate(), used as the base for the Home host cases. The hardware address
// starts with 0x02, whose lowest bit is clear, so it is not a multicast address, and the resolver
// lies inside the approved network.
HostHomePolicy home_policy() {
  HostHomePolicy p;
  p.display_name = "Home";
  p.generation = 1;
  p.selected_interface.form = HomeInterfaceSelection::Hardware{"eth0", {0x02, 0, 0, 0, 0, 0x01}};
  p.approved_networks = {net("192.168.1.0/24")};
  p.allow_home_internet = true;
  p.strict_resolver = *SocketAddress::parse("192.168.1.1:53");
  return p;
}

// Optional keys without a value are left out, but whitelist_enabled has to be written: the default
// record has it on, while a file without the key reads as off. Dropping the line would switch the
// list off on the next read.
TEST(AppConfigWrite, DefaultRecordIsTheGoldenText) {
  EXPECT_EQ(render_app_config(AppConfig::default_config()).value(),
            "mode = \"client\"\n"
            "host_access = \"internet\"\n"
            "identity_path = \"mesh-vpn.key\"\n"
            "interface_name = \"vantorlink\"\n"
            "mtu = 1500\n"
            "routes = [\n"
            "    \"0.0.0.0/0\",\n"
            "    \"::/0\",\n"
            "]\n"
            "whitelist_enabled = true\n"
            "whitelist = []\n");
}

// Plain keys come before all tables, because a key written after a table header would be read as
// part of that table. The nested dns_preferences and selected_interface tables follow the plain
// keys of their parents for the same reason.
TEST(AppConfigWrite, FullRecordTablesInOrderAndReadsBackEqual) {
  AppConfig c = AppConfig::default_config();
  c.mode = VpnMode::Gateway;
  c.management = VpnHostManagementConfig{"host-id", {{"sign-a", "transport-a"}, {"sign-b", "transport-b"}}};
  c.host_forwarding = HostForwarding::Kernel;
  c.dns_servers = {addr("192.168.1.1")};
  // The backslashes make the writer choose a single-quoted TOML string, where they need no
  // escaping. The double quotes in the display name below lead to the same form.
  c.identity_path = "C:\\Keys\\host.key";
  c.gateway_identity = "gw";
  c.whitelist = {"one", "two"};
  c.password_required = true;
  c.home_client = HomeClientProfile{HomeConnectionMode::HomeInternet, {false, true}, HomeClientAccess::Password,
                                    SharingVisibility::Hidden};
  c.home_host = home_policy();
  // The largest 64-bit unsigned value, beyond the signed 64-bit range usual for TOML integers.
  // Writer and reader must both carry it as unsigned for the round trip to hold.
  c.home_host->generation = 18446744073709551615u;
  // A link-local resolver is only usable with its scope, so the %3 has to survive both writing and
  // reading.
  c.home_host->strict_resolver = *SocketAddress::parse("[fe80::1%3]:53");
  // The identifier is given in upper case and expected in lower case, so the text in the file does
  // not depend on how it was first typed.
  c.ostrevane = OstrevaneHostConfig{*common::uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"), "Den \"main\""};

  auto text = render_app_config(c);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "mode = \"gateway\"\n"
            "host_forwarding = \"kernel\"\n"
            "dns_servers = [\"192.168.1.1\"]\n"
            "host_access = \"internet\"\n"
            "identity_path = 'C:\\Keys\\host.key'\n"
            "interface_name = \"vantorlink\"\n"
            "mtu = 1500\n"
            "gateway_identity = \"gw\"\n"
            "routes = [\n    \"0.0.0.0/0\",\n    \"::/0\",\n]\n"
            "whitelist_enabled = true\n"
            "whitelist = [\n    \"one\",\n    \"two\",\n]\n"
            "password_required = true\n"
            "\n[management]\nhost_identity = \"host-id\"\n"
            "\n[[management.administrators]]\nsigning_identity = \"sign-a\"\ntransport_identity = \"transport-a\"\n"
            "\n[[management.administrators]]\nsigning_identity = \"sign-b\"\ntransport_identity = \"transport-b\"\n"
            "\n[home_client]\nrequested_mode = \"home_internet\"\naccess = \"password\"\nsharing_visibility = \"hidden\"\n"
            "\n[home_client.dns_preferences]\nhome_only_strict = false\nhome_internet_strict = true\n"
            "\n[home_host]\ndisplay_name = \"Home\"\ngeneration = 18446744073709551615\n"
            "approved_networks = [\"192.168.1.0/24\"]\nallow_home_internet = true\n"
            "strict_resolver = \"[fe80::1%3]:53\"\nloopback_resolver_explicitly_accepted = false\n"
            "\n[home_host.selected_interface]\nname = \"eth0\"\nhardware_address = [\n"
            "    2,\n    0,\n    0,\n    0,\n    0,\n    1,\n]\n"
            "\n[ostrevane]\nhost_id = \"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\"\ndisplay_name = 'Den \"main\"'\n");
  // Equality covers the whole record. The two passwords are unset here, and neither is among the
  // keys the reader accepts, so this comparison says nothing about them.
  auto back = AppConfig::read_toml_text(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, c);

  // The Android form and an empty administrator list read back the same way.
  c.home_host->selected_interface.form = HomeInterfaceSelection::Android{"wlan0", 18446744073709551615u};
  // administrators is a required key of the table, so the writer must still put out the empty
  // list. If it were skipped like an unset option, the reading below would fail with a missing
  // field.
  c.management->administrators.clear();
  c.home_client = HomeClientProfile{};
  auto again = AppConfig::read_toml_text(render_app_config(c).value());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, c);
}

TEST(AppConfigWrite, PathWithoutUtf8FormIsRefused) {
  AppConfig c = AppConfig::default_config();
  // The byte 0xff occurs nowhere in valid UTF-8. A POSIX path can hold it, so the record itself
  // can be built and the refusal comes only when it is rendered.
  c.identity_path = "key\xff";
  EXPECT_EQ(render_app_config(c).error(), "path contains invalid UTF-8 characters");
}

// These are the values the reader gives to absent keys, which differ from default_config(): the
// list is off here and on there. A change to one set does not carry over to the other.
TEST(AppConfigRead, MinimalFileTakesTheAbsentValues) {
  auto c = AppConfig::read_toml_text(kMinimal);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->host_access, HostAccessMode::Internet);
  EXPECT_FALSE(c->host_forwarding);
  EXPECT_FALSE(c->whitelist_enabled);
  EXPECT_FALSE(c->password_required);
  EXPECT_TRUE(c->routes.empty());
  EXPECT_FALSE(c->management || c->home_client || c->home_host || c->ostrevane || c->gateway_identity);
  EXPECT_TRUE(c->start_password.empty());
  EXPECT_FALSE(c->home_access_password);
}

TEST(AppConfigRead, ErrorTextWithPositionAndCarets) {
  // The value is one above the 16-bit maximum of 65535. "mtu = " takes six characters, so the
  // value starts at column 7, and five carets cover its five digits.
  EXPECT_EQ(read_error("mode = \"client\"\nidentity_path = \"k\"\ninterface_name = \"v\"\nmtu = 65536\nroutes = []\n"),
            "TOML parse error at line 4, column 7\n"
            "  |\n"
            "4 | mtu = 65536\n"
            "  |       ^^^^^\n"
            "invalid value: integer `65536`, expected u16");
  // A missing key has no place of its own in the text, so the error points at the start with one
  // caret, even when the text is empty.
  EXPECT_EQ(read_error(""), "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `mode`");
  // Key names are case-sensitive. The four carets mark the key and not its value, and the unknown
  // key is reported although the required mode is missing too.
  EXPECT_EQ(read_error("Mode = 1\n"),
            "TOML parse error at line 1, column 1\n  |\n1 | Mode = 1\n  | ^^^^\n"
            "unknown field `Mode`, expected one of `management`, `mode`, `host_forwarding`, `dns_servers`, "
            "`host_access`, `identity_path`, `interface_name`, `mtu`, `gateway_identity`, `routes`, "
            "`whitelist_enabled`, `whitelist`, `password_required`, `home_client`, `home_host`, `ostrevane`");
}

TEST(AppConfigRead, MessagesOfTheValueReaders) {
  std::string base(kMinimal);
  // Builds the minimal text with one key replaced: the line for the key is dropped and the new
  // line goes at the end. Replacing matters because a TOML table may not define a key twice. An
  // empty new line simply removes the key, which is how the missing routes case is made.
  auto with = [&](std::string_view key, std::string_view line) {
    std::string text;
    std::string_view rest = base;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      // Relies on every line ending in a line feed. Without one, nl + 1 would wrap to 0, nothing
      // would be taken off the rest, and the loop would not end.
      std::string_view l = rest.substr(0, nl + 1);
      rest.remove_prefix(nl + 1);
      // The added space makes the comparison cover the complete key, so a longer key that merely
      // starts with the same letters is kept.
      if (l.substr(0, key.size() + 1) == std::string(key) + " ") continue;
      text += l;
    }
    return text + std::string(line) + "\n";
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // An enum value may be a word or a table with exactly one key and an empty payload, hence the
  // separate messages for {} and for gateway = [1]. The interface selection is chosen by which
  // keys fit, so a five-byte hardware address, network 0 and both forms together all give the same
  // message. A record may also be written as an array, where three items for HostHomePolicy are
  // too few. The start_password case shows that the password cannot be supplied through the file.
  const Case cases[] = {
      {with("mtu", "mtu = -1"), "invalid value: integer `-1`, expected u16"},
      {with("mtu", "mtu = \"1500\""), "invalid type: string \"1500\", expected u16"},
      {with("mode", "mode = \"GATEWAY\""), "unknown variant `GATEWAY`, expected `client` or `gateway`"},
      {with("mode", "mode = 1"), "wanted string or table"},
      {with("mode", "mode = {}"), "wanted exactly 1 element, found 0 elements"},
      {with("mode", "mode = { gateway = [1] }"), "expected empty array"},
      {with("routes", "routes = [\"10.0.0.0\"]"), "invalid IP address syntax"},
      {with("routes", "routes = [1]"), "invalid type: integer `1`, expected IPv4 or IPv6 network address"},
      {with("routes", "routes = \"x\""), "invalid type: string \"x\", expected a sequence"},
      {base + "dns_servers = [\"192.0.2.1:53\"]\n", "invalid IP address syntax"},
      {base + "dns_servers = [true]\n", "invalid type: boolean `true`, expected IP address"},
      {base + "whitelist_enabled = \"true\"\n", "invalid type: string \"true\", expected a boolean"},
      {with("identity_path", "identity_path = 3.5"), "invalid type: floating point `3.5`, expected path string"},
      {with("routes", ""), "missing field `routes`"},
      {base + "home_client = 5\n", "invalid type: integer `5`, expected struct HomeClientProfile"},
      {base + "home_client = { access = {} }\n", "wanted exactly 1 element, found 0 elements"},
      {base + "home_client = { access = 1 }\n", "wanted string or table"},
      {base + "home_client = { requested_mode = \"Home_only\" }\n",
       "unknown variant `Home_only`, expected `home_only` or `home_internet`"},
      {base + "home_client = { dns_preferences = { x = true } }\n",
       "unknown field `x`, expected `home_only_strict` or `home_internet_strict`"},
      {base + "[home_host]\n", "missing field `display_name`"},
      {base + "home_host = [\"n\", 1, {name = \"e\", android_network = 1}]\n",
       "invalid length 3, expected struct HostHomePolicy with 7 elements"},
      {base + "[home_host]\ndisplay_name = \"h\"\ngeneration = 0\n", "invalid value: integer `0`, expected a nonzero u64"},
      {base + "[home_host]\ndisplay_name = \"h\"\ngeneration = 1.0\n",
       "invalid type: floating point `1.0`, expected a nonzero u64"},
      {base + "[home_host]\ndisplay_name = \"h\"\nallow_home_internet = true\nstrict_resolver = \"1.2.3.4\"\n",
       "invalid socket address syntax"},
      {base + "home_host = { display_name = \"h\", generation = 1, selected_interface = { name = \"e\", "
              "hardware_address = [1, 2, 3, 4, 5] } }\n",
       "data did not match any variant of untagged enum HomeInterfaceSelection"},
      {base + "home_host = { display_name = \"h\", generation = 1, selected_interface = { name = \"e\", "
              "android_network = 0 } }\n",
       "data did not match any variant of untagged enum HomeInterfaceSelection"},
      {base + "home_host = { display_name = \"h\", generation = 1, selected_interface = { name = \"e\", "
              "android_network = 1, hardware_address = [1, 2, 3, 4, 5, 6] } }\n",
       "data did not match any variant of untagged enum HomeInterfaceSelection"},
      {base + "[ostrevane]\nhost_id = \"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\"\n", "missing field `display_name`"},
      {base + "[ostrevane]\nname = \"x\"\n", "unknown field `name`, expected `host_id` or `display_name`"},
      {base + "[ostrevane]\nhost_id = 7\n", "invalid type: integer `7`, expected a formatted UUID string"},
      {base + "[management]\nhost_identity = \"h\"\n", "missing field `administrators`"},
      {base + "[management]\nhost_identity = \"h\"\n[[management.administrators]]\nsigning_identity = \"a\"\n"
              "transport_identity = \"b\"\nextra = 1\n",
       "unknown field `extra`, expected `signing_identity` or `transport_identity`"},
      {base + "start_password = \"x\"\n", "unknown field `start_password`, expected one of `management`, `mode`, "
                                          "`host_forwarding`, `dns_servers`, `host_access`, `identity_path`, "
                                          "`interface_name`, `mtu`, `gateway_identity`, `routes`, `whitelist_enabled`, "
                                          "`whitelist`, `password_required`, `home_client`, `home_host`, `ostrevane`"},
  };
  // Only the message line is compared here; positions and carets are covered by the test before.
  // EXPECT lets the remaining cases run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

// Present keys are read in byte order and the first fault ends the reading, so the message does
// not depend on how the user arranged the file. Missing keys are looked at only afterwards.
TEST(AppConfigRead, OfSeveralFaultsTheFirstKeyInByteOrderIsReported) {
  std::string base(kMinimal);
  // mtu sorts before routes, whatever the order in the file.
  EXPECT_EQ(message_of("routes = 5\nmode = \"client\"\nidentity_path = \"k\"\ninterface_name = \"v\"\nmtu = 70000\n"),
            "invalid value: integer `70000`, expected u16");
  // dns_servers sorts before zone, so its bad address is reported and the unknown key is not
  // reached.
  EXPECT_EQ(message_of(base + "zone = 1\ndns_servers = [\"x\"]\n"), "invalid IP address syntax");
  // Both texts lack mode, and only the first has identity_path. Equal messages show that neither
  // matters once the unknown key extra has been met.
  EXPECT_EQ(message_of("extra = 1\nidentity_path = \"k\"\n"),
            message_of("extra = 2\n"));  // the unknown key, not the missing mode
  EXPECT_EQ(message_of("extra = 1\n").substr(0, 23), "unknown field `extra`, ");
  // Missing keys follow the order in which the fields are listed, not byte order: interface_name
  // is absent too and would sort before mode, yet mode is named.
  EXPECT_EQ(message_of("identity_path = \"k\"\n"), "missing field `mode`");
  // In home_host, display_name sorts before zone but after alias.
  EXPECT_EQ(message_of(base + "[home_host]\nzone = 1\ndisplay_name = 5\n"),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(message_of(base + "[home_host]\nalias = 1\ndisplay_name = 5\n"),
            "unknown field `alias`, expected one of `display_name`, `generation`, `selected_interface`, "
            "`approved_networks`, `allow_home_internet`, `strict_resolver`, `loopback_resolver_explicitly_accepted`");
  // A missing key only once every present key was read, generation before allow_home_internet.
  EXPECT_EQ(message_of(base + "[home_host]\ndisplay_name = \"h\"\n"), "missing field `generation`");
}

TEST(AppConfigRead, AlternativeFormsOfRecordsAndWords) {
  std::string base(kMinimal);
  // The inline home_client stands before the first table header, otherwise it would become a key
  // of that table. An enum payload may be {} or [], and the inline administrators array means the
  // same as repeated [[management.administrators]] tables. The all-zero hardware address shows
  // that the reader checks only the form of the selection here.
  auto c = AppConfig::read_toml_text(
      base +
      "home_client = { requested_mode = { home_internet = {} }, access = { password = [] } }\n"
      "[home_host]\n"
      "display_name = \"h\"\ngeneration = 18446744073709551615\nallow_home_internet = false\n"
      "approved_networks = []\nstrict_resolver = \"[fd00::1]:53\"\n"
      "selected_interface = { hardware_address = [0, 0, 0, 0, 0, 0], name = \"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}\" }\n"
      "[management]\nhost_identity = \"h\"\nadministrators = [{ signing_identity = \"a\", transport_identity = \"b\" }]\n"
      "[ostrevane]\nhost_id = \"urn:uuid:0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\"\ndisplay_name = \"d\"\n");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->home_client->requested_mode, HomeConnectionMode::HomeInternet);
  EXPECT_EQ(c->home_client->access, HomeClientAccess::Password);
  // The profile in the file has no dns_preferences, so it takes the default of the type rather
  // than causing an error.
  EXPECT_EQ(c->home_client->dns_preferences, HomeDnsPreferences{});
  EXPECT_EQ(c->home_host->generation, 18446744073709551615u);
  EXPECT_FALSE(c->home_host->loopback_resolver_explicitly_accepted);
  EXPECT_EQ(c->management->administrators.size(), 1u);
  // The urn:uuid: prefix and the upper case are accepted on input, and the value prints in the
  // plain lower-case form.
  EXPECT_EQ(common::uuid::to_string(c->ostrevane->host_id), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

  // An array fills the fields in their declared order: mode first, then DNS preferences. The inner
  // [false] sets home_only_strict, and home_internet_strict, left out, comes out true. Items
  // missing at the end are allowed here, unlike in the home_host array of the message test.
  auto positional = AppConfig::read_toml_text(base + "home_client = [\"home_internet\", [false]]\n");
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(positional->home_client->dns_preferences, (HomeDnsPreferences{false, true}));
}

// Each configuration through the start check (or the file load), with its exact message.
TEST(AppConfigValidate, ChecksInTheirOrder) {
  // One identity shared by the builders and the cases, because the duplicate whitelist case needs
  // the same text twice and its message repeats it.
  const std::string gw = new_identity();
  auto plain_gateway = [&] {
    AppConfig c = AppConfig::default_config();
    c.mode = VpnMode::Gateway;
    return c;
  };
  // The list of allowed devices is on but empty, and this still passes. What validate() demands of
  // a Home host is the switch, not an entry, so the case that fails turns whitelist_enabled off.
  auto home_host = [&] {
    AppConfig c = plain_gateway();
    c.home_host = home_policy();
    return c;
  };
  // A client needs both a gateway identity and a home profile to pass; two of the cases take one
  // of them away and get different messages. The default profile is for a paired home, so it must
  // come without an access password.
  auto home_client = [&] {
    AppConfig c = AppConfig::default_config();
    c.gateway_identity = gw;
    c.home_client = HomeClientProfile{};
    return c;
  };
  // Each case holds a function rather than a finished configuration, so the record is built fresh
  // in the loop and no case sees the changes of another.
  struct Case {
    std::string name;
    std::function<AppConfig()> make;
    std::string message;  // empty: passes
  };
  // The inner function copies the server list, because it runs in the loop below, long after this
  // parameter is gone.
  auto dns = [&](std::vector<std::string> servers) {
    return [=] {
      AppConfig c = home_client();
      for (const auto& s : servers) c.dns_servers.push_back(addr(s));
      return c;
    };
  };
  // Wraps a builder so that it makes the base record and then applies one change. Both functions
  // are captured by copy, since the result outlives this call.
  auto edit = [](std::function<AppConfig()> base, std::function<void(AppConfig&)> change) {
    return [=] {
      AppConfig c = base();
      change(c);
      return c;
    };
  };
  auto with_interface = [&](std::string name, std::array<std::uint8_t, 6> mac) {
    return edit(home_host, [=](AppConfig& c) { c.home_host->selected_interface.form = HardwareInterface{name, mac}; });
  };
  // Bit 0 of the first byte marks a multicast address. It is clear in 0x02 and set in the 0x01 of
  // the refused case.
  const std::array<std::uint8_t, 6> kMac{0x02, 0, 0, 0, 0, 0x01};
  const Case cases[] = {
      {"home client", home_client, ""},
      {"home host", home_host, ""},
      {"four DNS servers", dns({"1.1.1.1", "8.8.8.8", "9.9.9.9", "127.0.0.1"}), ""},
      {"five DNS servers", dns({"1.1.1.1", "8.8.8.8", "9.9.9.9", "1.0.0.1", "8.8.4.4"}), "too many DNS server overrides"},
      {"Home tunnel IPv4", dns({"10.77.0.53"}), "invalid or duplicate DNS server override"},
      {"beside the tunnel range", dns({"10.77.1.53", "fd77:a7c1:5e3c::1"}), ""},
      {"Home tunnel IPv6", dns({"fd77:a7c1:5e3b:1::1"}), "invalid or duplicate DNS server override"},
      {"multicast and broadcast", dns({"255.255.255.255"}), "invalid or duplicate DNS server override"},
      {"duplicate DNS server", dns({"1.1.1.1", "1.1.1.1"}), "invalid or duplicate DNS server override"},
      {"management on a gateway", edit(home_host, [](AppConfig& c) { c.management = VpnHostManagementConfig{"h", {}}; }),
       "Managed updates are available only for Linux system Ostrevane hosts. Remove [management] from this "
       "configuration."},
      {"management on a client", edit(home_client, [](AppConfig& c) { c.management = VpnHostManagementConfig{"h", {}}; }),
       "management requires gateway mode"},
      {"registration on a client", edit(home_client, [](AppConfig& c) { c.ostrevane = OstrevaneHostConfig{{}, "d"}; }),
       "Ostrevane registration requires gateway mode"},
      {"nil host identifier", edit(home_host, [](AppConfig& c) { c.ostrevane = OstrevaneHostConfig{{}, "d"}; }),
       "Ostrevane host identifier is invalid"},
      {"host display name with U+0085",
       edit(home_host, [](AppConfig& c) { c.ostrevane = OstrevaneHostConfig{{1}, "Den\u0085"}; }),
       "Ostrevane display name is invalid"},
      {"interface name with a dot", edit(home_client, [](AppConfig& c) { c.interface_name = "vpn.0"; }),
       "interface name must be 1-15 ASCII letters, digits, '-' or '_'"},
      {"MTU 1279", edit(home_client, [](AppConfig& c) { c.mtu = 1279; }), "MTU must be 1280-1500"},
      {"MTU 1501", edit(home_client, [](AppConfig& c) { c.mtu = 1501; }), "MTU must be 1280-1500"},
      {"duplicate routes",
       edit(home_client, [](AppConfig& c) { c.routes = {net("10.0.0.0/8"), net("10.1.2.3/8")}; }),
       "duplicate routes: 10.0.0.0/8"},
      {"start password on a Home host", edit(home_host, [](AppConfig& c) { c.start_password = "0123456789abcdef"; }),
       "Shared VPN passwords were removed. Upgrade this host with the Ostrevane installer or pair this device with its "
       "host again."},
      {"kernel forwarding on a client",
       edit(home_client, [](AppConfig& c) { c.host_forwarding = HostForwarding::Kernel; }),
       "Native TUN host forwarding applies only to a Ostrevane host with a Home network."},
      {"Home client on a gateway", edit(home_host, [](AppConfig& c) { c.home_client = HomeClientProfile{}; }),
       "Home client and host configuration do not match the VPN role"},
      {"empty Home display name", edit(home_host, [](AppConfig& c) { c.home_host->display_name = ""; }),
       "Home display name is invalid"},
      {"braced GUID, upper case", with_interface("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", kMac), ""},
      {"GUID without braces", with_interface("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", kMac),
       "Home interface name is invalid"},
      {"interface name with a dot passes here", with_interface("br.lan", kMac), ""},
      {"multicast hardware address", with_interface("eth0", {0x01, 0x00, 0x5e, 0, 0, 0x01}),
       "Home interface hardware address is invalid"},
      {"Android selection",
       edit(home_host, [](AppConfig& c) { c.home_host->selected_interface.form = AndroidInterface{"wlan0", 7}; }),
       "Android network selection requires the Android host runtime"},
      {"no approved network", edit(home_host, [](AppConfig& c) { c.home_host->approved_networks.clear(); }),
       "Home policy requires an approved network"},
      {"approved networks too wide",
       edit(home_host, [](AppConfig& c) { c.home_host->approved_networks = {net("10.0.0.0/8"), net("192.168.0.0/24")}; }),
       "Home approved networks are wider than a home network"},
      {"whitelist entry not a point",
       edit(home_host, [&](AppConfig& c) { c.whitelist = {non_point_identity()}; }),
       "invalid whitelist identity: Invalid Ed25519 public key"},
      {"duplicate whitelist entry", edit(home_host, [&](AppConfig& c) { c.whitelist = {gw, gw}; }),
       "duplicate whitelist identity: " + gw},
      {"client without gateway identity", edit(home_client, [](AppConfig& c) { c.gateway_identity.reset(); }),
       "client gateway identity is required"},
      {"client with a short gateway identity", edit(home_client, [](AppConfig& c) { c.gateway_identity = "abc"; }),
       "invalid gateway identity: Invalid key length"},
      {"15-byte start password", edit(plain_gateway, [](AppConfig& c) {
         c.password_required = true;
         // One byte below the minimum of 16.
         c.start_password = std::string(15, 'p');
       }),
       "gateway password must contain at least 16 UTF-8 bytes"},
      {"eight two-byte characters", edit(plain_gateway, [](AppConfig& c) {
         c.password_required = true;
         // The letter takes two bytes in UTF-8, so eight of them make exactly 16 bytes and pass.
         // The minimum counts bytes, not characters. The loop is needed because the repeating
         // string constructor takes a single char.
         for (int i = 0; i < 8; ++i) c.start_password += "\u00e9";
       }),
       ""},
      {"1025-byte start password", edit(plain_gateway, [](AppConfig& c) {
         c.password_required = true;
         // One byte above the maximum of 1024.
         c.start_password = std::string(1025, 'p');
       }),
       "VPN password exceeds 1024 bytes"},
      {"gateway without password or list", edit(plain_gateway, [](AppConfig& c) { c.whitelist_enabled = false; }),
       "A VPN gateway needs a password, an allowed-device list, or both."},
      {"Home host without the list", edit(home_host, [](AppConfig& c) { c.whitelist_enabled = false; }),
       "Home access requires the allowed-device list. Add devices through pairing or administrator approval."},
      {"classic client", edit(home_client, [](AppConfig& c) { c.home_client.reset(); }),
       "This connection uses the retired classic VPN profile. Pair this device with your Ostrevane host again."},
      {"password home without password",
       edit(home_client, [](AppConfig& c) { c.home_client->access = HomeClientAccess::Password; }),
       "Enter the access password for this home before connecting."},
      {"password home with password", edit(home_client, [](AppConfig& c) {
         // Access mode and password have to agree: the case before sets only the mode, the case
         // after only the password, and both are refused.
         c.home_client->access = HomeClientAccess::Password;
         c.home_access_password = "secret";
       }),
       ""},
      {"paired home with password", edit(home_client, [](AppConfig& c) { c.home_access_password = "secret"; }),
       "Only homes added with an access password can connect with one."},
  };
  // The streamed error text is evaluated only when the assertion fails, so error() is not called
  // on a result that passed. In the other branch ASSERT stops the test before error() could be
  // read from a success.
  for (const auto& c : cases) {
    auto r = c.make().validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), "configuration error: " + c.message) << c.name;
    }
  }
}

// load() reads the file, parses it, adjusts the record and checks it. The steps below make each
// stage visible in turn, reusing one path whose content is replaced every time.
TEST(AppConfigLoad, ReadsAdjustsAndChecksAFile) {
  support::TempDir dir;
  auto path = dir.path() / "mesh-vpn.toml";
  auto missing = AppConfig::load(path);
  EXPECT_EQ(missing.error().text(),
            "configuration error: cannot read " + path.string() + ": No such file or directory (os error 2)");

  support::write_file(path, "mode = \"gateway\"\n");
  // The parser's message is kept whole, position and carets included, behind the path of the file.
  // With mode present, identity_path is the next required field in line.
  EXPECT_EQ(AppConfig::load(path).error().text(),
            "configuration error: cannot parse " + path.string() +
                ": TOML parse error at line 1, column 1\n  |\n1 | mode = \"gateway\"\n  | ^\nmissing field `identity_path`");

  // No password required: the allowed-device list is put in force whatever the file says.
  support::write_file(path, "mode = \"gateway\"\nidentity_path = \"k\"\ninterface_name = \"vantorlink\"\nmtu = 1500\n"
                            "routes = []\nwhitelist_enabled = false\n");
  auto loaded = AppConfig::load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  // The same switch turned off in memory makes validate() refuse a gateway without a password.
  // Loading differs in that it changes the value instead of reporting it.
  EXPECT_TRUE(loaded->whitelist_enabled);

  support::write_file(path, "mode = \"client\"\nidentity_path = \"k\"\ninterface_name = \"vantorlink\"\nmtu = 1500\n"
                            "routes = []\n[management]\nhost_identity = \"h\"\nadministrators = []\n");
  // The file parses, so this error comes from the checks after it. It also lacks a gateway
  // identity, but the role of the management table is what gets reported.
  EXPECT_EQ(AppConfig::load(path).error().text(), "configuration error: management requires gateway mode");
}

TEST(AppConfigChecks, WhitelistIdentitiesTrimAndRefuseDuplicates) {
  std::string id = new_identity();
  // Entries are trimmed first and dropped if nothing is left, so blank lines in a pasted list do
  // no harm.
  EXPECT_EQ(AppConfig::whitelist_identities({" ", "", "\t"}).value(), std::vector<std::string>{});
  EXPECT_EQ(AppConfig::whitelist_identities({"  " + id + "\n", ""}).value(), std::vector<std::string>{id});
  // Duplicates are found after trimming: the two entries differ as text but name the same
  // identity, and the message shows the trimmed form.
  EXPECT_EQ(AppConfig::whitelist_identities({" " + id + " ", id}).error().text(),
            "configuration error: duplicate whitelist identity: " + id);
  EXPECT_EQ(AppConfig::whitelist_identities({"nope"}).error().text(),
            "configuration error: invalid client identity: Invalid key length");
}

TEST(AppConfigChecks, DisplayNamesAndGenerations) {
  std::string e64;
  for (int i = 0; i < 64; ++i) e64 += "\u00e9";
  // 64 letters of two bytes each, 128 bytes in all, are still accepted; one more ASCII letter is
  // not.
  EXPECT_TRUE(OstrevaneHostConfig::check_display_name(e64));
  EXPECT_FALSE(OstrevaneHostConfig::check_display_name(e64 + "e"));
  // Blanks at either end are refused, including the ideographic space U+3000, and so is a control
  // character inside the name. The Home display name below follows another rule and accepts outer
  // blanks.
  for (std::string bad : {"", " ", "Den ", "\u3000Den", "De\tn"}) {
    EXPECT_EQ(OstrevaneHostConfig::check_display_name(bad).error().text(),
              "configuration error: Ostrevane display name is invalid")
        << bad;
  }
  EXPECT_TRUE(validate_home_display_name(" Home " + std::string(42, 'x')));  // 48 bytes, blanks allowed
  EXPECT_FALSE(validate_home_display_name(std::string(49, 'x')));
  // U+009F is the last of the C1 control characters, so the check reaches beyond the ASCII ones.
  EXPECT_FALSE(validate_home_display_name("Home\u009f"));
  EXPECT_EQ(home_policy::require_generation(0).error().text(),
            "configuration error: Home policy generation must be nonzero");
  EXPECT_EQ(home_policy::require_generation(7).value(), 7u);
  // The counter stops with an error at the 64-bit maximum. Wrapping round would give 0, which
  // require_generation() refuses.
  EXPECT_EQ(home_policy::next_generation(18446744073709551615u).error().text(),
            "configuration error: Home policy generation is exhausted");
}

// Every key of a new configuration, as the host starts from it, and its file read back.
TEST(AppConfigDefaults, EachFieldAndItsFileReadBack) {
  // This record is a starting point and not yet fit to run: it is a client without a gateway
  // identity or a home profile, and validate() requires both.
  const AppConfig c = AppConfig::default_config();
  EXPECT_FALSE(c.management);
  EXPECT_EQ(c.mode, VpnMode::Client);
  EXPECT_FALSE(c.host_forwarding);
  EXPECT_TRUE(c.dns_servers.empty());
  EXPECT_EQ(c.host_access, HostAccessMode::Internet);
  EXPECT_EQ(c.identity_path, std::filesystem::path("mesh-vpn.key"));
  EXPECT_TRUE(c.identity_path.is_relative());
  EXPECT_EQ(c.interface_name, "vantorlink");
  EXPECT_EQ(c.mtu, 1500);
  EXPECT_FALSE(c.gateway_identity);
  EXPECT_EQ(c.routes, (std::vector<IpNetwork>{net("0.0.0.0/0"), net("::/0")}));
  EXPECT_TRUE(c.whitelist_enabled);
  EXPECT_TRUE(c.whitelist.empty());
  EXPECT_FALSE(c.password_required);
  EXPECT_FALSE(c.home_client);
  EXPECT_FALSE(c.home_host);
  EXPECT_FALSE(c.ostrevane);
  EXPECT_TRUE(c.start_password.empty());
  EXPECT_FALSE(c.home_access_password);
  auto back = AppConfig::read_toml_text(render_app_config(c).value());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, c);
}

// A Home host's configuration saved over an existing file: what passes replaces the file whole,
// and what fails a check leaves the file as it was and no temporary file beside it.
TEST(AppConfigSave, ChecksDecideBeforeAnythingIsWritten) {
  // Makes a new whitelist identity on each call, so the saved file is compared with the very
  // record that was changed and saved, not with a second one from this builder.
  auto home_host = [] {
    AppConfig c = AppConfig::default_config();
    c.mode = VpnMode::Gateway;
    c.home_host = home_policy();
    c.whitelist = {new_identity()};
    return c;
  };
  std::string accented;  // 24 two-byte letters: 48 bytes
  for (int i = 0; i < 24; ++i) accented += "\u00e9";
  // The base64 text of 31 bytes: an identity one byte short.
  const std::string short_key = relay_lib::crypto::asymmetric::encode_key_text(std::vector<std::uint8_t>(31, 7));
  struct Case {
    std::string name;
    std::function<void(AppConfig&)> change;
    std::string message;  // empty: saved
  };
  const Case cases[] = {
      {"routes equal once host bits are cleared",
       [](AppConfig& c) { c.routes = {net("192.168.1.0/24"), net("192.168.1.77/24")}; },
       "duplicate routes: 192.168.1.0/24"},
      {"a /24 and the /25 inside it", [](AppConfig& c) { c.routes = {net("192.168.1.0/24"), net("192.168.1.0/25")}; },
       ""},
      {"a 31-byte allowed device", [&](AppConfig& c) { c.whitelist.push_back(short_key); },
       "invalid whitelist identity: Invalid key length"},
      {"a display name of 48 bytes", [](AppConfig& c) { c.home_host->display_name = std::string(48, 'h'); }, ""},
      {"48 bytes of accented letters", [&](AppConfig& c) { c.home_host->display_name = accented; }, ""},
      {"a display name of 49 bytes", [](AppConfig& c) { c.home_host->display_name = std::string(49, 'h'); },
       "Home display name is invalid"},
      {"49 bytes, the last letter accented",
       [&](AppConfig& c) { c.home_host->display_name = "h" + accented; }, "Home display name is invalid"},
      {"an empty display name", [](AppConfig& c) { c.home_host->display_name.clear(); }, "Home display name is invalid"},
      {"a tab", [](AppConfig& c) { c.home_host->display_name = "Ho\tme"; }, "Home display name is invalid"},
      {"a line feed", [](AppConfig& c) { c.home_host->display_name = "Home\n"; }, "Home display name is invalid"},
      {"U+0085", [](AppConfig& c) { c.home_host->display_name = "Ho\u0085me"; }, "Home display name is invalid"},
  };
  for (const auto& c : cases) {
    // Names the case in every failure of this round, including those from assertions that carry no
    // text of their own.
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const auto path = dir.path() / "ostrevane-host.toml";
    // The old content is not a valid configuration, so a file that was left alone cannot be
    // mistaken for one that was written.
    support::write_file(path, "the file before\n");
    AppConfig config = home_host();
    c.change(config);
    auto saved = config.save(path);
    if (c.message.empty()) {
      ASSERT_TRUE(saved) << saved.error().text();
      auto back = AppConfig::read_toml_text(support::read_text(path));
      ASSERT_TRUE(back.has_value()) << back.error();
      EXPECT_EQ(*back, config);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().text(), "configuration error: " + c.message);
      EXPECT_EQ(support::read_text(path), "the file before\n");
    }
    // The listing is checked after successes and refusals alike, since a temporary file could
    // remain on either path.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"ostrevane-host.toml"}) << "no temporary file is left";
  }
}

// A link or a directory where the file belongs is refused; what the link names is not touched.
TEST(AppConfigSave, ALinkOrDirectoryAtThePathIsRefused) {
  AppConfig config = AppConfig::default_config();
  // With only this added, the record is the classic client that validate() refuses, yet the last
  // step saves it. Saving therefore applies fewer checks than starting.
  config.gateway_identity = new_identity();
  support::TempDir dir;
  const auto outside = dir.path() / "outside.toml";
  support::write_file(outside, "not a configuration\n");
  const auto link = dir.path() / "linked.toml";
  std::filesystem::create_symlink(outside, link);
  // On Linux, error 40 is ELOOP. The link must be refused rather than followed or replaced, so the
  // checks below look at the link itself and at the file it names.
  EXPECT_EQ(config.save(link).error().text(), "configuration error: cannot install VPN configuration " + link.string() +
                                                  ": Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(support::read_text(outside), "not a configuration\n");

  const auto directory = dir.path() / "directory.toml";
  std::filesystem::create_directory(directory);
  EXPECT_EQ(config.save(directory).error().text(),
            "configuration error: cannot install VPN configuration " + directory.string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_empty(directory));
  // The three entries are the outside file, the link and the directory. The empty braces make the
  // end iterator, and plain.toml does not exist until the next step.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3) << "no temporary file is left";

  const auto plain = dir.path() / "plain.toml";
  // The same record is saved without trouble at an ordinary path, so the two refusals came from
  // what stood at the path and not from the configuration.
  ASSERT_TRUE(config.save(plain));
  EXPECT_EQ(AppConfig::read_toml_text(support::read_text(plain)).value(), config);
}

}  // namespace config_app_config_test
}  // namespace mesh_vpn::config
