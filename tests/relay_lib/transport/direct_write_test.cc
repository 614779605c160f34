// The deadline-bounded stream write against the test relay over loopback: a whole write ends
// with the stream's FIN; a write past the sender's deadline or the packet's expiry puts nothing
// half-written on the relay: the stream is reset with code 0.

#include "relay_lib/transport/batched_uni_sender/direct.h"

#include "common/result.h"
#include "quic/runtime/connection/connection.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "relay_lib/transport/support.h"
#include "support/test_relay.h"

namespace transport_direct_write_test {

using namespace relay_transport_test;
namespace asio = boost::asio;
namespace direct = relay_lib::transport::batched_uni_sender::direct;
using relay_lib::metrics::Phase;
using relay_lib::metrics::Scope;
using relay_lib::transport::SendError;
using relay_lib::transport::quic_client::build_client_config;
using relay_lib::transport::quic_client::QuicClient;
using support::TestRelay;
using Instant = direct::Instant;
using Outcome = common::Result<Instant, SendError>;

// The caller's own text for a passed send deadline. It comes back in the error, which tells that
// ending from a passed packet deadline with its different text.
constexpr std::string_view kTimeout = "batch sender stream timed out";

// The connection and the bytes are parameters by value and the stream is a local, so all three
// outlive the write that refers to them. The deadlines bound the write only; the open before it
// has no limit here.
asio::awaitable<Outcome> open_and_write(quic::runtime::Connection connection, std::vector<std::uint8_t> bytes,
                                        std::optional<Instant> packet_deadline, Instant send_deadline) {
  auto stream = co_await connection.open_uni();
  if (!stream) co_return std::unexpected(SendError::of(SendError::Kind::Connection, "open failed"));
  co_return co_await direct::write_stream_before_deadline(*stream, bytes, packet_deadline, send_deadline, kTimeout,
                                                          std::nullopt, Scope::UnmanagedQueuedTransport,
                                                          Phase::QuicWrite);
}

class DirectWrite : public RuntimeTest {
 protected:
  // Returns the connection without installing it in the client: these tests write to the stream
  // directly and need neither an installed connection nor a reservation.
  quic::runtime::Connection connect() {
    client_.emplace(on_runtime([] { return build_client_config(compiled_in_quic()); }).value());
    auto endpoint = on_runtime([&] { return client_->endpoint_for(relay_.address()); });
    auto connecting = endpoint->connect(relay_.address(), "relay");
    return await(connecting->established()).value();
  }
  // The relay's record of the connection's first stream once it has ended.
  support::RelayStream ended_stream() {
    EXPECT_TRUE(TestRelay::wait([&] {
      auto c = relay_.connections();
      // A reset code that is present ends the wait even when it is 0.
      return !c.empty() && !c[0].streams.empty() && (c[0].streams[0].fin || c[0].streams[0].reset_code);
    }));
    return relay_.connections().at(0).streams.at(0);
  }

  TestRelay relay_;
  std::optional<QuicClient> client_;
};

TEST_F(DirectWrite, WholeWriteEndsWithFin) {
  auto connection = connect();
  std::vector<std::uint8_t> payload(20'000, 0x5A);
  auto now = std::chrono::steady_clock::now();
  // Both deadlines lie well ahead, the packet's at 10 s and the sender's at 5 s, so neither should
  // cut the write short.
  auto written = await(open_and_write(connection, payload, now + 10s, now + 5s));
  ASSERT_TRUE(written) << written.error().text();
  auto stream = ended_stream();
  EXPECT_TRUE(stream.fin);
  EXPECT_FALSE(stream.reset_code);
  EXPECT_EQ(stream.bytes, payload);
}

TEST_F(DirectWrite, PassedDeadlinesResetTheStreamWithCodeZero) {
  auto connection = connect();
  auto now = std::chrono::steady_clock::now();
  // The send deadline is the time just read, so it has passed once the stream is open. With no
  // packet deadline, the error can only come from the sender's side.
  auto late = await(open_and_write(connection, std::vector<std::uint8_t>(100, 1), std::nullopt, now));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, SendError::Kind::TimedOut);
  EXPECT_EQ(late.error().text(), kTimeout);
  auto stream = ended_stream();
  EXPECT_EQ(stream.reset_code, 0u);
  EXPECT_FALSE(stream.fin);

  // The reverse case: the packet's deadline has passed while the sender's is 5 s away, so the
  // expiry text is returned and not kTimeout. This is the connection's second stream, and
  // ended_stream() reads the first, so the error alone is checked.
  auto expired = await(open_and_write(connection, std::vector<std::uint8_t>(100, 1), now, now + 5s));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), "signed packet expired before transport emission");
}

}  // namespace transport_direct_write_test
