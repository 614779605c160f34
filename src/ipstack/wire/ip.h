// The stack's IP vocabulary: addresses, protocol numbers, checksum settings, and the checked
// views and parsed forms of the IPv4 header, the IPv6 header and its extension header.
//
//   auto packet = ipstack::wire::Ipv4Packet::new_checked(bytes);   // lengths checked
//   auto repr = ipstack::wire::Ipv4Repr::parse(*packet, caps);       // checksum, no fragments
//   repr->emit(out.first(repr->header_len()), caps);
//
// Views borrow the buffer; every read stays inside it. A failure is a bare `Error`: the caller
// names the check that failed in its own log line.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "common/result.h"

namespace ipstack::wire {

// A malformed packet; it carries no detail.
struct Error {
  friend bool operator==(Error, Error) = default;
};
template <typename T>
using Result = common::Result<T, Error>;

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};
struct Ipv6Address {
  std::array<std::uint8_t, 16> octets{};
  friend bool operator==(const Ipv6Address&, const Ipv6Address&) = default;
};
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// The IPv4 protocol field and the IPv6 next header; other numbers pass through unchanged.
enum class IpProtocol : std::uint8_t {
  HopByHop = 0,
  Icmp = 1,
  Igmp = 2,
  Tcp = 6,
  Udp = 17,
  Ipv6Route = 43,
  Ipv6Frag = 44,
  IpSecEsp = 50,
  IpSecAh = 51,
  Icmpv6 = 58,
  Ipv6NoNxt = 59,
  Ipv6Opts = 60,
};

// "HopByHop", "Icmp", "Igmp", "Tcp", "Udp", "Ipv6Route", "Ipv6Frag", "IpSecEsp", "IpSecAh",
// "Icmpv6", "Ipv6NoNxt", "Ipv6Opts", else "Unknown(47)".
std::string protocol_name(IpProtocol protocol);

enum class Checksum : std::uint8_t { Both, Rx, Tx, None };
inline bool verifies(Checksum c) { return c == Checksum::Both || c == Checksum::Rx; }
inline bool computes(Checksum c) { return c == Checksum::Both || c == Checksum::Tx; }

struct ChecksumModes {
  Checksum ipv4 = Checksum::Both;
  Checksum udp = Checksum::Both;
  Checksum tcp = Checksum::Both;
  Checksum icmpv4 = Checksum::Both;
  Checksum icmpv6 = Checksum::Both;
  // Outgoing TCP checksums are left for the device to complete (its checksum offload): the field
  // holds the pseudo-header's folded sum only, as a virtio-net NEEDS_CSUM packet carries it. Only
  // for a device that marks such packets as it takes them (see Interface::poll).
  bool tcp_left_partial = false;
  static ChecksumModes none() { return {Checksum::None, Checksum::None, Checksum::None, Checksum::None, Checksum::None}; }
};

// Big-endian field access within a span the caller has already length-checked.
inline std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{read_u16(b, at)} << 16 | read_u16(b, at + 2);
}
inline void write_u16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void write_u32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  write_u16(b, at, static_cast<std::uint16_t>(v >> 16));
  write_u16(b, at + 2, static_cast<std::uint16_t>(v));
}

// An IPv4 header whose lengths fit the buffer: at least 20 bytes, version 4, the header (IHL)
// and the total length inside the buffer.
class Ipv4Packet {
 public:
  static Result<Ipv4Packet> new_checked(std::span<const std::uint8_t> buffer);
  std::size_t header_len() const { return std::size_t{bytes_[0] & 0x0Fu} * 4; }
  std::uint16_t total_len() const { return read_u16(bytes_, 2); }
  bool more_frags() const { return (bytes_[6] & 0x20) != 0; }
  std::uint16_t frag_offset() const { return static_cast<std::uint16_t>(read_u16(bytes_, 6) & 0x1FFF); }
  std::uint8_t hop_limit() const { return bytes_[8]; }
  IpProtocol next_header() const { return static_cast<IpProtocol>(bytes_[9]); }
  Ipv4Address src_addr() const;
  Ipv4Address dst_addr() const;
  bool verify_checksum() const;
  // The bytes from the header's end to the total length; bytes after that are not the packet's.
  std::span<const std::uint8_t> payload() const { return bytes_.subspan(header_len(), total_len() - header_len()); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  explicit Ipv4Packet(std::span<const std::uint8_t> b) : bytes_(b) {}
  std::span<const std::uint8_t> bytes_;
};

struct Ipv4Repr {
  Ipv4Address src_addr;
  Ipv4Address dst_addr;
  IpProtocol next_header = IpProtocol::Tcp;
  std::size_t payload_len = 0;
  std::uint8_t hop_limit = 64;

  // Refuses a bad header checksum (when verifying) and any fragment.
  static Result<Ipv4Repr> parse(const Ipv4Packet& packet, const ChecksumModes& caps);
  static constexpr std::size_t header_len() { return 20; }
  std::size_t buffer_len() const { return header_len() + payload_len; }
  // A 20-byte header: no options, identification 0, Don't Fragment.
  void emit(std::span<std::uint8_t> header, const ChecksumModes& caps) const;
  friend bool operator==(const Ipv4Repr&, const Ipv4Repr&) = default;
};

// An IPv6 header with its announced payload inside the buffer.
class Ipv6Packet {
 public:
  static Result<Ipv6Packet> new_checked(std::span<const std::uint8_t> buffer);
  std::uint16_t payload_len() const { return read_u16(bytes_, 4); }
  IpProtocol next_header() const { return static_cast<IpProtocol>(bytes_[6]); }
  std::uint8_t hop_limit() const { return bytes_[7]; }
  Ipv6Address src_addr() const;
  Ipv6Address dst_addr() const;
  std::span<const std::uint8_t> payload() const { return bytes_.subspan(40, payload_len()); }

 private:
  explicit Ipv6Packet(std::span<const std::uint8_t> b) : bytes_(b) {}
  std::span<const std::uint8_t> bytes_;
};

struct Ipv6Repr {
  Ipv6Address src_addr;
  Ipv6Address dst_addr;
  IpProtocol next_header = IpProtocol::Tcp;
  std::size_t payload_len = 0;
  std::uint8_t hop_limit = 64;

  static Result<Ipv6Repr> parse(const Ipv6Packet& packet);
  static constexpr std::size_t header_len() { return 40; }
  std::size_t buffer_len() const { return header_len() + payload_len; }
  void emit(std::span<std::uint8_t> header) const;
  friend bool operator==(const Ipv6Repr&, const Ipv6Repr&) = default;
};

// The two-byte head of an IPv6 extension header and the 6 + 8 × length bytes after it.
class Ipv6ExtHeader {
 public:
  static Result<Ipv6ExtHeader> new_checked(std::span<const std::uint8_t> buffer);
  IpProtocol next_header() const { return static_cast<IpProtocol>(bytes_[0]); }
  std::uint8_t header_len() const { return bytes_[1]; }
  std::span<const std::uint8_t> data() const { return bytes_.subspan(2, 6 + 8 * std::size_t{header_len()}); }

 private:
  explicit Ipv6ExtHeader(std::span<const std::uint8_t> b) : bytes_(b) {}
  std::span<const std::uint8_t> bytes_;
};

struct Ipv6ExtHeaderRepr {
  IpProtocol next_header = IpProtocol::Ipv6NoNxt;
  std::uint8_t length = 0;
  std::span<const std::uint8_t> data;
  static Result<Ipv6ExtHeaderRepr> parse(const Ipv6ExtHeader& header);
};

// Stops the process with `text` on standard error: a caller passed an impossible value.
[[noreturn]] void stop_with(const char* text);

// The folded sum of the pseudo-header alone, for an upper-layer message of `length` bytes.
std::uint16_t pseudo_header_sum(const IpAddress& src, const IpAddress& dst, IpProtocol protocol, std::size_t length);
// The one's-complement checksum over an upper-layer message and its IP pseudo-header.
std::uint16_t upper_layer_sum(const IpAddress& src, const IpAddress& dst, IpProtocol protocol,
                              std::span<const std::uint8_t> message);

}  // namespace ipstack::wire
