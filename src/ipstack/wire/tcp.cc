#include "ipstack/wire/tcp.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "common/log.h"

namespace ipstack::wire {
namespace {

constexpr std::string_view kTcpWireTarget = "ipstack::wire::tcp";
constexpr std::size_t kMaxSeqStep = 0x7FFFFFFF;

std::string address_text(const IpAddress& a) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&a)) return boost::asio::ip::address_v4(v4->octets).to_string();
  return boost::asio::ip::address_v6(std::get<Ipv6Address>(a).octets).to_string();
}

}  // namespace

SeqNumber SeqNumber::operator+(std::size_t n) const {
  if (n > kMaxSeqStep) stop_with("attempt to add to sequence number with unsigned overflow");
  return SeqNumber(value_ + static_cast<std::uint32_t>(n));
}

SeqNumber SeqNumber::operator-(std::size_t n) const {
  if (n > kMaxSeqStep) stop_with("attempt to subtract to sequence number with unsigned overflow");
  return SeqNumber(value_ - static_cast<std::uint32_t>(n));
}

std::size_t SeqNumber::operator-(SeqNumber other) const {
  auto diff = static_cast<std::int32_t>(value_ - other.value_);
  if (diff < 0) stop_with("attempt to subtract sequence numbers with underflow");
  return static_cast<std::size_t>(diff);
}

Result<TcpPacket> TcpPacket::new_checked(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < 20) return std::unexpected(Error{});
  TcpPacket p(buffer);
  if (p.header_len() < 20 || p.header_len() > buffer.size()) return std::unexpected(Error{});
  return p;
}

Result<TcpRepr> TcpRepr::parse(const TcpPacket& packet, const IpAddress& src, const IpAddress& dst,
                               const ChecksumModes& caps) {
  if (packet.src_port() == 0 || packet.dst_port() == 0) return std::unexpected(Error{});
  if (verifies(caps.tcp) && upper_layer_sum(src, dst, IpProtocol::Tcp, packet.bytes()) != 0xFFFF) {
    return std::unexpected(Error{});
  }
  TcpRepr r;
  r.src_port = packet.src_port();
  r.dst_port = packet.dst_port();
  const std::uint8_t f = packet.flags();
  if (f & TcpPacket::kSyn) {
    if (f & (TcpPacket::kFin | TcpPacket::kRst)) return std::unexpected(Error{});
    r.control = TcpControl::Syn;
  } else if (f & TcpPacket::kFin) {
    if (f & TcpPacket::kRst) return std::unexpected(Error{});
    r.control = TcpControl::Fin;
  } else if (f & TcpPacket::kRst) {
    r.control = TcpControl::Rst;
  } else if (f & TcpPacket::kPsh) {
    r.control = TcpControl::Psh;
  }
  r.seq_number = SeqNumber(packet.seq_number());
  if (f & TcpPacket::kAck) r.ack_number = SeqNumber(packet.ack_number());
  r.window_len = packet.window_len();

  auto opts = packet.options();
  std::size_t i = 0;
  while (i < opts.size()) {
    const std::uint8_t kind = opts[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= opts.size()) return std::unexpected(Error{});
    const std::size_t len = opts[i + 1];
    if (len < 2 || len > opts.size() - i) return std::unexpected(Error{});
    auto body = opts.subspan(i + 2, len - 2);
    switch (kind) {
      case 2:
        if (len != 4) return std::unexpected(Error{});
        r.max_seg_size = read_u16(body, 0);
        break;
      case 3:
        if (len != 3) return std::unexpected(Error{});
        if (body[0] > 14) {
          common::log::debug(kTcpWireTarget, fmt::format("{}:{}:{}:{}: parsed window scaling factor >14, setting to 14",
                                                  address_text(src), r.src_port, address_text(dst), r.dst_port));
          r.window_scale = 14;
        } else {
          r.window_scale = body[0];
        }
        break;
      case 4:
        if (len != 2) return std::unexpected(Error{});
        r.sack_permitted = true;
        break;
      case 5: {
        if (len < 10 || (len - 2) % 8 != 0) return std::unexpected(Error{});
        std::size_t blocks = (len - 2) / 8;
        if (blocks > 3) {
          common::log::debug(kTcpWireTarget, "sACK with >3 blocks, truncating to 3");
          blocks = 3;
        }
        r.sack_ranges = {};
        for (std::size_t b = 0; b < blocks; ++b) r.sack_ranges[b] = {{read_u32(body, 8 * b), read_u32(body, 8 * b + 4)}};
        break;
      }
      case 8:
        // A timestamps option of another length is an unknown option and ignored.
        if (len == 10) r.timestamp = {{read_u32(body, 0), read_u32(body, 4)}};
        break;
      default:
        break;  // unknown options are skipped
    }
    i += len;
  }
  r.payload = packet.payload();
  return r;
}

std::size_t TcpRepr::header_len() const {
  std::size_t len = 20;
  if (max_seg_size) len += 4;
  if (window_scale) len += 3;
  if (sack_permitted) {
    len += 2;
  } else if (ack_number) {
    const auto blocks = static_cast<std::size_t>(std::count_if(sack_ranges.begin(), sack_ranges.end(), [](const auto& s) { return s.has_value(); }));
    if (blocks) len += 2 + 8 * blocks;
  }
  if (timestamp) len += 10;
  return (len + 3) / 4 * 4;
}

void TcpRepr::emit(std::span<std::uint8_t> out, const IpAddress& src, const IpAddress& dst,
                   const ChecksumModes& caps) const {
  const std::size_t hlen = header_len();
  if (out.size() < hlen + payload.size()) std::abort();
  out = out.first(hlen + payload.size());
  write_u16(out, 0, src_port);
  write_u16(out, 2, dst_port);
  write_u32(out, 4, seq_number.value());
  write_u32(out, 8, ack_number ? ack_number->value() : 0);
  out[12] = static_cast<std::uint8_t>((hlen / 4) << 4);
  std::uint8_t flags = ack_number ? TcpPacket::kAck : 0;
  switch (control) {
    case TcpControl::Syn: flags |= TcpPacket::kSyn; break;
    case TcpControl::Fin: flags |= TcpPacket::kFin; break;
    case TcpControl::Rst: flags |= TcpPacket::kRst; break;
    case TcpControl::Psh: flags |= TcpPacket::kPsh; break;
    case TcpControl::None: break;
  }
  out[13] = flags;
  write_u16(out, 14, window_len);
  write_u16(out, 16, 0);
  write_u16(out, 18, 0);
  std::size_t at = 20;
  if (max_seg_size) {
    out[at] = 2, out[at + 1] = 4, write_u16(out, at + 2, *max_seg_size), at += 4;
  }
  if (window_scale) {
    out[at] = 3, out[at + 1] = 3, out[at + 2] = *window_scale, at += 3;
  }
  if (sack_permitted) {
    out[at] = 4, out[at + 1] = 2, at += 2;
  } else if (ack_number) {
    std::size_t blocks = 0;
    for (const auto& s : sack_ranges) blocks += s.has_value();
    if (blocks) {
      out[at] = 5, out[at + 1] = static_cast<std::uint8_t>(2 + 8 * blocks);
      at += 2;
      for (const auto& s : sack_ranges) {
        if (!s) continue;
        write_u32(out, at, s->first), write_u32(out, at + 4, s->second), at += 8;
      }
    }
  }
  if (timestamp) {
    out[at] = 8, out[at + 1] = 10, write_u32(out, at + 2, timestamp->first), write_u32(out, at + 6, timestamp->second);
    at += 10;
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(hlen), 0);
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(hlen));
  if (!computes(caps.tcp)) return;
  if (caps.tcp_left_partial) {
    write_u16(out, 16, pseudo_header_sum(src, dst, IpProtocol::Tcp, out.size()));
  } else {
    write_u16(out, 16, static_cast<std::uint16_t>(~upper_layer_sum(src, dst, IpProtocol::Tcp, out)));
  }
}

std::string TcpRepr::display() const {
  std::string s = fmt::format("TCP src={} dst={}", src_port, dst_port);
  switch (control) {
    case TcpControl::Syn: s += " syn"; break;
    case TcpControl::Fin: s += " fin"; break;
    case TcpControl::Rst: s += " rst"; break;
    case TcpControl::Psh: s += " psh"; break;
    case TcpControl::None: break;
  }
  s += fmt::format(" seq={}", seq_number.value());
  if (ack_number) s += fmt::format(" ack={}", ack_number->value());
  s += fmt::format(" win={} len={}", window_len, payload.size());
  if (max_seg_size) s += fmt::format(" mss={}", *max_seg_size);
  return s;
}

}  // namespace ipstack::wire
