#include "quic/udp/transmit.h"

#include <algorithm>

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
  if (address.is_v4()) return true;
  const auto o = address.octets();
  return std::all_of(o.begin(), o.begin() + 10, [](std::uint8_t b) { return b == 0; }) && o[10] == 0xff &&
         o[11] == 0xff;
}

}  // namespace quic::udp
