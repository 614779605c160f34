/*
 * Builds node records and turns address text into a host and port. Parsing runs in two passes: a
 * strict socket address first, then a looser split at the last colon that strips brackets and
 * accepts host names. A failed strict pass is therefore no error yet; text is refused when the
 * second pass fails too or the port is 0.
 */
#include "relay_lib/dht/routing.h"

#include <boost/asio/ip/address.hpp>

#include "common/time.h"

namespace relay_lib::dht::routing {

RoutingEntry new_entry(std::string identity, std::string address, std::uint16_t port, std::uint8_t node_kind) {
  return RoutingEntry{.identity = std::move(identity),
                      .address = std::move(address),
                      .secondary_address = std::nullopt,
                      .built_at_secs = common::time::unix_time_seconds().value_or(0),
                      .aux_1 = 0,
                      .aux_2 = 0,
                      .port = port,
                      .is_relay = node_kind == kRelay,
                      .node_kind = node_kind};
}

namespace {

// A port as the notices write it: decimal, an optional leading "+", within 16 bits.
std::optional<std::uint16_t> port_of(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Five digits hold the sum to 99999, well inside 32 bits, and the later check drops 65536 to
  // 99999. Padding counts, so "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<boost::asio::ip::address> ip_of(std::string_view text) {
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  return address;
}

// An IPv4 "a.b.c.d:port" or IPv6 "[v6]:port" socket address (the port digits only).
std::optional<NodeAddress> socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.front() == '+') return std::nullopt;
  auto port = port_of(port_text);
  if (!port) return std::nullopt;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto ip = ip_of(host);
  // IPv6 needs brackets here and IPv4 must have none. "2001:db8::1:443" fails this test, then the
  // looser pass reads it as host 2001:db8::1, port 443.
  if (!ip || ip->is_v6() != bracketed) return std::nullopt;
  return NodeAddress{.host = ip->to_string(), .port = *port, .hostname = std::nullopt};
}

}  // namespace

std::optional<NodeAddress> parse_node_address(std::string_view text) {
  auto parsed = socket_address(text);
  if (!parsed) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    auto port = port_of(text.substr(colon + 1));
    if (!port) return std::nullopt;
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    // Stripping can use up the whole host, as with "[]:80".
    if (host.empty()) return std::nullopt;
    parsed = NodeAddress{.host = std::string(host), .port = *port, .hostname = std::nullopt};
    // An IP literal is stored in the library's own spelling, so "2001:DB8::1" becomes
    // "2001:db8::1"; a host name keeps the spelling it came with.
    if (auto ip = ip_of(host)) {
      parsed->host = ip->to_string();
    } else {
      parsed->hostname = parsed->host;
    }
  }
  if (parsed->port == 0) return std::nullopt;
  return parsed;
}

}  // namespace relay_lib::dht::routing
