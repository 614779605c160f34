#include "relay_lib/config/network_config.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/log.h"
#include "relay_lib/access_control.h"
#include "relay_lib/config/seed_relays.h"
#include "relay_lib/pow/policy.h"

namespace relay_lib::config {
namespace config_network_config_test {

std::string text() { return std::string(EMBEDDED_CIRCUIT_CONFIGURATION); }

// The compiled-in text with the line `from` replaced by `to` (an empty `to` drops the line).
std::string edited(std::string_view from, std::string_view to) {
  std::string t = text();
  std::string needle = std::string(from) + "\r\n";
  auto at = t.find(needle);
  EXPECT_NE(at, std::string::npos) << from;
  t.replace(at, needle.size(), to.empty() ? std::string() : std::string(to) + "\r\n");
  return t;
}

// The compiled-in text without the table `header` and its lines up to the next blank line.
std::string without_table(std::string_view header) {
  std::string t = text();
  auto at = t.find(std::string(header) + "\r\n");
  EXPECT_NE(at, std::string::npos);
  auto end = t.find("\r\n\r\n", at);
  t.erase(at, end == std::string::npos ? std::string::npos : end + 4 - at);
  return t;
}

std::string read_error(const std::string& t) {
  auto c = NetworkConfig::from_toml(t);
  EXPECT_FALSE(c.has_value());
  return c ? std::string() : c.error();
}
std::string message_of(const std::string& t) {
  std::string e = read_error(t);
  return e.substr(e.rfind('\n') + 1);
}
std::string check_of(const std::string& t) {
  auto c = NetworkConfig::from_toml(t);
  EXPECT_TRUE(c.has_value()) << c.error();
  if (!c) return "unread";
  auto r = c->validate();
  return r ? std::string() : r.error();
}

TEST(EmbeddedTexts, CompiledBytesHaveTheirLayout) {
  std::string_view t = EMBEDDED_CIRCUIT_CONFIGURATION;
  std::size_t lines = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\n') {
      ++lines;
      EXPECT_EQ(t[i - 1], '\r') << "line " << lines;
    }
  }
  EXPECT_EQ(lines, 110u);
  EXPECT_EQ(t.substr(t.size() - 2), "\r\n");
  EXPECT_NE(t.substr(t.size() - 4), "\r\n\r\n");
  EXPECT_EQ(t.substr(0, 34), "# Vantorlink Relay Configuration\r\n");
  EXPECT_NE(t.find("# IP whitelist \u2014 when enabled, ONLY listed IPs can connect.\r\n"), std::string::npos);
  EXPECT_NE(t.find("# bind_addr_v6 = \"[::]:8888\"\r\n"), std::string::npos);

  std::string_view seeds = EMBEDDED_SEED_RELAYS;
  EXPECT_EQ(seeds.size(), 928u);
  EXPECT_EQ(seeds.substr(0, 42), "# Vantorlink Relay Network - Seed Relays\r\n");
  EXPECT_NE(seeds.find("# Production seed relays\n[[relay]]\n"), std::string::npos);  // LF from the twelfth line
  EXPECT_NE(seeds.find("\r\n[[relay]]\r\naddress = \"192.0.2.10:8888\"\r\n"), std::string::npos);
  EXPECT_EQ(seeds.substr(seeds.size() - 3), "\n\r\n");
}

TEST(EmbeddedTexts, SeedListInTextOrder) {
  auto seeds = seed_relays::load(EMBEDDED_SEED_RELAYS);
  ASSERT_TRUE(seeds.has_value()) << seeds.error();
  EXPECT_EQ(*seeds, (std::vector<std::string>{"r1.vantor.example:8888", "r2.vantor.example:8888",
                                              "r3.vantor.example:8888", "r4.vantor.example:8888",
                                              "r5.vantor.example:8888", "192.0.2.10:8888"}));
  // The default high-latency relay is the second seed's host.
  EXPECT_EQ(RoutingConfig::default_high_latency_relays(), std::set<std::string>{(*seeds)[1].substr(0, 17)});
}

TEST(NetworkConfigRead, CompiledInTextGivesItsValuesAndPassesTheCheck) {
  auto c = NetworkConfig::from_toml(EMBEDDED_CIRCUIT_CONFIGURATION);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->difficulty.client_handshake.n_bits, 16);
  EXPECT_EQ(c->difficulty.relay_handshake.n_bits, 8);
  EXPECT_FALSE(c->difficulty.client_handshake.express);
  ASSERT_TRUE(c->difficulty.cmd_difficulty.has_value());
  EXPECT_EQ(c->difficulty.cmd_difficulty->at("23").kind, DifficultyRule::Kind::None);
  EXPECT_EQ(c->difficulty.cmd_difficulty->at("24").fixed.n_bits, 12);
  EXPECT_EQ(c->quic.initial_window, 14720u);
  EXPECT_EQ(c->quic.bind_addr, "0.0.0.0:8888");
  EXPECT_FALSE(c->quic.bind_addr_v6);
  EXPECT_EQ(c->quic.flow_control.baseline_connection_receive_window_bytes, 2'202'009u);
  EXPECT_EQ(c->routing.verify_timeout_secs, 8u);
  EXPECT_EQ(c->routing.max_circuits, 10u);
  EXPECT_EQ(c->routing.high_latency_relays, RoutingConfig::default_high_latency_relays());
  EXPECT_EQ(c->dht.sled_cache_capacity_bytes, 10'485'760u);
  EXPECT_EQ(c->scaling.target_bps, 100000.0);
  EXPECT_FALSE(c->security.skip_signing);
  EXPECT_EQ(c->access_control, AccessControlConfig{});
  EXPECT_TRUE(c->bandwidth.enabled);
  EXPECT_EQ(c->bandwidth.capacity_bytes_per_second, 125'000'000u);
  EXPECT_EQ(c->bandwidth.administrator_identities, default_administrator_identities());
  EXPECT_EQ(c->monitoring.host, "127.0.0.1");
  EXPECT_EQ(c->monitoring.metrics_whitelist, std::vector<std::string>{default_administrator_identities()[0]});
  EXPECT_EQ(c->monitoring.admin_public_keys, default_administrator_identities());
  EXPECT_EQ(c->monitoring.otlp, OtlpConfig::default_config());
  EXPECT_TRUE(c->validate().has_value()) << c->validate().error();

  auto policy = pow::policy::PowPolicy::build(c->difficulty);
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->rules().size(), 3u);
  EXPECT_EQ(policy->required_difficulty(pow::policy::kHandshakeCommand, pow::policy::Role::Client).value(),
            c->difficulty.client_handshake);
  EXPECT_EQ(policy->required_difficulty(pow::policy::kHandshakeCommand, std::nullopt).error().text(),
            "handshake role is required for the handshake command");
  EXPECT_EQ(policy->required_difficulty(23, std::nullopt).value(), pow::policy::minimum_difficulty(true));
  EXPECT_EQ(policy->required_difficulty(37, std::nullopt).value(), pow::policy::minimum_difficulty(true));

  std::string lf = text();
  for (auto at = lf.find("\r\n"); at != std::string::npos; at = lf.find("\r\n", at)) lf.erase(at, 1);
  EXPECT_EQ(NetworkConfig::from_toml(lf).value(), *c);
}

TEST(NetworkConfigRead, ReaderErrorsWithTheirPositions) {
  EXPECT_EQ(read_error(without_table("[routing]")),
            "TOML parse error at line 1, column 1\n  |\n1 | # Vantorlink Relay Configuration\n  | ^\n"
            "missing field `routing`");
  {
    std::string t = without_table("[routing]");
    auto at = t.find("[dht]\r\n");
    t.erase(at, t.find("\r\n\r\n", at) + 4 - at);
    EXPECT_EQ(message_of(t), "missing field `dht`");
  }
  EXPECT_EQ(read_error(edited("idle_timeout_ms = 15000", "idle_timeout_ms = 1.5")),
            "TOML parse error at line 38, column 19\n   |\n38 | idle_timeout_ms = 1.5\n   |                   ^^^\n"
            "invalid type: floating point `1.5`, expected u64");
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {edited("[difficulty.relay_handshake]", "[difficulty.relay_handshake]\r\nexpress = 2"), "unsupported proof-of-work mode"},
      {edited("[difficulty.relay_handshake]", "[difficulty.relay_handshake]\r\nexpress = 300"),
       "invalid value: integer `300`, expected u8"},
      {edited("[difficulty.relay_handshake]", "[difficulty.relay_handshake]\r\nexpress = true"),
       "invalid type: boolean `true`, expected u8"},
      {edited("\"23\" = \"None\"", "\"23\" = \"Fixed\""), "invalid type: unit variant, expected newtype variant"},
      {edited("\"23\" = \"None\"", "\"23\" = \"none\""), "unknown variant `none`, expected one of `Fixed`, `Dynamic`, `None`"},
      {edited("\"23\" = \"None\"", "\"23\" = {}"), "wanted exactly 1 element, found 0 elements"},
      {edited("\"23\" = \"None\"", "\"23\" = { Fixed = {}, None = {} }"), "wanted exactly 1 element, more than 1 element"},
      {edited("\"23\" = \"None\"", "\"23\" = { None = 1 }"), "expected table, found integer"},
      {edited("\"23\" = \"None\"", "\"23\" = 3"), "wanted string or table"},
      {edited("\"23\" = \"None\"", "\"23\" = { Fixed = { t_cost = 1, m_cost = 8, p_cost = 1, hash_len_chars = 32, "
                                  "compression_level = 9, compression_type = 0 } }"),
       "missing field `n_bits`"},
      {edited("alpha = 3", ""), "missing field `alpha`"},
      {edited("refresh_interval = 3600", "refresh_interval = 3600.0"), "invalid type: floating point `3600.0`, expected u64"},
      {edited("max_connections = 4096", "max_connections = 5000000000"),
       "invalid value: integer `5000000000`, expected u32"},
      {edited("latency_weight = 0.3", ""), "missing field `latency_weight`"},
      {edited("relay_ping_interval_seconds = 300", "relay_ping_interval_seconds = 300.0"),
       "invalid type: floating point `300.0`, expected u64"},
      {edited("host_capacity_percent = 90", "host_capacity_percent = 256"), "invalid value: integer `256`, expected u8"},
      {edited("ip_whitelist_enabled = false", "ip_whitelist_enabled = \"no\""),
       "invalid type: string \"no\", expected a boolean"},
      {edited("host = \"127.0.0.1\"", ""), "missing field `host`"},
      {edited("port = 8008", "port = 65536"), "invalid value: integer `65536`, expected u16"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message);
  // A root `difficulty` that is a string is a type error.
  std::string t = text();
  for (std::string_view header : {"[difficulty.relay_handshake]", "[difficulty.client_handshake]", "[difficulty.cmd_difficulty]"}) {
    auto at = t.find(std::string(header) + "\r\n");
    t.erase(at, t.find("\r\n\r\n", at) + 4 - at);
  }
  EXPECT_EQ(message_of("difficulty = \"x\"\r\n" + t), "invalid type: string \"x\", expected struct DifficultyPresets");
}

TEST(NetworkConfigRead, AbsentAndUnknownParts) {
  auto base = NetworkConfig::from_toml(EMBEDDED_CIRCUIT_CONFIGURATION).value();
  auto no_access = NetworkConfig::from_toml(without_table("[access_control]")).value();
  EXPECT_EQ(no_access.access_control, AccessControlConfig{});
  auto no_bandwidth = NetworkConfig::from_toml(without_table("[bandwidth]")).value();
  EXPECT_EQ(no_bandwidth.bandwidth, BandwidthConfig::default_config());
  EXPECT_FALSE(no_bandwidth.bandwidth.enabled);
  auto extra = NetworkConfig::from_toml("zone = 5\r\nDHT = { k = 1 }\r\n" + edited("k = 20", "k = 20\r\nextra = \"x\""));
  ASSERT_TRUE(extra.has_value()) << extra.error();
  EXPECT_EQ(*extra, base);
  // A difficulty table takes its eight keys; any other key is ignored.
  auto extra_difficulty_key =
      NetworkConfig::from_toml(edited("[difficulty.relay_handshake]", "[difficulty.relay_handshake]\r\nwork_factor = 99"));
  ASSERT_TRUE(extra_difficulty_key.has_value()) << extra_difficulty_key.error();
  EXPECT_EQ(*extra_difficulty_key, base);
  auto short_dht = NetworkConfig::from_toml(edited("allow_discovery_by_other_relays = true", "")).value();
  EXPECT_TRUE(short_dht.dht.allow_discovery_by_other_relays);
  auto positional = NetworkConfig::from_toml("scaling = [100000, 60, 7]\r\n" + without_table("[scaling]"));
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(positional->scaling.target_bps, 100000.0);
  // The sections that must be tables refuse the array form the others read by position.
  EXPECT_EQ(message_of("bandwidth = [true]\r\n" + without_table("[bandwidth]")),
            "invalid type: sequence, expected struct BandwidthConfigInput");
  EXPECT_EQ(message_of("access_control = [false]\r\n" + without_table("[access_control]")),
            "invalid type: sequence, expected struct AccessControlConfig");
  auto hosts = NetworkConfig::from_toml(edited("verify_timeout_secs = 8", "verify_timeout_secs = 8\r\nhigh_latency_relays = [\"a\", \"a\"]"));
  EXPECT_EQ(hosts.value().routing.high_latency_relays, std::set<std::string>{"a"});
}

TEST(NetworkConfigCheck, StartCheckMessagesInOrder) {
  struct Case {
    std::string text;
    std::string message;  // empty: passes
  };
  const Case cases[] = {
      {edited("target_bps = 100000.0", "target_bps = 0"), "scaling.target_bps must be finite and greater than zero"},
      {edited("target_bps = 100000.0", "target_bps = nan"), "scaling.target_bps must be finite and greater than zero"},
      {edited("update_interval_seconds = 60.0", "update_interval_seconds = 5e-324"), ""},
      {edited("target_bps = 100000.0", "target_bps = 5e-324"), ""},
      {edited("target_bps = 100000.0", "target_bps = -0.0"), "scaling.target_bps must be finite and greater than zero"},
      {[] {
         std::string t = edited("target_bps = 100000.0", "target_bps = 0");
         return t.replace(t.find("update_interval_seconds = 60.0"), 30, "update_interval_seconds = nan");
       }(),
       "scaling.target_bps must be finite and greater than zero"},
      {edited("update_interval_seconds = 60.0", "update_interval_seconds = nan"),
       "scaling.update_interval_seconds must be finite and greater than zero"},
      {edited("update_interval_seconds = 60.0", "update_interval_seconds = -inf"),
       "scaling.update_interval_seconds must be finite and greater than zero"},
      {edited("\"23\" = \"None\"", "\"024\" = \"None\""),
       "invalid configured proof-of-work policy: command 24 has duplicate configured rules"},
      {edited("\"23\" = \"None\"", "\"65536\" = \"None\""),
       "invalid configured proof-of-work policy: command key '65536' is not a valid u16"},
      {edited("\"23\" = \"None\"", "\"+23\" = \"Dynamic\""), ""},
      {[] {
         std::string t = edited("[difficulty.relay_handshake]", "[difficulty.relay_handshake]\r\nexpress = 1");
         return t.replace(t.find("hash_len_chars = 32"), 19, "hash_len_chars = 16");
       }(),
       "invalid configured proof-of-work policy: relay handshake difficulty is invalid: express proof-of-work requires "
       "the full BLAKE3 output length"},
      {edited("send_window = 16777216", "send_window = 0"), "quic.send_window must be positive"},
      {edited("idle_timeout_ms = 15000", "idle_timeout_ms = 0"), "quic.idle_timeout_ms must fit a positive transport timeout"},
      {edited("idle_timeout_ms = 15000", "idle_timeout_ms = 4294967295"), ""},
      {edited("idle_timeout_ms = 15000", "idle_timeout_ms = 4294967296"),
       "quic.idle_timeout_ms must fit a positive transport timeout"},
      {edited("max_connections = 4096", "max_concurrent_uni_streams = 4294967295"),
       "quic concurrent stream limits exceed transport range"},
      {edited("max_connections = 4096", "max_concurrent_uni_streams = 4294967294"), ""},
      {edited("connection_receive_window_bytes = 16777216", "connection_receive_window_bytes = 8388607"),
       "quic.flow_control requires positive windows and a high connection window at least as large as the stream and "
       "baseline windows"},
      {edited("connection_receive_window_bytes = 16777216", "connection_receive_window_bytes = 8388608"), ""},
      {edited("max_connections = 4096", "max_block_size = 2202010"),
       "quic.max_block_size must not exceed the configured baseline connection or stream receive window"},
      {edited("max_connections = 4096", "max_block_size = 2202009"), ""},
      {edited("connection_receive_window_bytes = 16777216",
              "connection_receive_window_bytes = 16777216\r\nincremental_transport_credit_budget_bytes = 29255270"),
       "quic.flow_control incremental budget must fund at least one high-credit connection"},
      {edited("connection_receive_window_bytes = 16777216",
              "connection_receive_window_bytes = 16777216\r\nincremental_transport_credit_budget_bytes = 29255271"),
       ""},
      {edited("send_window = 16777216", "send_window = 18446744073709551615"),
       "quic high send and receive window increments overflow"},
      {edited("max_connections = 4096", "max_concurrent_connections = 0"),
       "quic.max_concurrent_connections must be greater than zero"},
      {edited("identity_policy_path = \"identity-bandwidth.redb\"", "identity_policy_path = \"\""),
       "bandwidth.identity_policy_path must be a valid nonempty path"},
      {edited("host_capacity_percent = 90", "host_capacity_percent = 0"),
       "bandwidth.host_capacity_percent must be between 1 and 100"},
      {edited("host_capacity_percent = 90", "host_interface = \"eth0 \""), "bandwidth.host_interface is invalid"},
      {edited("host_capacity_percent = 90", "host_interface = \"" + std::string(255, 'e') + "\""), ""},
      {edited("allocation_interval_milliseconds = 1000", "allocation_interval_milliseconds = 99"),
       "bandwidth.allocation_interval_milliseconds must be between 100 and 60000"},
      {edited("identity_state_ttl_seconds = 300", "identity_state_ttl_seconds = 86401"),
       "bandwidth.identity_state_ttl_seconds must be between 1 and 86400"},
      {edited("max_managed_identities = 65536", "max_managed_identities = 0"),
       "bandwidth.max_managed_identities must be between 1 and 65536"},
      {edited("default_priority = 1", "default_priority = 1000001"),
       "bandwidth.default_priority must be between 1 and 1000000"},
      {edited("work_quantum_bytes = 16384", "work_quantum_bytes = 1023"),
       "bandwidth.work_quantum_bytes must be between 1024 and 1048576"},
      {[] {
         std::string t = edited("capacity_bytes_per_second = 125000000", "capacity_bytes_per_second = 100");
         return t.replace(t.find("max_managed_identities = 65536"), 30, "max_managed_identities = 101");
       }(),
       "bandwidth.capacity_bytes_per_second must allow at least one byte per managed identity"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_of(c.text), c.message);
}

TEST(NetworkConfigCheck, AdministratorIdentities) {
  std::string admins = default_administrator_identities()[0];
  auto with_admins = [](const std::string& list) {
    std::string t = text();
    auto at = t.find("administrator_identities = [");
    t.replace(at, t.find("\r\n", at) - at, "administrator_identities = [" + list + "]");
    return t;
  };
  EXPECT_EQ(check_of(with_admins("\"" + admins + "=\"")), "bandwidth administrator identity must be canonical");
  EXPECT_EQ(check_of(with_admins("\"" + admins.substr(1) + "\"")), "bandwidth administrator must be a valid Ed25519 public key");
  EXPECT_EQ(check_of(with_admins("\"" + admins + "\", \"" + admins + "\"")), "bandwidth administrator identities must be unique");
  std::string many;
  for (int i = 0; i < 65; ++i) many += std::string(i ? ", " : "") + "\"x\"";
  EXPECT_EQ(check_of(with_admins(many)), "bandwidth.administrator_identities exceeds 64 identities");
}

TEST(NetworkConfigBandwidth, MegabitRounding) {
  auto with_rate = [](std::string_view rate) {
    return edited("capacity_bytes_per_second = 125000000", "capacity_mbit_per_second = " + std::string(rate));
  };
  struct Case {
    std::string rate;
    std::uint64_t bytes;
    std::string message;  // a resolution failure, prefixed like every reading error
  };
  const Case cases[] = {
      {"1000", 125'000'000, ""},      {"1000.0", 125'000'000, ""},  {"0.000004", 1, ""},
      {"0.00002", 3, ""},             {"0", 0, ""},                  {"-0.0", 0, ""},
      {"0.000003", 0, "positive bandwidth rate must represent at least one byte/s"},
      {"-1", 0, "bandwidth rate must be finite and nonnegative Mbit/s"},
      {"inf", 0, "bandwidth rate must be finite and nonnegative Mbit/s"},
      {"nan", 0, "bandwidth rate must be finite and nonnegative Mbit/s"},
      {"2e14", 0, "bandwidth rate exceeds the representable bytes/s limit"},
      {"\"fast\"", 0, "data did not match any variant of untagged enum MegabitsPerSecondInput"},
  };
  for (const auto& c : cases) {
    auto config = NetworkConfig::from_toml(with_rate(c.rate));
    if (c.message.empty()) {
      ASSERT_TRUE(config.has_value()) << c.rate << ": " << config.error();
      EXPECT_EQ(config->bandwidth.capacity_bytes_per_second, c.bytes) << c.rate;
    } else {
      ASSERT_FALSE(config.has_value()) << c.rate;
      EXPECT_EQ(config.error().substr(config.error().rfind('\n') + 1), c.message) << c.rate;
    }
  }
  EXPECT_EQ(message_of(edited("capacity_bytes_per_second = 125000000",
                              "capacity_bytes_per_second = 125000000\r\ncapacity_mbit_per_second = 1000")),
            "bandwidth capacity must specify either bytes/s or Mbit/s");
  // With management on, a capacity of 0 fails the check; with management off it passes.
  EXPECT_EQ(check_of(edited("capacity_bytes_per_second = 125000000", "capacity_bytes_per_second = 0")),
            "bandwidth.capacity_bytes_per_second must be greater than zero");
  std::string off = edited("capacity_bytes_per_second = 125000000", "capacity_bytes_per_second = 0");
  off.replace(off.find("enabled = true\r\nconstant_capacity"), 14, "enabled = false");
  EXPECT_EQ(check_of(off), "");
}

TEST(NetworkConfigMonitoring, TelemetryExportRules) {
  auto with_endpoint = [](std::string_view endpoint) {
    std::string t = text();
    auto at = t.find("endpoint = \"https://");
    t.replace(at, t.find("\r\n", at) - at, "endpoint = \"" + std::string(endpoint) + "\"");
    return t;
  };
  const std::string kHttps = "OTLP endpoint must use HTTPS; HTTP is allowed only for loopback";
  struct Case {
    std::string endpoint;
    std::string message;
  };
  const Case cases[] = {
      {"https://otel.example:4318/v1/metrics", ""},
      {"https://otel.example/a path", ""},
      {"https://" + std::string(2040, 'a'), ""},
      {"https://" + std::string(2041, 'a'), "OTLP endpoint exceeds 2048 bytes"},
      {"HTTPS://otel.example", kHttps},
      {"https://user@otel.example", kHttps},
      {"https://", kHttps},
      {"https://otel .example", kHttps},
      {"ftp://otel.example", kHttps},
      {"http://localhost", ""},
      {"http://127.0.0.1:4318/v1", ""},
      {"http://[::1]:x", ""},
      {"http://localhost.example", kHttps},
      {"http://LOCALHOST", kHttps},
      {"http://192.168.1.5:4318", kHttps},
  };
  for (const auto& c : cases) {
    auto config = NetworkConfig::from_toml(with_endpoint(c.endpoint));
    if (c.message.empty()) {
      EXPECT_TRUE(config.has_value()) << c.endpoint << ": " << config.error();
    } else {
      EXPECT_EQ(message_of(with_endpoint(c.endpoint)), c.message) << c.endpoint;
    }
  }
  const std::string kLabel = "OTLP resource labels may contain only ASCII letters, digits, '.', '_' and '-'";
  auto with_line = [](std::string_view line) {
    return edited("export_timeout_seconds = 5", "export_timeout_seconds = 5\r\n" + std::string(line));
  };
  const Case lines[] = {
      {"instance_id = \"relay-prg-01\"", ""},
      {"site = \"\"", kLabel},
      {"region = \"eu central\"", kLabel},
      {"region = \"" + std::string(128, 'a') + "\"", ""},
      {"region = \"" + std::string(129, 'a') + "\"", "OTLP resource label exceeds 128 bytes"},
      {"region = \"" + std::string(199, 'a') + " \"", kLabel},
      {"trace_sample_ratio = 1", ""},
      {"trace_sample_ratio = 1.0001", "OTLP trace sample ratio must be between 0 and 1"},
      {"trace_sample_ratio = nan", "OTLP trace sample ratio must be between 0 and 1"},
      {"export_interval_seconds = 3600", ""},
      {"export_interval_seconds = 9", "OTLP export interval must be between 10 and 3600 seconds"},
      {"export_timeout_seconds = 31", "OTLP export timeout must be between 1 and 30 seconds"},
      {"export_timeout_seconds = -1", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : lines) {
    std::string t = with_line(c.endpoint);
    // A second export_timeout_seconds or trace_sample_ratio would repeat a key: drop the original.
    for (std::string_view key : {"trace_sample_ratio = 0.01\r\n", "export_interval_seconds = 30\r\n"}) {
      if (c.endpoint.rfind(std::string(key.substr(0, key.find(' '))), 0) == 0) t.erase(t.find(key), key.size());
    }
    if (c.endpoint.rfind("export_timeout_seconds", 0) == 0) t.erase(t.find("export_timeout_seconds = 5\r\n"), 28);
    if (c.message.empty()) {
      auto config = NetworkConfig::from_toml(t);
      EXPECT_TRUE(config.has_value()) << c.endpoint << ": " << config.error();
    } else {
      EXPECT_EQ(message_of(t), c.message) << c.endpoint;
    }
  }
  // A switched-off export still has its endpoint checked.
  std::string off = with_endpoint("http://192.168.1.5");
  const std::string on = "[monitoring.otlp]\r\nenabled = true";
  off.replace(off.find(on), on.size(), "[monitoring.otlp]\r\nenabled = false");
  EXPECT_EQ(message_of(off), kHttps);
}

TEST(SeedRelays, AddressFormsAndErrors) {
  auto seeds = [](std::string_view entries) { return seed_relays::load("# seeds\n" + std::string(entries)); };
  EXPECT_EQ(seed_relays::load("relay = []\n").error(), "seed_relays.toml must contain at least one relay");
  EXPECT_EQ(seed_relays::load("x = 1\n").error(),
            "cannot parse embedded seed_relays.toml: TOML parse error at line 1, column 1\n  |\n1 | x = 1\n  | ^\n"
            "missing field `relay`");
  EXPECT_EQ(seeds("[[relay]]\nname = \"n\"\n").error().substr(0, 39), "cannot parse embedded seed_relays.toml:");
  EXPECT_EQ(seeds("[[relay]]\naddress = \"a:1\"\nextra = 5\n").value(), std::vector<std::string>{"a:1"});
  EXPECT_EQ(seeds("[[relay]]\naddress = \"host\"\n").error(), "invalid seed relay address: host");
  EXPECT_TRUE(seed_relays::load("relay = [[\"a:1\"]]\n").error().ends_with("invalid type: sequence, expected struct SeedRelay"));
  EXPECT_EQ(seeds("[[relay]]\naddress = \"   \"\n").error(), "invalid seed relay address:    ");
  EXPECT_EQ(seeds("[[relay]]\naddress = \"a:1 \"\n[[relay]]\naddress = \"a:1\"\n").value(),
            (std::vector<std::string>{"a:1 ", "a:1"}));
  EXPECT_EQ(seeds("[[relay]]\naddress = \"a:1\"\nname = \"x\"\n[[relay]]\naddress = \"a:1\"\nname = \"y\"\n").error(),
            "duplicate seed relay address: a:1");
  EXPECT_EQ(seeds("[[relay]]\naddress = \"[2001:db8::1]:8888\"\n").value(), std::vector<std::string>{"[2001:db8::1]:8888"});
  std::string crlf(EMBEDDED_SEED_RELAYS);
  std::string lf;
  for (char c : crlf) {
    if (c != '\r') lf += c;
  }
  EXPECT_EQ(seed_relays::load(lf).value(), seed_relays::load(crlf).value());
}

TEST(RelayValues, TransportAndCircuitSettings) {
  auto c = NetworkConfig::from_toml(EMBEDDED_CIRCUIT_CONFIGURATION).value();
  auto settings = relay_transport_settings(c.quic);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(*settings, (RelayTransportSettings{15'000, 5'000, 17, 1'025, 32'768, 8'388'608, 16'777'216, 16'777'216, 14'720}));
  EXPECT_EQ(default_relay_transport_settings(),
            (RelayTransportSettings{60'000, 5'000, 17, 1'025, 32'768, 8'388'608, 16'777'216, 8'388'608, 12'000}));
  EXPECT_TRUE(QuicConfig::default_record().check_windows().has_value());
  c.quic.send_window = 0;
  EXPECT_EQ(relay_transport_settings(c.quic).error(), "quic.send_window must be positive");

  EXPECT_EQ(circuit_settings(c.routing), (CircuitSettings{10, 100'000, 8, 50'000}));
  RoutingConfig zero;
  zero.max_circuits = 0;
  zero.verify_timeout_secs = 0;
  zero.min_required_bps = -5;
  EXPECT_EQ(circuit_settings(zero), (CircuitSettings{1, 100'000, 1, 0}));
  EXPECT_EQ(saturating_u64(std::nan("")), 0u);
  EXPECT_EQ(saturating_u64(1.9), 1u);
  EXPECT_EQ(saturating_u64(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_u64(std::numeric_limits<double>::infinity()), std::numeric_limits<std::uint64_t>::max());
}

TEST(AccessControlBuild, ListsCountsAndWarnings) {
  auto capture = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("info"), {capture});
  auto compiled = NetworkConfig::from_toml(EMBEDDED_CIRCUIT_CONFIGURATION).value();
  auto access = access_control::AccessControl::create(compiled.access_control);
  EXPECT_EQ(access.ip_blacklist().size(), 95u);
  EXPECT_TRUE(capture->contains("AccessControl initialised: ip_wl=false/0 ip_bl=true/95 pk_wl=false/0 pk_bl=true/0"));

  capture->clear();
  AccessControlConfig config;
  config.ip_blacklist_enabled = false;
  config.ip_whitelist = {"  192.168.1.7 ", "10.0.0.0/8", "fd00::1", "fd00::1"};
  config.pub_key_blacklist = {" key "};
  auto built = access_control::AccessControl::create(config);
  EXPECT_EQ(built.ip_whitelist(), (std::set<std::string>{"192.168.1.7", "fd00::1"}));
  EXPECT_EQ(built.ip_blacklist().size(), 95u);  // the built-in list whatever the switch says
  EXPECT_EQ(built.pub_key_blacklist(), std::set<std::string>{" key "});
  bool warned = false;
  for (const auto& r : capture->records()) {
    warned = warned || (r.level == common::log::Level::Warn && r.target == "relay_lib::access_control" &&
                        r.message.rfind("AccessControl: skipping invalid IP '10.0.0.0/8': ", 0) == 0);
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(capture->contains("AccessControl initialised: ip_wl=false/2 ip_bl=false/95 pk_wl=false/0 pk_bl=true/1"));
  common::log::install(*common::log::Filter::parse("off"), {});
}

}  // namespace config_network_config_test
}  // namespace relay_lib::config
