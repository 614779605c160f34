/*
 * Loads the seed relays and the network configuration from the compiled-in texts, then feeds the
 * same loaders damaged copies and compares the error texts. Each damaged copy differs from the
 * embedded text in one place, so the error can be traced to that edit. The edits search for
 * literal settings, so a change to the embedded text can require a change here too.
 */
#include "mesh_vpn/mesh/relay_configuration.h"

#include <gtest/gtest.h>

namespace mesh_vpn::mesh::relay_configuration {
namespace mesh_relay_configuration_test {

// Cuts from the section header through the blank line after it; the 4 covers the two CRLF pairs.
// The search relies on CRLF line ends, and erase throws if the header is not found.
std::string without_routing() {
  std::string t(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION);
  auto at = t.find("[routing]\r\n");
  t.erase(at, t.find("\r\n\r\n", at) + 4 - at);
  return t;
}

TEST(RelayStart, CompiledInTextsGiveTheSeedsAndTheRecord) {
  auto seeds = load_seed_relays();
  ASSERT_TRUE(seeds.has_value()) << seeds.error().text();
  EXPECT_EQ(seeds->size(), 6u);
  auto config = load_network_config(*seeds);
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ((*config)->difficulty.client_handshake.n_bits, 16);
}

TEST(RelayStart, ExactConfigErrors) {
  EXPECT_EQ(load_seed_relays("relay = []\n").error().text(),
            "configuration error: seed_relays.toml must contain at least one relay");
  // An empty list is refused before the relay text is looked at: a broken text is not reported.
  EXPECT_EQ(load_network_config({}, "not toml at all").error().text(),
            "configuration error: VPN requires at least one configured seed relay");
  // A single entry is enough to get past the empty-list check, so the errors below come from the
  // configuration text.
  const std::vector<std::string> seeds{"a:1"};
  EXPECT_EQ(load_network_config(seeds, without_routing()).error().text(),
            "configuration error: embedded circuit configuration is invalid: TOML parse error at line 1, column 1\n"
            "  |\n1 | # Vantorlink Relay Configuration\n  | ^\nmissing field `routing`");
  std::string zero(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION);
  // 21 is the length of the text searched for. If that text is absent, replace throws, so the test
  // cannot go on with an unedited copy.
  zero.replace(zero.find("target_bps = 100000.0"), 21, "target_bps = 0");
  EXPECT_EQ(load_network_config(seeds, zero).error().text(),
            "configuration error: scaling.target_bps must be finite and greater than zero");
  std::string duplicate(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION);
  // "024" is a different TOML key from "24", so the parser accepts both. The clash appears only
  // once the keys are read as numbers.
  duplicate.replace(duplicate.find("\"23\" = \"None\""), 13, "\"024\" = \"None\"");
  EXPECT_EQ(load_network_config(seeds, duplicate).error().text(),
            "configuration error: invalid configured proof-of-work policy: command 24 has duplicate configured rules");
}

TEST(RelayStart, ResolutionFailuresArePrefixedAndBandwidthChecksAreNot) {
  const std::vector<std::string> seeds{"a:1"};
  std::string rate(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION);
  rate.replace(rate.find("capacity_bytes_per_second = 125000000"), 37, "capacity_mbit_per_second = -1");
  std::string e = load_network_config(seeds, rate).error().text();
  EXPECT_EQ(e.rfind("configuration error: embedded circuit configuration is invalid: TOML parse error at", 0), 0u);
  // Takes only the text after the last line break, which leaves out the quoted source lines and
  // their position.
  EXPECT_EQ(e.substr(e.rfind('\n') + 1), "bandwidth rate must be finite and nonnegative Mbit/s");
  std::string percent(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION);
  // 101 is the first whole number above the allowed range. It parses well, so the error comes from
  // the later range check and lacks the parse prefix seen above.
  percent.replace(percent.find("host_capacity_percent = 90"), 26, "host_capacity_percent = 101");
  EXPECT_EQ(load_network_config(seeds, percent).error().text(),
            "configuration error: bandwidth.host_capacity_percent must be between 1 and 100");
}

}  // namespace mesh_relay_configuration_test
}  // namespace mesh_vpn::mesh::relay_configuration
