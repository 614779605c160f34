/*
 * Reads the monitoring section, with its nested OTLP table, into a StatsConfig. read_stats is the
 * entry point: it applies kStats, whose "otlp" row applies kOtlp to the nested record. Plain
 * fields use the general field reader, while endpoints, labels, the sample ratio and the two
 * durations are range or syntax checked as they are read. Those checking readers write their
 * target only after the last check, so a refused value leaves the earlier one in place.
 */
#include "relay_lib/config/otlp_readers.h"

#include <cmath>

#include "common/result.h"
#include "common/toml/record.h"
#include "relay_lib/schema/otlp_endpoint.h"

namespace relay_lib::config {
namespace toml = common::toml;
using toml::assign;
using toml::ReadError;
using toml::Value;

namespace {

using Result = common::Result<void, ReadError>;

// Accepts up to 2048 bytes, so 2049 fails, and the length is tested before the address form.
// Either test suffices: HTTPS to any host, or plain HTTP to a loopback address.
Result read_endpoint_into(std::optional<std::string>& target, const Value& v) {
  auto text = toml::read_string(v);
  if (!text) return std::unexpected(text.error());
  if (text->size() > 2048) return std::unexpected(ReadError::at(v.position, "OTLP endpoint exceeds 2048 bytes"));
  if (!schema::otlp_endpoint::is_https(*text) && !schema::otlp_endpoint::is_loopback_http(*text)) {
    return std::unexpected(ReadError::at(v.position, "OTLP endpoint must use HTTPS; HTTP is allowed only for loopback"));
  }
  target = std::move(*text);
  return {};
}

Result read_label_into(std::optional<std::string>& target, const Value& v) {
  auto text = toml::read_string(v);
  if (!text) return std::unexpected(text.error());
  // An empty label fails with the same message as a bad character. Bytes outside ASCII match none
  // of the ranges, so "eu-west_1" passes while a space or an accented letter does not.
  bool ok = !text->empty();
  for (char c : *text) {
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-');
  }
  if (!ok) {
    return std::unexpected(
        ReadError::at(v.position, "OTLP resource labels may contain only ASCII letters, digits, '.', '_' and '-'"));
  }
  // Comes after the character test, so an overlong label with a bad character reports the
  // character. Exactly 128 bytes still pass.
  if (text->size() > 128) return std::unexpected(ReadError::at(v.position, "OTLP resource label exceeds 128 bytes"));
  target = std::move(*text);
  return {};
}

Result read_trace_sample_ratio(double& target, const Value& v) {
  auto ratio = toml::read_float(v);
  if (!ratio) return std::unexpected(ratio.error());
  // NaN compares false with both bounds and would slip through them, hence isfinite. The ends 0
  // and 1 are allowed.
  if (!std::isfinite(*ratio) || *ratio < 0 || *ratio > 1) {
    return std::unexpected(ReadError::at(v.position, "OTLP trace sample ratio must be between 0 and 1"));
  }
  target = *ratio;
  return {};
}

// Both bounds are inclusive. The number is first read with the full u64 range, so that one outside
// low and high gets the caller's message, which has to state the same bounds.
Result read_seconds(std::uint64_t& target, const Value& v, std::uint64_t low, std::uint64_t high, const char* message) {
  auto n = toml::read_unsigned(v, UINT64_MAX, "u64");
  if (!n) return std::unexpected(n.error());
  if (*n < low || *n > high) return std::unexpected(ReadError::at(v.position, message));
  target = *n;
  return {};
}

// Readers of one field each, for the rows below.
template <auto Field>
Result read_endpoint(OtlpConfig& o, const Value& v) {
  // Field is a member pointer fixed at compile time, so read_endpoint<&OtlpConfig::logs_endpoint>
  // is a plain function that writes o.logs_endpoint.
  return read_endpoint_into(o.*Field, v);
}
// Endpoints and labels are both optional strings, so the type cannot select the rule; the row has
// to name the right reader.
template <auto Field>
Result read_resource_label(OtlpConfig& o, const Value& v) {
  return read_label_into(o.*Field, v);
}

// No row is flagged true, so an empty table is enough and keeps the defaults.
constexpr toml::Member<OtlpConfig> kOtlpMembers[] = {
    {"enabled", false, toml::read_field<&OtlpConfig::enabled>},
    {"endpoint", false, read_endpoint<&OtlpConfig::endpoint>},
    {"logs_enabled", false, toml::read_field<&OtlpConfig::logs_enabled>},
    {"logs_endpoint", false, read_endpoint<&OtlpConfig::logs_endpoint>},
    {"traces_enabled", false, toml::read_field<&OtlpConfig::traces_enabled>},
    {"traces_endpoint", false, read_endpoint<&OtlpConfig::traces_endpoint>},
    {"trace_sample_ratio", false,
     [](OtlpConfig& o, const Value& v) { return read_trace_sample_ratio(o.trace_sample_ratio, v); }},
    {"export_interval_seconds", false,
     [](OtlpConfig& o, const Value& v) {
       // 10 and 3600 pass, 9 and 3601 fail.
       return read_seconds(o.export_interval_seconds, v, 10, 3600, "OTLP export interval must be between 10 and 3600 seconds");
     }},
    {"export_timeout_seconds", false,
     [](OtlpConfig& o, const Value& v) {
       return read_seconds(o.export_timeout_seconds, v, 1, 30, "OTLP export timeout must be between 1 and 30 seconds");
     }},
    {"instance_id", false, read_resource_label<&OtlpConfig::instance_id>},
    {"site", false, read_resource_label<&OtlpConfig::site>},
    {"region", false, read_resource_label<&OtlpConfig::region>},
};
constexpr toml::RecordTable<OtlpConfig> kOtlp{"OtlpConfig", kOtlpMembers, true};

// Only host is flagged true, as its default is an empty string.
constexpr toml::Member<StatsConfig> kStatsMembers[] = {
    {"enabled", false, toml::read_field<&StatsConfig::enabled>},
    {"host", true, toml::read_field<&StatsConfig::host>},
    {"port", false, toml::read_field<&StatsConfig::port>},
    {"json_metrics_only", false, toml::read_field<&StatsConfig::json_metrics_only>},
    {"autostart", false, toml::read_field<&StatsConfig::autostart>},
    {"metrics_whitelist", false, toml::read_field<&StatsConfig::metrics_whitelist>},
    {"admin_public_keys", false, toml::read_field<&StatsConfig::admin_public_keys>},
    {"otlp", false, [](StatsConfig& s, const Value& v) { return toml::read_into(v, s.otlp, kOtlp); }},
};
constexpr toml::RecordTable<StatsConfig> kStats{"StatsConfig", kStatsMembers, true};

}  // namespace

// Stands outside the unnamed namespace because the root table of the network configuration calls
// it.
Result read_stats(StatsConfig& s, const Value& v) { return toml::read_into(v, s, kStats); }

}  // namespace relay_lib::config
