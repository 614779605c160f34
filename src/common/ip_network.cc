/*
 * Converts, parses and compares IP addresses and networks. Both families share a 16-byte form,
 * most significant byte first, in which with_prefix clears or sets the host bits; masked, first,
 * last and overlaps rest on it. contains answers the same range question straight from the address
 * bits, so the two must treat out-of-range prefix lengths alike. Parsing goes through
 * parse_address, which reports failure as nullopt.
 */
#include "common/ip_network.h"

#include <algorithm>

#include <fmt/format.h>

namespace common::ip_network {
namespace ip = boost::asio::ip;

namespace {

std::array<std::uint8_t, 16> with_prefix(const IpNetwork& n, bool set_host_bits) {
  auto bytes = address_bytes16(n.address);
  std::size_t offset = n.is_ipv4() ? 12 : 0;
  std::size_t width = n.is_ipv4() ? 32 : 128;
  // A length of 0 or above the width keeps no bit: IPv4 with 40 spans the whole family, as with 0.
  std::size_t keep = n.prefix_length >= 1 && n.prefix_length <= width ? n.prefix_length : 0;
  for (std::size_t bit = keep; bit < width; ++bit) {
    auto& byte = bytes[offset + bit / 8];
    auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    byte = set_host_bits ? static_cast<std::uint8_t>(byte | mask) : static_cast<std::uint8_t>(byte & ~mask);
  }
  return bytes;
}

}  // namespace

std::array<std::uint8_t, 16> address_bytes16(const IpAddress& a) {
  std::array<std::uint8_t, 16> out{};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin() + 12);
  } else {
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
  }
  return out;
}

IpAddress ipv4_from_u32(std::uint32_t value) { return boost::asio::ip::address_v4(value); }
// to_v4() throws for an IPv6 address, so `a` must be IPv4.
std::uint32_t ipv4_to_u32(const IpAddress& a) { return a.to_v4().to_uint(); }
IpAddress ipv6_from_bytes(std::span<const std::uint8_t, 16> bytes) {
  boost::asio::ip::address_v6::bytes_type b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return boost::asio::ip::address_v6(b);
}

bool IpNetwork::is_canonical() const {
  return prefix_length <= max_prefix() && masked().address == address;
}

IpNetwork IpNetwork::masked() const {
  auto bytes = with_prefix(*this, false);
  if (is_ipv4()) {
    return IpNetwork{boost::asio::ip::address_v4({bytes[12], bytes[13], bytes[14], bytes[15]}), prefix_length};
  }
  return IpNetwork{ipv6_from_bytes(std::span<const std::uint8_t, 16>(bytes)), prefix_length};
}

std::array<std::uint8_t, 16> IpNetwork::first() const { return with_prefix(*this, false); }
std::array<std::uint8_t, 16> IpNetwork::last() const { return with_prefix(*this, true); }

bool IpNetwork::overlaps(const IpNetwork& other) const {
  if (is_ipv4() != other.is_ipv4()) return false;
  // Arrays compare byte by byte from the front, which here is numeric order.
  return first() <= other.last() && other.first() <= last();
}

// Called for every packet against each reserved and routed network: the address's leading bits
// compared with the network's, as first() <= a <= last() would, without building either bound.
bool IpNetwork::contains(const IpAddress& a) const {
  if (a.is_v4() != is_ipv4()) return false;
  const unsigned width = max_prefix();
  // A prefix outside 1..width keeps no bit, as with_prefix() has it.
  const unsigned keep = prefix_length >= 1 && prefix_length <= width ? prefix_length : 0;
  if (keep == 0) return true;
  if (is_ipv4()) {
    // Shifting 32 bits by 32 is undefined, so /32 has its own mask; /20 gives 0xFFFFF000.
    const std::uint32_t mask = keep == 32 ? ~std::uint32_t{0} : ~(~std::uint32_t{0} >> keep);
    return ((a.to_v4().to_uint() ^ address.to_v4().to_uint()) & mask) == 0;
  }
  const auto x = a.to_v6().to_bytes();
  const auto y = address.to_v6().to_bytes();
  const std::size_t whole = keep / 8;
  if (!std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(whole), y.begin())) return false;
  const unsigned rest = keep % 8;
  // Needed for /128, where `whole` is 16 and x[16] would lie past the end.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFFu << (8 - rest));
  return ((x[whole] ^ y[whole]) & mask) == 0;
}

std::string IpNetwork::to_string() const { return fmt::format("{}/{}", address.to_string(), prefix_length); }

std::optional<IpAddress> parse_address(std::string_view text) {
  // The C parser would stop at a zero byte and accept what comes before it.
  if (text.empty() || text.find('%') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  std::string copy(text);
  IpAddress a = text.find(':') == std::string_view::npos ? IpAddress(ip::make_address_v4(copy, ec))
                                                         : IpAddress(ip::make_address_v6(copy, ec));
  if (ec) return std::nullopt;
  return a;
}

std::optional<ip::address_v4> parse_ipv4(std::string_view text) {
  auto a = parse_address(text);
  if (!a || !a->is_v4()) return std::nullopt;
  return a->to_v4();
}

std::optional<IpNetwork> parse_network(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parse_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  // Decimal digits, leading zeros allowed, never above the family's width.
  auto digits = text.substr(slash + 1);
  const unsigned width = address->is_v4() ? 32 : 128;
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  unsigned prefix = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(ch - '0');
    // Tested at each digit, so the number stays small and fits uint8_t: 129 fails at its 9.
    if (prefix > width) return std::nullopt;
  }
  return IpNetwork{*address, static_cast<std::uint8_t>(prefix)};
}

}  // namespace common::ip_network
