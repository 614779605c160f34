// Reading the input of an administration request into its request type: the JSON body of a POST
// route, or the query of the two GET routes that take one. A request that cannot be read gets a
// one-line plain-text answer that the route sends unchanged: 415 for a content type that is not
// JSON, 413 for a body over 4,096 bytes, 400 for JSON that does not parse (and for any query
// failure), 422 for JSON of the wrong shape. Decoding happens before any session check, so an
// unauthenticated request with a bad body hears about its body.
//
// Reading is strict and in reading order: the first failure met is the one reported, with the
// member (and array position) it lies at and the line and column where reading stopped. Unknown
// and repeated members are refused, optional members may be absent or null, enumeration words are
// lower case and case-sensitive, and a structure may also come as an array of its member values
// in declaration order.
//
//   auto login = decode_json_body<Login>(content_type, request.body());
//   if (!login) return plain_text(login.error().status, login.error().body);
//   use(login->password.text());
//   auto query = decode_query<PairingQuery>(request.target());   // "?revision=+7" gives 7
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/home_runtime/password_access.h"
#include "ostrevane_host/web_admin/network/network.h"

namespace ostrevane_host::web_admin {

struct BodyRejection {
  unsigned status;  // 400, 413, 415 or 422
  std::string body;
  friend bool operator==(const BodyRejection&, const BodyRejection&) = default;
};

// A submitted secret (a password, a setup token): owned, and wiped when it goes.
using Secret = mesh_vpn::home_runtime::password_access::CandidatePassword;

// "application/json" or "application/<subtype>+json", any letter case, parameters ignored; the
// header must be visible ASCII (tabs allowed).
bool json_content_type(std::optional<std::string_view> content_type);

// The answer to a JSON route whose body is longer than 4,096 bytes, given before the body is
// read: the content type is judged first (415), then the length (413).
BodyRejection oversized_body(std::optional<std::string_view> content_type);

// The request types, one for each route that reads a body or a query.
struct Login {  // POST /api/login
  Secret password;
};
struct SetupRequest {  // POST /api/setup/password
  Secret token;
  std::optional<Secret> password;  // none: passwordless local administration
};
namespace host_access {
struct Choice {  // POST /api/access
  mesh_vpn::config::HostAccessMode host_access;
};
}  // namespace host_access
namespace file_sharing {
struct Choice {  // POST /api/file-sharing
  bool enabled;
};
}  // namespace file_sharing
namespace home_network {
struct Choice {  // POST /api/home-network
  std::optional<std::string> interface;  // none: chosen automatically
};
}  // namespace home_network
struct Rename {  // POST /api/host-name
  std::string name;
};
struct DnsRequest {  // POST /api/dns; the list may be empty
  std::vector<common::ip_network::IpAddress> dns_servers;
};
struct AccessPasswordChange {  // POST /api/password-access, tagged by `action`
  enum class Action { Set, Clear };
  Action action;
  std::optional<Secret> password;  // with Set only
};
struct FirewallRequest {  // POST /api/firewall
  enum class Action { Allow, Remove };
  Action action;
};
// POST /api/network decodes into network::Settings (the network is kept as written).
struct Cancellation {  // POST /api/devices/pairing/cancel
  std::string invitation_id;
};
struct Decision {  // POST /api/devices/pairing/decision
  std::string pair_id;
  std::optional<std::string> digest;
  std::optional<bool> reject;
};
struct LauncherQuery {  // GET /api/launcher
  std::string nonce;
};
struct PairingQuery {  // GET /api/devices/pairing
  std::optional<std::uint64_t> revision;
};

// One instance for each body type above (and network::Settings).
template <typename T>
common::Result<T, BodyRejection> decode_json_body(std::optional<std::string_view> content_type, std::string_view body);
// The tagged body is read by a reader of its own (declared here, so that no caller instantiates
// the structure reader for it).
template <>
common::Result<AccessPasswordChange, BodyRejection> decode_json_body<AccessPasswordChange>(
    std::optional<std::string_view> content_type, std::string_view body);

// The query of `target` (what follows its first "?"), form-encoded. LauncherQuery, PairingQuery.
template <typename T>
common::Result<T, BodyRejection> decode_query(std::string_view target);

}  // namespace ostrevane_host::web_admin
