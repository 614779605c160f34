// TransportParameters: the QUIC transport parameters an endpoint sends in its handshake and
// receives from its peer: built from the settings (with a random grease parameter and a random
// encoding order), written, read and validated, and checked against a remembered 0-RTT set.
//
//   auto local = quic::core::TransportParameters::make(transport, endpoint, cid_len, src_cid, {});
//   std::vector<std::uint8_t> out;
//   quic::core::transport_parameters::write(local, out);
//   auto peer = quic::core::transport_parameters::read(Side::Server, bytes);
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error_format.h"
#include "common/result.h"
#include "quic/core/config.h"
#include "quic/core/connection_id.h"
#include "quic/core/reset_token.h"
#include "quic/core/stream_id.h"
#include "quic/core/transport_error.h"
#include "quic/core/varint.h"

namespace quic::core {

enum class TransportParameterId : std::uint8_t {
  MaxIdleTimeout,
  MaxUdpPayloadSize,
  InitialMaxData,
  InitialMaxStreamDataBidiLocal,
  InitialMaxStreamDataBidiRemote,
  InitialMaxStreamDataUni,
  InitialMaxStreamsBidi,
  InitialMaxStreamsUni,
  AckDelayExponent,
  MaxAckDelay,
  ActiveConnectionIdLimit,
  ReservedTransportParameter,
  StatelessResetToken,
  DisableActiveMigration,
  MaxDatagramFrameSize,
  PreferredAddress,
  OriginalDestinationConnectionId,
  InitialSourceConnectionId,
  RetrySourceConnectionId,
  GreaseQuicBit,
  MinAckDelayDraft07,
};
inline constexpr std::size_t kTransportParameterCount =
    static_cast<std::size_t>(TransportParameterId::MinAckDelayDraft07) + 1;

enum class TransportParameterError : std::uint8_t { Malformed, IllegalValue };
// "malformed", "illegal value"
std::string_view text(TransportParameterError e);
// TRANSPORT_PARAMETER_ERROR with the error's text as reason.
TransportError to_transport_error(TransportParameterError e);

struct SocketAddressV4 {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddressV4&, const SocketAddressV4&) = default;
};
struct SocketAddressV6 {
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddressV6&, const SocketAddressV6&) = default;
};
struct PreferredAddress {
  std::optional<SocketAddressV4> address_v4;
  std::optional<SocketAddressV6> address_v6;
  ConnectionId connection_id;
  ResetToken stateless_reset_token;
  friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
};
struct ReservedTransportParameter {
  std::uint64_t id = 0;  // 31 * N + 27
  std::vector<std::uint8_t> payload;  // at most 16 bytes
  friend bool operator==(const ReservedTransportParameter&, const ReservedTransportParameter&) = default;
};

// The random source of the local set: fills its argument with random bytes.
using RandomFill = std::function<void(std::span<std::uint8_t>)>;

struct TransportParameters {
  VarInt max_idle_timeout = VarInt::from_u32(0);
  VarInt max_udp_payload_size = VarInt::from_u32(65527);
  VarInt initial_max_data = VarInt::from_u32(0);
  VarInt initial_max_stream_data_bidi_local = VarInt::from_u32(0);
  VarInt initial_max_stream_data_bidi_remote = VarInt::from_u32(0);
  VarInt initial_max_stream_data_uni = VarInt::from_u32(0);
  VarInt initial_max_streams_bidi = VarInt::from_u32(0);
  VarInt initial_max_streams_uni = VarInt::from_u32(0);
  VarInt ack_delay_exponent = VarInt::from_u32(3);
  VarInt max_ack_delay = VarInt::from_u32(25);
  VarInt active_connection_id_limit = VarInt::from_u32(2);
  std::optional<VarInt> max_datagram_frame_size;
  std::optional<VarInt> min_ack_delay;
  bool disable_active_migration = false;
  bool grease_quic_bit = false;
  std::optional<ConnectionId> original_destination_connection_id;
  std::optional<ConnectionId> initial_source_connection_id;
  std::optional<ConnectionId> retry_source_connection_id;
  std::optional<ResetToken> stateless_reset_token;
  std::optional<PreferredAddress> preferred_address;
  std::optional<ReservedTransportParameter> grease;
  // The encoding order; none: the enumeration order.
  std::optional<std::array<std::uint8_t, kTransportParameterCount>> order;

  // The local set. `server_migration` is the server settings' migration flag (none for a client).
  static TransportParameters make(const TransportConfig& transport, const EndpointConfig& endpoint,
                                  std::size_t cid_len, const ConnectionId& initial_src_cid,
                                  std::optional<bool> server_migration, const RandomFill& random = {});
  // After an accepted 0-RTT: the new set must not shrink what the remembered one allowed.
  static common::Result<void, TransportError> validate_resumption(const TransportParameters& fresh,
                                                                 const TransportParameters& remembered);
  friend bool operator==(const TransportParameters&, const TransportParameters&) = default;
};

namespace transport_parameters {
void write(const TransportParameters& params, std::vector<std::uint8_t>& out);
// `peer` is the side of the endpoint that sent the parameters.
common::Result<TransportParameters, TransportParameterError> read(Side peer, std::span<const std::uint8_t> input);
}  // namespace transport_parameters

}  // namespace quic::core

template <>
inline constexpr bool common::kFormatsAsText<quic::core::TransportParameterError> = true;
