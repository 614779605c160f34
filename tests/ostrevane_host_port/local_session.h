// A session of this computer's own visitor at the real host's administration (passwordless local
// administration, after `configure-admin --no-password`): the Cookie header line and the CSRF
// token, both empty when refused.
//
//   const auto [cookie, csrf] = local_session();
//   http_get(58443, "/api/devices/pairing", "POST", 20s, cookie + "x-ostrevane-csrf: " + csrf + "\r\n");
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ostrevane_host/loopback_http.h"

namespace ostrevane_host_port_test {

inline std::pair<std::string, std::string> local_session(std::uint16_t port = 58443) {
  using ostrevane_host_test::http_get;
  const auto session = http_get(port, "/api/local-session", "POST");
  const auto at = session.head.find("Set-Cookie: ");
  if (session.status != 204 || at == std::string::npos) return {};
  const auto value = at + std::string_view("Set-Cookie: ").size();
  const std::string cookie = "Cookie: " + session.head.substr(value, session.head.find_first_of(";\r", value) - value) + "\r\n";
  const auto status = http_get(port, "/api/status", "GET", std::chrono::seconds(5), cookie);
  auto document = nlohmann::json::parse(status.body, nullptr, false);
  if (status.status != 200 || document.is_discarded() || !document.contains("csrf")) return {};
  return {cookie, document["csrf"].get<std::string>()};
}

}  // namespace ostrevane_host_port_test
