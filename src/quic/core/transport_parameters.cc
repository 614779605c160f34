/*
 * Builds the local parameter set, encodes it, decodes and validates the peer's, and compares a new
 * set with a remembered one. Three tables indexed by TransportParameterId drive the codec: the
 * integer parameters are handled generically through them, the others in a switch on each side.
 * Values equal to their default are left off the wire, and the reader starts from a default set,
 * so both ends agree on what absence means. Reading checks the structure parameter by parameter,
 * and ranges only once everything has been read.
 */
#include "quic/core/transport_parameters.h"

#include <algorithm>
#include <bitset>
#include <numeric>

#include "common/random.h"
#include "common/result.h"

namespace quic::core {
namespace {

// The position is the TransportParameterId value, so this list and the enumeration must change
// together: index 12, StatelessResetToken, is 0x02 on the wire.
constexpr std::uint64_t kWireIds[] = {
    0x01, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0e,
    27,  // reserved: written with the grease parameter's own identifier
    0x02, 0x0c, 0x20, 0x0d, 0x00, 0x0f, 0x10, 0x2ab2, 0xff04de1b,
};
static_assert(std::size(kWireIds) == kTransportParameterCount);
// The integer parameters come first in the enumeration, up to the reserved one.
constexpr std::size_t kIntegerCount = static_cast<std::size_t>(TransportParameterId::ReservedTransportParameter);
// These must equal the member initializers of TransportParameters. The writer omits a value found
// here and the reader then keeps the initializer, so a mismatch would silently change the decoded
// value.
constexpr std::uint64_t kIntegerDefaults[] = {0, 65527, 0, 0, 0, 0, 0, 0, 3, 25, 2};
static_assert(std::size(kIntegerDefaults) == kIntegerCount);

// Same order as the enumeration, so that one index selects the wire identifier, the default and
// the field.
VarInt TransportParameters::* const kIntegers[] = {
    &TransportParameters::max_idle_timeout,
    &TransportParameters::max_udp_payload_size,
    &TransportParameters::initial_max_data,
    &TransportParameters::initial_max_stream_data_bidi_local,
    &TransportParameters::initial_max_stream_data_bidi_remote,
    &TransportParameters::initial_max_stream_data_uni,
    &TransportParameters::initial_max_streams_bidi,
    &TransportParameters::initial_max_streams_uni,
    &TransportParameters::ack_delay_exponent,
    &TransportParameters::max_ack_delay,
    &TransportParameters::active_connection_id_limit,
};
static_assert(std::size(kIntegers) == kIntegerCount);

// The reserved slot is passed over, so identifier 27 on the wire counts as unknown and the reader
// ignores it like other grease.
std::optional<std::size_t> index_of_wire_id(std::uint64_t id) {
  for (std::size_t i = 0; i < kTransportParameterCount; ++i) {
    if (i != static_cast<std::size_t>(TransportParameterId::ReservedTransportParameter) && kWireIds[i] == id) return i;
  }
  return std::nullopt;
}

// Draws numbers from the caller's RandomFill, or from the common random source when that function
// is empty. It holds a reference, so the function must outlive this object.
class Random {
 public:
  explicit Random(const RandomFill& fill) : fill_(fill) {}
  std::uint64_t u64() {
    std::array<std::uint8_t, 8> b{};
    if (fill_) {
      fill_(b);
    } else {
      common::random::fill(b);
    }
    std::uint64_t v = 0;
    // The first byte is the most significant, so a fixed fill gives the same numbers on every
    // platform.
    for (auto x : b) v = v << 8 | x;
    return v;
  }
  // Uniform in [0, bound), bound > 0.
  std::uint64_t below(std::uint64_t bound) {
    // The limit is a multiple of the bound, and draws at or above it are repeated; a plain
    // remainder would favour small results. For bound 10 the limit ends in 610, and draws ending
    // in 610 to 615 are thrown away. A fill that returned nothing but 0xff bytes would never leave
    // the loop.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
      const std::uint64_t r = u64();
      if (r < limit) return r % bound;
    }
  }
  void fill(std::span<std::uint8_t> out) {
    if (fill_) {
      fill_(out);
    } else {
      common::random::fill(out);
    }
  }

 private:
  const RandomFill& fill_;
};

// Big-endian: port 443 is appended as 01 bb.
void put_u16(std::uint16_t v, std::vector<std::uint8_t>& out) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Identifier, length, value. An empty value still writes its zero length, which is how the flags
// are sent: disable_active_migration becomes 0c 00.
void put_param(std::uint64_t id, std::span<const std::uint8_t> value, std::vector<std::uint8_t>& out) {
  varint::encode(id, out);
  varint::encode(value.size(), out);
  out.insert(out.end(), value.begin(), value.end());
}

// The length is the encoded size of the integer, not its value: an idle timeout of 30000 becomes
// 01 04 80 00 75 30.
void put_varint_param(std::uint64_t id, VarInt v, std::vector<std::uint8_t>& out) {
  varint::encode(id, out);
  varint::encode(v.size(), out);
  varint::encode(v, out);
}

using Error = TransportParameterError;

}  // namespace

std::string_view text(TransportParameterError e) {
  return e == TransportParameterError::Malformed ? "malformed" : "illegal value";
}

TransportError to_transport_error(TransportParameterError e) {
  return TransportError::TRANSPORT_PARAMETER_ERROR(std::string(text(e)));
}

// Fields not set here keep their defaults, among them ack_delay_exponent, max_ack_delay, the
// stateless reset token and the preferred address. With a fixed fill the result is repeatable, but
// it depends on the order of the draws below: grease identifier, payload length, payload, shuffle.
TransportParameters TransportParameters::make(const TransportConfig& transport, const EndpointConfig& endpoint,
                                              std::size_t cid_len, const ConnectionId& initial_src_cid,
                                              std::optional<bool> server_migration, const RandomFill& random) {
  TransportParameters p;
  // No timeout is expressed as 0, which is also the default and so is not written.
  p.max_idle_timeout = transport.max_idle_timeout.value_or(VarInt::from_u32(0));
  p.max_udp_payload_size = endpoint.max_udp_payload_size;
  p.initial_max_data = transport.receive_window;
  p.initial_max_stream_data_bidi_local = transport.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = transport.stream_receive_window;
  p.initial_max_stream_data_uni = transport.stream_receive_window;
  p.initial_max_streams_bidi = transport.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = transport.max_concurrent_uni_streams;
  // The lower value, 2, is both the default and the smallest limit that the reader accepts.
  p.active_connection_id_limit = VarInt::from_u32(cid_len != 0 ? 5 : 2);
  p.initial_source_connection_id = initial_src_cid;
  if (transport.datagram_receive_buffer_size) {
    // The cap keeps the value far below VarInt::kMax, so the checked conversion cannot stop the
    // process on a huge buffer size.
    p.max_datagram_frame_size = VarInt::from_u64_checked(std::min<std::uint64_t>(*transport.datagram_receive_buffer_size, 65535));
  }
  // In microseconds, while max_ack_delay is in milliseconds: 1000 stays under the default 25 *
  // 1000, as the reader's range check demands.
  p.min_ack_delay = VarInt::from_u32(1000);
  p.grease_quic_bit = endpoint.grease_quic_bit;
  // A client passes none and leaves the flag off; a server sets it exactly when its migration
  // setting is false.
  p.disable_active_migration = server_migration ? !*server_migration : false;

  Random rng(random);
  // The bound leaves room for the 27 added below, so the identifier fits a variable-length
  // integer. A draw of 100 gives 31 * 3 + 27 = 120.
  const std::uint64_t r = rng.below((std::uint64_t{1} << 62) - 27);
  ReservedTransportParameter grease;
  grease.id = 31 * (r / 31) + 27;
  // Between 0 and 15 bytes.
  grease.payload.resize(static_cast<std::size_t>(rng.below(16)));
  rng.fill(grease.payload);
  p.grease = std::move(grease);

  std::array<std::uint8_t, kTransportParameterCount> order{};
  std::iota(order.begin(), order.end(), std::uint8_t{0});
  // A Fisher-Yates shuffle: each position swaps with a random one at or below it, which makes all
  // orders equally likely. Stopping at 1 keeps the bound at 2 or more.
  for (std::size_t i = kTransportParameterCount - 1; i > 0; --i) {
    std::swap(order[i], order[static_cast<std::size_t>(rng.below(i + 1))]);
  }
  p.order = order;
  return p;
}

namespace transport_parameters {

// Appends to the buffer without validating the set. A given order must be a permutation of all
// indices: a repeated one could write a parameter twice, which the reader rejects, and a missing
// one would drop it.
void write(const TransportParameters& p, std::vector<std::uint8_t>& out) {
  std::array<std::uint8_t, kTransportParameterCount> order{};
  std::iota(order.begin(), order.end(), std::uint8_t{0});
  if (p.order) order = *p.order;
  for (std::uint8_t index : order) {
    const auto id = static_cast<TransportParameterId>(index);
    if (index < kIntegerCount) {
      const VarInt v = p.*kIntegers[index];
      // An ack_delay_exponent of 3 writes nothing, one of 5 writes 0a 01 05.
      if (v.value() != kIntegerDefaults[index]) put_varint_param(kWireIds[index], v, out);
      continue;
    }
    switch (id) {
      case TransportParameterId::ReservedTransportParameter:
        if (p.grease) put_param(p.grease->id, p.grease->payload, out);
        break;
      case TransportParameterId::StatelessResetToken:
        if (p.stateless_reset_token) put_param(kWireIds[index], p.stateless_reset_token->bytes, out);
        break;
      case TransportParameterId::DisableActiveMigration:
        if (p.disable_active_migration) put_param(kWireIds[index], {}, out);
        break;
      case TransportParameterId::MaxDatagramFrameSize:
        if (p.max_datagram_frame_size) put_varint_param(kWireIds[index], *p.max_datagram_frame_size, out);
        break;
      case TransportParameterId::PreferredAddress:
        if (const auto& pa = p.preferred_address) {
          varint::encode(kWireIds[index], out);
          // The fixed part is 4 + 2 + 16 + 2 for the addresses and ports, 1 for the connection ID
          // length and 16 for the token. An 8-byte connection ID makes it 49.
          varint::encode(41 + pa->connection_id.size(), out);
          // The layout has no presence marker, so a missing address family is sent as zeros, and
          // the reader turns those back into none.
          const SocketAddressV4 v4 = pa->address_v4.value_or(SocketAddressV4{});
          const SocketAddressV6 v6 = pa->address_v6.value_or(SocketAddressV6{});
          out.insert(out.end(), v4.ip.begin(), v4.ip.end());
          put_u16(v4.port, out);
          out.insert(out.end(), v6.ip.begin(), v6.ip.end());
          put_u16(v6.port, out);
          out.push_back(static_cast<std::uint8_t>(pa->connection_id.size()));
          out.insert(out.end(), pa->connection_id.span().begin(), pa->connection_id.span().end());
          out.insert(out.end(), pa->stateless_reset_token.bytes.begin(), pa->stateless_reset_token.bytes.end());
        }
        break;
      case TransportParameterId::OriginalDestinationConnectionId:
        if (p.original_destination_connection_id) put_param(kWireIds[index], p.original_destination_connection_id->span(), out);
        break;
      case TransportParameterId::InitialSourceConnectionId:
        if (p.initial_source_connection_id) put_param(kWireIds[index], p.initial_source_connection_id->span(), out);
        break;
      case TransportParameterId::RetrySourceConnectionId:
        if (p.retry_source_connection_id) put_param(kWireIds[index], p.retry_source_connection_id->span(), out);
        break;
      case TransportParameterId::GreaseQuicBit:
        if (p.grease_quic_bit) put_param(kWireIds[index], {}, out);
        break;
      case TransportParameterId::MinAckDelayDraft07:
        if (p.min_ack_delay) put_varint_param(kWireIds[index], *p.min_ack_delay, out);
        break;
      default:
        break;
    }
  }
}

// Broken structure gives Malformed, a well-formed but forbidden value gives IllegalValue. Empty
// input yields the default set. The grease parameter and the order are not recovered, so a set
// from make does not compare equal after a round trip.
common::Result<TransportParameters, TransportParameterError> read(Side peer, std::span<const std::uint8_t> input) {
  TransportParameters p;
  std::bitset<kTransportParameterCount> seen;
  Reader r(input);
  auto malformed = std::unexpected(Error::Malformed);
  while (!r.empty()) {
    auto id = varint::read(r);
    if (!id) return malformed;
    auto len = varint::read(r);
    // Compared in 64 bits before the narrowing cast; this check is also what allows the next line
    // to dereference without testing.
    if (!len || *len > r.remaining()) return malformed;
    const auto value = *r.bytes(static_cast<std::size_t>(*len));
    const auto index = index_of_wire_id(*id);
    // The value has already been consumed, so the cursor stands at the next parameter. Repeats of
    // unknown identifiers are not detected.
    if (!index) continue;  // unknown and reserved identifiers
    const auto pid = static_cast<TransportParameterId>(*index);
    if (seen[*index]) return malformed;  // a parameter appears at most once
    seen.set(*index);
    // A separate cursor over this value keeps a decoder from running into the following parameter.
    Reader v(value);
    // An integer value is one variable-length integer that fills the value exactly; it may be
    // written longer than needed.
    auto integer = [&]() -> std::optional<VarInt> {
      auto x = varint::read(v);
      if (!x || !v.empty()) return std::nullopt;
      // The decoder masks its result to 62 bits, so peer input cannot trigger the process stop in
      // this conversion.
      return VarInt::from_u64_checked(*x);
    };
    if (*index < kIntegerCount) {
      auto x = integer();
      if (!x) return malformed;
      p.*kIntegers[*index] = *x;
      continue;
    }
    switch (pid) {
      case TransportParameterId::MaxDatagramFrameSize: {
        auto x = integer();
        if (!x) return malformed;
        p.max_datagram_frame_size = *x;
        break;
      }
      case TransportParameterId::MinAckDelayDraft07: {
        auto x = integer();
        if (!x) return malformed;
        p.min_ack_delay = *x;
        break;
      }
      case TransportParameterId::OriginalDestinationConnectionId:
      case TransportParameterId::InitialSourceConnectionId:
      case TransportParameterId::RetrySourceConnectionId: {
        // The peer chooses this length, so it is bounded before the ConnectionId is built. An
        // empty ID passes.
        if (value.size() > ConnectionId::kMaxSize) return malformed;
        const ConnectionId cid(value);
        if (pid == TransportParameterId::OriginalDestinationConnectionId) p.original_destination_connection_id = cid;
        if (pid == TransportParameterId::InitialSourceConnectionId) p.initial_source_connection_id = cid;
        if (pid == TransportParameterId::RetrySourceConnectionId) p.retry_source_connection_id = cid;
        break;
      }
      case TransportParameterId::StatelessResetToken: {
        if (value.size() != ResetToken::kSize) return malformed;
        ResetToken t;
        std::copy(value.begin(), value.end(), t.bytes.begin());
        p.stateless_reset_token = t;
        break;
      }
      case TransportParameterId::DisableActiveMigration:
        // Presence alone is the value, so a flag that carries bytes is malformed.
        if (!value.empty()) return malformed;
        p.disable_active_migration = true;
        break;
      case TransportParameterId::GreaseQuicBit:
        if (!value.empty()) return malformed;
        p.grease_quic_bit = true;
        break;
      case TransportParameterId::PreferredAddress: {
        // The fields are read in wire order and tested together before any is used. The length
        // byte is tested for presence before it is compared, and only then sizes the connection ID
        // read.
        auto v4ip = v.bytes(4);
        auto v4port = v.uint_be(2);
        auto v6ip = v.bytes(16);
        auto v6port = v.uint_be(2);
        auto cid_len = v.u8();
        if (!v4ip || !v4port || !v6ip || !v6port || !cid_len || *cid_len > ConnectionId::kMaxSize) return malformed;
        auto cid = v.bytes(*cid_len);
        auto token = v.bytes(ResetToken::kSize);
        if (!cid || !token || !v.empty()) return malformed;
        PreferredAddress pa;
        SocketAddressV4 a4;
        std::copy(v4ip->begin(), v4ip->end(), a4.ip.begin());
        a4.port = static_cast<std::uint16_t>(*v4port);
        SocketAddressV6 a6;
        std::copy(v6ip->begin(), v6ip->end(), a6.ip.begin());
        a6.port = static_cast<std::uint16_t>(*v6port);
        // Only zeros in both address and port mean none; a zero address with a nonzero port is
        // kept.
        if (a4 != SocketAddressV4{}) pa.address_v4 = a4;
        if (a6 != SocketAddressV6{}) pa.address_v6 = a6;
        if (!pa.address_v4 && !pa.address_v6) return malformed;
        pa.connection_id = ConnectionId(*cid);
        std::copy(token->begin(), token->end(), pa.stateless_reset_token.bytes.begin());
        p.preferred_address = pa;
        break;
      }
      default:
        break;
    }
  }

  // Checked after the loop because parameters arrive in any order: min_ack_delay is compared with
  // max_ack_delay, which may come later or be absent and stand at 25, allowing up to 25000
  // microseconds.
  const bool valid =
      p.ack_delay_exponent.value() <= 20 && p.max_ack_delay.value() < (1u << 14) &&
      p.active_connection_id_limit.value() >= 2 && p.max_udp_payload_size.value() >= 1200 &&
      p.initial_max_streams_bidi.value() <= StreamId::kMaxCount &&
      p.initial_max_streams_uni.value() <= StreamId::kMaxCount &&
      (!p.min_ack_delay || p.min_ack_delay->value() <= p.max_ack_delay.value() * 1000);
  if (!valid) return std::unexpected(Error::IllegalValue);
  // These four parameters may come only from a server.
  if (peer == Side::Client && (p.original_destination_connection_id || p.retry_source_connection_id ||
                               p.stateless_reset_token || p.preferred_address)) {
    return std::unexpected(Error::IllegalValue);
  }
  if (peer == Side::Server && p.preferred_address && p.preferred_address->connection_id.empty()) {
    return std::unexpected(Error::IllegalValue);
  }
  return p;
}

}  // namespace transport_parameters

// Early data was sent under the remembered limits, so each compared limit may grow but not shrink:
// 1000 remembered and 999 fresh fails. A remembered datagram size must still be present and at
// least as large, and the grease bit may turn on but not off. Other fields, such as the idle
// timeout, are not compared.
common::Result<void, TransportError> TransportParameters::validate_resumption(const TransportParameters& fresh,
                                                                             const TransportParameters& remembered) {
  const bool ok =
      fresh.active_connection_id_limit >= remembered.active_connection_id_limit &&
      fresh.initial_max_data >= remembered.initial_max_data &&
      fresh.initial_max_stream_data_bidi_local >= remembered.initial_max_stream_data_bidi_local &&
      fresh.initial_max_stream_data_bidi_remote >= remembered.initial_max_stream_data_bidi_remote &&
      fresh.initial_max_stream_data_uni >= remembered.initial_max_stream_data_uni &&
      fresh.initial_max_streams_bidi >= remembered.initial_max_streams_bidi &&
      fresh.initial_max_streams_uni >= remembered.initial_max_streams_uni &&
      (!remembered.max_datagram_frame_size ||
       (fresh.max_datagram_frame_size && *fresh.max_datagram_frame_size >= *remembered.max_datagram_frame_size)) &&
      (!remembered.grease_quic_bit || fresh.grease_quic_bit);
  if (!ok) return std::unexpected(TransportError::PROTOCOL_VIOLATION("0-RTT accepted with incompatible transport parameters"));
  return {};
}

}  // namespace quic::core
