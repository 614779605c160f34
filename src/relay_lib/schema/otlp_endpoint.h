// The endpoint rules of telemetry export: HTTPS anywhere, plain HTTP only to the local machine.
//
//   otlp_endpoint::is_https("https://telemetry.example/metrics");    // true
//   otlp_endpoint::is_loopback_http("http://localhost:4318/v1");     // true
#pragma once

#include <string>
#include <string_view>

namespace relay_lib::schema::otlp_endpoint {

// The authority (up to the first "/", "?" or "#") is not empty and holds no "@" and no ASCII
// white space.
bool has_valid_authority(std::string_view rest);
bool is_https(std::string_view endpoint);
// "http://" to localhost, 127.0.0.1 or [::1], alone or followed by ":".
bool is_loopback_http(std::string_view endpoint);
// The host of the default telemetry endpoints: a deployment setting.
std::string_view telemetry_host();
std::string default_metrics_endpoint();

}  // namespace relay_lib::schema::otlp_endpoint
