// Packet headers on the datagram. Receiving runs in two stages: PartialDecode::parse reads the
// invariant part of one packet (no keys) and splits off any coalesced remainder; finish removes
// header protection and yields a Packet whose header bytes and payload are views into the
// datagram. Header::encode writes the header of an outgoing packet.
//
//   auto first = quic::core::PartialDecode::parse(datagram, 8, versions, false);
//   if (first && first->rest) { /* parse first->rest after this packet */ }
//   auto packet = std::move(first->decode).finish(&header_key);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "quic/core/bytes.h"
#include "quic/core/connection_id.h"
#include "quic/core/space_id.h"

namespace quic::core {

// Header protection (removal and application in place); the keys come from the TLS layer.
class HeaderKey {
 public:
  virtual ~HeaderKey() = default;
  // Removes protection from the first byte and the packet-number bytes, sampling at pn_offset + 4.
  virtual void decrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const = 0;
  virtual void encrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const = 0;
  virtual std::size_t sample_size() const = 0;
};

// A packet number in its truncated on-the-wire form: width 1..4 and the low 8 * width bits.
struct PacketNumber {
  std::uint8_t width = 1;
  std::uint32_t value = 0;

  // The truncated form of `full` in `width` bytes.
  static PacketNumber truncate(std::uint64_t full, std::uint8_t width);
  // The form in which to send `full` when the peer acknowledged up to `largest_acked` (0 when
  // nothing yet): wide enough for twice the distance (RFC 9000 Appendix A.2). A distance of 2^31
  // or more is a broken invariant of the sender.
  static PacketNumber for_send(std::uint64_t full, std::uint64_t largest_acked);
  // The full number nearest to `expected` (the largest received + 1) with these low bits
  // (RFC 9000 Appendix A.3).
  std::uint64_t expand(std::uint64_t expected) const;
  void encode(std::vector<std::uint8_t>& out) const;
  friend bool operator==(const PacketNumber&, const PacketNumber&) = default;
};

enum class LongHeaderKind : std::uint8_t { Handshake, ZeroRtt };

struct InvariantHeader {
  struct Initial {
    ConnectionId dst_cid, src_cid;
    std::size_t token_start = 0, token_end = 0;  // offsets inside the packet
    std::uint64_t length = 0;
    std::uint32_t version = 0;
  };
  struct Long {
    LongHeaderKind kind;
    ConnectionId dst_cid, src_cid;
    std::uint64_t length = 0;
    std::uint32_t version = 0;
  };
  struct Retry {
    ConnectionId dst_cid, src_cid;
    std::uint32_t version = 0;
  };
  struct Short {
    std::uint8_t first = 0;  // still protected
    bool spin = false;
    ConnectionId dst_cid;
  };
  struct VersionNegotiation {
    std::uint8_t random = 0;
    ConnectionId dst_cid, src_cid;
  };
  std::variant<Initial, Long, Retry, Short, VersionNegotiation> kind;

  const ConnectionId& dst_cid() const;
};

struct Header {
  struct Initial {
    ConnectionId dst_cid, src_cid;
    Bytes token;  // a slice of the header bytes
    PacketNumber number;
    std::uint32_t version = 0;
  };
  struct Long {
    LongHeaderKind kind;
    ConnectionId dst_cid, src_cid;
    PacketNumber number;
    std::uint32_t version = 0;
  };
  struct Retry {
    ConnectionId dst_cid, src_cid;
    std::uint32_t version = 0;
  };
  struct Short {
    bool spin = false;
    bool key_phase = false;
    ConnectionId dst_cid;
    PacketNumber number;
  };
  struct VersionNegotiation {
    std::uint8_t random = 0;
    ConnectionId src_cid, dst_cid;
  };
  std::variant<Initial, Long, Retry, Short, VersionNegotiation> kind;

  struct Layout {
    std::size_t start = 0;
    std::size_t header_len = 0;
    struct Number {
      std::uint8_t width;
      bool has_length_field;  // two bytes reserved just before the packet number
    };
    std::optional<Number> number;  // none for Retry and Version Negotiation
  };
  // Appends the header (with a two-byte placeholder for a long header's Length) to `out`.
  Layout encode(std::vector<std::uint8_t>& out) const;

  const ConnectionId& dst_cid() const;
  std::optional<PacketNumber> number() const;
};
using HeaderLayout = Header::Layout;

struct Packet {
  Header header;
  Bytes header_data;  // first byte through the packet number, protection removed
  Bytes payload;      // still AEAD-protected
};

struct PacketParseError {
  enum class Kind : std::uint8_t { UnsupportedVersion, InvalidHeader };
  Kind kind;
  const char* reason = "";  // InvalidHeader
  ConnectionId src_cid, dst_cid;  // UnsupportedVersion
  std::uint32_t version = 0;      // UnsupportedVersion

  static PacketParseError invalid(const char* reason) { return {Kind::InvalidHeader, reason, {}, {}, 0}; }
  // "unsupported version 1a2b" or "invalid header: <reason>"
  std::string text() const;
};

class PartialDecode {
 public:
  struct Parsed;
  // Stage one over one datagram (or the remainder of one).
  static common::Result<Parsed, PacketParseError> parse(Bytes datagram, std::size_t local_cid_len,
                                                       std::span<const std::uint32_t> supported_versions,
                                                       bool grease_quic_bit);
  // Stage two. The key is required for Initial, Long and Short packets; ignored for the others.
  common::Result<Packet, PacketParseError> finish(const HeaderKey* key) &&;

  const InvariantHeader& header() const { return header_; }
  const ConnectionId& dst_cid() const { return header_.dst_cid(); }
  const Bytes& data() const { return buf_; }
  std::size_t len() const { return buf_.size(); }
  std::size_t pn_offset() const { return pos_; }
  // The space of the packet: none for Retry and Version Negotiation.
  std::optional<SpaceId> space() const;
  bool is_initial() const { return std::holds_alternative<InvariantHeader::Initial>(header_.kind); }
  bool is_0rtt() const;
  bool has_long_header() const { return !std::holds_alternative<InvariantHeader::Short>(header_.kind); }

 private:
  PartialDecode(InvariantHeader header, Bytes buf, std::size_t pos)
      : header_(std::move(header)), buf_(std::move(buf)), pos_(pos) {}
  InvariantHeader header_;
  Bytes buf_;
  std::size_t pos_;
};

struct PartialDecode::Parsed {
  PartialDecode decode;
  std::optional<Bytes> rest;
};

namespace packet {
// Removes header protection at `pn_offset` and reads the packet number.
common::Result<PacketNumber, PacketParseError> unprotect_header(std::span<std::uint8_t> packet,
                                                               std::size_t pn_offset, const HeaderKey& key);
}  // namespace packet

}  // namespace quic::core

template <>
inline constexpr bool common::kFormatsAsText<quic::core::PacketParseError> = true;
