#include "relay_lib/access_control.h"

#include <array>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/utf8.h"

namespace relay_lib::access_control {
namespace {

constexpr std::string_view kTarget = "relay_lib::access_control";

// 95 addresses of the documentation range 203.0.113.0/24: the deployment supplies the real list.
constexpr std::array<std::string_view, 95> kBuiltinBlacklist{
    "203.0.113.1",
    "203.0.113.2",
    "203.0.113.3",
    "203.0.113.4",
    "203.0.113.5",
    "203.0.113.6",
    "203.0.113.7",
    "203.0.113.8",
    "203.0.113.9",
    "203.0.113.10",
    "203.0.113.11",
    "203.0.113.12",
    "203.0.113.13",
    "203.0.113.14",
    "203.0.113.15",
    "203.0.113.16",
    "203.0.113.17",
    "203.0.113.18",
    "203.0.113.19",
    "203.0.113.20",
    "203.0.113.21",
    "203.0.113.22",
    "203.0.113.23",
    "203.0.113.24",
    "203.0.113.25",
    "203.0.113.26",
    "203.0.113.27",
    "203.0.113.28",
    "203.0.113.29",
    "203.0.113.30",
    "203.0.113.31",
    "203.0.113.32",
    "203.0.113.33",
    "203.0.113.34",
    "203.0.113.35",
    "203.0.113.36",
    "203.0.113.37",
    "203.0.113.38",
    "203.0.113.39",
    "203.0.113.40",
    "203.0.113.41",
    "203.0.113.42",
    "203.0.113.43",
    "203.0.113.44",
    "203.0.113.45",
    "203.0.113.46",
    "203.0.113.47",
    "203.0.113.48",
    "203.0.113.49",
    "203.0.113.50",
    "203.0.113.51",
    "203.0.113.52",
    "203.0.113.53",
    "203.0.113.54",
    "203.0.113.55",
    "203.0.113.56",
    "203.0.113.57",
    "203.0.113.58",
    "203.0.113.59",
    "203.0.113.60",
    "203.0.113.61",
    "203.0.113.62",
    "203.0.113.63",
    "203.0.113.64",
    "203.0.113.65",
    "203.0.113.66",
    "203.0.113.67",
    "203.0.113.68",
    "203.0.113.69",
    "203.0.113.70",
    "203.0.113.71",
    "203.0.113.72",
    "203.0.113.73",
    "203.0.113.74",
    "203.0.113.75",
    "203.0.113.76",
    "203.0.113.77",
    "203.0.113.78",
    "203.0.113.79",
    "203.0.113.80",
    "203.0.113.81",
    "203.0.113.82",
    "203.0.113.83",
    "203.0.113.84",
    "203.0.113.85",
    "203.0.113.86",
    "203.0.113.87",
    "203.0.113.88",
    "203.0.113.89",
    "203.0.113.90",
    "203.0.113.91",
    "203.0.113.92",
    "203.0.113.93",
    "203.0.113.94",
    "203.0.113.95",
};

}  // namespace

void load_address_list(const std::vector<std::string>& entries, std::set<std::string>& set) {
  for (const auto& entry : entries) {
    const std::string_view text = common::utf8::trim_white_space(entry);
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(text, ec);
    if (ec) {
      common::log::warn(kTarget, fmt::format("AccessControl: skipping invalid IP '{}': {}", text, "invalid IP address syntax"));
      continue;
    }
    set.insert(address.to_string());
  }
}

std::span<const std::string_view> AccessControl::builtin_blacklist() { return kBuiltinBlacklist; }

AccessControl AccessControl::create(const config::AccessControlConfig& config) {
  AccessControl a;
  load_address_list(config.ip_whitelist, a.ip_whitelist_);
  load_address_list(config.ip_blacklist, a.ip_blacklist_);
  for (auto address : kBuiltinBlacklist) a.ip_blacklist_.insert(std::string(address));
  a.pub_key_whitelist_ = {config.pub_key_whitelist.begin(), config.pub_key_whitelist.end()};
  a.pub_key_blacklist_ = {config.pub_key_blacklist.begin(), config.pub_key_blacklist.end()};
  a.ip_whitelist_enabled_ = config.ip_whitelist_enabled;
  a.ip_blacklist_enabled_ = config.ip_blacklist_enabled;
  a.pub_key_whitelist_enabled_ = config.pub_key_whitelist_enabled;
  a.pub_key_blacklist_enabled_ = config.pub_key_blacklist_enabled;
  common::log::info(kTarget, fmt::format("AccessControl initialised: ip_wl={}/{} ip_bl={}/{} pk_wl={}/{} pk_bl={}/{}",
                                         a.ip_whitelist_enabled_, a.ip_whitelist_.size(), a.ip_blacklist_enabled_,
                                         a.ip_blacklist_.size(), a.pub_key_whitelist_enabled_,
                                         a.pub_key_whitelist_.size(), a.pub_key_blacklist_enabled_,
                                         a.pub_key_blacklist_.size()));
  return a;
}

AccessControl AccessControl::default_policy() { return create(config::AccessControlConfig{}); }

bool AccessControl::admits_pub_key(std::string_view identity) const {
  return (!pub_key_whitelist_enabled_ || pub_key_whitelist_.contains(identity)) &&
         (!pub_key_blacklist_enabled_ || !pub_key_blacklist_.contains(identity));
}

std::shared_ptr<const AccessControl> vpn_device_policy(std::vector<std::string> allowed, bool whitelist_enabled) {
  config::AccessControlConfig config;
  config.pub_key_whitelist = std::move(allowed);
  config.ip_whitelist_enabled = false;
  config.ip_blacklist_enabled = false;
  config.pub_key_whitelist_enabled = whitelist_enabled;
  config.pub_key_blacklist_enabled = false;
  return std::make_shared<const AccessControl>(AccessControl::create(config));
}

}  // namespace relay_lib::access_control
