// The relay network configuration: the relay-client settings compiled into the program as TOML,
// parsed and checked at every VPN start. Its sections skip keys they do not name.
//
//   auto config = NetworkConfig::from_toml(EMBEDDED_CIRCUIT_CONFIGURATION);  // display text with position
//   if (auto ok = config->validate(); !ok) ...                              // "quic.send_window must be positive"
//   auto settings = relay_transport_settings(config->quic);                 // for each relay connection
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "relay_lib/config/circuit_settings.h"
#include "relay_lib/pow/difficulty.h"
#include "relay_lib/pow/policy.h"

namespace relay_lib::config {

// The compiled-in texts, exactly as their files hold them.
extern const std::string_view EMBEDDED_CIRCUIT_CONFIGURATION;
extern const std::string_view EMBEDDED_SEED_RELAYS;

using pow::difficulty::Difficulty;
// The handshake presets have the fields and reading rules of a difficulty.
using DifficultyConfig = Difficulty;
// The `difficulty` section is the proof-of-work policy's input.
using pow::policy::DifficultyPresets;
using pow::policy::DifficultyRule;

struct DHTConfig {
  std::uint64_t k = 0;
  std::uint64_t alpha = 0;
  std::uint64_t bucket_count = 0;
  std::uint64_t refresh_interval = 0;
  bool allow_discovery_by_other_relays = true;
  std::uint64_t sled_cache_capacity_bytes = 10'485'760;
  friend bool operator==(const DHTConfig&, const DHTConfig&) = default;
};

struct ScalingConfig {
  double target_bps = 0;
  double update_interval_seconds = 0;
  friend bool operator==(const ScalingConfig&, const ScalingConfig&) = default;
};

struct QuicFlowControlConfig {
  std::uint32_t baseline_connection_receive_window_bytes = 2'202'009;
  std::uint32_t stream_receive_window_bytes = 8'388'608;
  std::uint32_t connection_receive_window_bytes = 16'777'216;
  std::optional<std::uint64_t> incremental_transport_credit_budget_bytes;
  friend bool operator==(const QuicFlowControlConfig&, const QuicFlowControlConfig&) = default;
};

struct QuicConfig {
  std::string bind_addr;
  std::optional<std::string> bind_addr_v6;
  std::uint64_t idle_timeout_ms = 0;
  std::uint64_t keep_alive_interval_ms = 0;
  bool hole_punching = false;
  bool ipv6 = true;
  std::uint64_t initial_window = 12'000;
  std::uint64_t send_window = 8'388'608;
  QuicFlowControlConfig flow_control;
  std::uint32_t max_connections = 4'096;
  std::uint32_t max_concurrent_uni_streams = 1'024;
  std::uint32_t max_concurrent_bidi_streams = 16;
  std::uint64_t max_block_size = 1'048'576;
  std::uint64_t recv_buffer_reserve = 512;
  std::uint64_t session_cache_capacity = 2'048;
  std::uint64_t max_concurrent_connections = 65'535;
  std::uint64_t gossip_seen_capacity = 10'000;
  std::uint64_t gossip_seen_ttl_secs = 1'800;
  std::uint64_t stream_read_timeout_secs = 30;

  // What a relay connection uses when no QUIC settings are configured (not an empty table).
  static QuicConfig default_record();
  // The eight window and limit rules; the first failure's message.
  common::Result<void, std::string> check_windows() const;
  friend bool operator==(const QuicConfig&, const QuicConfig&) = default;
};

// The transport values of one relay QUIC connection, as the QUIC client takes them.
struct RelayTransportSettings {
  std::uint64_t max_idle_timeout_ms = 0;
  std::uint64_t keep_alive_interval_ms = 0;
  std::uint32_t max_concurrent_bidi_streams = 0;
  std::uint32_t max_concurrent_uni_streams = 0;
  std::uint64_t datagram_receive_buffer_bytes = 0;
  std::uint32_t stream_receive_window_bytes = 0;
  std::uint32_t connection_receive_window_bytes = 0;
  std::uint64_t send_window_bytes = 0;
  std::uint64_t initial_window_bytes = 0;
  friend bool operator==(const RelayTransportSettings&, const RelayTransportSettings&) = default;
};
// Checks the windows, then derives the settings with the given connection window and send window.
common::Result<RelayTransportSettings, std::string> relay_transport_settings(
    const QuicConfig& quic, std::uint32_t connection_receive_window, std::uint64_t send_window);
// The same with the configuration's own connection receive window and send window.
common::Result<RelayTransportSettings, std::string> relay_transport_settings(const QuicConfig& quic);
// The settings of a connection without configured QUIC settings.
RelayTransportSettings default_relay_transport_settings();

struct RoutingConfig {
  std::uint64_t relay_ping_interval_seconds = 0;
  double capacity_weight = 0;
  double latency_weight = 0;
  double min_required_bps = 0;
  std::uint64_t circuit_max_blocks = 100'000;
  std::uint64_t verify_timeout_secs = 30;
  std::set<std::string> high_latency_relays = default_high_latency_relays();
  std::uint64_t first_ping_delay_seconds = 15;
  std::uint64_t maintenance_interval_seconds = 5;
  std::uint64_t max_circuits = 10;

  // The host name of the second compiled-in seed relay.
  static std::set<std::string> default_high_latency_relays();
  friend bool operator==(const RoutingConfig&, const RoutingConfig&) = default;
};

CircuitSettings circuit_settings(const RoutingConfig& routing);
// The fraction dropped; negative values and NaN give 0, values of 2^64 and above the maximum.
std::uint64_t saturating_u64(double value);

// Megabits per second as written: a whole number or a fraction.
struct MegabitsPerSecondInput {
  bool whole = true;
  std::uint64_t whole_value = 0;
  double fraction = 0;
  friend bool operator==(const MegabitsPerSecondInput&, const MegabitsPerSecondInput&) = default;
};

struct BandwidthConfigInput {
  bool enabled = false;
  bool constant_capacity = false;
  std::optional<std::uint64_t> capacity_bytes_per_second;
  std::optional<MegabitsPerSecondInput> capacity_mbit_per_second;
  std::uint8_t host_capacity_percent = 90;
  std::optional<std::string> host_interface;
  std::uint64_t allocation_interval_milliseconds = 1'000;
  std::uint64_t identity_state_ttl_seconds = 300;
  std::uint64_t max_managed_identities = 65'536;
  std::uint32_t default_priority = 1;
  std::uint32_t work_quantum_bytes = 16'384;
  std::vector<std::string> administrator_identities;  // the built-in list unless given
  std::string identity_policy_path;                   // "identity-bandwidth.redb" unless given
  BandwidthConfigInput();
};

struct BandwidthConfig {
  bool enabled = false;
  bool constant_capacity = false;
  std::uint64_t capacity_bytes_per_second = 125'000'000;
  std::uint8_t host_capacity_percent = 90;
  std::optional<std::string> host_interface;
  std::uint64_t allocation_interval_milliseconds = 1'000;
  std::uint64_t identity_state_ttl_seconds = 300;
  std::uint64_t max_managed_identities = 65'536;
  std::uint32_t default_priority = 1;
  std::uint32_t work_quantum_bytes = 16'384;
  std::vector<std::string> administrator_identities;
  std::string identity_policy_path;

  static BandwidthConfig default_config();
  static common::Result<BandwidthConfig, std::string> from_input(const BandwidthConfigInput& input);
  // The twelve checks in their order; the first failure's message.
  common::Result<void, std::string> validate() const;
  friend bool operator==(const BandwidthConfig&, const BandwidthConfig&) = default;
};
common::Result<std::uint64_t, std::string> mbit_to_bytes_per_second(double mbit);
std::vector<std::string> default_administrator_identities();
std::string default_identity_policy_path();

struct SecurityConfig {
  bool skip_signing = false;
  friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};

struct AccessControlConfig {
  bool ip_whitelist_enabled = false;
  bool ip_blacklist_enabled = true;
  bool pub_key_whitelist_enabled = false;
  bool pub_key_blacklist_enabled = true;
  std::vector<std::string> ip_whitelist;
  std::vector<std::string> ip_blacklist;
  std::vector<std::string> pub_key_whitelist;
  std::vector<std::string> pub_key_blacklist;
  friend bool operator==(const AccessControlConfig&, const AccessControlConfig&) = default;
};

struct OtlpConfig {
  bool enabled = true;
  std::optional<std::string> endpoint;
  bool logs_enabled = true;
  std::optional<std::string> logs_endpoint;
  bool traces_enabled = true;
  std::optional<std::string> traces_endpoint;
  double trace_sample_ratio = 0.01;
  std::uint64_t export_interval_seconds = 30;
  std::uint64_t export_timeout_seconds = 5;
  std::optional<std::string> instance_id;
  std::optional<std::string> site;
  std::optional<std::string> region;

  static OtlpConfig default_config();
  static std::string default_endpoint();
  static std::string default_logs_endpoint();
  static std::string default_traces_endpoint();
  friend bool operator==(const OtlpConfig&, const OtlpConfig&) = default;
};

struct StatsConfig {
  bool enabled = true;
  std::string host;
  std::uint16_t port = 8008;
  bool json_metrics_only = false;
  bool autostart = false;
  std::vector<std::string> metrics_whitelist;
  std::vector<std::string> admin_public_keys = default_administrator_identities();
  OtlpConfig otlp = OtlpConfig::default_config();
  friend bool operator==(const StatsConfig&, const StatsConfig&) = default;
};

struct NetworkConfig {
  DifficultyPresets difficulty;
  DHTConfig dht;
  ScalingConfig scaling;
  QuicConfig quic;
  RoutingConfig routing;
  StatsConfig monitoring;
  SecurityConfig security;
  AccessControlConfig access_control;
  BandwidthConfig bandwidth = BandwidthConfig::default_config();

  // Parses a text and reads its root table; the error is the display text with its position.
  static common::Result<NetworkConfig, std::string> from_toml(std::string_view text);
  // Scaling, bandwidth, QUIC windows, then the proof-of-work policy; the first failure's message.
  common::Result<void, std::string> validate() const;
  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

}  // namespace relay_lib::config
