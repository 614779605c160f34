#include <cmath>
#include <limits>
#include <unordered_set>

#include "common/result.h"
#include "common/utf8.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/pow/policy.h"
#include "relay_lib/schema/otlp_endpoint.h"

namespace relay_lib::config {
namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// True when the text is UTF-8 without a control character (below U+0020, U+007F to U+009F);
// `edges_blank` tells whether it begins or ends with Unicode white space.
bool free_of_controls(std::string_view text, bool* edges_blank = nullptr) {
  auto chars = common::utf8::code_points(text);
  if (!chars) return false;
  for (char32_t c : *chars) {
    if (common::utf8::is_control(c)) return false;
  }
  if (edges_blank) {
    *edges_blank = !chars->empty() &&
                   (common::utf8::is_white_space(chars->front()) || common::utf8::is_white_space(chars->back()));
  }
  return true;
}

}  // namespace

BandwidthConfigInput::BandwidthConfigInput()
    : administrator_identities(default_administrator_identities()), identity_policy_path(default_identity_policy_path()) {}

std::vector<std::string> default_administrator_identities() {
  // Placeholder administrators of the deployment: public keys only.
  return {"-__WBbO8_7r2MVht0ELPQYqT65WICVzTBfJ1Z4YCq0I", "acwbTabwC-INe4YOb-N3Rs1AKP6dPZhcEALQKhXbwgg",
          "iimMFElFQy5FpJcv_0Nh5I48wjIJJXC5PbmVCk0zbhU"};
}

std::string default_identity_policy_path() { return "identity-bandwidth.redb"; }

BandwidthConfig BandwidthConfig::default_config() {
  auto resolved = from_input(BandwidthConfigInput{});
  return *resolved;
}

common::Result<std::uint64_t, std::string> mbit_to_bytes_per_second(double mbit) {
  if (!std::isfinite(mbit) || mbit < 0) return fail("bandwidth rate must be finite and nonnegative Mbit/s");
  double bytes = std::round(mbit * 125'000.0);
  if (bytes >= 18446744073709551616.0) return fail("bandwidth rate exceeds the representable bytes/s limit");
  if (mbit > 0 && bytes < 1) return fail("positive bandwidth rate must represent at least one byte/s");
  return static_cast<std::uint64_t>(bytes);
}

common::Result<BandwidthConfig, std::string> BandwidthConfig::from_input(const BandwidthConfigInput& in) {
  if (in.capacity_bytes_per_second && in.capacity_mbit_per_second) {
    return fail("bandwidth capacity must specify either bytes/s or Mbit/s");
  }
  BandwidthConfig c;
  if (in.capacity_bytes_per_second) {
    c.capacity_bytes_per_second = *in.capacity_bytes_per_second;
  } else if (in.capacity_mbit_per_second) {
    const auto& m = *in.capacity_mbit_per_second;
    auto bytes = mbit_to_bytes_per_second(m.whole ? static_cast<double>(m.whole_value) : m.fraction);
    if (!bytes) return std::unexpected(bytes.error());
    c.capacity_bytes_per_second = *bytes;
  } else {
    c.capacity_bytes_per_second = 125'000'000;
  }
  c.enabled = in.enabled;
  c.constant_capacity = in.constant_capacity;
  c.host_capacity_percent = in.host_capacity_percent;
  c.host_interface = in.host_interface;
  c.allocation_interval_milliseconds = in.allocation_interval_milliseconds;
  c.identity_state_ttl_seconds = in.identity_state_ttl_seconds;
  c.max_managed_identities = in.max_managed_identities;
  c.default_priority = in.default_priority;
  c.work_quantum_bytes = in.work_quantum_bytes;
  c.administrator_identities = in.administrator_identities;
  c.identity_policy_path = in.identity_policy_path;
  return c;
}

common::Result<void, std::string> BandwidthConfig::validate() const {
  if (identity_policy_path.empty() || !free_of_controls(identity_policy_path)) {
    return fail("bandwidth.identity_policy_path must be a valid nonempty path");
  }
  if (administrator_identities.size() > 64) return fail("bandwidth.administrator_identities exceeds 64 identities");
  std::unordered_set<std::string> seen(administrator_identities.size());
  for (const auto& text : administrator_identities) {
    auto key = crypto::asymmetric::parse_verifying_key(text);
    if (!key) return fail("bandwidth administrator must be a valid Ed25519 public key");
    if (key->text() != text) return fail("bandwidth administrator identity must be canonical");
    if (!seen.insert(text).second) return fail("bandwidth administrator identities must be unique");
  }
  if (enabled && capacity_bytes_per_second == 0) return fail("bandwidth.capacity_bytes_per_second must be greater than zero");
  if (host_capacity_percent < 1 || host_capacity_percent > 100) {
    return fail("bandwidth.host_capacity_percent must be between 1 and 100");
  }
  if (host_interface) {
    bool edges_blank = false;
    if (host_interface->empty() || host_interface->size() > 255 || !free_of_controls(*host_interface, &edges_blank) ||
        edges_blank) {
      return fail("bandwidth.host_interface is invalid");
    }
  }
  if (allocation_interval_milliseconds < 100 || allocation_interval_milliseconds > 60'000) {
    return fail("bandwidth.allocation_interval_milliseconds must be between 100 and 60000");
  }
  if (identity_state_ttl_seconds < 1 || identity_state_ttl_seconds > 86'400) {
    return fail("bandwidth.identity_state_ttl_seconds must be between 1 and 86400");
  }
  if (max_managed_identities < 1 || max_managed_identities > 65'536) {
    return fail("bandwidth.max_managed_identities must be between 1 and 65536");
  }
  if (enabled && capacity_bytes_per_second < max_managed_identities) {
    return fail("bandwidth.capacity_bytes_per_second must allow at least one byte per managed identity");
  }
  if (default_priority < 1 || default_priority > 1'000'000) {
    return fail("bandwidth.default_priority must be between 1 and 1000000");
  }
  if (work_quantum_bytes < 1'024 || work_quantum_bytes > 1'048'576) {
    return fail("bandwidth.work_quantum_bytes must be between 1024 and 1048576");
  }
  return {};
}

QuicConfig QuicConfig::default_record() {
  QuicConfig q;
  q.idle_timeout_ms = 60'000;
  q.keep_alive_interval_ms = 5'000;
  q.ipv6 = false;
  return q;
}

common::Result<void, std::string> QuicConfig::check_windows() const {
  const auto& f = flow_control;
  if (f.stream_receive_window_bytes == 0 || f.baseline_connection_receive_window_bytes == 0 ||
      f.connection_receive_window_bytes < f.stream_receive_window_bytes ||
      f.connection_receive_window_bytes < f.baseline_connection_receive_window_bytes) {
    return fail(
        "quic.flow_control requires positive windows and a high connection window at least as large as the stream and "
        "baseline windows");
  }
  if (max_concurrent_connections == 0) return fail("quic.max_concurrent_connections must be greater than zero");
  if (max_concurrent_uni_streams == UINT32_MAX || max_concurrent_bidi_streams == UINT32_MAX) {
    return fail("quic concurrent stream limits exceed transport range");
  }
  if (idle_timeout_ms < 1 || idle_timeout_ms > UINT32_MAX) return fail("quic.idle_timeout_ms must fit a positive transport timeout");
  if (send_window == 0) return fail("quic.send_window must be positive");
  if (max_block_size > f.baseline_connection_receive_window_bytes || max_block_size > f.stream_receive_window_bytes) {
    return fail("quic.max_block_size must not exceed the configured baseline connection or stream receive window");
  }
  std::uint64_t send_increment = send_window > 2'097'152 ? send_window - 2'097'152 : 0;
  std::uint64_t receive_increment =
      std::uint64_t{f.connection_receive_window_bytes} - f.baseline_connection_receive_window_bytes;
  std::uint64_t increment = 0;
  if (__builtin_add_overflow(send_increment, receive_increment, &increment)) {
    return fail("quic high send and receive window increments overflow");
  }
  if (increment > 0 && f.incremental_transport_credit_budget_bytes && *f.incremental_transport_credit_budget_bytes < increment) {
    return fail("quic.flow_control incremental budget must fund at least one high-credit connection");
  }
  return {};
}

common::Result<RelayTransportSettings, std::string> relay_transport_settings(const QuicConfig& quic,
                                                                            std::uint32_t connection_receive_window,
                                                                            std::uint64_t send_window) {
  if (auto r = quic.check_windows(); !r) return std::unexpected(r.error());
  RelayTransportSettings s;
  s.max_idle_timeout_ms = quic.idle_timeout_ms;
  s.keep_alive_interval_ms = quic.keep_alive_interval_ms;
  s.max_concurrent_bidi_streams = quic.max_concurrent_bidi_streams + 1;
  s.max_concurrent_uni_streams = quic.max_concurrent_uni_streams + 1;
  s.datagram_receive_buffer_bytes = quic.max_block_size / 64 + 16'384;
  s.stream_receive_window_bytes = quic.flow_control.stream_receive_window_bytes;
  s.connection_receive_window_bytes = connection_receive_window;
  s.send_window_bytes = send_window;
  s.initial_window_bytes = quic.initial_window;
  return s;
}

common::Result<RelayTransportSettings, std::string> relay_transport_settings(const QuicConfig& quic) {
  return relay_transport_settings(quic, quic.flow_control.connection_receive_window_bytes, quic.send_window);
}

RelayTransportSettings default_relay_transport_settings() {
  return *relay_transport_settings(QuicConfig::default_record(), 16'777'216, 8'388'608);
}

std::set<std::string> RoutingConfig::default_high_latency_relays() { return {"r2.vantor.example"}; }

std::uint64_t saturating_u64(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

CircuitSettings circuit_settings(const RoutingConfig& r) {
  return CircuitSettings{std::max<std::uint64_t>(r.max_circuits, 1), r.circuit_max_blocks,
                         std::max<std::uint64_t>(r.verify_timeout_secs, 1), saturating_u64(r.min_required_bps)};
}

std::string OtlpConfig::default_endpoint() { return schema::otlp_endpoint::default_metrics_endpoint(); }
std::string OtlpConfig::default_logs_endpoint() {
  return "https://" + std::string(schema::otlp_endpoint::telemetry_host()) + "/logs";
}
std::string OtlpConfig::default_traces_endpoint() {
  return "https://" + std::string(schema::otlp_endpoint::telemetry_host()) + "/traces";
}

OtlpConfig OtlpConfig::default_config() {
  OtlpConfig o;
  o.endpoint = default_endpoint();
  o.logs_endpoint = default_logs_endpoint();
  o.traces_endpoint = default_traces_endpoint();
  return o;
}

common::Result<void, std::string> NetworkConfig::validate() const {
  if (!std::isfinite(scaling.target_bps) || scaling.target_bps <= 0) {
    return fail("scaling.target_bps must be finite and greater than zero");
  }
  if (!std::isfinite(scaling.update_interval_seconds) || scaling.update_interval_seconds <= 0) {
    return fail("scaling.update_interval_seconds must be finite and greater than zero");
  }
  if (auto r = bandwidth.validate(); !r) return r;
  if (auto r = quic.check_windows(); !r) return r;
  if (auto policy = pow::policy::PowPolicy::build(difficulty); !policy) return fail(policy.error().text());
  return {};
}

}  // namespace relay_lib::config
