/*
 * Refuses or admits a request by running its tests in a fixed order and returning the status of
 * the first that fails, so later steps can rely on earlier ones. The source and Host tests each
 * take their own snapshot of the LAN settings and refuse LAN addresses without an active one. What
 * admission derives from the request travels in Admitted to answer_headers, which puts the policy
 * on the answer.
 */
#include "ostrevane_host/web_admin/request_guard.h"

#include <charconv>

#include <fmt/format.h>

namespace ostrevane_host::web_admin {
namespace {

const network::Ipv4 kLoopback = network::Ipv4::loopback();

std::string_view path_of(std::string_view target) {
  auto path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

}  // namespace

bool visible(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return false;
  }
  return true;
}

bool source_allowed(network::LanState& lan, const RemoteAddress& address) {
  if (!address) return false;
  // Tested before the snapshot is taken, so local access does not depend on LAN state.
  if (*address == kLoopback) return true;
  auto state = network::settings_snapshot(lan);
  if (!state || !state->active || !state->settings.allowed_network) return false;
  return state->settings.allowed_network->contains(*address);
}

bool host_header_allowed(network::LanState& lan, std::uint16_t port, std::string_view host) {
  // The last colon splits name from port; a Host without a port is refused.
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto name = host.substr(0, colon);
  const auto digits = host.substr(colon + 1);
  if (digits != fmt::format("{}", port)) return false;  // no sign, no leading zero, no extra digit
  if (name == "127.0.0.1" || name == "localhost") return true;
  auto address = network::parse_ipv4(name);
  if (!address) return false;
  auto state = network::settings_snapshot(lan);
  return state && state->active && state->settings.address == *address;
}

common::Result<Admitted, unsigned> admit_request(const GuardedRequest& request, network::LanState& lan,
                                                 std::uint16_t port) {
  if (request.version != 10 && request.version != 11) return std::unexpected(505u);
  if (!request.remote) return std::unexpected(403u);
  if (!source_allowed(lan, *request.remote)) return std::unexpected(403u);
  if (!request.host || !visible(*request.host) || !host_header_allowed(lan, port, *request.host)) {
    return std::unexpected(421u);
  }
  if (!request.security) return std::unexpected(500u);
  if (request.method != "GET") {
    // Host has passed its test by now, so Origin is compared with it byte for byte. HEAD also
    // needs a matching Origin, and a missing one gives 403.
    const auto expected = fmt::format("{}://{}", authentication::origin_scheme(*request.security), *request.host);
    if (!request.origin || !visible(*request.origin) || *request.origin != expected) return std::unexpected(403u);
  }
  Admitted admitted;
  // The query is cut off first, so "/api/firewall?x" gets the longer deadline too.
  admitted.deadline = path_of(request.target) == "/api/firewall" ? kFirewallDeadline : kHandlerDeadline;
  admitted.post = request.method == "POST";
  admitted.policy = fmt::format(
      "default-src 'self'; connect-src 'self' {}://{}; script-src 'self'; style-src 'self'; object-src 'none'; "
      "frame-ancestors 'none'; base-uri 'none'; form-action 'self'",
      authentication::websocket_scheme(*request.security), *request.host);
  return admitted;
}

common::Result<Headers, unsigned> answer_headers(unsigned status, const Admitted& admitted) {
  // Bytes above 0x7f pass here, unlike in visible.
  for (unsigned char c : admitted.policy) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return std::unexpected(500u);
  }
  Headers headers;
  // An upgrade answer needs its own Connection header, which "close" would replace.
  if (status != 101) headers.emplace_back("Connection", "close");
  headers.emplace_back("Cache-Control", "no-store");
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  headers.emplace_back("Referrer-Policy", "no-referrer");
  headers.emplace_back("Content-Security-Policy", admitted.policy);
  return headers;
}

}  // namespace ostrevane_host::web_admin
