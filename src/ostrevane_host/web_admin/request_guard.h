// The checks every administration request passes before its handler runs, and the headers every
// answer leaves with. The guard is split around the handler: `admit_request` refuses a request
// (HTTP version, source, Host, cross-site state change) or gives what the answer needs later;
// `answer_headers` stamps the security headers on the handler's answer. No sockets here: the
// server carries the request's parts in and the headers out.
//
//   auto admitted = admit_request(request, *lan, 58443);
//   if (!admitted) return bare(admitted.error());            // 403, 421, 500 or 505, empty
//   ... run the handler within admitted->deadline ...
//   auto headers = answer_headers(status, *admitted);        // or a bare 500
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "ostrevane_host/web_admin/authentication.h"
#include "ostrevane_host/web_admin/network/lan_state.h"

namespace ostrevane_host::web_admin {

// A connection's remote address: an IPv4 address, or none for any IPv6 address.
using RemoteAddress = std::optional<network::Ipv4>;

// Visible ASCII (0x20 to 0x7E) and tab only: what a Host or Origin value may hold.
bool visible(std::string_view text);

// 127.0.0.1 always; another IPv4 address only while the LAN listener serves and its allowed
// network holds the address; never an IPv6 address.
bool source_allowed(network::LanState& lan, const RemoteAddress& address);

// "<name>:<port>" with exactly the administration port in decimal and the name 127.0.0.1,
// localhost, or the LAN address while the LAN listener serves.
bool host_header_allowed(network::LanState& lan, std::uint16_t port, std::string_view host);

struct GuardedRequest {
  unsigned version = 11;             // 10 for HTTP/1.0, 11 for HTTP/1.1, 20 for HTTP/2.0
  std::optional<RemoteAddress> remote;  // none: the connection recorded no address
  std::string_view method;
  std::string_view target;           // as received, query included
  std::optional<std::string_view> host;    // the first Host header
  std::optional<std::string_view> origin;  // the first Origin header
  std::optional<authentication::CookieSecurity> security;
};

struct Admitted {
  std::chrono::seconds deadline{95};  // the handler's run time
  bool post = false;                  // a 2xx answer wakes whoever follows the host status
  std::string policy;                 // the Content-Security-Policy of the answer
};

inline constexpr std::chrono::seconds kHandlerDeadline{95};
inline constexpr std::chrono::seconds kFirewallDeadline{200};

// The refusal is the bare HTTP status to answer.
common::Result<Admitted, unsigned> admit_request(const GuardedRequest& request, network::LanState& lan,
                                                 std::uint16_t port);

using Headers = std::vector<std::pair<std::string_view, std::string>>;
// The headers to set on an answer of `status`, in order, each replacing the handler's own; a
// refusal is the bare 500 that replaces the whole answer (a policy that is no header value).
common::Result<Headers, unsigned> answer_headers(unsigned status, const Admitted& admitted);

}  // namespace ostrevane_host::web_admin
