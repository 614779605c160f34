// Seeded, bounded fuzzing of the decoders that take peer input: the two header stages, the frame
// decoder (with ACK ranges re-encoded and decoded again), the receive assembler, the transport
// parameters, the plaintext of address-validation tokens and the endpoint's datagram dispatch.
// The decoders that read a span get each input ending at an unreadable page
// (support/guarded_buffer.h). Set QUIC_FUZZ_ITERATIONS for a longer run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/result.h"
#include "quic/core/connection/initial_packet.h"
#include "quic/core/crypto/version.h"
#include "quic/core/endpoint.h"
#include "quic/core/endpoint_fixture.h"
#include "quic/core/frame.h"
#include "quic/core/frame_encode.h"
#include "quic/core/packet.h"
#include "quic/core/receive_assembler.h"
#include "quic/core/token.h"
#include "quic/core/transport_parameters.h"
#include "support/guarded_buffer.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace core_fuzz_test {

using namespace quic::core;

// The one variable overrides the fallback of each test here, whatever its size. Text that strtoull
// can't read as a number gives 0, and the fuzz loops then run zero times.
std::size_t iterations(std::size_t fallback) {
  if (const char* v = std::getenv("QUIC_FUZZ_ITERATIONS")) return std::strtoull(v, nullptr, 10);
  return fallback;
}

std::vector<std::vector<std::uint8_t>> packet_corpus() {
  std::ifstream in(support::data_file("quic/rfc9001-a2-client-initial.hex"));
  std::stringstream text;
  text << in.rdbuf();
  auto initial = quic_test::unhex(text.str());
  std::vector<std::uint8_t> coalesced(initial.begin(), initial.begin() + 100);
  coalesced[17] = 0x50;  // Length 0x4050: the Initial ends at 18 + 80
  auto handshake = quic_test::unhex("e0000000010401020304000a" "0102030405060708090a0b0c0d0e0f101112131415");
  coalesced.insert(coalesced.end(), handshake.begin(), handshake.end());
  // The Retry entry (first byte 0xf0) ends in 17 bytes, one of token and 16 of tag. The last entry
  // has version 0 and a clear fixed bit, so unmutated it gets past parse() only when greasing is
  // drawn.
  return {initial, coalesced, quic_test::unhex("4501020304050607080910111213141516171819202122232425"),
          quic_test::unhex("f0000000010401020304000102030405060708090a0b0c0d0e0f1011"),
          quic_test::unhex("8000000000040102030400000000010000ff00001d")};
}

// Well-formed frame payloads, several of them with frames chained back to back. In 02050001020100
// the ACK has largest 5 and first range 2, so it covers 3 to 5. Gap 1 and length 0 then put the
// next range at 3 - 1 - 2 = 0, covering packet 0 alone.
std::vector<std::vector<std::uint8_t>> frame_corpus() {
  return {quic_test::unhex("0205000002"), quic_test::unhex("02050001020100"),
          quic_test::unhex("03050001020100010002"), quic_test::unhex("0a040a00010203040506070809"),
          quic_test::unhex("0f0440640a00010203040506070809"), quic_test::unhex("3102aabb30cc"),
          quic_test::unhex("0600020102" "1803010401020304" "00112233445566778899aabbccddeeff"),
          quic_test::unhex("1c0a0003616263" "1d070161" "40af01024040031e1f0001"),
          quic_test::unhex("040102030501021001110203120114011501021601170119011a0102030405060708")};
}

// Applies one to four random edits in place. A round adds at most one byte, or replaces the whole
// input with up to 63 random bytes, and callers size their guarded buffers on that. Since an edit
// can leave the input empty, the rounds that index into it check for that first, as rng() % 0 is
// undefined.
void mutate(std::vector<std::uint8_t>& b, std::mt19937_64& rng) {
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < rounds; ++i) {
    switch (rng() % 6) {
      case 0:
        if (!b.empty()) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 2:
        // The new size is strictly smaller than the old one, so this round truncates and can reach
        // length 0.
        if (!b.empty()) b.resize(rng() % b.size());
        break;
      case 3:
        // The position is below b.size(), so the new byte lands before an existing one. Only an
        // empty input gets it at the end.
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(b.empty() ? 0 : rng() % b.size()),
                 static_cast<std::uint8_t>(rng()));
        break;
      case 4: {
        // The first eight sit on the edges of the two top bits, which give a QUIC varint its
        // length: 0x3f is the largest one-byte value and 0x40 starts a two-byte one. 0x14 and 0x15
        // are 20 and 21, the longest version 1 connection ID and one more.
        static const std::uint8_t interesting[] = {0x00, 0x3f, 0x40, 0x7f, 0x80, 0xbf, 0xc0, 0xff, 0x14, 0x15};
        if (!b.empty()) b[rng() % b.size()] = interesting[rng() % std::size(interesting)];
        break;
      }
      default: {
        b.resize(rng() % 64);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      }
    }
  }
}

// Walks a payload to its end or first error. An ACK frame is also rebuilt from its decoded ranges
// and decoded once more. An ASSERT here returns only from this function, so a caller that wants to
// stop has to look at HasFatalFailure() itself.
void decode_frames(Bytes payload) {
  frame::Iter it(std::move(payload));
  std::size_t guard = 0;
  while (auto item = frame::decode_next(it)) {
    // Payloads here are far shorter than 100000 bytes, so reaching the limit means that the
    // iterator has stopped advancing.
    ASSERT_LT(++guard, 100000u);
    if (!*item) {
      // An error ends the iteration: the next call has to report the end, not resume in the middle
      // of a frame.
      EXPECT_FALSE(frame::decode_next(it));
      return;
    }
    if (auto* ack = std::get_if<frame::Ack>(&**item)) {
      ArrayRangeSet set;
      // Starting one above the largest lets the first range, which may end at the largest itself,
      // pass the same strict comparison as later ones. For ranges 3 to 5 and 0 to 0,
      // previous_start goes 6, 3, 0.
      std::uint64_t previous_start = ack->largest + 1;
      auto ranges = frame::ack_ranges(*ack);
      while (auto r = ranges.next()) {
        ASSERT_LE(r->first, r->second);
        ASSERT_LT(r->second, previous_start);
        previous_start = r->first;
        // Decoded ranges include both ends, while the set takes a half-open range, hence the + 1:
        // 3 to 5 is inserted as 3, 6.
        set.insert(r->first, r->second + 1);
      }
      std::vector<std::uint8_t> out;
      frame::encode_ack(ack->delay, set, ack->ecn, out);
      frame::Iter again(Bytes::adopt(out));
      auto back = frame::decode_next(again);
      ASSERT_TRUE(back && *back);
      const auto& re = std::get<frame::Ack>(**back);
      EXPECT_EQ(re.largest, ack->largest);
      EXPECT_EQ(re.ecn, ack->ecn);
    }
  }
}

TEST(QuicFuzz, HeaderDecodersSurviveMutatedPackets) {
  std::mt19937_64 rng(0x9001);
  const auto corpus = packet_corpus();
  quic_test::AesHeaderKey key(quic_test::unhex("9f50449e04a0e810283a1e9933adedd2"));
  const std::uint32_t versions[] = {1, 0xff00001d};
  const std::size_t n = iterations(100000);
  for (std::size_t i = 0; i < n; ++i) {
    auto input = corpus[rng() % corpus.size()];
    // One input in sixteen stays as it is in the corpus, so the accepting paths keep running
    // beside the refusals.
    if (i % 16) mutate(input, rng);
    auto rest = std::optional<Bytes>(Bytes::adopt(std::move(input)));
    // A short header doesn't carry the length of its connection ID, so the receiver has to supply
    // it. Drawing 0 to 20 cuts the same bytes at different places.
    const std::size_t cid_len = rng() % 21;
    const bool grease = rng() % 2;
    int packets = 0;
    while (rest && packets++ < 64) {
      auto parsed = PartialDecode::parse(*rest, cid_len, versions, grease);
      if (!parsed) break;
      // Taken before finish() so that a packet which fails the second stage doesn't stop the walk:
      // the loop goes on with the next one in the datagram.
      rest = parsed->rest;
      auto packet = PartialDecode(std::move(parsed->decode)).finish(&key);
      if (packet) {
        // finish() has removed header protection only. The payload is still ciphertext, which the
        // frame decoder sees as arbitrary bytes.
        decode_frames(packet->payload);
        std::vector<std::uint8_t> encoded;
        auto layout = packet->header.encode(encoded);
        // The vector was empty before encode(), so the reported header length has to account for
        // each byte in it.
        EXPECT_EQ(layout.header_len, encoded.size());
      }
    }
  }
}

TEST(QuicFuzz, FrameDecoderSurvivesMutatedPayloads) {
  std::mt19937_64 rng(0x9106);
  const auto corpus = frame_corpus();
  const std::size_t n = iterations(100000);
  for (std::size_t i = 0; i < n; ++i) {
    auto input = corpus[rng() % corpus.size()];
    if (i % 16) mutate(input, rng);
    decode_frames(Bytes::adopt(std::move(input)));
    // Needed because a failed ASSERT inside decode_frames doesn't end this loop.
    if (HasFatalFailure()) return;
  }
}

TEST(QuicFuzz, TransportParameterReaderSurvivesMutatedBlocks) {
  std::mt19937_64 rng(0x8111);
  auto transport = TransportConfig::defaults();
  auto endpoint = EndpointConfig::defaults();
  std::vector<std::vector<std::uint8_t>> corpus;
  for (int i = 0; i < 4; ++i) {
    auto p = TransportParameters::make(transport, endpoint, 8, ConnectionId(quic_test::unhex("0102030405060708")),
                                       i % 2 == 0);
    // RFC 9000 lets only a server send these two parameters, so this entry gives the two sides
    // read below a reason to differ.
    if (i == 3) {
      PreferredAddress pa;
      pa.address_v6 = SocketAddressV6{{1}, 443};
      pa.connection_id = ConnectionId(quic_test::unhex("aabbcc"));
      p.preferred_address = pa;
      p.stateless_reset_token = ResetToken{};
    }
    corpus.emplace_back();
    transport_parameters::write(p, corpus.back());
  }
  std::size_t largest = 0;
  for (const auto& c : corpus) largest = std::max(largest, c.size());
  support::GuardedBuffer guarded(largest + 64);  // mutate() grows an input by at most 4 bytes, or makes 63
  const std::size_t n = iterations(100000);
  for (std::size_t i = 0; i < n; ++i) {
    auto input = corpus[rng() % corpus.size()];
    if (i % 16) mutate(input, rng);
    // The same bytes are read as both sides, since the rules on who may send which parameter
    // depend on the side.
    for (Side side : {Side::Client, Side::Server}) {
      auto p = transport_parameters::read(side, guarded.hold(input));
      if (!p) continue;
      // What was accepted encodes and reads back to the same values.
      std::vector<std::uint8_t> again;
      transport_parameters::write(*p, again);
      auto back = transport_parameters::read(side, again);
      ASSERT_TRUE(back);
      // Cleared only after write() has used *p. The comparison then also requires that the second
      // read left its own order empty.
      p->order.reset();
      EXPECT_EQ(*back, *p);
    }
  }
}

TEST(QuicFuzz, ReceiveAssemblerReassemblesRandomPieces) {
  std::mt19937_64 rng(0x9120);
  // Random content makes a piece delivered at the wrong offset very likely to differ from the
  // slice it is compared with.
  std::vector<std::uint8_t> stream(6000);
  for (auto& b : stream) b = static_cast<std::uint8_t>(rng());
  const auto whole = Bytes::adopt(stream);
  // A round is 400 steps, so the count is scaled down: 30000 gives 100 rounds, and a setting below
  // 300 gives none.
  const std::size_t rounds = iterations(30000) / 300;
  for (std::size_t round = 0; round < rounds; ++round) {
    ReceiveAssembler a;
    const bool unordered = round % 3 == 0;
    std::vector<bool> seen(stream.size());
    std::uint64_t delivered = 0;
    // Early, while ordered reading still has stored data ahead of it.
    const int switch_step = static_cast<int>(rng() % 40);
    for (int step = 0; step < 400; ++step) {
      // A quarter of the pieces start at or just below the read offset, so that ordered reading
      // moves on and pieces overlap what it has read.
      std::size_t start = rng() % stream.size();
      if (rng() % 4 == 0) {
        // Bounded by the read offset, so the subtraction on the next line can't wrap below zero.
        const auto back = static_cast<std::size_t>(std::min<std::uint64_t>(a.read_offset(), rng() % 100));
        start = std::min<std::size_t>(static_cast<std::size_t>(a.read_offset()) - back, stream.size() - 1);
      }
      // start is at most 5999, so the modulus is at least 1 and a piece is never empty or past the
      // end. At start 5999 the length is 1 + rng() % 1 = 1.
      const std::size_t len = 1 + rng() % std::min<std::size_t>(400, stream.size() - start);
      (void)a.insert(start, whole.slice(start, start + len), 1 + rng() % 2000);
      const bool switching = step == switch_step && unordered;
      // With switch_step 7 in an unordered round, steps 0 to 6 read in order. Step 7 makes one
      // ordered read, changes the mode and reads on unordered, as do the later steps.
      const bool ordered_now = !(unordered && step >= switch_step);
      // The switch comes after one ordered read, while overlapping pieces may still be stored.
      bool ordered_read_before_switch = switching;
      // The ordered flag is evaluated again before each read, so clearing
      // ordered_read_before_switch in the body changes the mode of the very next read.
      while (auto chunk = a.read(1 + rng() % 500, ordered_now || ordered_read_before_switch)) {
        ASSERT_LE(chunk->offset + chunk->bytes.size(), stream.size());
        ASSERT_TRUE(chunk->bytes == whole.slice(chunk->offset, chunk->offset + chunk->bytes.size()));
        if (ordered_now) {
          // Ordered chunks must join up exactly, with no gap and no repeat.
          ASSERT_EQ(chunk->offset, delivered);
        }
        for (std::size_t k = 0; k < chunk->bytes.size(); ++k) {
          if (!ordered_now) {
            // seen is filled during the ordered phase too, so an unordered read may not return
            // bytes that were delivered before the switch.
            ASSERT_FALSE(seen[chunk->offset + k]) << "delivered twice";
          }
          seen[chunk->offset + k] = true;
        }
        // Unordered chunks can come from anywhere in the stream, so the maximum keeps an earlier
        // piece from moving the mark back.
        delivered = std::max<std::uint64_t>(delivered, chunk->offset + chunk->bytes.size());
        if (ordered_read_before_switch) {
          ordered_read_before_switch = false;
          ASSERT_TRUE(a.set_order_mode(false));
        }
        if (chunk->bytes.empty()) break;
      }
      // The loop body never ran because nothing was readable, so the switch is made here. Later
      // steps pass false to read() and rely on it.
      if (ordered_read_before_switch) {
        ASSERT_TRUE(a.set_order_mode(false));
      }
      ASSERT_LE(a.read_offset(), a.end_offset());
      ASSERT_LE(a.buffered_bytes(), a.allocated_bytes() + stream.size());
    }
  }
}

TEST(QuicFuzz, AddressTokenDecoderTakesOnlyWhatItsEncoderWrites) {
  std::mt19937_64 rng(0x9117);
  const HkdfTokenKey key(std::vector<std::uint8_t>(32, 0x42));
  const TokenNonce nonce{9, 8, 7};
  // Plaintexts: a retry token (IPv4, port, 8-byte ID, issue time) and a validation token (IPv6).
  const std::vector<std::vector<std::uint8_t>> corpus = {
      quic_test::unhex("00" "00c0000207" "c350" "08" "8394c8f03e515708" "000000006553f100"),
      quic_test::unhex("01" "0120010db8000000000000000000000001" "000000006553f100"),
  };
  support::GuardedBuffer guarded(256);  // a plaintext of at most 40 bytes, its tag and nonce
  const std::size_t n = iterations(30000);
  for (std::size_t i = 0; i < n; ++i) {
    auto plain = corpus[rng() % corpus.size()];
    if (i % 16) mutate(plain, rng);
    auto raw = plain;
    // The mutation is done on the plaintext, before sealing, so the tag still verifies and the
    // damaged bytes reach the parser. Changing the sealed bytes would mostly test the AEAD's
    // refusal.
    key.derive_aead_key(nonce)->seal(raw, {});
    // The nonce follows the sealed part in clear, because decoding needs it to derive the AEAD
    // key. The decoded token keeps it as well, which lets encode() reproduce identical bytes.
    raw.insert(raw.end(), nonce.begin(), nonce.end());
    auto token = token::decode(key, guarded.hold(raw));
    if (!token) continue;
    // Decoding is strict: what it accepts is exactly what the encoder writes for the result.
    ASSERT_EQ(quic_test::hex(token::encode(*token, key)), quic_test::hex(raw)) << quic_test::hex(plain);
  }
}

// Accepts a nonce once and refuses it from then on. Issue time and lifetime are ignored and
// entries never expire. The corpus below seals its validation token once, so after a first
// acceptance the same nonce gets TokenReused.
class ReplayLog final : public TokenReplayLog {
 public:
  common::Result<void, TokenReused> check_and_insert(const TokenNonce& nonce, WallTime, Duration) override {
    if (!seen_.insert(nonce).second) return std::unexpected(TokenReused{});
    return {};
  }

 private:
  std::set<TokenNonce> seen_;
};

// A client Initial of `size` bytes, protected with the keys of `dcid`, carrying `token`.
std::vector<std::uint8_t> protected_initial(const ConnectionId& dcid, const ConnectionId& scid, std::size_t size,
                                            std::vector<std::uint8_t> token) {
  return quic_test::sealed_client_initial(dcid, scid, size, std::move(token), 1, 0, 40);
}

class EndpointFuzz : public quic_test::EndpointTest {
 protected:
  // gtest constructs the fixture before the test body, so logging is already off when the first
  // datagram is handled.
  EndpointFuzz() { common::log::install(common::log::Filter::parse("off").value(), {}); }
};

// Every datagram, however mangled, is routed, answered or dropped without a fault, and no answer
// is larger than what it answers (a stateless reset is always smaller). Attempts are resolved at
// random, some only after later datagrams have been buffered for them.
TEST_F(EndpointFuzz, DatagramsOfAnyShapeGetAnswersNoLargerThanThemselves) {
  using namespace quic_test;
  std::mt19937_64 rng(0x9114);
  auto server = std::make_shared<ServerConfig>();
  server->crypto = std::make_shared<quic_test::V1ServerCrypto>();
  // Three attempts of 4000 bytes would need 12000, more than the shared 9000, so the total can run
  // out before each attempt has used its own allowance.
  server->max_incoming = 3;
  server->incoming_buffer_size = 4000;
  server->incoming_buffer_size_total = 9000;
  server->token_key = std::make_shared<HkdfTokenKey>(std::vector<std::uint8_t>(32, 3));
  server->retry_token_lifetime = 15s;
  server->validation_token_lifetime = 3600s;
  server->validation_token_log = std::make_shared<ReplayLog>();
  Endpoint server_endpoint(endpoint_config(8), server, true, std::nullopt);
  endpoint(8);  // the client endpoint, with one connection that has a reset token
  auto connected = connect();
  ASSERT_TRUE(connected.has_value());
  const ResetToken token{{0x7e, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
  (void)endpoint_->handle_event(connected->first, {EndpointNotice::ResetTokenChanged{kRelay, token}});

  const SocketAddress client = SocketAddress::v4({203, 0, 113, 5}, 51000);
  const ConnectionId dcid(unhex("8394c8f03e515708"));
  const ConnectionId scid(unhex("c1c2c3c4"));
  // Read from the system clock, so the sealed tokens differ from run to run although the seed is
  // fixed.
  const WallTime now_wall = std::chrono::system_clock::now();
  auto seal = [&](AddressToken t) { return token::encode(t, *server->token_key); };
  auto reset_like = short_packet(cid(9), 40);
  // A stateless reset is recognised by its last 16 bytes. This one ends in the token registered
  // above for kRelay, and the random source also sends it from other addresses.
  std::copy(token.bytes.begin(), token.bytes.end(), reset_like.end() - 16);
  auto coalesced = protected_initial(dcid, scid, 1100, {});
  const auto tail = short_packet(cid(1), 100);
  coalesced.insert(coalesced.end(), tail.begin(), tail.end());
  // The two tokens name the address of `client`, while the source is drawn from three addresses,
  // so they are also presented by peers they weren't issued to. Version 0x0a1a2a3a follows the
  // pattern that RFC 9000 reserves for exercising version negotiation.
  const std::vector<std::vector<std::uint8_t>> corpus = {
      protected_initial(dcid, scid, 1200, {}),
      protected_initial(dcid, ConnectionId(), 1252, seal({AddressToken::Retry{client, dcid, now_wall}, {1}})),
      protected_initial(ConnectionId(unhex("0102030405060708")), scid, 1200,
                        seal({AddressToken::Validation{client.ip, now_wall}, {2}})),
      coalesced,
      short_packet(cid(1), 60),
      short_packet(cid(5), 23),
      reset_like,
      long_packet(1, 1, dcid, scid, 300),
      long_packet(2, 1, cid(1), scid, 200),
      long_packet(0, 0x0a1a2a3a, dcid, scid, 1200),
      long_packet(0, 0xff00001d, dcid, scid, 1200),
  };
  const SocketAddress sources[] = {client, kRelay, SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 1}, 443)};
  std::vector<Incoming> pending;
  std::vector<std::uint8_t> response;
  std::size_t resets = 0, long_answers = 0, attempts = 0, routed = 0;
  const std::size_t n = iterations(20000);
  for (std::size_t i = 0; i < n; ++i) {
    auto input = corpus[rng() % corpus.size()];
    if (i % 8) mutate(input, rng);
    // Kept because the input is moved into handle() below, and the answer is measured against this
    // size.
    const std::size_t size = input.size();
    // Steps of 0 to 39 ms average 19.5 ms, so the default 20000 datagrams span about 390 seconds
    // of test time.
    now_ += std::chrono::milliseconds(rng() % 40);
    Endpoint& e = rng() % 3 == 0 ? *endpoint_ : server_endpoint;
    response.clear();
    auto outcome = e.handle(now_, sources[rng() % std::size(sources)], IpAddress::v4({10, 0, 0, 1}), std::nullopt,
                            Bytes::adopt(std::move(input)), response);
    if (!outcome) {
      ASSERT_TRUE(response.empty());
    } else if (auto* r = std::get_if<DatagramOutcome::Response>(&outcome->kind)) {
      ASSERT_EQ(r->transmit.size, response.size());
      ASSERT_LE(response.size(), size);
      // The top bit of the first byte marks a long header. A stateless reset looks like a
      // short-header packet, and being strictly smaller keeps two endpoints from answering each
      // other's resets forever.
      if ((response[0] & 0x80) == 0) {
        ASSERT_LT(response.size(), size) << "stateless reset";
        ++resets;
      } else {
        ++long_answers;  // version negotiation, Initial-level close
      }
    } else if (auto* next = std::get_if<DatagramOutcome::NewConnection>(&outcome->kind)) {
      // Only the endpoint that was given a server configuration may report a new connection.
      ASSERT_EQ(&e, &server_endpoint);
      pending.push_back(std::move(next->incoming));
      ++attempts;
    } else {
      ASSERT_TRUE(response.empty());
      ++routed;
    }
    // Attempts are resolved at random, so that some of them collect further datagrams first.
    while (!pending.empty() && (pending.size() >= server->max_incoming || rng() % 4 == 0)) {
      // The newest attempt goes first, so older ones stay pending longer. The loop leaves fewer
      // than max_incoming, at most two, so the next datagram still has room to open an attempt.
      Incoming incoming = std::move(pending.back());
      pending.pop_back();
      if (rng() % 2) {
        response.clear();
        const Transmit t = server_endpoint.refuse(std::move(incoming), response);
        ASSERT_EQ(t.size, response.size());
        ASSERT_LE(t.size, 1200u);
      } else {
        server_endpoint.ignore(std::move(incoming));
      }
    }
  }
  // The attempts left over, at most two, are handed back as well, so each one ends in refuse() or
  // ignore().
  for (Incoming& incoming : pending) server_endpoint.ignore(std::move(incoming));
  // Every kind of outcome was reached.
  EXPECT_GT(resets, 0u);
  // These four checks need enough iterations: a very small QUIC_FUZZ_ITERATIONS can miss a kind of
  // outcome and fail here.
  EXPECT_GT(long_answers, 0u);
  EXPECT_GT(attempts, 0u);
  EXPECT_GT(routed, 0u);
  std::printf("  %zu resets, %zu long-header answers, %zu attempts, %zu routed of %zu datagrams\n", resets,
              long_answers, attempts, routed, n);
}

}  // namespace core_fuzz_test
