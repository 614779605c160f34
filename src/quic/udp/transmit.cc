#include "quic/udp/transmit.h"

#include <fmt/format.h>

namespace quic::udp {

std::optional<EcnCodepoint> ecn_from_bits(std::uint8_t bits) {
  switch (bits & 0b11) {
    case 0b10:
      return EcnCodepoint::Ect0;
    case 0b01:
      return EcnCodepoint::Ect1;
    case 0b11:
      return EcnCodepoint::Ce;
    default:
      return std::nullopt;
  }
}

std::string_view ecn_name(EcnCodepoint ecn) {
  switch (ecn) {
    case EcnCodepoint::Ect0:
      return "Ect0";
    case EcnCodepoint::Ect1:
      return "Ect1";
    case EcnCodepoint::Ce:
      return "Ce";
  }
  return "Ect0";
}

bool is_ipv4_or_mapped(const IpAddress& address) {
  return address.is_v4() || address.to_v6().is_v4_mapped();
}

std::string to_string(const SocketAddress& address) {
  if (address.address().is_v4()) return fmt::format("{}:{}", address.address().to_string(), address.port());
  return fmt::format("[{}]:{}", address.address().to_string(), address.port());
}

}  // namespace quic::udp
