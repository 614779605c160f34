// The network-wide access control of the relay client: IP and public-key white- and blacklists
// with their switches; a built-in list of crawler and scanner addresses always joins the IP
// blacklist.
//
//   auto access = AccessControl::create(config.access_control);   // logs its counts
//   access.ip_blacklist().size();                                  // 95 with the compiled-in text
//   if (!access.admits_pub_key(owner_text)) refuse("session packet owner is denied by access policy");
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay_lib/config/network_config.h"

namespace relay_lib::access_control {

// Adds each configured address text, trimmed of Unicode white space, in its standard form (so
// that ::1 and 0:0:0:0:0:0:0:1 are one entry); a text that is no plain address (a prefix, a port,
// brackets) is skipped with a warning.
void load_address_list(const std::vector<std::string>& entries, std::set<std::string>& set);

class AccessControl {
 public:
  static AccessControl create(const config::AccessControlConfig& config);
  // The value of empty lists with the default switches (IP whitelist off, IP blacklist on,
  // key whitelist off, key blacklist on), as the VPN engine builds it at start.
  static AccessControl default_policy();

  // The public-key rule: admitted when the key whitelist is off or lists the identity text, and
  // the key blacklist is off or does not list it. A whitelist switched on and empty admits nobody.
  bool admits_pub_key(std::string_view identity) const;

  // Address texts in their standard form.
  const std::set<std::string>& ip_whitelist() const { return ip_whitelist_; }
  const std::set<std::string>& ip_blacklist() const { return ip_blacklist_; }
  std::set<std::string> pub_key_whitelist() const { return {pub_key_whitelist_.begin(), pub_key_whitelist_.end()}; }
  std::set<std::string> pub_key_blacklist() const { return {pub_key_blacklist_.begin(), pub_key_blacklist_.end()}; }
  bool ip_whitelist_enabled() const { return ip_whitelist_enabled_; }
  bool ip_blacklist_enabled() const { return ip_blacklist_enabled_; }
  bool pub_key_whitelist_enabled() const { return pub_key_whitelist_enabled_; }
  bool pub_key_blacklist_enabled() const { return pub_key_blacklist_enabled_; }

  // The built-in crawler and scanner addresses (placeholders from documentation ranges).
  static std::span<const std::string_view> builtin_blacklist();

 private:
  std::set<std::string> ip_whitelist_;
  std::set<std::string> ip_blacklist_;
  // Looked up by the sender's text of every received packet: without a key of their own.
  std::set<std::string, std::less<>> pub_key_whitelist_;
  std::set<std::string, std::less<>> pub_key_blacklist_;
  bool ip_whitelist_enabled_ = false;
  bool ip_blacklist_enabled_ = true;
  bool pub_key_whitelist_enabled_ = false;
  bool pub_key_blacklist_enabled_ = true;
};

// A policy of the VPN side: `allowed` (identity texts) as the key whitelist, switched on or off by
// the caller, and the other three switches off. Built with AccessControl::create, so it logs its
// counts and carries the built-in addresses like any other.
std::shared_ptr<const AccessControl> vpn_device_policy(std::vector<std::string> allowed, bool whitelist_enabled);

}  // namespace relay_lib::access_control
