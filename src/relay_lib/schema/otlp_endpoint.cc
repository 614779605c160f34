#include "relay_lib/schema/otlp_endpoint.h"

namespace relay_lib::schema::otlp_endpoint {
namespace {

std::string_view authority_of(std::string_view rest) { return rest.substr(0, rest.find_first_of("/?#")); }

}  // namespace

bool has_valid_authority(std::string_view rest) {
  std::string_view authority = authority_of(rest);
  return !authority.empty() && authority.find('@') == std::string_view::npos &&
         authority.find_first_of(" \t\n\f\r") == std::string_view::npos;
}

bool is_https(std::string_view endpoint) {
  return endpoint.size() >= 8 && endpoint.substr(0, 8) == "https://" && has_valid_authority(endpoint.substr(8));
}

bool is_loopback_http(std::string_view endpoint) {
  if (endpoint.size() < 7 || endpoint.substr(0, 7) != "http://") return false;
  std::string_view rest = endpoint.substr(7);
  if (!has_valid_authority(rest)) return false;
  std::string_view authority = authority_of(rest);
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (authority == name) return true;
    if (authority.size() > name.size() && authority.substr(0, name.size()) == name && authority[name.size()] == ':') {
      return true;
    }
  }
  return false;
}

std::string_view telemetry_host() { return "telemetry.vantor.example"; }

std::string default_metrics_endpoint() { return "https://" + std::string(telemetry_host()) + "/metrics"; }

}  // namespace relay_lib::schema::otlp_endpoint
