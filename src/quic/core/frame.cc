/*
 * Decodes a QUIC packet payload into typed frames and renders decoded frames as text or as a frame
 * type. Iter::next reads a type, hands the body to decode_body, and moves past the frame only once
 * the whole body has decoded; the first error ends the iteration. ACK ranges are checked by
 * scan_ack_ranges during decoding but kept in encoded form, and AckRanges later walks them without
 * checking again, so the two must agree on the encoding. The text and type functions at the end
 * dispatch over the Frame variant and read nothing from the wire.
 */
#include "quic/core/frame.h"

#include <fmt/format.h>

#include "common/result.h"
#include "common/utf8.h"

namespace quic::core::frame {
namespace {

// Decode errors are plain pointers to these constants, so a reason can be handed up through each
// layer without an owner or a lifetime to track.
constexpr const char* kUnexpectedEnd = "unexpected end";
constexpr const char* kInvalidFrameId = "invalid frame ID";
constexpr const char* kMalformed = "malformed";

// The end of the data (offset + length) of a STREAM or CRYPTO frame must be a representable
// offset: no flow-control credit reaches beyond 2^62 - 1.
bool within_stream_bound(std::uint64_t offset, const Bytes& data) {
  // Written as a subtraction so that no sum can overflow. It needs offset <= kMax, which holds for
  // a value read from a varint. At offset kMax an empty frame still passes and a single byte of
  // data fails.
  return data.size() <= VarInt::kMax - offset;
}

// The only way this fails is by running out of input, since any bit pattern of sufficient length
// is a valid varint. Range checks on the value are left to the caller.
common::Result<std::uint64_t, const char*> int_field(Reader& r) {
  auto v = varint::read(r);
  if (!v) return std::unexpected(kUnexpectedEnd);
  return *v;
}

}  // namespace

// The reason is bytes chosen by the peer and need not be valid UTF-8, hence the lossy conversion.
// An empty reason leaves just the error code, with no trailing colon.
std::string ConnectionClose::to_string() const {
  // The qualified name is required: inside this member a plain to_string would find the member
  // itself and not the free function for codes.
  std::string out = quic::core::to_string(error_code);
  if (!reason.empty()) out += ": " + common::utf8::lossy(reason.span());
  return out;
}

// The application's code has no known name here, so it is printed as a number. Code 7 with reason
// "bye" gives "bye (code 7)", and with an empty reason just "7".
std::string ApplicationClose::to_string() const {
  if (reason.empty()) return fmt::format("{}", error_code.value());
  return fmt::format("{} (code {})", common::utf8::lossy(reason.span()), error_code.value());
}

// The free text() that text_of falls back to for an enumeration. The view points at static
// constants, so it stays valid.
std::string_view text(AckScanError e) {
  return e == AckScanError::Malformed ? kMalformed : kUnexpectedEnd;
}

// Whatever the reason, a frame that fails to decode maps to the same error code; only the frame
// type and the reason text vary. The type may be empty when not even the first type could be read.
TransportError InvalidFrame::to_transport_error() const {
  return TransportError{Code::FRAME_ENCODING_ERROR, ty, reason};
}

// Returns a view into the reader's data, not a copy, so the underlying buffer must outlive the
// result.
common::Result<std::span<const std::uint8_t>, UnexpectedEnd> read_length_prefixed(Reader& r) {
  auto len = varint::read(r);
  // The length is compared while still 64 bits wide, before the cast to size_t, and this check is
  // also what makes the unchecked dereference of r.bytes below valid.
  if (!len || *len > r.remaining()) return std::unexpected(UnexpectedEnd{});
  return *r.bytes(static_cast<std::size_t>(*len));
}

// Checks an ACK range section and returns its size in bytes, leaving the reader just after it.
// Ranges run downwards from largest. With largest 10 and first length 2 the first range is 8 to
// 10; gap 1 and length 3 then give 8 - 1 - 2 = 5 as the next end, so the range is 2 to 5 and
// packets 6 and 7 are unacknowledged. After an error the reader is left partway through the
// section.
common::Result<std::size_t, AckScanError> scan_ack_ranges(Reader& r, std::uint64_t largest,
                                                         std::uint64_t range_count) {
  const std::size_t start = r.position();
  auto first = varint::read(r);
  if (!first) return std::unexpected(AckScanError::UnexpectedEnd);
  if (*first > largest) return std::unexpected(AckScanError::Malformed);
  std::uint64_t lowest = largest - *first;
  // range_count comes from the peer, but a huge value costs no more than the bytes present: each
  // pass either consumes two varints or returns.
  for (std::uint64_t i = 0; i < range_count; ++i) {
    auto gap = varint::read(r);
    if (!gap) return std::unexpected(AckScanError::UnexpectedEnd);
    // Must come before the subtraction that computes next_end, which would otherwise wrap below
    // zero. The addition cannot overflow, because a varint stays below 2^62.
    if (lowest < *gap + 2) return std::unexpected(AckScanError::Malformed);
    auto len = varint::read(r);
    if (!len) return std::unexpected(AckScanError::UnexpectedEnd);
    const std::uint64_t next_end = lowest - *gap - 2;
    // A range may reach down to packet 0 but not below it, so next_end equal to the length is
    // accepted.
    if (next_end < *len) return std::unexpected(AckScanError::Malformed);
    lowest = next_end - *len;
  }
  return r.position() - start;
}

// The reader works on a span of ack.additional, so those bytes must stay alive while the ranges
// are walked.
AckRanges::AckRanges(const Ack& ack) : r_(ack.additional.span()), next_end_(ack.largest) {}

// Yields inclusive (start, end) pairs, highest first, until the section is used up. The varints
// are dereferenced unchecked, so the Ack must hold a section that scan_ack_ranges would accept.
std::optional<std::pair<std::uint64_t, std::uint64_t>> AckRanges::next() {
  if (r_.empty()) return std::nullopt;
  // The section was validated when the frame was decoded.
  if (!first_) {
    // Here next_end_ still holds the start of the previous range. The first range has no gap
    // before it and ends at largest itself.
    auto gap = varint::read(r_);
    next_end_ = next_end_ - *gap - 2;
  }
  first_ = false;
  auto len = varint::read(r_);
  const std::uint64_t end = next_end_;
  const std::uint64_t start = end - *len;
  next_end_ = start;
  return std::pair{start, end};
}

// Returns nullopt at the end of the payload, otherwise one frame or one error.
std::optional<common::Result<Frame, InvalidFrame>> Iter::next() {
  if (bytes_.empty()) return std::nullopt;
  Reader r(bytes_.span());
  auto fail = [&](const char* reason) -> std::optional<common::Result<Frame, InvalidFrame>> {
    // Dropping the remaining bytes makes the error final: the next call finds nothing left and
    // returns nullopt. Frame boundaries cannot be recovered after a bad frame.
    bytes_ = Bytes();
    return std::unexpected(InvalidFrame{last_ty_, reason});
  };
  auto ty = varint::read(r);
  if (!ty) return fail(kUnexpectedEnd);
  // Recorded before the body is decoded, so that a failure in the body is reported with this
  // frame's type.
  last_ty_ = FrameType{*ty};
  auto body = decode_body(*last_ty_, r);
  if (!body) return fail(body.error());
  // Has to follow decode_body, which computes its slices relative to the current start of bytes_.
  bytes_.advance(r.position());
  return std::move(*body);
}

// Decodes the fields after the type, returning at the first bad one. The reader must run over
// bytes_, since positions and pointers from it are converted into offsets there.
common::Result<Frame, const char*> Iter::decode_body(FrameType ty, Reader& r) {
  // Slices of the payload for the bytes just read from `r`.
  auto slice = [&](std::span<const std::uint8_t> s) {
    // Turns the span back into an offset so that the result is a Bytes taken from the payload
    // rather than a bare view.
    const auto begin = static_cast<std::size_t>(s.data() - bytes_.data());
    return bytes_.slice(begin, begin + s.size());
  };
  auto prefixed = [&]() -> common::Result<Bytes, const char*> {
    auto s = read_length_prefixed(r);
    if (!s) return std::unexpected(kUnexpectedEnd);
    return slice(*s);
  };
  // For frames without a length, which extend to the end of the payload. The skip matters: without
  // it next() would advance too little and parse the frame's data as further frames.
  auto rest = [&]() {
    auto s = r.rest();
    r.skip(s.size());
    return slice(s);
  };
// Declares a const integer called name, or returns the error from the enclosing function. It
// expands to several statements, so it needs a braced scope and must not be the unbraced body of
// an if.
#define FIELD(name)             \
  auto name##_r = int_field(r); \
  if (!name##_r) return std::unexpected(name##_r.error()); \
  const std::uint64_t name = *name##_r

  const std::uint64_t t = ty.value;
  // The low bits of a STREAM type say what is present: 0x04 an offset, 0x02 a length, 0x01 the end
  // of the stream. Type 0x0b thus has a length and the end mark, and its offset is 0.
  if (ty.is_stream()) {
    FIELD(id);
    std::uint64_t offset = 0;
    if (t & 0x04) {
      FIELD(off);
      offset = off;
    }
    Bytes data;
    if (t & 0x02) {
      auto d = prefixed();
      if (!d) return std::unexpected(d.error());
      data = std::move(*d);
    } else {
      data = rest();
    }
    if (!within_stream_bound(offset, data)) return std::unexpected(kMalformed);
    return Stream{StreamId{id}, offset, (t & 0x01) != 0, std::move(data)};
  }
  if (ty.is_datagram()) {
    // Type 0x31 carries a length; the other datagram type takes the rest of the payload.
    if (t == 0x31) {
      auto d = prefixed();
      if (!d) return std::unexpected(d.error());
      return Datagram{std::move(*d)};
    }
    return Datagram{rest()};
  }
  switch (t) {
    case 0x00: return Padding{};
    case 0x01: return Ping{};
    case 0x1e: return HandshakeDone{};
    case 0x1f: return ImmediateAck{};
    case 0x02:
    case 0x03: {
      FIELD(largest);
      FIELD(delay);
      FIELD(count);
      const std::size_t start = r.position();
      // The scan must stop exactly at the end of the ranges, because the ECN counts of type 0x03
      // follow directly. The count itself is not kept: AckRanges stops when the saved slice is
      // empty.
      auto scanned = scan_ack_ranges(r, largest, count);
      if (!scanned) {
        return std::unexpected(scanned.error() == AckScanError::Malformed ? kMalformed : kUnexpectedEnd);
      }
      Bytes additional = bytes_.slice(start, start + *scanned);
      std::optional<EcnCounts> ecn;
      if (t == 0x03) {
        FIELD(ect0);
        FIELD(ect1);
        FIELD(ce);
        ecn = EcnCounts{ect0, ect1, ce};
      }
      return Ack{largest, delay, std::move(additional), ecn};
    }
    case 0x04: {
      FIELD(id);
      FIELD(code);
      FIELD(final_size);
      return ResetStream{StreamId{id}, VarInt::from_u64_checked(code), final_size};
    }
    case 0x05: {
      FIELD(id);
      FIELD(code);
      return StopSending{StreamId{id}, VarInt::from_u64_checked(code)};
    }
    case 0x06: {
      FIELD(offset);
      auto d = prefixed();
      if (!d) return std::unexpected(d.error());
      if (!within_stream_bound(offset, *d)) return std::unexpected(kMalformed);
      return Crypto{offset, std::move(*d)};
    }
    case 0x07: {
      auto d = prefixed();
      if (!d) return std::unexpected(d.error());
      // A token of length zero is an encoding error, not an absent token.
      if (d->empty()) return std::unexpected(kMalformed);
      return NewToken{std::move(*d)};
    }
    case 0x10: {
      FIELD(v);
      return MaxData{VarInt::from_u64_checked(v)};
    }
    case 0x11: {
      FIELD(id);
      FIELD(offset);
      return MaxStreamData{StreamId{id}, offset};
    }
    case 0x12:
    case 0x13: {
      FIELD(count);
      // A count of exactly kMaxCount is still accepted.
      if (count > StreamId::kMaxCount) return std::unexpected(kMalformed);
      return MaxStreams{t == 0x12 ? Dir::Bi : Dir::Uni, count};
    }
    case 0x14: {
      FIELD(offset);
      return DataBlocked{offset};
    }
    case 0x15: {
      FIELD(id);
      FIELD(offset);
      return StreamDataBlocked{StreamId{id}, offset};
    }
    case 0x16:
    case 0x17: {
      FIELD(limit);
      if (limit > StreamId::kMaxCount) return std::unexpected(kMalformed);
      return StreamsBlocked{t == 0x16 ? Dir::Bi : Dir::Uni, limit};
    }
    case 0x18: {
      FIELD(sequence);
      FIELD(retire_prior_to);
      // Equal values are allowed: sequence 5 with retire_prior_to 5 retires the IDs below 5 and
      // keeps this one. A value of 6 would retire the very ID being issued.
      if (retire_prior_to > sequence) return std::unexpected(kMalformed);
      // This length is a single byte, unlike the varint lengths elsewhere, so read_length_prefixed
      // does not fit here.
      auto len = r.u8();
      if (!len) return std::unexpected(kUnexpectedEnd);
      if (*len == 0 || *len > ConnectionId::kMaxSize) return std::unexpected(kMalformed);
      auto id = r.bytes(*len);
      if (!id) return std::unexpected(kUnexpectedEnd);
      auto token = r.bytes(ResetToken::kSize);
      if (!token) return std::unexpected(kUnexpectedEnd);
      NewConnectionId f{sequence, retire_prior_to, ConnectionId(*id), {}};
      // Exactly kSize bytes were read above, so the copy fills the token from the span.
      std::copy(token->begin(), token->end(), f.reset_token.bytes.begin());
      return f;
    }
    case 0x19: {
      FIELD(sequence);
      return RetireConnectionId{sequence};
    }
    case 0x1a:
    case 0x1b: {
      // The token is a fixed eight-byte big-endian value, not a varint, so all 64 bits are usable.
      auto token = r.uint_be(8);
      if (!token) return std::unexpected(kUnexpectedEnd);
      if (t == 0x1a) return PathChallenge{*token};
      return PathResponse{*token};
    }
    case 0x1c: {
      FIELD(code);
      FIELD(frame_type);
      auto reason = prefixed();
      if (!reason) return std::unexpected(reason.error());
      std::optional<FrameType> offending;
      // On the wire 0 stands for an unknown frame type, so it becomes an empty optional. A value
      // of 6 would name CRYPTO.
      if (frame_type != 0) offending = FrameType{frame_type};
      return Close{ConnectionClose{Code{code}, offending, std::move(*reason)}};
    }
    case 0x1d: {
      FIELD(code);
      auto reason = prefixed();
      if (!reason) return std::unexpected(reason.error());
      return Close{ApplicationClose{VarInt::from_u64_checked(code), std::move(*reason)}};
    }
    // The switch compares the decoded value. As 0xaf is above 63, its varint takes two bytes on
    // the wire.
    case 0xaf: {
      FIELD(sequence);
      FIELD(threshold);
      FIELD(delay);
      FIELD(reordering);
      return AckFrequency{VarInt::from_u64_checked(sequence), VarInt::from_u64_checked(threshold),
                          VarInt::from_u64_checked(delay), VarInt::from_u64_checked(reordering)};
    }
    // An unknown frame cannot be skipped, because nothing tells how long it is, so it ends
    // decoding of the payload.
    default: return std::unexpected(kInvalidFrameId);
  }
#undef FIELD
}

// Decodes the ranges again through AckRanges, so its precondition applies here too. Ranges 8 to 10
// and 2 to 5 print as [8..=10,2..=5].
std::string debug_string(const Ack& ack) {
  std::string ranges = "[";
  AckRanges it(ack);
  bool first = true;
  while (auto r = it.next()) {
    if (!first) ranges += ",";
    first = false;
    ranges += fmt::format("{}..={}", r->first, r->second);
  }
  ranges += "]";
  const std::string ecn =
      ack.ecn ? fmt::format("Some(EcnCounts {{ ect0: {}, ect1: {}, ce: {} }})", ack.ecn->ect0, ack.ecn->ect1,
                            ack.ecn->ce)
              : "None";
  return fmt::format("Ack {{ largest: {}, delay: {}, ecn: {}, ranges: {} }}", ack.largest, ack.delay, ecn, ranges);
}

namespace {

// Gives only the size, which keeps stream data, tokens and close reasons out of debug output.
std::string bytes_debug(const Bytes& b) { return fmt::format("{} bytes", b.size()); }

// One overload per alternative of Frame; std::visit does not compile if an alternative has none,
// so a new frame type needs an entry here and in type_of.
struct DebugVisitor {
  std::string operator()(const Padding&) const { return "Padding"; }
  std::string operator()(const Ping&) const { return "Ping"; }
  std::string operator()(const Ack& f) const { return debug_string(f); }
  std::string operator()(const ResetStream& f) const {
    return fmt::format("ResetStream {{ id: {}, error_code: {}, final_offset: {} }}", quic::core::debug_string(f.id),
                       f.error_code.value(), f.final_offset);
  }
  std::string operator()(const StopSending& f) const {
    return fmt::format("StopSending {{ id: {}, error_code: {} }}", quic::core::debug_string(f.id),
                       f.error_code.value());
  }
  std::string operator()(const Crypto& f) const {
    return fmt::format("Crypto {{ offset: {}, data: {} }}", f.offset, bytes_debug(f.data));
  }
  std::string operator()(const NewToken& f) const {
    return fmt::format("NewToken {{ token: {} }}", bytes_debug(f.token));
  }
  std::string operator()(const Stream& f) const {
    return fmt::format("Stream {{ id: {}, offset: {}, fin: {}, data: {} }}", quic::core::debug_string(f.id), f.offset,
                       f.fin, bytes_debug(f.data));
  }
  std::string operator()(const MaxData& f) const { return fmt::format("MaxData({})", f.value.value()); }
  std::string operator()(const MaxStreamData& f) const {
    return fmt::format("MaxStreamData {{ id: {}, offset: {} }}", quic::core::debug_string(f.id), f.offset);
  }
  std::string operator()(const MaxStreams& f) const {
    return fmt::format("MaxStreams {{ dir: {}, count: {} }}", quic::core::debug_string(f.dir), f.count);
  }
  std::string operator()(const DataBlocked& f) const { return fmt::format("DataBlocked {{ offset: {} }}", f.offset); }
  std::string operator()(const StreamDataBlocked& f) const {
    return fmt::format("StreamDataBlocked {{ id: {}, offset: {} }}", quic::core::debug_string(f.id), f.offset);
  }
  std::string operator()(const StreamsBlocked& f) const {
    return fmt::format("StreamsBlocked {{ dir: {}, limit: {} }}", quic::core::debug_string(f.dir), f.limit);
  }
  std::string operator()(const NewConnectionId& f) const {
    return fmt::format("NewConnectionId {{ sequence: {}, retire_prior_to: {}, id: {} }}", f.sequence,
                       f.retire_prior_to, f.id.hex());
  }
  std::string operator()(const RetireConnectionId& f) const {
    return fmt::format("RetireConnectionId {{ sequence: {} }}", f.sequence);
  }
  // Padded to sixteen hex digits, so token 0x1f prints as 000000000000001f.
  std::string operator()(const PathChallenge& f) const { return fmt::format("PathChallenge({:016x})", f.token); }
  std::string operator()(const PathResponse& f) const { return fmt::format("PathResponse({:016x})", f.token); }
  std::string operator()(const Close& f) const {
    if (auto* c = std::get_if<ConnectionClose>(&f.close)) return fmt::format("Close(Connection({}))", debug_string(*c));
    return fmt::format("Close(Application({}))", debug_string(std::get<ApplicationClose>(f.close)));
  }
  std::string operator()(const Datagram& f) const { return fmt::format("Datagram({})", bytes_debug(f.data)); }
  std::string operator()(const AckFrequency& f) const {
    return fmt::format(
        "AckFrequency {{ sequence: {}, ack_eliciting_threshold: {}, request_max_ack_delay: {}, "
        "reordering_threshold: {} }}",
        f.sequence.value(), f.ack_eliciting_threshold.value(), f.request_max_ack_delay.value(),
        f.reordering_threshold.value());
  }
  std::string operator()(const ImmediateAck&) const { return "ImmediateAck"; }
  std::string operator()(const HandshakeDone&) const { return "HandshakeDone"; }
};

}  // namespace

std::string debug_string(const Frame& frame) { return std::visit(DebugVisitor{}, frame); }

std::string debug_string(const ConnectionClose& c) {
  return fmt::format("ConnectionClose {{ error_code: {}, frame_type: {}, reason: {} }}", quic::core::debug_string(c.error_code),
                     c.frame_type ? "Some(" + quic::core::debug_string(*c.frame_type) + ")" : "None",
                     bytes_debug(c.reason));
}

std::string debug_string(const ApplicationClose& a) {
  return fmt::format("ApplicationClose {{ error_code: {}, reason: {} }}", a.error_code.value(), bytes_debug(a.reason));
}

// Derives the type from the frame's contents, which may differ from the type it was decoded from.
FrameType type_of(const Frame& frame) {
  struct Visitor {
    FrameType operator()(const Padding&) const { return FrameType::PADDING; }
    FrameType operator()(const Ping&) const { return FrameType::PING; }
    FrameType operator()(const Ack& f) const { return f.ecn ? FrameType::ACK_ECN : FrameType::ACK; }
    FrameType operator()(const ResetStream&) const { return FrameType::RESET_STREAM; }
    FrameType operator()(const StopSending&) const { return FrameType::STOP_SENDING; }
    FrameType operator()(const Crypto&) const { return FrameType::CRYPTO; }
    FrameType operator()(const NewToken&) const { return FrameType::NEW_TOKEN; }
    FrameType operator()(const Stream& f) const {
      // The length bit 0x02 is never set. A frame read as 0x0f with offset 5 gives 0x0d here, and
      // an explicit offset of 0 loses the 0x04 bit as well.
      return FrameType{0x08u | (f.offset != 0 ? 0x04u : 0u) | (f.fin ? 0x01u : 0u)};
    }
    FrameType operator()(const MaxData&) const { return FrameType::MAX_DATA; }
    FrameType operator()(const MaxStreamData&) const { return FrameType::MAX_STREAM_DATA; }
    FrameType operator()(const MaxStreams& f) const {
      return f.dir == Dir::Bi ? FrameType::MAX_STREAMS_BIDI : FrameType::MAX_STREAMS_UNI;
    }
    FrameType operator()(const DataBlocked&) const { return FrameType::DATA_BLOCKED; }
    FrameType operator()(const StreamDataBlocked&) const { return FrameType::STREAM_DATA_BLOCKED; }
    FrameType operator()(const StreamsBlocked& f) const {
      return f.dir == Dir::Bi ? FrameType::STREAMS_BLOCKED_BIDI : FrameType::STREAMS_BLOCKED_UNI;
    }
    FrameType operator()(const NewConnectionId&) const { return FrameType::NEW_CONNECTION_ID; }
    FrameType operator()(const RetireConnectionId&) const { return FrameType::RETIRE_CONNECTION_ID; }
    FrameType operator()(const PathChallenge&) const { return FrameType::PATH_CHALLENGE; }
    FrameType operator()(const PathResponse&) const { return FrameType::PATH_RESPONSE; }
    FrameType operator()(const Close& f) const {
      return std::holds_alternative<ConnectionClose>(f.close) ? FrameType::CONNECTION_CLOSE
                                                              : FrameType::APPLICATION_CLOSE;
    }
    // The form without a length is reported even for a datagram that arrived as 0x31.
    FrameType operator()(const Datagram&) const { return FrameType{0x30}; }
    FrameType operator()(const AckFrequency&) const { return FrameType::ACK_FREQUENCY; }
    FrameType operator()(const ImmediateAck&) const { return FrameType::IMMEDIATE_ACK; }
    FrameType operator()(const HandshakeDone&) const { return FrameType::HANDSHAKE_DONE; }
  };
  return std::visit(Visitor{}, frame);
}

}  // namespace quic::core::frame
