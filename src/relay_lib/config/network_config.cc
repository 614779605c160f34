/*
 * Turns the TOML text of the relay configuration into a NetworkConfig. NetworkConfig::from_toml
 * parses the text and hands the root table to kRoot, whose rows pass the sections on to further
 * tables and readers, down to single fields. A row joins a key and a flag to a reader that fills
 * one member of the record. Readers written out in full handle values that need a choice or a
 * conversion, such as difficulty rules and bandwidth. Failures travel up as ReadError and become
 * display text only in from_toml. A table has to stand above the rows that name it.
 */
#include "relay_lib/config/network_config.h"

#include <fmt/format.h>

#include "common/result.h"
#include "common/toml/record.h"
#include "relay_lib/config/otlp_readers.h"

namespace relay_lib::config {
namespace toml = common::toml;
using toml::assign;
using toml::ReadError;
using toml::Value;

namespace {

using Result = common::Result<void, ReadError>;
using toml::read_field;

// The sections of the relay configuration skip the keys they do not name; some must be tables.
template <typename Record>
constexpr toml::RecordTable<Record> section(std::string_view name, std::span<const toml::Member<Record>> members,
                                            bool table_only = false) {
  // The third value, true, is what makes a section skip unknown keys. The span only points at the
  // rows, so they need static storage, as the constexpr arrays at namespace scope have.
  return {name, members, true, table_only};
}

// The mode passes two checks: it must be a whole number that fits a u8, then one that
// express_from_mode accepts. The second failure is a bare message, so the position of the value is
// added here.
Result read_express(Difficulty& d, const Value& v) {
  auto mode = toml::read_unsigned(v, UINT8_MAX, "u8");
  if (!mode) return std::unexpected(mode.error());
  // The cast loses nothing because the read above was bounded by UINT8_MAX.
  auto express = pow::difficulty::express_from_mode(static_cast<std::uint8_t>(*mode));
  if (!express) return std::unexpected(ReadError::at(v.position, express.error()));
  d.express = *express;
  return {};
}

// The rows flagged true are the cost and format values a difficulty has to spell out; express
// alone may be left out and then keeps the record's default.
constexpr toml::Member<Difficulty> kDifficultyMembers[] = {
    {"express", false, read_express},
    {"t_cost", true, read_field<&Difficulty::t_cost>},
    {"m_cost", true, read_field<&Difficulty::m_cost>},
    {"p_cost", true, read_field<&Difficulty::p_cost>},
    {"n_bits", true, read_field<&Difficulty::n_bits>},
    {"hash_len_chars", true, read_field<&Difficulty::hash_len_chars>},
    {"compression_level", true, read_field<&Difficulty::compression_level>},
    {"compression_type", true, read_field<&Difficulty::compression_type>},
};
// One record under two names: a fixed rule's "Difficulty" and a preset's "DifficultyConfig".
constexpr auto kDifficulty = section<Difficulty>("Difficulty", kDifficultyMembers);
// Only the record name differs from kDifficulty. A row added to kDifficultyMembers therefore
// changes fixed rules and handshake presets alike.
constexpr auto kDifficultyConfig = section<Difficulty>("DifficultyConfig", kDifficultyMembers);

// A rule is written either as a table with the single key "Fixed" holding a difficulty, or as a
// bare word. "Dynamic" has index 1 and gives Kind::Dynamic, "None" has index 2 and gives
// Kind::None, both with a default difficulty that carries no configured values.
common::Result<DifficultyRule, ReadError> read_rule(const Value& v) {
  // The size test has to come before front(), which must not be called on an empty table. A table
  // with two keys, or with one key other than "Fixed", goes on to the word reader below.
  if (v.is_table() && v.table.size() == 1 && v.table.front().key == "Fixed") {
    auto d = toml::read_table(v.table.front().value, kDifficulty);
    if (!d) return std::unexpected(toml::within(d.error(), "Fixed", v.table.front().value.position));
    return DifficultyRule{DifficultyRule::Kind::Fixed, *d};
  }
  static constexpr std::string_view kVariants[] = {"Fixed", "Dynamic", "None"};
  // Holds the word list to the enum: with three words, Kind::None must have the value 2.
  // Renumbering it without changing the list stops the build.
  static_assert(std::size(kVariants) == static_cast<std::size_t>(DifficultyRule::Kind::None) + 1);
  auto index = toml::read_word(v, kVariants);
  if (!index) return std::unexpected(index.error());
  // The bare word "Fixed" is a known variant but lacks its difficulty values, so it gets its own
  // error instead of a rule full of defaults.
  if (*index == 0) return std::unexpected(ReadError::at(v.position, "invalid type: unit variant, expected newtype variant"));
  return DifficultyRule{*index == 1 ? DifficultyRule::Kind::Dynamic : DifficultyRule::Kind::None, {}};
}

// Reads a map from command name to rule. The names are not checked against a list here, so a
// misspelt one is stored like any other.
Result read_rules(DifficultyPresets& p, const Value& v) {
  if (!v.is_table()) return std::unexpected(toml::invalid_type(v, "a map"));
  // Rules collect in a local map and are moved over only after the last entry succeeds. A bad
  // entry thus leaves p.cmd_difficulty as it was, and an empty table replaces it with an empty
  // map.
  std::map<std::string, DifficultyRule> rules;
  for (const auto& entry : v.table) {
    auto rule = read_rule(entry.value);
    if (!rule) return std::unexpected(toml::within(rule.error(), entry.key, entry.value.position));
    rules[entry.key] = *rule;
  }
  p.cmd_difficulty = std::move(rules);
  return {};
}

// Both handshake presets are flagged true and go through kDifficultyConfig, while cmd_difficulty
// may be missing and then keeps the default of DifficultyPresets.
constexpr toml::Member<DifficultyPresets> kPresetMembers[] = {
    {"relay_handshake", true,
     [](DifficultyPresets& p, const Value& v) { return assign(p.relay_handshake, toml::read_table(v, kDifficultyConfig)); }},
    {"client_handshake", true,
     [](DifficultyPresets& p, const Value& v) { return assign(p.client_handshake, toml::read_table(v, kDifficultyConfig)); }},
    {"cmd_difficulty", false, read_rules},
};
constexpr auto kPresets = section<DifficultyPresets>("DifficultyPresets", kPresetMembers);

// The four rows flagged true have only 0 as their default in DHTConfig. The last two fall back to
// real defaults: discovery allowed and a cache of 10'485'760 bytes, which is 10 * 1024 * 1024.
constexpr toml::Member<DHTConfig> kDhtMembers[] = {
    {"k", true, read_field<&DHTConfig::k>},
    {"alpha", true, read_field<&DHTConfig::alpha>},
    {"bucket_count", true, read_field<&DHTConfig::bucket_count>},
    {"refresh_interval", true, read_field<&DHTConfig::refresh_interval>},
    {"allow_discovery_by_other_relays", false, read_field<&DHTConfig::allow_discovery_by_other_relays>},
    {"sled_cache_capacity_bytes", false, read_field<&DHTConfig::sled_cache_capacity_bytes>},
};
constexpr auto kDht = section<DHTConfig>("DHTConfig", kDhtMembers);

// No range is checked in these rows; judging the scaling values is left to
// NetworkConfig::validate.
constexpr toml::Member<ScalingConfig> kScalingMembers[] = {
    {"target_bps", true, read_field<&ScalingConfig::target_bps>},
    {"update_interval_seconds", true, read_field<&ScalingConfig::update_interval_seconds>},
};
constexpr auto kScaling = section<ScalingConfig>("ScalingConfig", kScalingMembers);

// The three windows have defaults in the struct. The credit budget is an optional without one, so
// code using it can tell a missing key from a written 0.
constexpr toml::Member<QuicFlowControlConfig> kFlowMembers[] = {
    {"baseline_connection_receive_window_bytes", false,
     read_field<&QuicFlowControlConfig::baseline_connection_receive_window_bytes>},
    {"stream_receive_window_bytes", false, read_field<&QuicFlowControlConfig::stream_receive_window_bytes>},
    {"connection_receive_window_bytes", false, read_field<&QuicFlowControlConfig::connection_receive_window_bytes>},
    {"incremental_transport_credit_budget_bytes", false,
     read_field<&QuicFlowControlConfig::incremental_transport_credit_budget_bytes>},
};
constexpr auto kFlow = section<QuicFlowControlConfig>("QuicFlowControlConfig", kFlowMembers);

// Only bind_addr and the two timing values are flagged true. A flow_control table may name just
// some of its keys: with stream_receive_window_bytes alone, the connection window stays
// 16'777'216. How the windows relate is not examined here but in check_windows.
constexpr toml::Member<QuicConfig> kQuicMembers[] = {
    {"bind_addr", true, read_field<&QuicConfig::bind_addr>},
    {"bind_addr_v6", false, read_field<&QuicConfig::bind_addr_v6>},
    {"idle_timeout_ms", true, read_field<&QuicConfig::idle_timeout_ms>},
    {"keep_alive_interval_ms", true, read_field<&QuicConfig::keep_alive_interval_ms>},
    {"hole_punching", false, read_field<&QuicConfig::hole_punching>},
    {"ipv6", false, read_field<&QuicConfig::ipv6>},
    {"initial_window", false, read_field<&QuicConfig::initial_window>},
    {"send_window", false, read_field<&QuicConfig::send_window>},
    {"flow_control", false, [](QuicConfig& q, const Value& v) { return toml::read_into(v, q.flow_control, kFlow); }},
    {"max_connections", false, read_field<&QuicConfig::max_connections>},
    {"max_concurrent_uni_streams", false, read_field<&QuicConfig::max_concurrent_uni_streams>},
    {"max_concurrent_bidi_streams", false, read_field<&QuicConfig::max_concurrent_bidi_streams>},
    {"max_block_size", false, read_field<&QuicConfig::max_block_size>},
    {"recv_buffer_reserve", false, read_field<&QuicConfig::recv_buffer_reserve>},
    {"session_cache_capacity", false, read_field<&QuicConfig::session_cache_capacity>},
    {"max_concurrent_connections", false, read_field<&QuicConfig::max_concurrent_connections>},
    {"gossip_seen_capacity", false, read_field<&QuicConfig::gossip_seen_capacity>},
    {"gossip_seen_ttl_secs", false, read_field<&QuicConfig::gossip_seen_ttl_secs>},
    {"stream_read_timeout_secs", false, read_field<&QuicConfig::stream_read_timeout_secs>},
};
constexpr auto kQuic = section<QuicConfig>("QuicConfig", kQuicMembers);

// A given list replaces the default hosts, it does not add to them. The set drops repeats and
// order, so ["b", "a", "b"] becomes {a, b}, and an empty list leaves no host at all.
Result read_high_latency_relays(RoutingConfig& r, const Value& v) {
  auto hosts = toml::read_strings(v);
  if (!hosts) return std::unexpected(hosts.error());
  r.high_latency_relays = std::set<std::string>(hosts->begin(), hosts->end());
  return {};
}

// Values are stored as written. The bounds the circuit pool relies on, such as at least one
// circuit and a whole min_required_bps, come later, when circuit_settings derives its record from
// this one.
constexpr toml::Member<RoutingConfig> kRoutingMembers[] = {
    {"relay_ping_interval_seconds", true, read_field<&RoutingConfig::relay_ping_interval_seconds>},
    {"capacity_weight", true, read_field<&RoutingConfig::capacity_weight>},
    {"latency_weight", true, read_field<&RoutingConfig::latency_weight>},
    {"min_required_bps", true, read_field<&RoutingConfig::min_required_bps>},
    {"circuit_max_blocks", false, read_field<&RoutingConfig::circuit_max_blocks>},
    {"verify_timeout_secs", false, read_field<&RoutingConfig::verify_timeout_secs>},
    {"high_latency_relays", false, read_high_latency_relays},
    {"first_ping_delay_seconds", false, read_field<&RoutingConfig::first_ping_delay_seconds>},
    {"maintenance_interval_seconds", false, read_field<&RoutingConfig::maintenance_interval_seconds>},
    {"max_circuits", false, read_field<&RoutingConfig::max_circuits>},
};
constexpr auto kRouting = section<RoutingConfig>("RoutingConfig", kRoutingMembers);

// The section is optional and so is its key; without either, skip_signing stays false. The last
// argument of kSecurity sets table_only, as for access control and bandwidth.
constexpr toml::Member<SecurityConfig> kSecurityMembers[] = {
    {"skip_signing", false, read_field<&SecurityConfig::skip_signing>},
};
constexpr auto kSecurity = section<SecurityConfig>("SecurityConfig", kSecurityMembers, true);

// The switches and the lists are read independently. Filling ip_whitelist does not turn it on:
// ip_whitelist_enabled stays false until it is set too, whereas both blacklist switches start as
// true.
constexpr toml::Member<AccessControlConfig> kAccessMembers[] = {
    {"ip_whitelist_enabled", false, read_field<&AccessControlConfig::ip_whitelist_enabled>},
    {"ip_blacklist_enabled", false, read_field<&AccessControlConfig::ip_blacklist_enabled>},
    {"pub_key_whitelist_enabled", false, read_field<&AccessControlConfig::pub_key_whitelist_enabled>},
    {"pub_key_blacklist_enabled", false, read_field<&AccessControlConfig::pub_key_blacklist_enabled>},
    {"ip_whitelist", false, read_field<&AccessControlConfig::ip_whitelist>},
    {"ip_blacklist", false, read_field<&AccessControlConfig::ip_blacklist>},
    {"pub_key_whitelist", false, read_field<&AccessControlConfig::pub_key_whitelist>},
    {"pub_key_blacklist", false, read_field<&AccessControlConfig::pub_key_blacklist>},
};
constexpr auto kAccess = section<AccessControlConfig>("AccessControlConfig", kAccessMembers, true);

// Keeps the number in the form it was written: 100 becomes {true, 100, 0} and 2.5 becomes {false,
// 0, 2.5}. Whole numbers stay integers because a double cannot hold every one above 2^53.
Result read_megabits(BandwidthConfigInput& b, const Value& v) {
  if (v.kind == Value::Kind::Integer && !v.integer.negative) {
    b.capacity_mbit_per_second = MegabitsPerSecondInput{true, v.integer.magnitude, 0};
    return {};
  }
  // A negative integer lands here as well, so -5 is stored as the fraction -5.0 and not refused at
  // this point. The result of read_float is used without a test, which relies on both kinds being
  // numbers it can read.
  if (v.kind == Value::Kind::Integer || v.kind == Value::Kind::Float) {
    b.capacity_mbit_per_second = MegabitsPerSecondInput{false, 0, *toml::read_float(v)};
    return {};
  }
  return std::unexpected(
      ReadError::at(v.position, "data did not match any variant of untagged enum MegabitsPerSecondInput"));
}

// These rows fill the input record, not BandwidthConfig. The capacity has two optional keys in
// different units, and both are kept apart until from_input resolves them.
constexpr toml::Member<BandwidthConfigInput> kBandwidthMembers[] = {
    {"enabled", false, read_field<&BandwidthConfigInput::enabled>},
    {"constant_capacity", false, read_field<&BandwidthConfigInput::constant_capacity>},
    {"capacity_bytes_per_second", false, read_field<&BandwidthConfigInput::capacity_bytes_per_second>},
    {"capacity_mbit_per_second", false, read_megabits},
    {"host_capacity_percent", false, read_field<&BandwidthConfigInput::host_capacity_percent>},
    {"host_interface", false, read_field<&BandwidthConfigInput::host_interface>},
    {"allocation_interval_milliseconds", false, read_field<&BandwidthConfigInput::allocation_interval_milliseconds>},
    {"identity_state_ttl_seconds", false, read_field<&BandwidthConfigInput::identity_state_ttl_seconds>},
    {"max_managed_identities", false, read_field<&BandwidthConfigInput::max_managed_identities>},
    {"default_priority", false, read_field<&BandwidthConfigInput::default_priority>},
    {"work_quantum_bytes", false, read_field<&BandwidthConfigInput::work_quantum_bytes>},
    {"administrator_identities", false, read_field<&BandwidthConfigInput::administrator_identities>},
    {"identity_policy_path", false, read_field<&BandwidthConfigInput::identity_policy_path>},
};
constexpr auto kBandwidth = section<BandwidthConfigInput>("BandwidthConfigInput", kBandwidthMembers, true);

// Works in two steps: the table is read into an input record that starts with its defaults, then
// from_input turns that into the final settings. A failure of the second step names no field
// position, so the error points at the whole section.
Result read_bandwidth(NetworkConfig& c, const Value& v) {
  BandwidthConfigInput b;
  if (auto r = toml::read_into(v, b, kBandwidth); !r) return r;
  auto resolved = BandwidthConfig::from_input(b);
  if (!resolved) return std::unexpected(ReadError::at(v.position, resolved.error()));
  // Reached only on success. Without a bandwidth section this reader has nothing to read, and
  // c.bandwidth keeps default_config().
  c.bandwidth = std::move(*resolved);
  return {};
}

// The first six sections are flagged true, the last three may be absent. Since the root skips
// unknown keys too, a misspelt optional section such as "acess_control" raises no error and leaves
// the defaults in force.
constexpr toml::Member<NetworkConfig> kRootMembers[] = {
    {"difficulty", true, [](NetworkConfig& c, const Value& v) { return toml::read_into(v, c.difficulty, kPresets); }},
    {"dht", true, [](NetworkConfig& c, const Value& v) { return toml::read_into(v, c.dht, kDht); }},
    {"scaling", true, [](NetworkConfig& c, const Value& v) { return toml::read_into(v, c.scaling, kScaling); }},
    {"quic", true, [](NetworkConfig& c, const Value& v) { return toml::read_into(v, c.quic, kQuic); }},
    {"routing", true, [](NetworkConfig& c, const Value& v) { return toml::read_into(v, c.routing, kRouting); }},
    {"monitoring", true, [](NetworkConfig& c, const Value& v) { return read_stats(c.monitoring, v); }},
    {"security", false, [](NetworkConfig& c, const Value& v) { return toml::read_into(v, c.security, kSecurity); }},
    {"access_control", false,
     [](NetworkConfig& c, const Value& v) { return toml::read_into(v, c.access_control, kAccess); }},
    {"bandwidth", false, read_bandwidth},
};
constexpr auto kRoot = section<NetworkConfig>("NetworkConfig", kRootMembers);

}  // namespace

// Gives either a complete configuration or an error text, never a half-filled record. It does not
// call validate(), so callers do that themselves before relying on the values.
common::Result<NetworkConfig, std::string> NetworkConfig::from_toml(std::string_view text) {
  auto doc = toml::parse(text);
  if (!doc) return std::unexpected(toml::render(doc.error(), text));
  // Starts with the defaults of the structs, which is what optional keys missing from the text end
  // up with.
  NetworkConfig c;
  if (auto r = toml::read_into(doc->root, c, kRoot); !r) return std::unexpected(toml::render(r.error(), text));
  return c;
}

}  // namespace relay_lib::config
