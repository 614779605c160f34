// The channel handshake ("VLCH"): the message each side of a relay connection sends first, as
// the data of a signed block, bound to the TLS session by an exporter binding. Encoding, decoding
// and the shape rules, the binding itself, and the verification of a handshake received in an
// envelope.
//
//   auto binding = channel_handshake::exporter_binding(*session);
//   auto frame = channel_handshake::encode(hello);           // put into a block and sign it
//   auto verified = channel_handshake::verify_reply(received, session, me, relay, Role::Client, my_challenge);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_format.h"
#include "common/result.h"
#include "flatbuf/verifier.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/crypto/tls_session.h"
#include "relay_lib/schema/bandwidth_assignment.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/envelope.h"

namespace relay_lib::schema::channel_handshake {

using Bytes32 = std::array<std::uint8_t, 32>;

enum class Phase : std::uint8_t { Hello = 0, Reply = 1 };
enum class Role : std::uint8_t { Client = 0, Relay = 1 };

// The command number of a relay's reply envelope.
inline constexpr std::uint16_t kReplyCommand = 2;

struct ChannelHandshakeError {
  enum class Kind : std::uint8_t {
    Exporter,
    SessionProtocolNotNegotiated,
    Malformed,
    InvalidPhase,
    InvalidRole,
    InvalidIdentity,
    InvalidExporterBinding,
    InvalidChallenge,
    InvalidPeerChallenge,
    InvalidExpectedPeer,
    MissingRelayAnnouncement,
    UnexpectedRelayAnnouncement,
    InvalidRelayAnnouncement,
    InvalidBandwidthControl,
    InvalidCommandBinding,
    UnexpectedCommand,
    UnexpectedEnvelopeFields,
    BlockBindingMismatch,
    AuthorMismatch,
    ExporterBindingMismatch,
    ExpectedPeerMismatch,
    PeerChallengeMismatch,
  };
  Kind kind;
  std::optional<flatbuf::verifier::Failure> failure{};  // Malformed
  std::string text() const;
  std::string debug() const;
};

// The decoded form; encode takes the same.
struct ChannelHandshake {
  std::optional<std::uint64_t> client_max_bytes_per_second{};
  std::string identity;
  std::optional<std::string> expected_peer{};
  std::optional<bandwidth_assignment::Assignment> initial_bandwidth_assignment{};
  Bytes32 exporter_binding{};
  Bytes32 challenge{};
  bandwidth_assignment::Announcement relay_announcement{};
  Phase phase = Phase::Hello;
  Role role = Role::Client;
  std::optional<Bytes32> peer_challenge{};
};

common::Result<void, ChannelHandshakeError> validate(const ChannelHandshake& handshake);
common::Result<std::vector<std::uint8_t>, ChannelHandshakeError> encode(const ChannelHandshake& handshake);
// None when the bytes are not a channel handshake (shorter than 8 bytes or another identifier).
common::Result<std::optional<ChannelHandshake>, ChannelHandshakeError> decode(std::span<const std::uint8_t> bytes);

// The label of the keying material both ends export for the binding; the same at every node.
inline constexpr std::string_view kExporterLabel = "EXPORTER-vantorlink-channel-binding-2026";
static_assert(kExporterLabel.size() == 40);

// The session protocols a channel may be bound to, and their wire versions.
std::optional<std::uint8_t> wire_version(std::string_view alpn);
common::Result<Bytes32, ChannelHandshakeError> exporter_binding(const crypto::tls_session::TlsSession& session);

// A handshake received as the block of an envelope whose signature has been verified; the
// author's key is the one `envelope::verify_signature` checked it with.
struct ReceivedHandshake {
  const envelope::VerifiedEnvelope& envelope;
  const block::View& block;
};

struct VerifiedHandshake {
  ChannelHandshake handshake;
  crypto::asymmetric::IdentityKey author_key;
  std::shared_ptr<crypto::tls_session::TlsSession> connection;
  Role role;
};

struct Expectations {
  std::string_view own_identity;
  std::optional<std::string_view> expected_author{};
  Role role = Role::Client;
  Phase phase = Phase::Hello;
  std::uint16_t command = 0;
};

common::Result<std::optional<VerifiedHandshake>, ChannelHandshakeError> verify_bound(
    const ReceivedHandshake& received, std::shared_ptr<crypto::tls_session::TlsSession> connection, const Expectations& expect);
// `verify_bound` with phase Reply and command 2, then the echo of the caller's own challenge.
common::Result<std::optional<VerifiedHandshake>, ChannelHandshakeError> verify_reply(
    const ReceivedHandshake& received, std::shared_ptr<crypto::tls_session::TlsSession> connection,
    std::string_view own_identity, std::optional<std::string_view> expected_author, Role role, const Bytes32& own_challenge);

}  // namespace relay_lib::schema::channel_handshake

template <>
inline constexpr bool common::kFormatsAsText<relay_lib::schema::channel_handshake::ChannelHandshakeError> = true;
