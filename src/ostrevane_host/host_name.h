// The host-name rule: which display names the host accepts, and the one operation that writes an
// accepted name into both display-name fields of the host configuration.
//
//   if (auto ok = host_name::check_host_name(name); !ok) return ok;   // the one refusal text
//   host_name::set_display_name(config, name);                        // Home policy and host record
//   host_name::apply_display_name(config, name);                      // the same, not validated
//   host_name::current_display_name(config);                          // "Ostrevane Home" by default
//   host_name::shown_display_name(config, saved_in_dns_toml);         // what the status shows
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"
#include "mesh_vpn/config/app_config.h"

namespace ostrevane_host::host_name {

inline constexpr std::string_view kRefusal = "Choose a short host name without control characters.";
inline constexpr std::string_view kDefaultDisplayName = "Ostrevane Home";

// Not empty, no leading or trailing Unicode white space, at most 48 bytes of UTF-8, no control
// character (U+0000 to U+001F, U+007F to U+009F).
common::Result<void, common::Error> check_host_name(std::string_view name);

// Checks the name and writes it into `home_host` and `ostrevane` where present; the configuration
// is not validated (a host start validates it once, after every saved setting is applied).
common::Result<void, common::Error> apply_display_name(mesh_vpn::config::AppConfig& config, std::string_view name);
// `apply_display_name`, then validates the whole configuration, for a name changed at run time.
// The configuration keeps the name even when that validation fails.
common::Result<void, common::Error> set_display_name(mesh_vpn::config::AppConfig& config, std::string_view name);

std::string current_display_name(const mesh_vpn::config::AppConfig& config);
// The name the status shows: `current_display_name`, except that a configuration with neither an
// account binding nor a home policy has no field for a name, and shows the one saved in dns.toml.
std::string shown_display_name(const mesh_vpn::config::AppConfig& config, const std::optional<std::string>& saved);

}  // namespace ostrevane_host::host_name
