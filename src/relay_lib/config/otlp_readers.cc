#include "relay_lib/config/otlp_readers.h"

#include <cmath>

#include "common/toml/read.h"
#include "relay_lib/schema/otlp_endpoint.h"

namespace relay_lib::config {
namespace toml = common::toml;
using toml::assign;
using toml::ReadError;
using toml::Value;

namespace {

using Result = std::expected<void, ReadError>;

Result read_endpoint(std::optional<std::string>& target, const Value& v) {
  auto text = toml::read_string(v);
  if (!text) return std::unexpected(text.error());
  if (text->size() > 2048) return std::unexpected(ReadError::at(v.position, "OTLP endpoint exceeds 2048 bytes"));
  if (!schema::otlp_endpoint::is_https(*text) && !schema::otlp_endpoint::is_loopback_http(*text)) {
    return std::unexpected(ReadError::at(v.position, "OTLP endpoint must use HTTPS; HTTP is allowed only for loopback"));
  }
  target = std::move(*text);
  return {};
}

Result read_resource_label(std::optional<std::string>& target, const Value& v) {
  auto text = toml::read_string(v);
  if (!text) return std::unexpected(text.error());
  bool ok = !text->empty();
  for (char c : *text) {
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-');
  }
  if (!ok) {
    return std::unexpected(
        ReadError::at(v.position, "OTLP resource labels may contain only ASCII letters, digits, '.', '_' and '-'"));
  }
  if (text->size() > 128) return std::unexpected(ReadError::at(v.position, "OTLP resource label exceeds 128 bytes"));
  target = std::move(*text);
  return {};
}

Result read_trace_sample_ratio(double& target, const Value& v) {
  auto ratio = toml::read_float(v);
  if (!ratio) return std::unexpected(ratio.error());
  if (!std::isfinite(*ratio) || *ratio < 0 || *ratio > 1) {
    return std::unexpected(ReadError::at(v.position, "OTLP trace sample ratio must be between 0 and 1"));
  }
  target = *ratio;
  return {};
}

Result read_seconds(std::uint64_t& target, const Value& v, std::uint64_t low, std::uint64_t high, const char* message) {
  auto n = toml::read_unsigned(v, UINT64_MAX, "u64");
  if (!n) return std::unexpected(n.error());
  if (*n < low || *n > high) return std::unexpected(ReadError::at(v.position, message));
  target = *n;
  return {};
}

constexpr toml::Field kOtlpFields[] = {
    {"enabled", false},          {"endpoint", false},           {"logs_enabled", false},
    {"logs_endpoint", false},    {"traces_enabled", false},     {"traces_endpoint", false},
    {"trace_sample_ratio", false}, {"export_interval_seconds", false}, {"export_timeout_seconds", false},
    {"instance_id", false},      {"site", false},               {"region", false},
};

Result read_otlp(OtlpConfig& o, const Value& v) {
  return toml::read_record(v, {"OtlpConfig", kOtlpFields, true}, [&](std::size_t i, const Value& f) -> Result {
    switch (i) {
      case 0: return assign(o.enabled, toml::read_bool(f));
      case 1: return read_endpoint(o.endpoint, f);
      case 2: return assign(o.logs_enabled, toml::read_bool(f));
      case 3: return read_endpoint(o.logs_endpoint, f);
      case 4: return assign(o.traces_enabled, toml::read_bool(f));
      case 5: return read_endpoint(o.traces_endpoint, f);
      case 6: return read_trace_sample_ratio(o.trace_sample_ratio, f);
      case 7:
        return read_seconds(o.export_interval_seconds, f, 10, 3600, "OTLP export interval must be between 10 and 3600 seconds");
      case 8: return read_seconds(o.export_timeout_seconds, f, 1, 30, "OTLP export timeout must be between 1 and 30 seconds");
      case 9: return read_resource_label(o.instance_id, f);
      case 10: return read_resource_label(o.site, f);
      default: return read_resource_label(o.region, f);
    }
  });
}

constexpr toml::Field kStatsFields[] = {
    {"enabled", false},  {"host", true},              {"port", false},
    {"json_metrics_only", false}, {"autostart", false}, {"metrics_whitelist", false},
    {"admin_public_keys", false}, {"otlp", false},
};

}  // namespace

Result read_stats(StatsConfig& s, const Value& v) {
  return toml::read_record(v, {"StatsConfig", kStatsFields, true}, [&](std::size_t i, const Value& f) -> Result {
    switch (i) {
      case 0: return assign(s.enabled, toml::read_bool(f));
      case 1: return assign(s.host, toml::read_string(f));
      case 2: {
        auto port = toml::read_unsigned(f, 65535, "u16");
        if (!port) return std::unexpected(port.error());
        s.port = static_cast<std::uint16_t>(*port);
        return {};
      }
      case 3: return assign(s.json_metrics_only, toml::read_bool(f));
      case 4: return assign(s.autostart, toml::read_bool(f));
      case 5: return assign(s.metrics_whitelist, toml::read_strings(f));
      case 6: return assign(s.admin_public_keys, toml::read_strings(f));
      default: return read_otlp(s.otlp, f);
    }
  });
}

}  // namespace relay_lib::config
