#include "mesh_vpn/userspace_gateway/dns.h"

#include <algorithm>
#include <string>

#include "common/log.h"

namespace mesh_vpn::userspace_gateway::dns {

namespace {

constexpr const char* kLog = "mesh_vpn::userspace_gateway::dns";
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::size_t kMaxOverrides = 4;

std::string list_text(const std::vector<common::ip_network::IpAddress>& servers) {
  std::string text = "[";
  for (const auto& server : servers) {
    if (text.size() > 1) text += ", ";
    text += server.to_string();
  }
  return text + "]";
}

bool usable_upstream(const common::ip_network::IpAddress& address) {
  if (address.is_v4()) {
    const auto a = address.to_v4().to_uint();
    return (a >> 28) != 0xe && a != 0 && a != 0xffffffff && (a >> 8) != 0x0a4d00;  // 10.77.0.0/24
  }
  const auto v6 = address.to_v6();
  const auto b = v6.to_bytes();
  const std::uint8_t tunnel[8] = {0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b, 0, 0};
  return !v6.is_unspecified() && b[0] != 0xff && !std::equal(tunnel, tunnel + 8, b.begin());
}

}  // namespace

common::Result<std::vector<common::ip_network::IpAddress>, VpnError> configure_servers(
    const std::vector<common::ip_network::IpAddress>& overrides) {
  if (overrides.size() > kMaxOverrides) return std::unexpected(VpnError::config("too many DNS server overrides"));
  std::vector<common::ip_network::IpAddress> servers;
  if (overrides.empty()) {
    servers = {boost::asio::ip::make_address_v4("1.1.1.1"), boost::asio::ip::make_address_v4("1.0.0.1")};
    common::log::info(kLog, "userspace gateway DNS proxy ready", {{"servers", list_text(servers)}});
    return servers;
  }
  for (const auto& server : overrides) {
    if (!usable_upstream(server)) {
      return std::unexpected(VpnError::config("invalid userspace gateway DNS server: " + server.to_string()));
    }
    if (std::find(servers.begin(), servers.end(), server) == servers.end()) servers.push_back(server);
  }
  common::log::info(kLog, "host DNS override ready", {{"servers", list_text(servers)}});
  return servers;
}

std::optional<std::vector<std::uint8_t>> empty_aaaa_answer(std::span<const std::uint8_t> message) {
  if (message.size() < 12 || (message[2] & 0x80) != 0) return std::nullopt;
  if (message[4] != 0 || message[5] != 1) return std::nullopt;
  // The question name: labels up to a zero byte, or up to a compression pointer that ends it.
  std::size_t at = 12;
  for (;;) {
    if (at >= message.size()) return std::nullopt;
    const std::uint8_t b = message[at];
    if (b == 0) {
      at += 1;
      break;
    }
    if (b >= 192) {
      if (at + 1 >= message.size()) return std::nullopt;
      at += 2;
      break;
    }
    if (b >= 64) return std::nullopt;
    if (message.size() - at - 1 < b) return std::nullopt;
    at += 1 + b;
  }
  if (message.size() - at < 4) return std::nullopt;
  const std::uint16_t type = static_cast<std::uint16_t>(message[at] << 8 | message[at + 1]);
  if (type != kTypeAaaa) return std::nullopt;
  at += 4;
  std::vector<std::uint8_t> answer(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(at));
  answer[2] = static_cast<std::uint8_t>(0x80 | (message[2] & 0x01));
  answer[3] = 0x80;
  for (std::size_t i = 6; i < 12; ++i) answer[i] = 0;
  return answer;
}

}  // namespace mesh_vpn::userspace_gateway::dns
