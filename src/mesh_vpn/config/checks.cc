/*
 * Decides whether a VPN configuration may be stored and whether it may be run, and moves it
 * between memory and its file. check_general holds the rules that load, save and validate share;
 * validate adds the rules for starting a run, such as a password or an allowed-device list. The
 * Home policy checks are reached from check_general when home_host is set. Checks return the first
 * broken rule as an error, so the order of the tests decides which message the user sees.
 */
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/result.h"
#include "common/utf8.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/addresses.h"
#include "mesh_vpn/home_policy.h"
#include "mesh_vpn/secret_store.h"
#include "platform/private_file.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace mesh_vpn::config {

using common::ip_network::IpAddress;
using common::ip_network::IpNetwork;

namespace {

using common::utf8::code_points;
using common::utf8::is_control;
using common::utf8::is_white_space;
using common::utf8::trim_white_space;

std::unexpected<VpnError> fail(std::string text) { return std::unexpected(VpnError::config(std::move(text))); }

bool is_tunnel_address(const IpAddress& a) {
  static const IpNetwork kV4{boost::asio::ip::make_address("10.77.0.0"), 24};
  static const IpNetwork kV6{boost::asio::ip::make_address("fd77:a7c1:5e3b::"), 48};
  return a.is_v4() ? kV4.contains(a) : kV6.contains(a);
}

bool refused_dns_server(const IpAddress& a) {
  // A server inside the tunnel range is refused along with addresses that cannot name a single
  // host.
  if (a.is_unspecified() || a.is_multicast() || is_tunnel_address(a)) return true;
  return a.is_v4() && a.to_v4() == boost::asio::ip::address_v4::broadcast();
}

bool is_plain_interface_name(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

common::Result<void, VpnError> validate_home_display_name(std::string_view name) {
  auto chars = code_points(name);
  // The limit counts bytes, not characters: 24 two-byte letters make 48 bytes and pass, 25 make 50
  // and fail. Text that does not decode is refused too.
  if (name.empty() || name.size() > 48 || !chars) return fail("Home display name is invalid");
  for (char32_t c : *chars) {
    if (is_control(c)) return fail("Home display name is invalid");
  }
  return {};
}

common::Result<void, VpnError> validate_approved_networks(const HostHomePolicy& policy) {
  using addresses::add_within;
  using addresses::address_count;
  using addresses::Uint128;
  if (auto r = validate_home_display_name(policy.display_name); !r) return r;
  if (auto r = policy.selected_interface.validate(); !r) return r;
  // A strict home-only session carries the approved networks and two host routes within its
  // 64-route limit, so more than 62 could never be admitted.
  if (auto r = home_policy::validate_route_list("Home approved networks", policy.approved_networks,
                                                kMaxApprovedNetworks, false);
      !r)
    return r;
  // Without this test an empty list would get through the size loop below, which would have
  // nothing to add up.
  if (policy.approved_networks.empty()) return fail("Home policy requires an approved network");
  Uint128 v4 = 0;
  Uint128 v6 = 0;
  for (const auto& network : policy.approved_networks) {
    bool within = network.is_ipv4() ? add_within(v4, address_count(network), Uint128{1} << 24)
                                    : add_within(v6, address_count(network), Uint128{1} << 96);
    if (!within) return fail("Home approved networks are wider than a home network");
  }
  return check_protected_endpoints_and_overlap(policy);
}

common::Result<void, VpnError> check_protected_endpoints_and_overlap(const HostHomePolicy& policy) {
  if (auto r = home_policy::validate_strict_resolver(policy.strict_resolver, policy.loopback_resolver_explicitly_accepted); !r)
    return r;
  // The host knows no client here: each network is checked on its own.
  return home_policy::check_against_client(policy, HomeClientContext{});
}

common::Result<void, VpnError> OstrevaneHostConfig::check_display_name(std::string_view name) {
  auto chars = code_points(name);
  // The limit here is 64 code points, however many bytes they take. The empty test must stay ahead
  // of front() and back(), which are undefined on an empty sequence.
  bool ok = chars && !chars->empty() && chars->size() <= 64 && !is_white_space(chars->front()) &&
            !is_white_space(chars->back());
  if (ok) {
    for (char32_t c : *chars) ok = ok && !is_control(c);
  }
  if (!ok) return fail("Ostrevane display name is invalid");
  return {};
}

common::Result<void, VpnError> AppConfig::check_routes(const std::vector<IpNetwork>& routes) {
  std::vector<IpNetwork> seen;
  for (const auto& route : routes) {
    IpNetwork network = route.masked();
    if (std::find(seen.begin(), seen.end(), network) != seen.end()) {
      return fail(fmt::format("duplicate routes: {}", network.to_string()));
    }
    seen.push_back(network);
  }
  return {};
}

// Checks that the text parses as a verifying key and drops the key. The label names the field in
// the error.
common::Result<void, VpnError> AppConfig::parse_identity_field(std::string_view text, std::string_view label) {
  auto key = relay_lib::crypto::asymmetric::parse_verifying_key(text);
  if (!key) return fail(fmt::format("invalid {}: {}", label, key.error()));
  return {};
}

// These rules must not demand what is supplied at start time, because load and save apply them as
// well. A missing start password is therefore left to validate().
common::Result<void, VpnError> AppConfig::check_general() const {
  if (dns_servers.size() > 4) return fail("too many DNS server overrides");
  for (auto it = dns_servers.begin(); it != dns_servers.end(); ++it) {
    // The search covers the entries before this one and returns `it` when none is equal. For A, B,
    // A the third entry finds the first and is refused.
    if (refused_dns_server(*it) || std::find(dns_servers.begin(), it, *it) != it) {
      return fail("invalid or duplicate DNS server override");
    }
  }
  // A management section is refused in both modes; the mode selects the message.
  if (management) {
    if (mode == VpnMode::Gateway) {
      return fail(
          "Managed updates are available only for Linux system Ostrevane hosts. Remove [management] from this "
          "configuration.");
    }
    return fail("management requires gateway mode");
  }
  if (ostrevane) {
    if (mode == VpnMode::Client) return fail("Ostrevane registration requires gateway mode");
    // A value-initialized identifier counts as not set.
    if (ostrevane->host_id == common::uuid::Uuid{}) return fail("Ostrevane host identifier is invalid");
    if (auto r = OstrevaneHostConfig::check_display_name(ostrevane->display_name); !r) return r;
  }
  if (!is_plain_interface_name(interface_name)) {
    return fail("interface name must be 1-15 ASCII letters, digits, '-' or '_'");
  }
  if (mtu < 1280 || mtu > 1500) return fail("MTU must be 1280-1500");
  if (auto r = check_routes(routes); !r) return r;

  // A start password without the flag also counts as password mode, so it cannot slip into a Home
  // or Ostrevane configuration unnoticed.
  bool password_mode = password_required || !start_password.empty();
  bool plain_gateway = mode == VpnMode::Gateway && !home_client && !home_host && !ostrevane;
  if (password_mode && !plain_gateway) {
    return fail(
        "Shared VPN passwords were removed. Upgrade this host with the Ostrevane installer or pair this device with "
        "its host again.");
  }
  // Password mode got past the test above only as a plain gateway, so from here on this is true
  // exactly when the mode is Gateway.
  bool gateway_role = password_mode || mode == VpnMode::Gateway;
  if (host_forwarding == HostForwarding::Kernel && !(gateway_role && home_host)) {
    return fail("Native TUN host forwarding applies only to a Ostrevane host with a Home network.");
  }
  constexpr std::string_view kRoleMismatch = "Home client and host configuration do not match the VPN role";
  bool gateway_path = gateway_role;
  // A Home client excludes both the gateway role and a host policy. With neither record present,
  // the role alone picks the path below.
  if (home_client) {
    if (gateway_role || home_host) return fail(std::string(kRoleMismatch));
    gateway_path = false;
  } else if (home_host) {
    if (!gateway_role) return fail(std::string(kRoleMismatch));
    if (auto r = validate_approved_networks(*home_host); !r) return r;
    gateway_path = true;
  }
  // Hosts are checked for the devices they list, clients for the one gateway they trust. The list
  // is checked even while whitelist_enabled is off, and duplicates are found by exact text.
  if (gateway_path) {
    std::set<std::string> seen;
    for (const auto& entry : whitelist) {
      if (auto r = parse_identity_field(entry, "whitelist identity"); !r) return r;
      if (!seen.insert(entry).second) return fail(fmt::format("duplicate whitelist identity: {}", entry));
    }
  } else {
    if (!gateway_identity) return fail("client gateway identity is required");
    if (auto r = parse_identity_field(*gateway_identity, "gateway identity"); !r) return r;
  }
  return {};
}

// Adds the start rules to the shared ones. It relies on check_general having run first, which has
// already ruled out a gateway that carries a client profile.
common::Result<void, VpnError> AppConfig::validate() const {
  if (auto r = check_general(); !r) return r;
  if (mode == VpnMode::Gateway) {
    bool plain_gateway = !home_client && !home_host && !ostrevane;
    if (plain_gateway) {
      if (!password_required && !whitelist_enabled) {
        return fail("A VPN gateway needs a password, an allowed-device list, or both.");
      }
      // Called for its error; the password itself is not used here. Without password_required it
      // succeeds with no value.
      if (auto r = gateway_password(); !r) return std::unexpected(r.error());
    } else if (!whitelist_enabled) {
      return fail("Home access requires the allowed-device list. Add devices through pairing or administrator approval.");
    }
  } else if (!home_client) {
    return fail("This connection uses the retired classic VPN profile. Pair this device with your Ostrevane host again.");
  }
  // The profile and the entered password must agree: password access without one is refused, and
  // so is a password given for a paired home.
  if (home_client && home_client->access == HomeClientAccess::Password) {
    if (!home_access_password) return fail("Enter the access password for this home before connecting.");
  } else if (home_access_password) {
    return fail("Only homes added with an access password can connect with one.");
  }
  return {};
}

// The returned view points into start_password, so it must not outlive this configuration or a
// change to that string. Lengths from 16 to 1024 bytes pass, both ends included.
common::Result<std::optional<std::string_view>, VpnError> AppConfig::gateway_password() const {
  if (!password_required) return std::optional<std::string_view>{};
  if (start_password.empty()) return fail("gateway password is required for this start");
  if (start_password.size() > 1024) return fail("VPN password exceeds 1024 bytes");
  if (start_password.size() < 16) return fail("gateway password must contain at least 16 UTF-8 bytes");
  return std::optional<std::string_view>(start_password);
}

// Trims each entry, skips blank ones and keeps the input order. Duplicates are compared after
// trimming, so "k" and " k " collide; one bad entry fails the whole list.
common::Result<std::vector<std::string>, VpnError> AppConfig::whitelist_identities(std::vector<std::string> entries) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    std::string text(trim_white_space(entry));
    if (text.empty()) continue;
    if (auto r = parse_identity_field(text, "client identity"); !r) return std::unexpected(r.error());
    if (!seen.insert(text).second) return fail(fmt::format("duplicate whitelist identity: {}", text));
    out.push_back(std::move(text));
  }
  return out;
}

common::Result<AppConfig, VpnError> AppConfig::load(const std::filesystem::path& path) {
  using platform::private_file::FailureKind;
  // Never follow a link and never block: a FIFO or device at the path is a read failure, not a hang.
  auto bytes = platform::private_file::read(path, kFileSizeLimit);
  if (!bytes) {
    const auto& failure = bytes.error();
    if (failure.kind == FailureKind::TooLarge) return fail(fmt::format("{} exceeds its size limit", path.string()));
    // Both kinds are reported with one fixed text in place of the underlying error.
    bool not_regular = failure.kind == FailureKind::Directory || failure.kind == FailureKind::NotRegular;
    auto e = not_regular ? common::IoError(EINVAL, "not a regular file") : failure.error;
    return fail(fmt::format("cannot read {}: {}", path.string(), e.text()));
  }
  std::string text(bytes->begin(), bytes->end());
  auto config = read_toml_text(text);
  if (!config) return fail(fmt::format("cannot parse {}: {}", path.string(), config.error()));
  // Without a password the device list is what guards a gateway, so it is switched on whatever the
  // file says. This comes before the check so that the checked record is the one returned.
  if (!config->password_required) config->whitelist_enabled = true;
  // Uses the shared rules, not validate(): a gateway that needs a password but has none yet must
  // still load.
  if (auto r = config->check_general(); !r) return std::unexpected(r.error());
  return *config;
}

common::Result<void, VpnError> AppConfig::save(const std::filesystem::path& path) const {
  if (auto r = check_general(); !r) return r;
  auto text = render_app_config(*this);
  if (!text) return fail(fmt::format("cannot encode configuration: {}", text.error()));
  if (auto r = platform::private_file::create_private_directories(path.parent_path()); !r) {
    // The directory that could not be made is named with the system's text.
    return std::unexpected(VpnError::io(common::IoError(r.error().error.code(), r.error().text())));
  }
  // Done before the new text is installed; a failure here returns without writing it.
  if (auto r = secret_store::remove_saved_password(path, std::nullopt); !r) return r;
  // The file is replaced, never written through: a link or a directory in its place is refused
  // before anything is written, and what it names is left alone.
  struct stat st {};
  // lstat looks at the link itself, where stat would report its target. If lstat fails, for
  // example because no file exists yet, the write goes ahead.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // Picks the error number whose system text describes what is in the way: a link gives ELOOP, a
    // directory EISDIR, and a FIFO or device EINVAL.
    const int code = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return fail(fmt::format("cannot install VPN configuration {}: {}", path.string(), common::IoError(code).text()));
  }
  return secret_store::write_atomically(path, *text, "VPN configuration");
}

}  // namespace mesh_vpn::config
