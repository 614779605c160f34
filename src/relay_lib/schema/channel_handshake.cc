#include "relay_lib/schema/channel_handshake.h"

#include <openssl/mem.h>

#include <algorithm>
#include <utility>

#include "channel_handshake_generated.h"
#include "channel_handshake_tables.h"
#include "common/kind_table.h"
#include "common/result.h"
#include "flatbuf/builder.h"
#include "flatbuf/table_reader.h"

namespace relay_lib::schema::channel_handshake {

namespace kind_table = common::kind_table;
namespace verifier = flatbuf::verifier;
namespace table_reader = flatbuf::table_reader;
namespace builder = flatbuf::builder;
namespace {

namespace asymmetric = crypto::asymmetric;
using Kind = ChannelHandshakeError::Kind;
using HandshakeTable = generated::tables::ChannelHandshake;

std::unexpected<ChannelHandshakeError> fail(Kind kind) { return std::unexpected(ChannelHandshakeError{.kind = kind}); }

bool copy32(std::span<const std::uint8_t> in, Bytes32& out) {
  if (in.size() != out.size()) return false;
  std::ranges::copy(in, out.begin());
  return true;
}

bool known_phase(std::uint8_t wire) { return wire <= std::to_underlying(Phase::Reply); }
bool known_role(std::uint8_t wire) { return wire <= std::to_underlying(Role::Relay); }

bool equal_secret(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

namespace {

constexpr kind_table::Entry<Kind> kErrorKinds[] = {
    {Kind::Exporter, "Exporter", "QUIC exporter binding failed"},
    {Kind::SessionProtocolNotNegotiated, "SessionProtocolNotNegotiated", "relay did not negotiate the required session protocol"},
    {Kind::Malformed, "Malformed", "malformed channel handshake: "},
    {Kind::InvalidPhase, "InvalidPhase", "invalid channel handshake phase"},
    {Kind::InvalidRole, "InvalidRole", "invalid channel handshake role"},
    {Kind::InvalidIdentity, "InvalidIdentity", "invalid channel handshake identity"},
    {Kind::InvalidExporterBinding, "InvalidExporterBinding", "invalid channel exporter binding"},
    {Kind::InvalidChallenge, "InvalidChallenge", "invalid channel handshake challenge"},
    {Kind::InvalidPeerChallenge, "InvalidPeerChallenge", "invalid channel handshake peer challenge"},
    {Kind::InvalidExpectedPeer, "InvalidExpectedPeer", "invalid expected channel peer identity"},
    {Kind::MissingRelayAnnouncement, "MissingRelayAnnouncement", "relay channel handshake is missing its announcement"},
    {Kind::UnexpectedRelayAnnouncement, "UnexpectedRelayAnnouncement", "client channel handshake contains a relay announcement"},
    {Kind::InvalidRelayAnnouncement, "InvalidRelayAnnouncement", "invalid channel relay announcement"},
    {Kind::InvalidBandwidthControl, "InvalidBandwidthControl", "invalid channel bandwidth control"},
    {Kind::InvalidCommandBinding, "InvalidCommandBinding", "invalid channel handshake command binding"},
    {Kind::UnexpectedCommand, "UnexpectedCommand", "unexpected channel handshake command"},
    {Kind::UnexpectedEnvelopeFields, "UnexpectedEnvelopeFields", "channel handshake contains unexpected envelope fields"},
    {Kind::BlockBindingMismatch, "BlockBindingMismatch", "channel handshake block is not envelope-bound"},
    {Kind::AuthorMismatch, "AuthorMismatch", "channel handshake author mismatch"},
    {Kind::ExporterBindingMismatch, "ExporterBindingMismatch", "channel handshake exporter binding mismatch"},
    {Kind::ExpectedPeerMismatch, "ExpectedPeerMismatch", "channel handshake expected peer mismatch"},
    {Kind::PeerChallengeMismatch, "PeerChallengeMismatch", "channel handshake peer challenge mismatch"},
};
static_assert(kind_table::complete(kErrorKinds, Kind::PeerChallengeMismatch));

}  // namespace

std::string ChannelHandshakeError::text() const {
  auto out = kind_table::text(kErrorKinds, kind);
  if (kind == Kind::Malformed) return out + (failure ? failure->text() : std::string());
  return out;
}

std::string ChannelHandshakeError::debug() const {
  if (kind == Kind::Malformed) return kind_table::name_of_carrying(kErrorKinds, kind, failure ? failure->text() : std::string());
  return kind_table::name(kErrorKinds, kind);
}

common::Result<void, ChannelHandshakeError> validate(const ChannelHandshake& h) {
  bool hello = h.phase == Phase::Hello;
  bool reply = h.phase == Phase::Reply;
  bool client = h.role == Role::Client;
  bool relay = h.role == Role::Relay;
  if (h.client_max_bytes_per_second && *h.client_max_bytes_per_second == 0) return fail(Kind::InvalidBandwidthControl);
  if (h.initial_bandwidth_assignment && !bandwidth_assignment::check_assignment(*h.initial_bandwidth_assignment))
    return fail(Kind::InvalidBandwidthControl);
  if (h.client_max_bytes_per_second && !(hello && client)) return fail(Kind::InvalidBandwidthControl);
  if (h.initial_bandwidth_assignment && !(reply && relay)) return fail(Kind::InvalidBandwidthControl);
  if (h.identity.empty() || !asymmetric::parse_verifying_key(h.identity)) return fail(Kind::InvalidIdentity);
  if (h.expected_peer && (h.expected_peer->empty() || !asymmetric::parse_verifying_key(*h.expected_peer)))
    return fail(Kind::InvalidExpectedPeer);
  if (reply && !(h.expected_peer && h.peer_challenge)) return fail(Kind::InvalidPeerChallenge);
  if (hello && h.peer_challenge) return fail(Kind::InvalidPeerChallenge);
  using State = bandwidth_assignment::Announcement::State;
  if (relay) {
    if (h.relay_announcement.state == State::Absent) return fail(Kind::MissingRelayAnnouncement);
    if (h.relay_announcement.state != State::WithPort || h.relay_announcement.port == 0)
      return fail(Kind::InvalidRelayAnnouncement);
  } else if (client && h.relay_announcement.state != State::Absent) {
    return fail(Kind::UnexpectedRelayAnnouncement);
  }
  return {};
}

common::Result<std::vector<std::uint8_t>, ChannelHandshakeError> encode(const ChannelHandshake& h) {
  // What the decoder refuses before its shape rules; a cast can still put any byte in the record.
  if (!known_phase(std::to_underlying(h.phase))) return fail(Kind::InvalidPhase);
  if (!known_role(std::to_underlying(h.role))) return fail(Kind::InvalidRole);
  if (auto ok = validate(h); !ok) return std::unexpected(std::move(ok.error()));
  namespace gen = relay_lib::schema::generated;
  flatbuffers::FlatBufferBuilder fbb(256);
  auto identity = builder::string(fbb, h.identity);
  auto binding = builder::bytes(fbb, h.exporter_binding);
  auto challenge = builder::bytes(fbb, h.challenge);
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> peer_challenge;
  if (h.peer_challenge) peer_challenge = builder::bytes(fbb, *h.peer_challenge);
  flatbuffers::Offset<flatbuffers::String> expected_peer;
  if (h.expected_peer) expected_peer = builder::string(fbb, *h.expected_peer);
  flatbuffers::Offset<gen::RelayAnnouncement> announcement;
  if (h.relay_announcement.state != bandwidth_assignment::Announcement::State::Absent)
    announcement = gen::CreateRelayAnnouncement(fbb, h.relay_announcement.publicly_discoverable, h.relay_announcement.port);
  flatbuffers::Offset<gen::BandwidthAssignment> assignment;
  if (const auto& a = h.initial_bandwidth_assignment) {
    assignment = flatbuffers::Offset<gen::BandwidthAssignment>(bandwidth_assignment::write(fbb, *a));
  }
  auto root = gen::CreateChannelHandshake(fbb, 2, std::to_underlying(h.phase), std::to_underlying(h.role), identity, binding, challenge, peer_challenge, expected_peer,
                                          announcement, h.client_max_bytes_per_second.value_or(0), assignment);
  gen::FinishChannelHandshakeBuffer(fbb, root);
  return builder::finished(fbb);
}

common::Result<std::optional<ChannelHandshake>, ChannelHandshakeError> decode(std::span<const std::uint8_t> bytes) {
  if (!verifier::has_identifier(bytes, "VLCH")) return std::optional<ChannelHandshake>();
  auto root = verifier::verify_root(bytes, HandshakeTable::kDescriptor, {});
  if (!root) return std::unexpected(ChannelHandshakeError{.kind = Kind::Malformed, .failure = std::move(root.error())});
  HandshakeTable t(table_reader::Table(bytes, *root));
  ChannelHandshake h;
  if (!known_phase(t.phase())) return fail(Kind::InvalidPhase);
  if (!known_role(t.role())) return fail(Kind::InvalidRole);
  h.phase = static_cast<Phase>(t.phase());
  h.role = static_cast<Role>(t.role());
  h.identity = std::string(t.identity());
  if (!copy32(t.exporter_binding(), h.exporter_binding)) return fail(Kind::InvalidExporterBinding);
  if (!copy32(t.challenge(), h.challenge)) return fail(Kind::InvalidChallenge);
  if (auto peer = t.peer_challenge()) {
    h.peer_challenge.emplace();
    if (!copy32(*peer, *h.peer_challenge)) return fail(Kind::InvalidPeerChallenge);
  }
  if (auto expected = t.expected_peer()) h.expected_peer = std::string(*expected);
  if (auto announcement = t.relay_announcement())
    h.relay_announcement = bandwidth_assignment::read_announcement(announcement->raw());
  if (auto rate = t.client_max_bytes_per_second(); rate != 0) h.client_max_bytes_per_second = rate;
  if (auto assignment = t.initial_bandwidth_assignment()) {
    h.initial_bandwidth_assignment = bandwidth_assignment::read(assignment->raw());
    if (!h.initial_bandwidth_assignment) return fail(Kind::InvalidBandwidthControl);
  }
  if (auto ok = validate(h); !ok) return std::unexpected(std::move(ok.error()));
  return h;
}

std::optional<std::uint8_t> wire_version(std::string_view alpn) {
  if (alpn == "vantorlink-session-v2" || alpn == "vantorlink-session-v2-0.1.169" || alpn == "vantorlink-session-batch-v1")
    return 169;
  if (alpn == "vantorlink-session-v2-0.1.168") return 168;
  return std::nullopt;
}

common::Result<Bytes32, ChannelHandshakeError> exporter_binding(const crypto::tls_session::TlsSession& session) {
  auto alpn = session.alpn();
  if (!alpn) return fail(Kind::SessionProtocolNotNegotiated);
  auto version = wire_version(*alpn);
  if (!version) return fail(Kind::SessionProtocolNotNegotiated);
  const std::uint8_t context[] = {0x00, 0x01, *version};
  auto binding = session.export_keying_material(kExporterLabel, context);
  if (!binding) return fail(Kind::Exporter);
  return *binding;
}

common::Result<std::optional<VerifiedHandshake>, ChannelHandshakeError> verify_bound(
    const ReceivedHandshake& received, std::shared_ptr<crypto::tls_session::TlsSession> connection, const Expectations& expect) {
  const auto& env = received.envelope.envelope();
  auto data = received.block.data().value_or(std::span<const std::uint8_t>());
  auto decoded = decode(data);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (!*decoded) return std::optional<VerifiedHandshake>();
  ChannelHandshake& h = **decoded;

  // The command binding, made with the envelope's own signing key.
  auto bound = envelope::check_command_binding(received.envelope);
  if (!bound) return fail(Kind::InvalidCommandBinding);
  if (!env.has_cmd) return fail(*bound ? Kind::UnexpectedCommand : Kind::InvalidCommandBinding);
  if (!*bound) return fail(Kind::InvalidCommandBinding);
  if (env.cmd != expect.command) return fail(Kind::UnexpectedCommand);
  if (env.target || (env.has_ttl && env.ttl > 0) || env.circuit_hop || env.circuit_proof)
    return fail(Kind::UnexpectedEnvelopeFields);

  if (!std::ranges::equal(env.data, received.block.bytes()) || received.block.route_len() != 0)
    return fail(Kind::BlockBindingMismatch);
  auto block_author = received.block.pub_key().value_or("");
  const auto& signer = received.envelope.signing_key();
  std::string signer_text = asymmetric::encode_identity(signer);
  if (block_author != env.pub_key || env.pub_key != h.identity || h.identity != signer_text) return fail(Kind::AuthorMismatch);
  if (h.phase != expect.phase) return fail(Kind::InvalidPhase);
  if (h.role != expect.role) return fail(Kind::InvalidRole);

  auto own_binding = exporter_binding(*connection);
  if (!own_binding) return std::unexpected(std::move(own_binding.error()));
  if (!equal_secret(*own_binding, h.exporter_binding)) return fail(Kind::ExporterBindingMismatch);
  if (h.expected_peer && *h.expected_peer != expect.own_identity) return fail(Kind::ExpectedPeerMismatch);
  if (expect.expected_author && h.identity != *expect.expected_author) return fail(Kind::ExpectedPeerMismatch);

  auto role = h.role;
  return VerifiedHandshake{.handshake = std::move(h), .author_key = signer, .connection = std::move(connection), .role = role};
}

common::Result<std::optional<VerifiedHandshake>, ChannelHandshakeError> verify_reply(
    const ReceivedHandshake& received, std::shared_ptr<crypto::tls_session::TlsSession> connection,
    std::string_view own_identity, std::optional<std::string_view> expected_author, Role role, const Bytes32& own_challenge) {
  auto verified = verify_bound(received, std::move(connection),
                               {.own_identity = own_identity,
                                .expected_author = expected_author,
                                .role = role,
                                .phase = Phase::Reply,
                                .command = kReplyCommand});
  if (!verified || !*verified) return verified;
  const auto& echoed = (*verified)->handshake.peer_challenge;
  if (!echoed || !equal_secret(*echoed, own_challenge)) return fail(Kind::PeerChallengeMismatch);
  return verified;
}

}  // namespace relay_lib::schema::channel_handshake
