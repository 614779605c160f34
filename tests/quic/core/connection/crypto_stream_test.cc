#include <gtest/gtest.h>

#include "common/result.h"
#include "quic/core/connection/connection.h"
#include "quic/core/connection/tx_support.h"

namespace connection_crypto_stream_test {

using namespace quic::core;
using quic_test::Quiet;

const Instant kStart{};

frame::Crypto crypto_at(std::uint64_t offset, std::size_t n) {
  return frame::Crypto{offset, Bytes::copy_of(std::vector<std::uint8_t>(n, 0))};
}

TEST(ReadCrypto, BoundsAndLevels) {
  Quiet c(kStart);
  Connection& conn = *c.connection;
  conn.state.kind = State::Handshake{};
  // The buffer may run the settings' crypto buffer size ahead of what was read, not one byte more.
  const std::size_t limit = conn.config->crypto_buffer_size;
  EXPECT_TRUE(conn.read_crypto(SpaceId::Handshake, crypto_at(limit - 10, 10)));
  EXPECT_EQ(conn.read_crypto(SpaceId::Handshake, crypto_at(limit - 10, 11)).error(),
            TransportError::CRYPTO_BUFFER_EXCEEDED(""));
  // Old Initial data after the Handshake space opened changes nothing; new data is refused.
  conn.space(SpaceId::Initial).crypto_stream.insert(0, Bytes::copy_of(std::vector<std::uint8_t>(5, 0)), 5).value();
  while (conn.space(SpaceId::Initial).crypto_stream.read(SIZE_MAX, true)) {
  }
  quic_test::LogCapture log("warn");
  EXPECT_TRUE(conn.read_crypto(SpaceId::Initial, crypto_at(0, 5)));
  EXPECT_EQ(conn.read_crypto(SpaceId::Initial, crypto_at(3, 3)).error(),
            TransportError::PROTOCOL_VIOLATION("new data at unexpected encryption level"));
  EXPECT_TRUE(log.contains("received new Initial CRYPTO data when expecting Handshake"));
}

TEST(ReadCrypto, DataWaitsForTheGapAndAFragmentedBufferFails) {
  Quiet c(kStart);
  Connection& conn = *c.connection;
  conn.state.kind = State::Handshake{};
  // Bytes after a gap are held: nothing reaches the session.
  EXPECT_TRUE(conn.read_crypto(SpaceId::Handshake, crypto_at(100, 50)));
  EXPECT_EQ(conn.space(SpaceId::Handshake).crypto_stream.read_offset(), 0u);
  // Thousands of one-byte islands: the buffer refuses to hold more than 1,024 gaps.
  common::Result<void, TransportError> r;
  for (std::uint64_t off = 200; off < 200 + 2 * 4000 && r; off += 2) r = conn.read_crypto(SpaceId::Handshake, crypto_at(off, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TransportError::INTERNAL_ERROR("too many gaps in crypto stream buffer"));
}

TEST(ReadCrypto, SessionErrorsAreTheResult) {
  quic_test::Client c(kStart);
  Connection& conn = *c.connection;
  // A ServerHello too short to be one.
  auto r = conn.read_crypto(SpaceId::Initial, frame::Crypto{0, Bytes::copy_of(std::vector<std::uint8_t>{2, 0, 0, 4, 0, 0, 0, 0})});
  ASSERT_FALSE(r);
  EXPECT_GE(r.error().code.value, 0x100u);
}

}  // namespace connection_crypto_stream_test
