#include "relay_lib/config/network_config.h"

#include <fmt/format.h>

#include "common/toml/read.h"
#include "relay_lib/config/otlp_readers.h"

namespace relay_lib::config {
namespace toml = common::toml;
using toml::assign;
using toml::ReadError;
using toml::Value;

namespace {

using Result = std::expected<void, ReadError>;

// Reads a table (or array) whose unknown keys are skipped.
template <typename ReadField>
Result read_section(const Value& v, std::string_view name, std::span<const toml::Field> fields, ReadField read_field) {
  return toml::read_record(v, {name, fields, true}, read_field);
}

template <typename T>
Result read_uint(T& target, const Value& v, std::uint64_t max, std::string_view what) {
  auto n = toml::read_unsigned(v, max, what);
  if (!n) return std::unexpected(n.error());
  target = static_cast<T>(*n);
  return {};
}
Result read_u64(std::uint64_t& t, const Value& v) { return read_uint(t, v, UINT64_MAX, "u64"); }
Result read_u32(std::uint32_t& t, const Value& v) { return read_uint(t, v, UINT32_MAX, "u32"); }
Result read_u8(std::uint8_t& t, const Value& v) { return read_uint(t, v, UINT8_MAX, "u8"); }

template <typename T>
Result read_optional(std::optional<T>& target, const Value& v, Result (*read)(T&, const Value&)) {
  T value{};
  if (auto r = read(value, v); !r) return r;
  target = std::move(value);
  return {};
}

Result read_text(std::string& t, const Value& v) { return assign(t, toml::read_string(v)); }
Result read_texts(std::vector<std::string>& t, const Value& v) { return assign(t, toml::read_strings(v)); }

constexpr toml::Field kDifficultyFields[] = {
    {"express", false},       {"t_cost", true},        {"m_cost", true},          {"p_cost", true},
    {"n_bits", true},         {"hash_len_chars", true}, {"compression_level", true}, {"compression_type", true},
};

std::expected<Difficulty, ReadError> read_difficulty(const Value& v, std::string_view name) {
  Difficulty d;
  auto r = read_section(v, name, kDifficultyFields, [&](std::size_t i, const Value& f) -> Result {
    switch (i) {
      case 0: {
        std::uint8_t mode = 0;
        if (auto m = read_u8(mode, f); !m) return m;
        auto express = pow::difficulty::express_from_mode(mode);
        if (!express) return std::unexpected(ReadError::at(f.position, express.error()));
        d.express = *express;
        return {};
      }
      case 1: return read_u32(d.t_cost, f);
      case 2: return read_u32(d.m_cost, f);
      case 3: return read_u8(d.p_cost, f);
      case 4: return read_u8(d.n_bits, f);
      case 5: return read_u8(d.hash_len_chars, f);
      case 6: return read_u8(d.compression_level, f);
      default: return read_u8(d.compression_type, f);
    }
  });
  if (!r) return std::unexpected(r.error());
  return d;
}

std::expected<DifficultyRule, ReadError> read_rule(const Value& v) {
  if (v.is_table() && v.table.size() == 1 && v.table.front().key == "Fixed") {
    auto d = read_difficulty(v.table.front().value, "Difficulty");
    if (!d) return std::unexpected(toml::within(d.error(), "Fixed", v.table.front().value.position));
    return DifficultyRule{DifficultyRule::Kind::Fixed, *d};
  }
  static constexpr std::string_view kVariants[] = {"Fixed", "Dynamic", "None"};
  auto index = toml::read_word(v, kVariants);
  if (!index) return std::unexpected(index.error());
  if (*index == 0) return std::unexpected(ReadError::at(v.position, "invalid type: unit variant, expected newtype variant"));
  return DifficultyRule{*index == 1 ? DifficultyRule::Kind::Dynamic : DifficultyRule::Kind::None, {}};
}

constexpr toml::Field kPresetFields[] = {{"relay_handshake", true}, {"client_handshake", true}, {"cmd_difficulty", false}};

Result read_presets(DifficultyPresets& p, const Value& v) {
  return read_section(v, "DifficultyPresets", kPresetFields, [&](std::size_t i, const Value& f) -> Result {
    if (i == 0) return assign(p.relay_handshake, read_difficulty(f, "DifficultyConfig"));
    if (i == 1) return assign(p.client_handshake, read_difficulty(f, "DifficultyConfig"));
    if (!f.is_table()) return std::unexpected(toml::invalid_type(f, "a map"));
    std::map<std::string, DifficultyRule> rules;
    for (const auto& entry : f.table) {
      auto rule = read_rule(entry.value);
      if (!rule) return std::unexpected(toml::within(rule.error(), entry.key, entry.value.position));
      rules[entry.key] = *rule;
    }
    p.cmd_difficulty = std::move(rules);
    return {};
  });
}

constexpr toml::Field kDhtFields[] = {{"k", true},
                                      {"alpha", true},
                                      {"bucket_count", true},
                                      {"refresh_interval", true},
                                      {"allow_discovery_by_other_relays", false},
                                      {"sled_cache_capacity_bytes", false}};

Result read_dht(DHTConfig& d, const Value& v) {
  return read_section(v, "DHTConfig", kDhtFields, [&](std::size_t i, const Value& f) -> Result {
    switch (i) {
      case 0: return read_u64(d.k, f);
      case 1: return read_u64(d.alpha, f);
      case 2: return read_u64(d.bucket_count, f);
      case 3: return read_u64(d.refresh_interval, f);
      case 4: return assign(d.allow_discovery_by_other_relays, toml::read_bool(f));
      default: return read_u64(d.sled_cache_capacity_bytes, f);
    }
  });
}

constexpr toml::Field kScalingFields[] = {{"target_bps", true}, {"update_interval_seconds", true}};

Result read_scaling(ScalingConfig& s, const Value& v) {
  return read_section(v, "ScalingConfig", kScalingFields, [&](std::size_t i, const Value& f) {
    return assign(i == 0 ? s.target_bps : s.update_interval_seconds, toml::read_float(f));
  });
}

constexpr toml::Field kFlowFields[] = {{"baseline_connection_receive_window_bytes", false},
                                       {"stream_receive_window_bytes", false},
                                       {"connection_receive_window_bytes", false},
                                       {"incremental_transport_credit_budget_bytes", false}};

Result read_flow_control(QuicFlowControlConfig& c, const Value& v) {
  return read_section(v, "QuicFlowControlConfig", kFlowFields, [&](std::size_t i, const Value& f) -> Result {
    switch (i) {
      case 0: return read_u32(c.baseline_connection_receive_window_bytes, f);
      case 1: return read_u32(c.stream_receive_window_bytes, f);
      case 2: return read_u32(c.connection_receive_window_bytes, f);
      default: return read_optional<std::uint64_t>(c.incremental_transport_credit_budget_bytes, f, read_u64);
    }
  });
}

constexpr toml::Field kQuicFields[] = {
    {"bind_addr", true},
    {"bind_addr_v6", false},
    {"idle_timeout_ms", true},
    {"keep_alive_interval_ms", true},
    {"hole_punching", false},
    {"ipv6", false},
    {"initial_window", false},
    {"send_window", false},
    {"flow_control", false},
    {"max_connections", false},
    {"max_concurrent_uni_streams", false},
    {"max_concurrent_bidi_streams", false},
    {"max_block_size", false},
    {"recv_buffer_reserve", false},
    {"session_cache_capacity", false},
    {"max_concurrent_connections", false},
    {"gossip_seen_capacity", false},
    {"gossip_seen_ttl_secs", false},
    {"stream_read_timeout_secs", false},
};

Result read_quic(QuicConfig& q, const Value& v) {
  return read_section(v, "QuicConfig", kQuicFields, [&](std::size_t i, const Value& f) -> Result {
    switch (i) {
      case 0: return read_text(q.bind_addr, f);
      case 1: return read_optional<std::string>(q.bind_addr_v6, f, read_text);
      case 2: return read_u64(q.idle_timeout_ms, f);
      case 3: return read_u64(q.keep_alive_interval_ms, f);
      case 4: return assign(q.hole_punching, toml::read_bool(f));
      case 5: return assign(q.ipv6, toml::read_bool(f));
      case 6: return read_u64(q.initial_window, f);
      case 7: return read_u64(q.send_window, f);
      case 8: return read_flow_control(q.flow_control, f);
      case 9: return read_u32(q.max_connections, f);
      case 10: return read_u32(q.max_concurrent_uni_streams, f);
      case 11: return read_u32(q.max_concurrent_bidi_streams, f);
      case 12: return read_u64(q.max_block_size, f);
      case 13: return read_u64(q.recv_buffer_reserve, f);
      case 14: return read_u64(q.session_cache_capacity, f);
      case 15: return read_u64(q.max_concurrent_connections, f);
      case 16: return read_u64(q.gossip_seen_capacity, f);
      case 17: return read_u64(q.gossip_seen_ttl_secs, f);
      default: return read_u64(q.stream_read_timeout_secs, f);
    }
  });
}

constexpr toml::Field kRoutingFields[] = {
    {"relay_ping_interval_seconds", true}, {"capacity_weight", true},           {"latency_weight", true},
    {"min_required_bps", true},            {"circuit_max_blocks", false},       {"verify_timeout_secs", false},
    {"high_latency_relays", false},        {"first_ping_delay_seconds", false}, {"maintenance_interval_seconds", false},
    {"max_circuits", false},
};

Result read_routing(RoutingConfig& r, const Value& v) {
  return read_section(v, "RoutingConfig", kRoutingFields, [&](std::size_t i, const Value& f) -> Result {
    switch (i) {
      case 0: return read_u64(r.relay_ping_interval_seconds, f);
      case 1: return assign(r.capacity_weight, toml::read_float(f));
      case 2: return assign(r.latency_weight, toml::read_float(f));
      case 3: return assign(r.min_required_bps, toml::read_float(f));
      case 4: return read_u64(r.circuit_max_blocks, f);
      case 5: return read_u64(r.verify_timeout_secs, f);
      case 6: {
        std::vector<std::string> hosts;
        if (auto t = read_texts(hosts, f); !t) return t;
        r.high_latency_relays = std::set<std::string>(hosts.begin(), hosts.end());
        return {};
      }
      case 7: return read_u64(r.first_ping_delay_seconds, f);
      case 8: return read_u64(r.maintenance_interval_seconds, f);
      default: return read_u64(r.max_circuits, f);
    }
  });
}

constexpr toml::Field kSecurityFields[] = {{"skip_signing", false}};
constexpr toml::Field kAccessFields[] = {
    {"ip_whitelist_enabled", false}, {"ip_blacklist_enabled", false}, {"pub_key_whitelist_enabled", false},
    {"pub_key_blacklist_enabled", false}, {"ip_whitelist", false},     {"ip_blacklist", false},
    {"pub_key_whitelist", false},    {"pub_key_blacklist", false},
};

Result read_access_control(AccessControlConfig& a, const Value& v) {
  return read_section(v, "AccessControlConfig", kAccessFields, [&](std::size_t i, const Value& f) -> Result {
    switch (i) {
      case 0: return assign(a.ip_whitelist_enabled, toml::read_bool(f));
      case 1: return assign(a.ip_blacklist_enabled, toml::read_bool(f));
      case 2: return assign(a.pub_key_whitelist_enabled, toml::read_bool(f));
      case 3: return assign(a.pub_key_blacklist_enabled, toml::read_bool(f));
      case 4: return read_texts(a.ip_whitelist, f);
      case 5: return read_texts(a.ip_blacklist, f);
      case 6: return read_texts(a.pub_key_whitelist, f);
      default: return read_texts(a.pub_key_blacklist, f);
    }
  });
}

constexpr toml::Field kBandwidthFields[] = {
    {"enabled", false},
    {"constant_capacity", false},
    {"capacity_bytes_per_second", false},
    {"capacity_mbit_per_second", false},
    {"host_capacity_percent", false},
    {"host_interface", false},
    {"allocation_interval_milliseconds", false},
    {"identity_state_ttl_seconds", false},
    {"max_managed_identities", false},
    {"default_priority", false},
    {"work_quantum_bytes", false},
    {"administrator_identities", false},
    {"identity_policy_path", false},
};

std::expected<MegabitsPerSecondInput, ReadError> read_megabits(const Value& v) {
  if (v.kind == Value::Kind::Integer && !v.integer.negative) return MegabitsPerSecondInput{true, v.integer.magnitude, 0};
  if (v.kind == Value::Kind::Integer || v.kind == Value::Kind::Float) {
    return MegabitsPerSecondInput{false, 0, *toml::read_float(v)};
  }
  return std::unexpected(
      ReadError::at(v.position, "data did not match any variant of untagged enum MegabitsPerSecondInput"));
}

Result read_bandwidth(BandwidthConfig& out, const Value& v) {
  BandwidthConfigInput b;
  auto r = read_section(v, "BandwidthConfigInput", kBandwidthFields, [&](std::size_t i, const Value& f) -> Result {
    switch (i) {
      case 0: return assign(b.enabled, toml::read_bool(f));
      case 1: return assign(b.constant_capacity, toml::read_bool(f));
      case 2: return read_optional<std::uint64_t>(b.capacity_bytes_per_second, f, read_u64);
      case 3: {
        auto m = read_megabits(f);
        if (!m) return std::unexpected(m.error());
        b.capacity_mbit_per_second = *m;
        return {};
      }
      case 4: return read_u8(b.host_capacity_percent, f);
      case 5: return read_optional<std::string>(b.host_interface, f, read_text);
      case 6: return read_u64(b.allocation_interval_milliseconds, f);
      case 7: return read_u64(b.identity_state_ttl_seconds, f);
      case 8: return read_u64(b.max_managed_identities, f);
      case 9: return read_u32(b.default_priority, f);
      case 10: return read_u32(b.work_quantum_bytes, f);
      case 11: return read_texts(b.administrator_identities, f);
      default: return read_text(b.identity_policy_path, f);
    }
  });
  if (!r) return r;
  auto resolved = BandwidthConfig::from_input(b);
  if (!resolved) return std::unexpected(ReadError::at(v.position, resolved.error()));
  out = std::move(*resolved);
  return {};
}

constexpr toml::Field kRootFields[] = {
    {"difficulty", true}, {"dht", true},      {"scaling", true},        {"quic", true},      {"routing", true},
    {"monitoring", true}, {"security", false}, {"access_control", false}, {"bandwidth", false},
};

}  // namespace

std::expected<NetworkConfig, std::string> NetworkConfig::from_toml(std::string_view text) {
  auto doc = toml::parse(text);
  if (!doc) return std::unexpected(toml::render(doc.error(), text));
  NetworkConfig c;
  auto r = read_section(doc->root, "NetworkConfig", kRootFields, [&](std::size_t i, const Value& f) -> Result {
    switch (i) {
      case 0: return read_presets(c.difficulty, f);
      case 1: return read_dht(c.dht, f);
      case 2: return read_scaling(c.scaling, f);
      case 3: return read_quic(c.quic, f);
      case 4: return read_routing(c.routing, f);
      case 5: return read_stats(c.monitoring, f);
      case 6:
        return read_section(f, "SecurityConfig", kSecurityFields,
                            [&](std::size_t, const Value& s) { return assign(c.security.skip_signing, toml::read_bool(s)); });
      case 7: return read_access_control(c.access_control, f);
      default: return read_bandwidth(c.bandwidth, f);
    }
  });
  if (!r) return std::unexpected(toml::render(r.error(), text));
  return c;
}

}  // namespace relay_lib::config
