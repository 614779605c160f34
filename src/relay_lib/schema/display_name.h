// The one rule for names that Home members show each other (device names, member names):
// short, printable, no surrounding white space, nothing that looks like a URL, a credential
// assignment or a network address.
//
//   if (!schema::validate_display_name(name)) return std::unexpected(VpnError::protocol("device name is invalid"));
//   display_name::parses_as_ip_network("10.0.0.0/8");   // true
#pragma once

#include <string_view>

#include "common/result.h"

namespace relay_lib::schema {

// The rejection of a display name; it carries no detail, each caller words its own error.
struct InvalidDisplayName {
  friend bool operator==(InvalidDisplayName, InvalidDisplayName) = default;
};

// Checks a UTF-8 name; the character properties are those of Unicode 15.1.
common::Result<void, InvalidDisplayName> validate_display_name(std::string_view name);

namespace display_name {

// True when some token of `text` (split at white space and "[](),;"), or the part of a token
// before its first ":", is an IP address or network.
bool contains_network_address(std::string_view text);

// True when the whole text is an IPv4 address (optionally with a prefix length, netmask or
// wildcard mask) or an IPv6 address (optionally with a zone and a prefix length).
bool parses_as_ip_network(std::string_view text);

}  // namespace display_name
}  // namespace relay_lib::schema
