// The installed relay connection against the test relay: the batched sender only where the relay
// chose the batch protocol, nothing sent by installing, the logged close, the message send on a
// stream of its own with its 5-second bound, and what a second install lets go.

#include <memory>
#include <thread>
#include <vector>

#include "common/result.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/transport/quic_client/connect.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "relay_lib/transport/support.h"
#include "support/test_relay.h"

namespace transport_relay_connection_test {

using namespace relay_transport_test;
namespace core = quic::core;
namespace quic_client = relay_lib::transport::quic_client;
using quic_client::QuicClient;
using relay_lib::transport::SendError;
using support::TestRelay;

constexpr const char* kBatch = "vantorlink-session-batch-v1";
constexpr const char* kSession = "vantorlink-session-v2";

// Holds one client across several connect() calls, so a later call installs its connection over
// the earlier one. Tests that need a new client reset client_ first.
class RelayConnection : public RuntimeTest {
 protected:
  // With `through` the client dials that address instead, such as a forwarder in front of the
  // relay; arrival is still checked at the relay itself.
  QuicClient& connect(const TestRelay& relay, const core::SocketAddress* through = nullptr) {
    if (!client_) {
      client_.emplace(on_runtime([] { return quic_client::build_client_config(compiled_in_quic()); }).value());
    }
    // Taken before dialling, so the wait below sees this connection and not an earlier one.
    const std::size_t before = relay.connections().size();
    auto connected = await(quic_client::connect_addresses(*client_, {through ? *through : relay.address()}));
    EXPECT_TRUE(connected) << connected.error().text();
    EXPECT_TRUE(TestRelay::wait([&] { return relay.connections().size() == before + 1; }));
    return *client_;
  }
  // `limit` bounds the test's own waiting and has to be longer than the send's 5-second bound when
  // that bound is what is tested.
  common::Result<void, SendError> send_uni(std::size_t bytes, std::chrono::milliseconds limit = 10s) {
    std::vector<std::uint8_t> payload(bytes, 0x5a);
    return await(
        [](QuicClient& c, std::vector<std::uint8_t> p) -> boost::asio::awaitable<common::Result<void, SendError>> {
          co_return co_await quic_client::send_message_uni(c, p);
        }(*client_, std::move(payload)),
        limit);
  }
  std::optional<QuicClient> client_;
};

TEST_F(RelayConnection, TheBatchProtocolGetsABatchSenderAndInstallingSendsNothing) {
  for (const char* protocol : {kBatch, kSession}) {
    SCOPED_TRACE(protocol);
    TestRelay relay({.protocol = protocol});
    // Makes connect() build a new client, so nothing from the previous protocol's round is left in
    // it.
    client_.reset();
    QuicClient& client = connect(relay);
    EXPECT_EQ(client.batch_sender() != nullptr, std::string_view(protocol) == kBatch);
    EXPECT_FALSE(client.completion_observer()->started());
    // Something that must not happen cannot be polled for, so a stray stream gets 200 ms to show
    // up.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(relay.connections()[0].streams.empty());
    // Also covers a stream that was opened and had gone again before the check.
    EXPECT_EQ(relay.connections()[0].peak_open_streams, 0u);
    // Either way the message reaches the relay whole, on a stream that ends with FIN.
    ASSERT_TRUE(send_uni(500));
    ASSERT_TRUE(TestRelay::wait([&] {
      // One copy serves both conditions, so they describe the same moment; the stream is read only
      // if it exists.
      auto c = relay.connections()[0];
      return c.streams.size() == 1 && c.streams[0].fin;
    }));
    EXPECT_EQ(relay.connections()[0].streams[0].bytes, std::vector<std::uint8_t>(500, 0x5a));
  }
}

// A client that never connected is not open, has no close reason, logs nothing when told to close,
// and fails a send with an error of its own.
TEST_F(RelayConnection, WithoutAConnection) {
  client_.emplace(on_runtime([] { return quic_client::build_client_config(compiled_in_quic()); }).value());
  EXPECT_FALSE(quic_client::connection_is_open(*client_));
  EXPECT_FALSE(client_->close_reason());
  LogCapture log("relay_lib::transport::quic_client=info");
  quic_client::log_transport_closing(*client_);
  EXPECT_TRUE(log.all().empty());
  auto sent = send_uni(10);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "Not connected");
}

// Traffic goes first so that the statistics have something to show. The close is logged on the
// first call alone, and the client keeps the closed connection, so its close reason can still be
// read.
TEST_F(RelayConnection, ClosingLogsOnceWithItsStatisticsAndTheRelaySeesCodeZeroClosed) {
  TestRelay relay({.protocol = kSession});
  QuicClient& client = connect(relay);
  ASSERT_TRUE(send_uni(100));
  LogCapture log("relay_lib::transport::quic_client=info");
  quic_client::log_transport_closing(client);
  quic_client::log_transport_closing(client);  // already closed: no second event, closed again
  const auto events = log.records("QUIC transport closing");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].target, "relay_lib::transport::quic_client");
  EXPECT_EQ(field_names(events[0]),
            (std::vector<std::string>{"stable_connection_id", "remote_address", "round_trip_micros",
                                      "congestion_window_bytes", "congestion_events", "sent_packets", "lost_packets",
                                      "sent_bytes", "received_bytes"}));
  EXPECT_EQ(*events[0].field("remote_address"), relay.address().to_string());
  EXPECT_NE(*events[0].field("sent_bytes"), "0");

  ASSERT_TRUE(client.connection()) << "the closed connection stays installed";
  EXPECT_FALSE(quic_client::connection_is_open(client));
  EXPECT_EQ(client.close_reason()->kind, core::ConnectionError::Kind::LocallyClosed);
  ASSERT_TRUE(TestRelay::wait([&] { return relay.connections()[0].closed.has_value(); }));
  EXPECT_EQ(relay.connections()[0].close_code, 0u);
  EXPECT_EQ(relay.connections()[0].close_reason, "closed");
  auto after = send_uni(10);
  ASSERT_FALSE(after);
  // Differs from the "Not connected" case: a connection is installed, and the send reports that
  // connection's failure.
  EXPECT_EQ(after.error().kind, SendError::Kind::Connection) << after.error().text();
}

TEST_F(RelayConnection, AMessageOnItsOwnStreamEndsWithFinAndIsOffered) {
  TestRelay relay({.protocol = kSession});
  QuicClient& client = connect(relay);
  ASSERT_TRUE(send_uni(3000));
  ASSERT_TRUE(TestRelay::wait([&] {
    auto c = relay.connections()[0];
    return c.streams.size() == 1 && c.streams[0].fin;
  }));
  const auto stream = relay.connections()[0].streams[0];
  EXPECT_EQ(stream.bytes, std::vector<std::uint8_t>(3000, 0x5a));
  EXPECT_FALSE(stream.reset_code);
  // The observer counts the stream once its send has finished; before any send, started() is
  // false.
  EXPECT_EQ(client.completion_observer()->counts().eligible_finished_streams, 1u);
}

// The relay's 1,024-byte stream window never opens (its credit does not reach the client): the
// send gives up after 5 s and the stream is reset with code 0, never finished.
TEST_F(RelayConnection, AMessageThatCannotBeWrittenIn5sResetsItsStream) {
  // 4,096 bytes against a window of 1,024 leaves 3,072 that cannot go out until the relay grants
  // more credit.
  auto transport = std::make_shared<core::TransportConfig>(core::TransportConfig::defaults());
  transport->stream_receive_window = core::VarInt::from_u32(1024);
  TestRelay relay({.protocol = kSession, .transport = transport});
  support::UdpForwarder forwarder(relay.address());
  const auto through = forwarder.address();
  connect(relay, &through);
  // Must follow connect(), because the handshake needs the relay's replies. From here on packets
  // still reach the relay, but its credit is lost on the way back.
  forwarder.drop_to_client(true);
  const auto start = std::chrono::steady_clock::now();
  // 15 s of waiting is well over the 5 s bound, so the timeout seen is the send's own.
  auto sent = send_uni(4096, 15s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, SendError::Kind::TimedOut);
  EXPECT_EQ(sent.error().text(), "send_message (uni) timed out after 5s");
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 6s);
  ASSERT_TRUE(TestRelay::wait([&] {
    auto c = relay.connections()[0];
    return c.streams.size() == 1 && c.streams[0].ended.has_value();
  }));
  const auto stream = relay.connections()[0].streams[0];
  EXPECT_EQ(stream.reset_code, 0u);
  EXPECT_FALSE(stream.fin);
  // The client may not send past the window, so the relay can hold at most the first 1,024 bytes.
  EXPECT_LE(stream.received, 1024u);
}

// Weak pointers watch the first connection's objects without keeping them alive. After the second
// install all must be gone except the token, which the test itself still holds.
TEST_F(RelayConnection, ASecondInstallLetsGoOfTheFirstConnectionsObjects) {
  TestRelay first({.protocol = kBatch});
  TestRelay second({.bind = "127.0.0.2", .protocol = kBatch});
  auto& metrics = relay_lib::metrics::SendPhaseMetrics::global();
  QuicClient& client = connect(first);
  // Read after the first install, so it is the level to return to once the second connection has
  // taken the first one's place.
  const auto open = metrics.open_connections().load();
  std::weak_ptr<void> observer = client.completion_observer();
  std::weak_ptr<void> sender = client.batch_sender();
  std::weak_ptr<void> token = client.connection_token();
  auto guard = std::make_shared<int>(1);
  std::weak_ptr<void> guard_seen = guard;
  // Moved in, so the test keeps no strong reference and the guard's life depends on the client
  // alone.
  client.set_connection_guard(std::move(guard));
  auto shared_token = client.connection_token();  // a user still holds the first token

  // Uses the same client object, so the reference `client` stays valid and now shows the second
  // connection.
  connect(second);
  EXPECT_TRUE(observer.expired());
  EXPECT_TRUE(sender.expired());
  EXPECT_TRUE(guard_seen.expired());
  EXPECT_FALSE(token.expired());
  EXPECT_EQ(metrics.open_connections().load(), open + 1) << "the first still counts while its token is held";
  // Dropping the last token takes the first connection out of the count, which goes from open + 1
  // back to open.
  shared_token.reset();
  EXPECT_EQ(metrics.open_connections().load(), open);
  EXPECT_EQ(client.connection()->remote_address(), second.address());
  // The first connection's last handle went: it is closed with code 0 and no reason.
  ASSERT_TRUE(TestRelay::wait([&] { return first.connections()[0].closed.has_value(); }));
  EXPECT_EQ(first.connections()[0].close_code, 0u);
  // Unlike the logged close, which sends "closed", letting go of a connection sends an empty
  // reason.
  EXPECT_EQ(first.connections()[0].close_reason, "");
}

}  // namespace transport_relay_connection_test
