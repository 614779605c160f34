// The endpoint's server side: connection attempts from Initial packets, their buffers and
// limits, Initial-level closes, refusal, and version negotiation.
#include <gtest/gtest.h>

#include "quic/core/crypto/version.h"
#include "quic/core/endpoint.h"
#include "quic/core/connection/initial_packet.h"
#include "quic/core/endpoint_fixture.h"
#include "quic/core/frame.h"
#include "quic/core/frame_encode.h"

namespace quic_test {
namespace core_endpoint_incoming_test {

const ConnectionId kClientDcid(unhex("8394c8f03e515708"));
const ConnectionId kClientScid(unhex("c1c2c3c4"));
const SocketAddress kClient = SocketAddress::v4({203, 0, 113, 5}, 51000);
const IpAddress kLocal = IpAddress::v4({10, 1, 1, 1});

// A client Initial of exactly `size` bytes, protected with the keys of `dcid`.
std::vector<std::uint8_t> client_initial(const ConnectionId& dcid, std::size_t size,
                                         std::vector<std::uint8_t> token = {}, std::uint32_t version = 1,
                                         std::uint8_t reserved_bits = 0) {
  return sealed_client_initial(dcid, kClientScid, size, std::move(token), version, reserved_bits);
}

struct OpenedClose {
  Header::Initial header;
  frame::ConnectionClose close;
};

// Opens an Initial-level close the way the client would, with the keys of its first `dcid`.
std::optional<OpenedClose> open_close(std::span<const std::uint8_t> datagram, const ConnectionId& dcid) {
  // Initial keys are derived from the first destination ID the client chose. Taking the client's
  // side makes `remote` the key the server seals with.
  auto keys = crypto::initial_keys(crypto::Family::V1, dcid, Side::Client);
  auto parsed = PartialDecode::parse(Bytes::copy_of(datagram), 0, std::array<std::uint32_t, 1>{1}, false);
  // Anything after the first packet counts as failure, so the close has to be the whole datagram.
  if (!parsed || parsed->rest) return std::nullopt;
  auto packet = std::move(parsed->decode).finish(keys.header.remote.get());
  if (!packet) return std::nullopt;
  auto number = packet->header.number();
  // The close must be packet 0 with a one-byte number. The decryption below uses 0 as its packet
  // number on the strength of this check.
  if (!number || number->width != 1 || number->value != 0) return std::nullopt;
  // The payload is decrypted in place, and the frames are then read from the same buffer. The
  // order matters: header protection comes off first, because the clear header is what gets
  // authenticated.
  if (!keys.packet.remote->decrypt(0, packet->header_data.span(), packet->payload)) return std::nullopt;
  frame::Iter frames(packet->payload);
  auto first = frames.next();
  if (!first || !*first) return std::nullopt;
  auto* close = std::get_if<frame::Close>(&**first);
  if (!close) return std::nullopt;
  // std::get throws if the close is not of the transport kind, so an application close here fails
  // the test.
  return OpenedClose{std::get<Header::Initial>(packet->header.kind),
                     std::get<frame::ConnectionClose>(close->close)};
}

class IncomingTest : public EndpointTest {
 protected:
  // The limits are small so that a few datagrams reach them: two pending attempts, 3000 bytes held
  // for one attempt and 5000 for all. The token key is fixed and kept in server_, which lets a
  // test make tokens the endpoint will accept.
  IncomingTest() {
    server_->crypto = std::make_shared<V1ServerCrypto>();
    server_->max_incoming = 2;
    server_->incoming_buffer_size = 3000;
    server_->incoming_buffer_size_total = 5000;
    server_->token_key = std::make_shared<HkdfTokenKey>(std::vector<std::uint8_t>(32, 3));
    server_->retry_token_lifetime = 15s;
    server_->validation_token_lifetime = 3600s;
  }
  Endpoint& server_endpoint(std::size_t cid_len = 8) { return endpoint(cid_len, server_); }
  std::optional<DatagramOutcome> from_client(std::vector<std::uint8_t> datagram) {
    response_.clear();
    // Unlike the base fixture's receive(), this passes a local address and an ECN mark, so tests
    // can check that both reach the attempt and that replies leave from kLocal.
    return endpoint_->handle(now_, kClient, kLocal, EcnCodepoint::Ect0, Bytes::adopt(std::move(datagram)), response_);
  }
  // The caller owns the attempt and has to hand it back to the endpoint, for example through
  // ignore() or refuse(). Letting it go out of scope leaves its buffer taken and logs a warning.
  std::optional<Incoming> attempt(std::vector<std::uint8_t> datagram) {
    auto outcome = from_client(std::move(datagram));
    if (!outcome) return std::nullopt;
    auto* next = std::get_if<DatagramOutcome::NewConnection>(&outcome->kind);
    if (!next) return std::nullopt;
    return std::move(next->incoming);
  }
  // The reply's bytes stay in response_, so a test has to open them before it sends another
  // datagram.
  std::optional<Transmit> close_response(std::vector<std::uint8_t> datagram) {
    auto outcome = from_client(std::move(datagram));
    if (!outcome) return std::nullopt;
    auto* r = std::get_if<DatagramOutcome::Response>(&outcome->kind);
    if (!r) return std::nullopt;
    return r->transmit;
  }

  std::shared_ptr<ServerConfig> server_ = std::make_shared<ServerConfig>();
};

TEST_F(IncomingTest, AnInitialOfFullSizeBecomesAnAttempt) {
  server_endpoint();
  // 1200 bytes is the least a client may use for a datagram with an Initial, so 1199 is the
  // largest size refused. The two calls pin both sides of that limit.
  EXPECT_FALSE(from_client(client_initial(kClientDcid, 1199)).has_value());
  EXPECT_TRUE(logged("ignoring short initial for connection " + kClientDcid.hex()));

  auto incoming = attempt(client_initial(kClientDcid, 1200));
  ASSERT_TRUE(incoming.has_value());
  EXPECT_EQ(incoming->received_at(), now_);
  EXPECT_EQ(incoming->addresses(), (AddressPair{kClient, kLocal}));
  EXPECT_EQ(incoming->ecn(), EcnCodepoint::Ect0);
  EXPECT_EQ(incoming->packet().header.dst_cid, kClientDcid);
  EXPECT_EQ(incoming->packet().header.src_cid, kClientScid);
  EXPECT_EQ(incoming->packet().header.version, 1u);
  EXPECT_EQ(incoming->packet().payload.size(), 1200u - incoming->packet().header_data.size());  // still sealed
  EXPECT_FALSE(incoming->rest().has_value());
  // Without a token there is no Retry source ID, the original destination is the one in this
  // packet, and the address is not validated.
  EXPECT_EQ(incoming->token_check(), (InitialTokenCheck{std::nullopt, kClientDcid, false}));

  // More datagrams for the attempt are held back, never handed out, whatever their number.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(from_client(client_initial(kClientDcid, 1200)).has_value());
  // Six datagrams of 1200 bytes make 7200, more than both byte limits of the fixture. What does
  // not fit disappears without this message, which belongs to the limit on the number of attempts.
  EXPECT_FALSE(logged("ignoring initial for connection " + kClientDcid.hex() + " due to saturation"));

  // Once ignored, the same ID starts a new attempt in the freed buffer.
  const std::size_t index = incoming->buffer_index();
  endpoint_->ignore(std::move(*incoming));
  auto again = attempt(client_initial(kClientDcid, 1200));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->buffer_index(), index);
  endpoint_->ignore(std::move(*again));
  EXPECT_FALSE(logged("quic_core::Incoming dropped without passing to Endpoint::accept/refuse/retry/ignore (may "
                      "cause memory leak and eventual inability to accept new connections)"));
}

TEST_F(IncomingTest, PendingAttemptsAreLimited) {
  server_endpoint();
  auto first = attempt(client_initial(cid(101), 1200));
  auto second = attempt(client_initial(cid(102), 1200));
  // With max_incoming at 2, these two fill the table. Both have to stay alive while the third is
  // tried, since handing one back would free its place.
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(from_client(client_initial(cid(103), 1200)).has_value());
  EXPECT_TRUE(logged("ignoring initial for connection " + cid(103).hex() + " due to saturation"));
  // Saturation is silent on the wire: the client gets no reply and can try again later.
  EXPECT_TRUE(response_.empty());

  const std::size_t freed = second->buffer_index();
  endpoint_->ignore(std::move(*second));
  // The ID turned away above is accepted now, so the earlier drop left no route or other trace of
  // it.
  auto third = attempt(client_initial(cid(103), 1200));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->buffer_index(), freed);
  std::vector<std::uint8_t> out;
  (void)endpoint_->refuse(std::move(*first), out);
  // The attempts still pending are handed back before the test ends: one is refused, the other
  // ignored.
  endpoint_->ignore(std::move(*third));
}

TEST_F(IncomingTest, ShortDestinationIdsAreClosedUnlessTheyComeWithAToken) {
  server_endpoint();
  // A client's first destination ID must have at least 8 bytes, so 7 is the longest length that
  // gets refused.
  const ConnectionId seven(unhex("01020304050607"));
  auto closed = close_response(client_initial(seven, 1200));
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(logged("rejecting connection due to invalid DCID length 7"));
  EXPECT_EQ(closed->destination, kClient);
  EXPECT_EQ(closed->src_ip, kLocal);
  // The close is sealed with keys from the offending 7-byte ID, because that is the ID the client
  // has keys for.
  auto opened = open_close(response_, seven);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->header.dst_cid, kClientScid);
  EXPECT_EQ(opened->close.error_code, Code::PROTOCOL_VIOLATION);
  EXPECT_EQ(opened->close.reason, Bytes::copy_of("invalid destination CID length"));

  // With a token (even one that does not decode) and the endpoint's own ID length it proceeds.
  server_endpoint(7);
  auto incoming = attempt(client_initial(seven, 1200, {1, 2, 3}));
  ASSERT_TRUE(incoming.has_value());
  endpoint_->ignore(std::move(*incoming));
}

TEST_F(IncomingTest, InitialsTheServerCannotTakeAreDropped) {
  server_endpoint();
  // The endpoint knows this version, or it would answer with version negotiation. The crypto layer
  // is the one that does not take it, and the packet is dropped without a reply.
  EXPECT_FALSE(from_client(client_initial(kClientDcid, 1200, {}, 0xff00001d)).has_value());
  EXPECT_TRUE(logged("ignoring initial packet version 0xff00001d unsupported by cryptographic layer"));
  // 0x0c covers the two reserved bits of a long header. They are hidden by header protection, so
  // the packet looks normal until that has been removed.
  EXPECT_FALSE(from_client(client_initial(kClientDcid, 1200, {}, 1, 0x0c)).has_value());
  EXPECT_TRUE(logged("dropping connection attempt with invalid reserved bits"));
  // A first packet too short for its header-protection sample, padded out by what follows it.
  auto tiny = long_packet(0, 1, kClientDcid, kClientScid, 0);
  tiny.resize(1200, 0);
  EXPECT_FALSE(from_client(tiny).has_value());
  EXPECT_TRUE(logged("unable to decode initial packet: invalid header: packet too short to extract header "
                     "protection sample"));
  EXPECT_TRUE(response_.empty());
}

TEST_F(IncomingTest, RetryTokensAreChecked) {
  server_endpoint();
  // The token is issued at the current wall-clock time, not at the fixture's now_, so its
  // 15-second lifetime has not run out when it is checked.
  const WallTime now = std::chrono::system_clock::now();
  const AddressToken mine{AddressToken::Retry{kClient, cid(55), now}, {7}};
  auto validated = attempt(client_initial(kClientDcid, 1200, token::encode(mine, *server_->token_key)));
  ASSERT_TRUE(validated.has_value());
  // Compared with an attempt without a token, the roles shift: the ID in this packet is now the
  // Retry source, the original destination is cid(55) taken from the token, and the address counts
  // as validated.
  EXPECT_EQ(validated->token_check(), (InitialTokenCheck{kClientDcid, cid(55), true}));
  endpoint_->ignore(std::move(*validated));

  // This token is sealed with the right key and is just as recent, but it names kOther while the
  // datagram comes from kClient. The address alone makes it invalid.
  const AddressToken elsewhere{AddressToken::Retry{kOther, cid(55), now}, {8}};
  auto closed = close_response(client_initial(kClientDcid, 1200, token::encode(elsewhere, *server_->token_key)));
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(logged("rejecting invalid retry token"));
  auto opened = open_close(response_, kClientDcid);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->close.error_code, Code::INVALID_TOKEN);
  EXPECT_TRUE(opened->close.reason.empty());
}

TEST_F(IncomingTest, RefusedAttemptGetsAnInitialCloseFromAnUnroutedId) {
  server_endpoint();
  auto incoming = attempt(client_initial(kClientDcid, 1200));
  ASSERT_TRUE(incoming.has_value());
  std::vector<std::uint8_t> out;
  const Transmit refused = endpoint_->refuse(std::move(*incoming), out);
  EXPECT_EQ(refused.destination, kClient);
  EXPECT_EQ(refused.src_ip, kLocal);
  // The attempt arrived marked Ect0, and the mark is not copied to the reply.
  EXPECT_FALSE(refused.ecn.has_value());
  EXPECT_EQ(refused.size, out.size());
  EXPECT_LT(out.size(), 1200u);  // not padded
  auto opened = open_close(out, kClientDcid);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->header.dst_cid, kClientScid);
  EXPECT_EQ(opened->close.error_code, Code::CONNECTION_REFUSED);
  EXPECT_TRUE(opened->close.reason.empty());
  // Its source ID leads nowhere: a packet to it is a stray.
  EXPECT_FALSE(routed(short_packet(opened->header.src_cid, 60), kClient).has_value());
  // The attempt's route went with it: the same ID starts a new attempt.
  auto again = attempt(client_initial(kClientDcid, 1200));
  // A route left behind by refuse() would make the endpoint treat this Initial as more data for
  // the old attempt, and no new one would appear.
  ASSERT_TRUE(again.has_value());
  endpoint_->ignore(std::move(*again));
}

TEST_F(IncomingTest, DroppedAttemptIsReported) {
  server_endpoint();
  { auto incoming = attempt(client_initial(kClientDcid, 1200)); }
  // The attempt is destroyed at the closing brace above, before the log is read. The warning has
  // to come from its destruction alone.
  EXPECT_TRUE(logged("quic_core::Incoming dropped without passing to Endpoint::accept/refuse/retry/ignore (may "
                     "cause memory leak and eventual inability to accept new connections)"));
}

TEST_F(IncomingTest, VersionNegotiationListsTheSupportedVersions) {
  struct Case {
    std::uint32_t version, grease;
  };
  // The first version listed is a reserved one that no peer should select. It is normally
  // 0x0a1a2a3a, but when the client offers exactly that value, 0x0a1a2a4a takes its place, so the
  // server never lists the version it is turning down.
  for (const auto& c : {Case{0x0a1a2a3a, 0x0a1a2a4a}, Case{0x12345678, 0x0a1a2a3a}}) {
    server_endpoint();
    // An unprotected packet is enough, because the server cannot read past the connection IDs of a
    // version it does not know.
    auto outcome = from_client(long_packet(0, c.version, kClientDcid, kClientScid, 1200));
    ASSERT_TRUE(outcome.has_value());
    const auto& transmit = std::get<DatagramOutcome::Response>(outcome->kind).transmit;
    EXPECT_EQ(transmit.size, response_.size());
    EXPECT_EQ(transmit.src_ip, kLocal);
    EXPECT_TRUE(logged("sending version negotiation"));
    EXPECT_EQ(response_[0] & 0xc0, 0xc0);
    auto parsed = PartialDecode::parse(Bytes::copy_of(response_), 0, {}, false);
    ASSERT_TRUE(parsed.has_value());
    // A version negotiation packet has no header protection, so no key is passed.
    auto packet = std::move(parsed->decode).finish(nullptr);
    ASSERT_TRUE(packet.has_value());
    const auto& vn = std::get<Header::VersionNegotiation>(packet->header.kind);
    // The IDs come back swapped, so the client can match the reply to the packet it sent.
    EXPECT_EQ(vn.dst_cid, kClientScid);
    EXPECT_EQ(vn.src_cid, kClientDcid);
    std::vector<std::uint32_t> versions;
    // The payload is a plain run of four-byte big-endian versions, and reading stops when no
    // further one can be taken.
    Reader r(packet->payload.span());
    while (auto v = r.uint_be(4)) versions.push_back(static_cast<std::uint32_t>(*v));
    std::vector<std::uint32_t> expected = {c.grease};
    const auto supported = EndpointConfig::make(nullptr).supported_versions;
    expected.insert(expected.end(), supported.begin(), supported.end());
    EXPECT_EQ(versions, expected);
  }
}

// A datagram too short to start a connection gets no answer: with a spoofed source it would
// make the server send more than it received.
TEST_F(IncomingTest, VersionNegotiationOnlyAnswersDatagramsOfInitialSize) {
  server_endpoint();
  auto tiny = long_packet(0, 0x12345678, ConnectionId(), ConnectionId(), 0);
  // With two empty IDs the builder writes 10 bytes. Cutting to 7 removes the token length and the
  // Length field and leaves just what all QUIC versions share.
  tiny.resize(7);  // first byte, version, two empty connection IDs
  for (auto datagram : {tiny, long_packet(0, 0x12345678, kClientDcid, kClientScid, 1199)}) {
    SCOPED_TRACE(datagram.size());
    EXPECT_FALSE(from_client(datagram).has_value());
    EXPECT_TRUE(response_.empty());
  }
  EXPECT_TRUE(logged("ignoring 1199 byte packet with unsupported version: shorter than an Initial"));
  auto padded = long_packet(0, 0x12345678, kClientDcid, kClientScid, 1200);
  ASSERT_TRUE(from_client(padded).has_value());
  // The reply must be smaller than the datagram that caused it, so the exchange cannot be used to
  // amplify traffic.
  EXPECT_LT(response_.size(), padded.size());
}

TEST_F(IncomingTest, InitialCloseStaysWithinTheMinimumDatagram) {
  server_endpoint();
  // IDs of 20 bytes are the longest QUIC version 1 allows, so the header is at its largest and the
  // reason has the least room.
  const ConnectionId long_dcid(std::vector<std::uint8_t>(20, 0xdd));
  const ConnectionId long_scid(std::vector<std::uint8_t>(20, 0x5c));
  // These are the server's keys, which seal the close. open_close() derives the matching client
  // side from the same ID.
  auto keys = crypto::initial_keys(crypto::Family::V1, long_dcid, Side::Server);
  const std::string reason(5000, 'r');
  // The codes differ in encoded width: 0x4000 is the first value that needs four bytes, 0x3fffffff
  // is the last that fits in four, and kMax takes eight. The room for the reason has to shrink
  // accordingly.
  for (std::uint64_t code : {std::uint64_t{0x4000}, std::uint64_t{0x3fffffff}, VarInt::kMax}) {
    SCOPED_TRACE(code);
    std::vector<std::uint8_t> out;
    const TransportError error{Code{code}, FrameType::STREAM_DATA_BLOCKED, reason};
    const Transmit t = endpoint_->initial_close(1, {kClient, kLocal}, keys, long_scid, error, out);
    EXPECT_LE(t.size, 1200u);
    EXPECT_GE(t.size, 1180u);  // the reason filled the room
    auto opened = open_close(out, long_dcid);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->header.dst_cid, long_scid);
    EXPECT_EQ(opened->close.error_code, Code{code});
    EXPECT_EQ(opened->close.frame_type, FrameType::STREAM_DATA_BLOCKED);
    // The reason is cut, not dropped: the 5000 characters cannot fit in 1200 bytes, and what
    // arrives has to be a prefix of the original.
    EXPECT_EQ(opened->close.reason, Bytes::copy_of(std::string_view(reason).substr(0, opened->close.reason.size())));
  }
}

}  // namespace core_endpoint_incoming_test
}  // namespace quic_test
