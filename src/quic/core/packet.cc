/*
 * Parses QUIC packet headers out of a datagram and writes them for sending. On receive, parse
 * reads what is legible without keys and records the offset where the packet number starts; finish
 * then uses that offset to strip header protection in place and cut the buffer into header and
 * payload. Between the two stages a caller can use space and is_0rtt to pick the key. On send,
 * PacketNumber::for_send picks the shortened number and Header::encode appends the bytes, leaving
 * the Length of long headers as zeros.
 */
#include "quic/core/packet.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/result.h"
#include "quic/core/assert.h"
#include "quic/core/varint.h"

namespace quic::core {
namespace {

constexpr std::uint8_t kLongHeader = 0x80;
constexpr std::uint8_t kFixedBit = 0x40;

std::unexpected<PacketParseError> invalid(const char* reason) {
  return std::unexpected(PacketParseError::invalid(reason));
}

void put_u32(std::uint32_t v, std::vector<std::uint8_t>& out) { put_uint_be(v, 4, out); }

void put_cid(const ConnectionId& cid, std::vector<std::uint8_t>& out) {
  put_uint_be(cid.size(), 1, out);
  out.insert(out.end(), cid.span().begin(), cid.span().end());
}

// Widths 1 to 4 are stored as 0 to 3 in the two low bits of the first byte; unprotect_header adds
// the one back.
std::uint8_t width_bits(const PacketNumber& pn) { return static_cast<std::uint8_t>(pn.width - 1); }

}  // namespace

PacketNumber PacketNumber::truncate(std::uint64_t full, std::uint8_t width) {
  check(width >= 1 && width <= 4, "packet number width out of range");
  const std::uint64_t mask = width == 4 ? 0xffffffffu : (std::uint64_t{1} << (8 * width)) - 1;
  return {width, static_cast<std::uint32_t>(full & mask)};
}

// Doubling the distance lets the receiver tell numbers on both sides of its expected one apart.
// Sending 1000 with 900 acknowledged gives 200, which fits one byte; a distance of 128 gives 256
// and already takes two. A number at or below the acknowledged one counts as distance 0.
PacketNumber PacketNumber::for_send(std::uint64_t full, std::uint64_t largest_acked) {
  const std::uint64_t range = (full > largest_acked ? full - largest_acked : 0) * 2;
  std::uint8_t width = 4;
  if (range < (std::uint64_t{1} << 8)) width = 1;
  else if (range < (std::uint64_t{1} << 16)) width = 2;
  else if (range < (std::uint64_t{1} << 24)) width = 3;
  else check(range < (std::uint64_t{1} << 32), "packet number too large to encode");
  return truncate(full, width);
}

// Puts the low bits into the window of the expected number, then moves one window up or down if
// that lands more than about half a window away. With width 1 and expected 0x2fe, value 0x03 first
// gives 0x203 and becomes 0x303; with expected 0x302, value 0xfe first gives 0x3fe and becomes
// 0x2fe. The extra bounds keep the result below 2^62 and stop the subtraction from going under
// zero.
std::uint64_t PacketNumber::expand(std::uint64_t expected) const {
  const std::uint64_t win = std::uint64_t{1} << (8 * width);
  const std::uint64_t hwin = win / 2;
  const std::uint64_t mask = win - 1;
  const std::uint64_t candidate = (expected & ~mask) | value;
  // Written so that neither side of a comparison wraps (expected may be below hwin).
  if (candidate + hwin <= expected && candidate < (std::uint64_t{1} << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

void PacketNumber::encode(std::vector<std::uint8_t>& out) const { put_uint_be(value, width, out); }

// The explicit reference return type avoids returning a copy, so the result is valid only as long
// as this header.
const ConnectionId& InvariantHeader::dst_cid() const {
  return std::visit([](const auto& h) -> const ConnectionId& { return h.dst_cid; }, kind);
}

const ConnectionId& Header::dst_cid() const {
  return std::visit([](const auto& h) -> const ConnectionId& { return h.dst_cid; }, kind);
}

std::optional<PacketNumber> Header::number() const {
  if (auto* h = std::get_if<Initial>(&kind)) return h->number;
  if (auto* h = std::get_if<Long>(&kind)) return h->number;
  if (auto* h = std::get_if<Short>(&kind)) return h->number;
  return std::nullopt;
}

std::string PacketParseError::text() const {
  if (kind == Kind::UnsupportedVersion) return fmt::format("unsupported version {:x}", version);
  return fmt::format("invalid header: {}", reason);
}

common::Result<PartialDecode::Parsed, PacketParseError> PartialDecode::parse(
    Bytes datagram, std::size_t local_cid_len, std::span<const std::uint32_t> supported_versions,
    bool grease_quic_bit) {
  Reader r(datagram.span());
  auto first = r.u8();
  if (!first) return invalid("unexpected end of packet");
  if (!(*first & kFixedBit) && !grease_quic_bit) return invalid("fixed bit unset");

  if (!(*first & kLongHeader)) {
    // A short header carries no connection ID length, so the caller's local length decides where
    // the ID ends. It has no Length field either, hence the packet takes the whole datagram and
    // there is no remainder.
    if (datagram.size() < 1 + local_cid_len) return invalid("packet too small");
    auto dst = ConnectionId::read(r, local_cid_len);
    // The spin bit lies outside header protection and can be read now; the key phase bit is
    // covered and has to wait for finish.
    InvariantHeader header{InvariantHeader::Short{*first, (*first & 0x20) != 0, dst}};
    return Parsed{PartialDecode(std::move(header), std::move(datagram), 1 + local_cid_len), std::nullopt};
  }

  // Five bytes cover the first byte and the version, which makes the unchecked dereference below
  // valid.
  if (datagram.size() < 5) return invalid("unexpected end of packet");
  const auto version = static_cast<std::uint32_t>(*r.uint_be(4));
  auto dst_len = r.u8();
  if (!dst_len || *dst_len > ConnectionId::kMaxSize || *dst_len > r.remaining()) return invalid("malformed cid");
  auto dst = ConnectionId::read(r, *dst_len);
  auto src_len = r.u8();
  if (!src_len || *src_len > ConnectionId::kMaxSize || *src_len > r.remaining()) return invalid("malformed cid");
  auto src = ConnectionId::read(r, *src_len);
  const std::size_t after_cids = r.position();

  // Version 0 marks Version Negotiation and must be tested before the supported list, where it
  // would normally be missing. Only the low seven bits are kept, since encode sets the top one
  // again.
  if (version == 0) {
    InvariantHeader header{InvariantHeader::VersionNegotiation{static_cast<std::uint8_t>(*first & 0x7f), dst, src}};
    return Parsed{PartialDecode(std::move(header), std::move(datagram), after_cids), std::nullopt};
  }
  // The error carries both connection IDs and the version, so the caller can address a reply
  // without parsing again.
  if (std::ranges::find(supported_versions, version) == supported_versions.end()) {
    return std::unexpected(PacketParseError{PacketParseError::Kind::UnsupportedVersion, "", src, dst, version});
  }

  const int type = (*first >> 4) & 3;
  // Retry has neither a Length nor a packet number, so everything after the connection IDs stays
  // with this packet.
  if (type == 3) {
    InvariantHeader header{InvariantHeader::Retry{dst, src, version}};
    return Parsed{PartialDecode(std::move(header), std::move(datagram), after_cids), std::nullopt};
  }

  std::size_t token_start = 0, token_end = 0;
  if (type == 0) {
    auto token_len = varint::read(r);
    if (!token_len) return invalid("unexpected end of packet");
    // Comparing the 64-bit length with the remaining bytes first means the cast to size_t cannot
    // lose bits.
    if (*token_len > r.remaining()) return invalid("token out of bounds");
    token_start = r.position();
    r.skip(static_cast<std::size_t>(*token_len));
    token_end = r.position();
  }
  auto length = varint::read(r);
  if (!length) return invalid("unexpected end of packet");
  const std::size_t pn_offset = r.position();
  // Length counts from the packet number onward. With pn_offset 30 and Length 100 the packet ends
  // at 130, and in a 300-byte datagram the other 170 bytes become the remainder. A Length too
  // small for a packet number and sample passes here and is rejected by unprotect_header.
  if (*length > r.remaining()) return invalid("packet too short to contain payload length");
  const std::size_t end = pn_offset + static_cast<std::size_t>(*length);

  std::optional<Bytes> rest;
  if (end < datagram.size()) rest = datagram.split_off(end);
  InvariantHeader header =
      type == 0 ? InvariantHeader{InvariantHeader::Initial{dst, src, token_start, token_end, *length, version}}
                : InvariantHeader{InvariantHeader::Long{type == 1 ? LongHeaderKind::ZeroRtt : LongHeaderKind::Handshake,
                                                        dst, src, *length, version}};
  return Parsed{PartialDecode(std::move(header), std::move(datagram), pn_offset), std::move(rest)};
}

// 0-RTT packets share the Data space with short-header packets, so both draw on one packet number
// sequence.
std::optional<SpaceId> PartialDecode::space() const {
  if (is_initial()) return SpaceId::Initial;
  if (auto* h = std::get_if<InvariantHeader::Long>(&header_.kind)) {
    return h->kind == LongHeaderKind::Handshake ? SpaceId::Handshake : SpaceId::Data;
  }
  if (std::holds_alternative<InvariantHeader::Short>(header_.kind)) return SpaceId::Data;
  return std::nullopt;
}

bool PartialDecode::is_0rtt() const {
  auto* h = std::get_if<InvariantHeader::Long>(&header_.kind);
  return h && h->kind == LongHeaderKind::ZeroRtt;
}

namespace packet {

common::Result<PacketNumber, PacketParseError> unprotect_header(std::span<std::uint8_t> packet,
                                                               std::size_t pn_offset, const HeaderKey& key) {
  // The sample starts four bytes after pn_offset whatever the real width, because the width is
  // still hidden. With a 16-byte sample and pn_offset 20, at least 40 bytes are needed. Failing
  // here leaves the packet unmodified.
  if (packet.size() < pn_offset + 4 + key.sample_size()) {
    return invalid("packet too short to extract header protection sample");
  }
  // Must run before the width is read, as the two width bits are themselves protected. It changes
  // the buffer in place, so it may be done only once per packet.
  key.decrypt(pn_offset, packet);
  const auto width = static_cast<std::uint8_t>((packet[0] & 3) + 1);
  Reader r(packet.subspan(pn_offset));
  auto value = r.uint_be(width);
  if (!value) return invalid("unexpected end of packet");
  return PacketNumber{width, static_cast<std::uint32_t>(*value)};
}

}  // namespace packet

// Consumes the decoder: the buffer is split and moved into the Packet. Retry and Version
// Negotiation return before the key check because they have no header protection.
common::Result<Packet, PacketParseError> PartialDecode::finish(const HeaderKey* key) && {
  if (auto* h = std::get_if<InvariantHeader::Retry>(&header_.kind)) {
    Header header{Header::Retry{h->dst_cid, h->src_cid, h->version}};
    Bytes head = buf_.split_to(pos_);
    return Packet{std::move(header), std::move(head), std::move(buf_)};
  }
  if (auto* h = std::get_if<InvariantHeader::VersionNegotiation>(&header_.kind)) {
    // The two VersionNegotiation structs declare their connection IDs in opposite order, so the
    // source comes first here.
    Header header{Header::VersionNegotiation{h->random, h->src_cid, h->dst_cid}};
    Bytes head = buf_.split_to(pos_);
    return Packet{std::move(header), std::move(head), std::move(buf_)};
  }
  check(key != nullptr, "header key missing for a protected packet");
  auto number = packet::unprotect_header(buf_.mutable_span(), pos_, *key);
  if (!number) return std::unexpected(number.error());
  // Taken after unprotecting, for the key phase, and before the split, after which buf_ begins at
  // the payload.
  const std::uint8_t first = buf_[0];
  Bytes head = buf_.split_to(pos_ + number->width);

  auto header = [&]() -> Header {
    if (auto* h = std::get_if<InvariantHeader::Initial>(&header_.kind)) {
      // The token offsets count from the start of the packet, where head also begins, so they
      // still apply after the split.
      return {Header::Initial{h->dst_cid, h->src_cid, head.slice(h->token_start, h->token_end), *number,
                              h->version}};
    }
    if (auto* h = std::get_if<InvariantHeader::Long>(&header_.kind)) {
      return {Header::Long{h->kind, h->dst_cid, h->src_cid, *number, h->version}};
    }
    auto& s = std::get<InvariantHeader::Short>(header_.kind);
    return {Header::Short{s.spin, (first & 0x04) != 0, s.dst_cid, *number}};
  }();
  return Packet{std::move(header), std::move(head), std::move(buf_)};
}

// Appends to whatever `out` already holds, so several packets can be built in one buffer; the
// returned start tells where this one begins.
Header::Layout Header::encode(std::vector<std::uint8_t>& out) const {
  const std::size_t start = out.size();
  std::optional<Layout::Number> number;
  if (auto* h = std::get_if<Initial>(&kind)) {
    out.push_back(static_cast<std::uint8_t>(0xc0 | width_bits(h->number)));
    put_u32(h->version, out);
    put_cid(h->dst_cid, out);
    put_cid(h->src_cid, out);
    varint::encode(h->token.size(), out);
    out.insert(out.end(), h->token.span().begin(), h->token.span().end());
    // Room for Length, unknown until the payload is sized. It sits at start + header_len - width -
    // 2: with 8-byte IDs, no token and a 2-byte number the header is 28 bytes and Length is at
    // offset 24. Two bytes as a varint hold at most 16383.
    out.insert(out.end(), {0, 0});
    h->number.encode(out);
    number = Layout::Number{h->number.width, true};
  } else if (auto* h = std::get_if<Long>(&kind)) {
    const std::uint8_t type = h->kind == LongHeaderKind::Handshake ? 0xe0 : 0xd0;
    out.push_back(static_cast<std::uint8_t>(type | width_bits(h->number)));
    put_u32(h->version, out);
    put_cid(h->dst_cid, out);
    put_cid(h->src_cid, out);
    out.insert(out.end(), {0, 0});
    h->number.encode(out);
    number = Layout::Number{h->number.width, true};
  } else if (auto* h = std::get_if<Retry>(&kind)) {
    out.push_back(0xf0);
    put_u32(h->version, out);
    put_cid(h->dst_cid, out);
    put_cid(h->src_cid, out);
  } else if (auto* h = std::get_if<Short>(&kind)) {
    out.push_back(static_cast<std::uint8_t>(0x40 | (h->spin ? 0x20 : 0) | (h->key_phase ? 0x04 : 0) |
                                            width_bits(h->number)));
    // Written without a length byte, matching what parse expects of short headers.
    out.insert(out.end(), h->dst_cid.span().begin(), h->dst_cid.span().end());
    h->number.encode(out);
    number = Layout::Number{h->number.width, false};
  } else {
    auto& vn = std::get<VersionNegotiation>(kind);
    out.push_back(static_cast<std::uint8_t>(0x80 | vn.random));
    put_u32(0, out);
    put_cid(vn.dst_cid, out);
    put_cid(vn.src_cid, out);
  }
  return Layout{start, out.size() - start, number};
}

}  // namespace quic::core
