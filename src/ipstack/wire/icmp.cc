/*
 * Converts ICMPv4 and ICMPv6 messages between raw bytes and typed variants. On input,
 * new_checked() settles the minimum length, then parse() verifies the checksum if asked and
 * decodes by message type; the results borrow their data from the packet buffer. On output, emit()
 * writes the message with a zero checksum field and fills that field last. The sum covers the
 * whole output span, so callers pass exactly buffer_len() bytes: a longer span would have its
 * leftover bytes summed too, and a shorter one cuts the data.
 */
#include "ipstack/wire/icmp.h"

#include <algorithm>
#include <cstdlib>

#include "common/internet_checksum.h"
#include "ipstack/wire/address.h"

namespace ipstack::wire {
namespace {

// Shared by both families, which differ only in the type byte. The caller has made sure of 8
// bytes, without which out.size() - 8 would wrap, and fills in the checksum afterwards.
void write_echo(std::span<std::uint8_t> out, std::uint8_t type, const IcmpEcho& e) {
  out[0] = type;
  out[1] = 0;
  write_u16(out, 2, 0);
  write_u16(out, 4, e.ident);
  write_u16(out, 6, e.seq_no);
  std::copy_n(e.data.begin(), std::min(e.data.size(), out.size() - 8), out.begin() + 8);
}

// Minimum length by type, so that later fixed-offset reads stay inside the buffer. Error messages
// get only the general 8 here; their quoted header is checked in Icmpv6Repr::parse.
std::size_t min_icmpv6_len(std::uint8_t type) {
  switch (type) {
    case 130: return 28;
    case 134: return 16;
    case 135:
    case 136: return 24;
    case 137: return 40;
    default: return 8;
  }
}

// Being known is not the same as being parsed: types 133 to 137 pass here, yet Icmpv6Repr::parse
// refuses them.
bool known_icmpv6_type(std::uint8_t type) {
  switch (type) {
    case 1: case 2: case 3: case 4: case 128: case 129: case 130:
    case 133: case 134: case 135: case 136: case 137: case 143:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<Icmpv4Packet> Icmpv4Packet::new_checked(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < 8) return std::unexpected(Error{});
  return Icmpv4Packet(buffer);
}

Result<Icmpv4Repr> Icmpv4Repr::parse(const Icmpv4Packet& packet, const ChecksumModes& caps) {
  auto b = packet.bytes();
  // An intact message summed together with its stored checksum folds to 0xFFFF. An echo request 08
  // 00 F7 FF followed by four zero bytes gives 0x0800 + 0xF7FF = 0xFFFF.
  if (verifies(caps.icmpv4) && common::internet_sum(b) != 0xFFFF) return std::unexpected(Error{});
  switch (packet.msg_type()) {
    case 0:
    case 8:
      if (packet.msg_code() != 0) return std::unexpected(Error{});
      return Icmpv4Repr{IcmpEcho{packet.msg_type() == 0, read_u16(b, 4), read_u16(b, 6), b.subspan(8)}};
    case 3:
    case 11: {
      // 8 bytes of ICMP header plus the smallest IPv4 header; the fixed reads from the quoted
      // header below depend on it.
      if (b.size() < 28) return std::unexpected(Error{});
      auto quoted = b.subspan(8);
      // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
      const std::size_t ihl = std::size_t{quoted[0] & 0x0Fu} * 4;
      const std::size_t total = read_u16(quoted, 2);
      // The quoted header's own lengths must hold within what was quoted, with 8 bytes after it.
      if (ihl < 20 || ihl > quoted.size() || total < ihl || total > quoted.size()) return std::unexpected(Error{});
      if (quoted.size() - ihl < 8) return std::unexpected(Error{});
      Ipv4Repr header;
      std::copy_n(quoted.begin() + 12, 4, header.src_addr.octets.begin());
      std::copy_n(quoted.begin() + 16, 4, header.dst_addr.octets.begin());
      header.next_header = static_cast<IpProtocol>(quoted[9]);
      header.hop_limit = quoted[8];
      header.payload_len = total - ihl;
      // The data starts after any quoted IP options, which are dropped. It runs to the end of the
      // message, so it can be longer than header.payload_len.
      return Icmpv4Repr{Icmpv4Error{packet.msg_type() == 11, packet.msg_code(), header, quoted.subspan(ihl)}};
    }
    default:
      return std::unexpected(Error{});
  }
}

std::size_t Icmpv4Repr::buffer_len() const {
  if (const auto* e = std::get_if<IcmpEcho>(&message)) return 8 + e->data.size();
  // The quoted header is rebuilt without options, so it counts 20 bytes even if it arrived with
  // 24.
  return 8 + 20 + std::get<Icmpv4Error>(message).data.size();
}

void Icmpv4Repr::emit(std::span<std::uint8_t> out, const ChecksumModes& caps) const {
  if (out.size() < 8) std::abort();
  if (const auto* e = std::get_if<IcmpEcho>(&message)) {
    write_echo(out, e->reply ? 0 : 8, *e);
  } else {
    const auto& err = std::get<Icmpv4Error>(message);
    if (out.size() < 28) std::abort();
    out[0] = err.time_exceeded ? 11 : 3;
    out[1] = err.code;
    write_u16(out, 2, 0);
    write_u32(out, 4, 0);
    // Must come before the ICMP checksum, which covers these bytes. Whether the quoted header gets
    // its own checksum depends on caps.ipv4, not caps.icmpv4.
    err.header.emit(out.subspan(8, 20), caps);
    std::copy_n(err.data.begin(), std::min(err.data.size(), out.size() - 28), out.begin() + 28);
  }
  if (computes(caps.icmpv4)) write_u16(out, 2, static_cast<std::uint16_t>(~common::internet_sum(out)));
}

Result<Icmpv6Packet> Icmpv6Packet::new_checked(std::span<const std::uint8_t> buffer) {
  // The order matters: the type byte can be read only once the buffer is known not to be empty.
  if (buffer.size() < 8 || !known_icmpv6_type(buffer[0]) || buffer.size() < min_icmpv6_len(buffer[0])) {
    return std::unexpected(Error{});
  }
  return Icmpv6Packet(buffer);
}

Result<Icmpv6Repr> Icmpv6Repr::parse(const Icmpv6Packet& packet, const IpAddress& src, const IpAddress& dst,
                                     const ChecksumModes& caps) {
  auto b = packet.bytes();
  // Unlike ICMPv4, the sum includes the IP addresses. When verifying, src and dst of different
  // families stop the process instead of returning an error.
  if (verifies(caps.icmpv6) && upper_layer_sum(src, dst, IpProtocol::Icmpv6, b) != 0xFFFF) {
    return std::unexpected(Error{});
  }
  const std::uint8_t type = packet.msg_type();
  switch (type) {
    case 1: case 2: case 3: case 4: {
      if (type == 2 && packet.msg_code() != 0) return std::unexpected(Error{});
      // 8 bytes of ICMPv6 header plus the full 40-byte quoted IPv6 header; the view has only made
      // sure of the first 8.
      if (b.size() < 48) return std::unexpected(Error{});
      auto q = b.subspan(8, 40);
      Icmpv6Error e;
      e.type = type;
      e.code = packet.msg_code();
      // For types 1 and 3 the incoming word is ignored, so emitting the parsed message writes
      // zeros there.
      e.word = (type == 2 || type == 4) ? read_u32(b, 4) : 0;
      // This is the length the quoted packet announced, not the number of bytes quoted: it may say
      // 1400 while data holds 100.
      e.header.payload_len = read_u16(q, 4);
      e.header.next_header = static_cast<IpProtocol>(q[6]);
      e.header.hop_limit = q[7];
      std::copy_n(q.begin() + 8, 16, e.header.src_addr.octets.begin());
      std::copy_n(q.begin() + 24, 16, e.header.dst_addr.octets.begin());
      e.data = b.subspan(48);
      return Icmpv6Repr{e};
    }
    case 128:
    case 129:
      if (packet.msg_code() != 0) return std::unexpected(Error{});
      return Icmpv6Repr{IcmpEcho{type == 129, read_u16(b, 4), read_u16(b, 6), b.subspan(8)}};
    case 130:
    case 143: {
      if (packet.msg_code() != 0) return std::unexpected(Error{});
      // The record count is passed on as received, without comparing it to the bytes that follow.
      if (type == 143) return Icmpv6Repr{MldReport{read_u16(b, 6), b.subspan(8)}};
      MldQuery q;  // the view has made sure of the 28 bytes
      q.max_resp_code = read_u16(b, 4);
      std::copy_n(b.begin() + 8, 16, q.mcast_addr.octets.begin());
      // One byte holds both fields: 0x0A gives s_flag true and qrv 2.
      q.s_flag = (b[24] & 0x08) != 0;
      q.qrv = b[24] & 0x07;
      q.qqic = b[25];
      q.num_srcs = read_u16(b, 26);
      q.data = b.subspan(28);
      return Icmpv6Repr{q};
    }
    default:
      // Neighbor discovery is not spoken by the stack.
      return std::unexpected(Error{});
  }
}

std::size_t Icmpv6Repr::buffer_len() const {
  if (const auto* e = std::get_if<IcmpEcho>(&message)) return 8 + e->data.size();
  // With the cap at 1240 bytes, at most 1240 - 48 = 1192 bytes of quoted data go out; emit() does
  // the cutting by the size of its span.
  if (const auto* e = std::get_if<Icmpv6Error>(&message)) return std::min(48 + e->data.size(), kMaxErrorLen);
  if (const auto* q = std::get_if<MldQuery>(&message)) return 28 + q->data.size();
  if (const auto* r = std::get_if<MldReport>(&message)) return 8 + r->data.size();
  // A record takes 4 bytes of fields and a 16-byte address; two records make 48 bytes in all.
  return 8 + 20 * std::get<MldRecordReport>(message).records.size();
}

void Icmpv6Repr::emit(std::span<std::uint8_t> out, const IpAddress& src, const IpAddress& dst,
                      const ChecksumModes& caps) const {
  if (out.size() < 8) std::abort();
  if (const auto* e = std::get_if<IcmpEcho>(&message)) {
    write_echo(out, e->reply ? 129 : 128, *e);
  } else if (const auto* q = std::get_if<MldQuery>(&message)) {
    // A larger value would spill into the flag bit beside it: 9 is binary 1001 and would set
    // s_flag.
    if (q->qrv >= 8) stop_with("assertion failed: value < 8");
    if (out.size() < 28) std::abort();
    out[0] = 130, out[1] = 0;
    write_u16(out, 2, 0);
    write_u16(out, 4, q->max_resp_code);
    write_u16(out, 6, 0);
    std::copy(q->mcast_addr.octets.begin(), q->mcast_addr.octets.end(), out.begin() + 8);
    out[24] = static_cast<std::uint8_t>((q->s_flag ? 0x08 : 0) | q->qrv);
    out[25] = q->qqic;
    write_u16(out, 26, q->num_srcs);
    std::copy_n(q->data.begin(), std::min(q->data.size(), out.size() - 28), out.begin() + 28);
  } else if (const auto* r = std::get_if<MldReport>(&message)) {
    out[0] = 143, out[1] = 0;
    write_u16(out, 2, 0);
    write_u16(out, 4, 0);
    write_u16(out, 6, r->nr_mcast_addr_rcrds);
    std::copy_n(r->data.begin(), std::min(r->data.size(), out.size() - 8), out.begin() + 8);
  } else if (const auto* list = std::get_if<MldRecordReport>(&message)) {
    if (out.size() < 8 + 20 * list->records.size()) std::abort();
    out[0] = 143, out[1] = 0;
    write_u16(out, 2, 0);
    write_u16(out, 4, 0);
    write_u16(out, 6, static_cast<std::uint16_t>(list->records.size()));
    std::size_t at = 8;
    for (const auto& rec : list->records) {
      if (!is_multicast(rec.mcast_addr)) stop_with("assertion failed: addr.is_multicast()");
      out[at] = rec.record_type, out[at + 1] = rec.aux_data_len;
      write_u16(out, at + 2, rec.num_srcs);
      std::copy(rec.mcast_addr.octets.begin(), rec.mcast_addr.octets.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 4));
      at += 20;
    }
  } else {
    const auto& err = std::get<Icmpv6Error>(message);
    if (out.size() < 48) std::abort();
    out[0] = err.type;
    out[1] = err.code;
    write_u16(out, 2, 0);
    write_u32(out, 4, err.word);
    err.header.emit(out.subspan(8, 40));
    std::copy_n(err.data.begin(), std::min(err.data.size(), out.size() - 48), out.begin() + 48);
  }
  // Last, once the rest of the message is in place. The addresses must be those of the IP header
  // that carries the message, or the receiver's sum will not match. Without computing, the field
  // stays 0.
  if (computes(caps.icmpv6)) {
    write_u16(out, 2, static_cast<std::uint16_t>(~upper_layer_sum(src, dst, IpProtocol::Icmpv6, out)));
  }
}

// Works on a bare type byte, so it also names 155, which Icmpv6Packet::new_checked refuses.
std::string icmpv6_type_name(std::uint8_t type) {
  switch (type) {
    case 1: return "destination unreachable";
    case 2: return "packet too big";
    case 3: return "time exceeded";
    case 4: return "parameter problem";
    case 128: return "echo request";
    case 129: return "echo reply";
    case 130: return "multicast listener query";
    case 133: return "router solicitation";
    case 134: return "router advertisement";
    case 135: return "neighbor solicitation";
    case 136: return "neighbor advert";
    case 137: return "redirect";
    case 143: return "multicast listener report";
    case 155: return "RPL control message";
    default: return std::to_string(type);
  }
}

}  // namespace ipstack::wire
