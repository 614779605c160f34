// ICMPv4 and ICMPv6 messages: echo and the error messages that quote an IP header.
//
//   auto packet = Icmpv6Packet::new_checked(ip_payload);          // type known, length enough
//   auto repr = Icmpv6Repr::parse(*packet, src, dst, caps);
//   repr->emit(out.first(repr->buffer_len()), src, dst, caps);     // errors cut to 1,240 bytes
#pragma once

#include <variant>

#include "ipstack/wire/ip.h"

namespace ipstack::wire {

class Icmpv4Packet {
 public:
  static Result<Icmpv4Packet> new_checked(std::span<const std::uint8_t> buffer);
  std::uint8_t msg_type() const { return bytes_[0]; }
  std::uint8_t msg_code() const { return bytes_[1]; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  explicit Icmpv4Packet(std::span<const std::uint8_t> b) : bytes_(b) {}
  std::span<const std::uint8_t> bytes_;
};

struct IcmpEcho {
  bool reply = false;
  std::uint16_t ident = 0;
  std::uint16_t seq_no = 0;
  std::span<const std::uint8_t> data;
};

struct Icmpv4Error {
  bool time_exceeded = false;  // else destination unreachable
  std::uint8_t code = 0;       // kept raw
  Ipv4Repr header;             // of the quoted datagram
  std::span<const std::uint8_t> data;
};

struct Icmpv4Repr {
  std::variant<IcmpEcho, Icmpv4Error> message;
  static Result<Icmpv4Repr> parse(const Icmpv4Packet& packet, const ChecksumModes& caps);
  std::size_t buffer_len() const;
  void emit(std::span<std::uint8_t> out, const ChecksumModes& caps) const;
};

class Icmpv6Packet {
 public:
  // At least 8 bytes, a type the stack knows (not 155) and the minimum length of that type.
  static Result<Icmpv6Packet> new_checked(std::span<const std::uint8_t> buffer);
  std::uint8_t msg_type() const { return bytes_[0]; }
  std::uint8_t msg_code() const { return bytes_[1]; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  explicit Icmpv6Packet(std::span<const std::uint8_t> b) : bytes_(b) {}
  std::span<const std::uint8_t> bytes_;
};

// Destination unreachable (1), packet too big (2), time exceeded (3), parameter problem (4).
struct Icmpv6Error {
  std::uint8_t type = 1;
  std::uint8_t code = 0;   // kept raw
  std::uint32_t word = 0;  // the MTU of packet too big, the pointer of parameter problem, else 0
  Ipv6Repr header;         // of the quoted packet
  std::span<const std::uint8_t> data;
};

// A multicast listener query (130).
struct MldQuery {
  std::uint16_t max_resp_code = 0;
  Ipv6Address mcast_addr;
  bool s_flag = false;
  std::uint8_t qrv = 0;  // below 8
  std::uint8_t qqic = 0;
  std::uint16_t num_srcs = 0;
  std::span<const std::uint8_t> data;  // the source addresses
};

// A multicast listener report (143) with its records as bytes.
struct MldReport {
  std::uint16_t nr_mcast_addr_rcrds = 0;
  std::span<const std::uint8_t> data;
};

// One address record of a report built for sending; its source list is not written.
struct MldAddressRecord {
  std::uint8_t record_type = 1;  // RFC 3810's six kinds as 1 to 6, another kept raw
  std::uint8_t aux_data_len = 0;
  std::uint16_t num_srcs = 0;
  Ipv6Address mcast_addr;  // must be multicast
};
struct MldRecordReport {
  std::span<const MldAddressRecord> records;
};

struct Icmpv6Repr {
  std::variant<IcmpEcho, Icmpv6Error, MldQuery, MldReport, MldRecordReport> message;
  // The longest error message: the IPv6 minimum MTU less the IPv6 header.
  static constexpr std::size_t kMaxErrorLen = 1280 - 40;
  static Result<Icmpv6Repr> parse(const Icmpv6Packet& packet, const IpAddress& src, const IpAddress& dst,
                                  const ChecksumModes& caps);
  std::size_t buffer_len() const;
  void emit(std::span<std::uint8_t> out, const IpAddress& src, const IpAddress& dst, const ChecksumModes& caps) const;
};

// The trace name of an ICMPv6 message type, or its number.
std::string icmpv6_type_name(std::uint8_t type);

}  // namespace ipstack::wire
