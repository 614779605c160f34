// The connection driver over a scripted socket, with a real client connection (it sends its
// Initial flight and probes; no peer ever answers): send errors that discard and errors that end
// the connection, impossible accepted counts, would-block, the endpoint's channel closing, the
// close on the last handle with exactly one Drained, and the UDP-submission summary adding up.
#include "quic/runtime/connection/driver.h"

#include <atomic>

#include <gtest/gtest.h>

#include "quic/core/connection/connection.h"
#include "quic/core/endpoint.h"
#include "quic/runtime/connection/connection.h"
#include "quic/runtime/connection_fixture.h"

namespace runtime_connection_driver_test {

using namespace quic_runtime_test;
using quic::runtime::Connecting;
using quic::runtime::ConnectionEvent;
using quic::runtime::ConnectionState;
using quic::runtime::EndpointMessage;
using quic::runtime::runtime::unbounded_channel;
using quic::udp::Transmit;

const core::SocketAddress kRelay = core::SocketAddress::v4({192, 0, 2, 10}, 4433);

class DriverTest : public RuntimeTest {
 protected:
  using Started = StartedConnection;

  // A client connection to kRelay over `socket_`.
  Started start(bool bbr3 = false, bool endpoint_gone = false) {
    return start_connection(endpoint_, adapter_, socket_, configs_.client(bbr3), kRelay, "relay.test", endpoint_gone);
  }

  static std::optional<core::ConnectionError> terminal_error(ConnectionState* state) {
    std::lock_guard lock(state->mutex);
    return state->inner.error;
  }

  // Waits for the connection's Drained and checks that no second one follows.
  static void expect_one_drained(Started& started) {
    std::size_t drained = 0;
    EXPECT_TRUE(eventually([&] {
      for (auto& m : started.inbox->take()) drained += is_drained(m) ? 1 : 0;
      return drained > 0;
    }));
    std::this_thread::sleep_for(50ms);
    for (auto& m : started.inbox->take()) drained += is_drained(m) ? 1 : 0;
    EXPECT_EQ(drained, 1u);
  }

  ClientConfigs configs_;
  core::Endpoint endpoint_{std::make_shared<const core::EndpointConfig>(core::EndpointConfig::defaults()), nullptr,
                           true, std::nullopt};
  std::shared_ptr<ScriptedSocket> socket_ = std::make_shared<ScriptedSocket>();
};

TEST_F(DriverTest, SendsTheFirstFlightAndClosesWhenTheLastHandleGoes) {
  auto started = start();
  ASSERT_TRUE(eventually([&] { return !socket_->offered().empty(); }));
  const auto first = socket_->offered().front();
  EXPECT_GE(first.size, 1200u);
  EXPECT_EQ(first.destination, kRelay);
  EXPECT_FALSE(terminal_error(started.state));

  const std::size_t before = socket_->offered().size();
  started.connecting.reset();  // the only handle
  expect_one_drained(started);
  // The close went out before the connection drained.
  EXPECT_GT(socket_->offered().size(), before);
}

TEST_F(DriverTest, ErrorsOfThePeerOrThePathDiscardTheDatagramsAndKeepTheConnection) {
  for (int code : {EHOSTUNREACH, ENETUNREACH, ECONNREFUSED, ECONNRESET, EPERM, ENOBUFS, EMSGSIZE}) {
    SCOPED_TRACE(code);
    LogCapture log("quic::runtime::connection=debug");
    socket_ = std::make_shared<ScriptedSocket>();
    socket_->script(std::vector<ScriptedSocket::Answer>(100, ScriptedSocket::error(code)));
    auto started = start();
    // The first flight and a few probes are all refused; the connection lives on.
    ASSERT_TRUE(eventually([&] { return socket_->offered().size() >= 4; }));
    EXPECT_FALSE(terminal_error(started.state));
    auto events = log.records("UDP datagrams discarded after local send error");
    ASSERT_EQ(events.size(), 1u);  // once in any 60 s
    EXPECT_EQ(*events[0].field("error"), common::IoError(code).text());
    EXPECT_EQ(*events[0].field("bytes"), std::to_string(socket_->offered().front().size));
    EXPECT_EQ(log.count("I/O error: " + common::IoError(code).text()), 0u);
  }
}

TEST_F(DriverTest, AnySendErrorElseOrAnImpossibleAcceptedCountEndsTheDriver) {
  using Answer = ScriptedSocket::Answer;
  const struct {
    const char* name;
    Answer answer;
    std::string logged;
  } cases[] = {
      {"permission", ScriptedSocket::error(EACCES), "I/O error: " + common::IoError(EACCES).text()},
      {"invalid input", ScriptedSocket::error(EINVAL), "I/O error: " + common::IoError(EINVAL).text()},
      {"nothing accepted", ScriptedSocket::accept(0), "I/O error: invalid data"},
      {"more than offered", [](const Transmit& t) -> quic::runtime::runtime::Result<std::size_t> { return t.contents.size() + 1; },
       "I/O error: invalid data"},
      {"part of one datagram", [](const Transmit& t) -> quic::runtime::runtime::Result<std::size_t> { return t.contents.size() - 1; },
       "I/O error: invalid data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("quic::runtime::connection=debug");
    socket_ = std::make_shared<ScriptedSocket>();
    socket_->script({c.answer});
    auto started = start();
    expect_one_drained(started);
    EXPECT_EQ(log.count(c.logged), 1u);
    auto error = terminal_error(started.state);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, core::ConnectionError::Kind::LocallyClosed);
    // The driver is gone: nothing more is offered, and the last handle's drop later tells the
    // endpoint nothing more.
    const std::size_t offered = socket_->offered().size();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(socket_->offered().size(), offered);
    started.connecting.reset();
    std::this_thread::sleep_for(20ms);
    for (auto& m : started.inbox->take()) EXPECT_FALSE(is_drained(m));
  }
}

TEST_F(DriverTest, AFullSocketKeepsTheTransmitUntilItIsWritable) {
  socket_->script({ScriptedSocket::error(EAGAIN)});
  auto started = start();
  ASSERT_TRUE(eventually([&] { return !socket_->offered().empty(); }));
  std::this_thread::sleep_for(100ms);  // probes fall due meanwhile, but the socket is full
  ASSERT_EQ(socket_->offered().size(), 1u);
  socket_->make_writable();
  ASSERT_TRUE(eventually([&] { return socket_->offered().size() >= 2; }));
  EXPECT_EQ(socket_->offered()[1].size, socket_->offered()[0].size);  // the same transmit again
  EXPECT_FALSE(terminal_error(started.state));
}

TEST_F(DriverTest, AnEndpointThatWentEndsTheConnectionWithoutSending) {
  auto started = start(false, /*endpoint_gone=*/true);
  ASSERT_TRUE(eventually([&] { return terminal_error(started.state).has_value(); }));
  auto error = *terminal_error(started.state);
  ASSERT_EQ(error.kind, core::ConnectionError::Kind::TransportError);
  EXPECT_EQ(error.transport_error()->code, core::Code::INTERNAL_ERROR);
  EXPECT_EQ(error.transport_error()->reason, "endpoint driver future was dropped");
  EXPECT_TRUE(socket_->offered().empty());
  // The record still tells the endpoint once, when it goes.
  started.connecting.reset();
  expect_one_drained(started);
  EXPECT_TRUE(socket_->offered().empty());
}

TEST_F(DriverTest, WithBbr3TheSubmissionSummaryAccountsForEveryTransmit) {
  LogCapture log("quic::runtime::connection::udp_submission=debug");
  // One segment of each batch at a time, one unreachable host, and a full socket at the end so
  // that the close is still buffered when the connection drains.
  auto blocked = std::make_shared<std::atomic<bool>>(false);
  auto calls = std::make_shared<int>(0);
  ScriptedSocket::Answer policy = [blocked, calls](const Transmit& t) -> quic::runtime::runtime::Result<std::size_t> {
    if (blocked->load()) return std::unexpected(common::IoError(EAGAIN));
    if ((*calls)++ == 1) return std::unexpected(common::IoError(EHOSTUNREACH));
    if (t.segment_size && t.contents.size() > *t.segment_size) return *t.segment_size;
    return t.contents.size();
  };
  socket_->script(std::vector<ScriptedSocket::Answer>(10000, policy));
  auto started = start(/*bbr3=*/true);
  ASSERT_TRUE(eventually([&] { return socket_->offered().size() >= 6; }));
  blocked->store(true);
  const std::uint64_t id = started.state->stable_connection_id();
  started.connecting.reset();
  ASSERT_TRUE(eventually([&] { return log.count("UDP submission residence") == 1; }));
  const auto event = log.records("UDP submission residence").front();
  auto field = [&](const char* name) { return std::stoull(*event.field(name)); };
  EXPECT_EQ(field("generated_transmits"),
            field("fully_accepted_transmits") + field("send_error_discarded_transmits") +
                field("retired_buffered_transmits"));
  EXPECT_EQ(field("generated_bytes"),
            field("accepted_bytes") + field("send_error_discarded_bytes") + field("retired_buffered_bytes"));
  EXPECT_EQ(field("send_error_discarded_transmits"), 1u);
  EXPECT_EQ(field("retired_buffered_transmits"), 1u);
  EXPECT_GE(field("would_block"), 1u);
  EXPECT_EQ(*event.field("stable_connection_id"), std::to_string(id));
}

// The count of an acceptance decides what stays buffered; the counts a socket cannot give end
// the driver (none here).
TEST(AcceptedDatagrams, WholeSegmentsOrAllOfTheRest) {
  using quic::runtime::connection::accepted_datagrams;
  const struct {
    std::size_t accepted, remaining;
    std::optional<std::size_t> segment;
    std::optional<std::uint64_t> datagrams;
  } cases[] = {
      {1200, 1200, std::nullopt, 1},  // one datagram, whole
      {600, 1200, std::nullopt, {}},  // part of one datagram
      {2400, 3600, 1200, 2},          // 2 of 3 segments: the third stays
      {1200, 1200, 1200, 1},          // that tail, later
      {3000, 3000, 1200, 3},          // all, with a short last segment
      {1300, 3000, 1200, {}},         // not a whole number of segments
      {0, 1200, 1200, {}},            // nothing
      {1201, 1200, std::nullopt, {}}, // more than offered
      {3601, 3600, 1200, {}},
      {1200, 1200, 0, {}},            // a segment size of 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.accepted << " of " << c.remaining);
    EXPECT_EQ(accepted_datagrams(c.accepted, c.remaining, c.segment), c.datagrams);
  }
}

}  // namespace runtime_connection_driver_test
