#include "vantor_client_lib/network/socket_text.h"

#include <charconv>

namespace vantor_client_lib::network {

std::optional<quic::core::SocketAddress> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  auto ip = quic::core::IpAddress::parse(host);
  std::uint16_t number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!ip || ec != std::errc() || end != port.data() + port.size() || port.empty()) return std::nullopt;
  return quic::core::SocketAddress{*ip, number, 0, 0};
}


}  // namespace vantor_client_lib::network
