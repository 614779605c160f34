// One batch written to the test relay over loopback: what lands on the stream (one envelope
// exactly, or one "VLSB" frame read back by flatc), members whose requesters left, and the
// 5-second bounds, where every stream that is not finished whole is reset with code 0.

#include "relay_lib/transport/batched_uni_sender/send_batch_stream.h"

#include <boost/asio/use_future.hpp>

#include "common/rt/deadline.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "relay_lib/transport/support.h"
#include "support/relay_stream.h"
#include "support/test_clock.h"
#include "support/test_relay.h"

namespace transport_batch_stream_test {

using namespace relay_transport_test;
using namespace relay_lib::transport::batched_uni_sender;
namespace asio = boost::asio;
namespace oneshot = common::rt::oneshot;
using relay_lib::transport::quic_client::build_client_config;
using relay_lib::transport::quic_client::QuicClient;
using support::TestRelay;
using support::TestRelayOptions;

std::vector<std::uint8_t> envelope_of(std::size_t data_bytes, std::uint8_t fill) {
  const std::vector<std::uint8_t> block(data_bytes, fill);
  return relay_lib::schema::envelope::write_envelope({.pub_key = "author", .data = block});
}

class BatchStream : public RuntimeTest {
 protected:
  void start(TestRelayOptions options) {
    relay_.emplace(std::move(options));
    client_.emplace(on_runtime([] { return build_client_config(compiled_in_quic()); }).value());
    auto endpoint = on_runtime([&] { return client_->endpoint_for(relay_->address()); });
    connection_.emplace(await(endpoint->connect(relay_->address(), "relay")->established()).value());
    ASSERT_TRUE(TestRelay::wait([&] { return relay_->connections().size() == 1; }));
  }
  // A member carrying `envelope`; its requester's receiver stays with the test.
  QueuedMember member(const std::vector<std::uint8_t>& envelope) {
    auto [tx, rx] = oneshot::channel<MemberResult>();
    receivers_.push_back(std::move(rx));
    return QueuedMember{.payload = {std::make_shared<const std::vector<std::uint8_t>>(envelope), 0},
                        .written = 0,
                        .residence = std::nullopt,
                        .completion = std::move(tx),
                        .destination = {},
                        .permit = std::nullopt};
  }
  std::future<BatchStreamResult> write(std::vector<QueuedMember> members) {
    return asio::co_spawn(runtime_->executor(),
                          send_batch_stream(*connection_, observer_, {}, std::move(members), clock_),
                          asio::use_future);
  }
  BatchStreamResult written(std::future<BatchStreamResult>& f) {
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the writer did not end in time");
    return f.get();
  }
  std::vector<support::RelayStream> ended_streams(std::size_t n) {
    EXPECT_TRUE(TestRelay::wait([&] {
      auto s = relay_->connections()[0].streams;
      return s.size() >= n && std::all_of(s.begin(), s.end(), [](auto& r) { return r.fin || r.reset_code; });
    }));
    return relay_->connections()[0].streams;
  }

  std::optional<TestRelay> relay_;
  std::optional<QuicClient> client_;
  std::optional<quic::runtime::Connection> connection_;
  std::shared_ptr<relay_lib::transport::completion_observer::CompletionObserver> observer_ =
      std::make_shared<relay_lib::transport::completion_observer::CompletionObserver>();
  std::shared_ptr<common::rt::Clock> clock_ = common::rt::Clock::steady();
  std::vector<oneshot::Receiver<MemberResult>> receivers_;
};

TEST_F(BatchStream, OneMemberIsItsEnvelopeAndSeveralAreOneFrameInOrder) {
  start({});
  const std::vector<std::vector<std::uint8_t>> envelopes{envelope_of(100, 1), envelope_of(200, 2), envelope_of(300, 3)};
  auto one = write([&] {
    std::vector<QueuedMember> m;
    m.push_back(member(envelopes[0]));
    return m;
  }());
  auto r1 = written(one);
  ASSERT_TRUE(r1.outcome) << r1.outcome.error().text();
  EXPECT_EQ(r1.members.size(), 1u);
  auto three = write([&] {
    std::vector<QueuedMember> m;
    for (auto& e : envelopes) m.push_back(member(e));
    return m;
  }());
  auto r3 = written(three);
  ASSERT_TRUE(r3.outcome) << r3.outcome.error().text();
  EXPECT_EQ(r3.members.size(), 3u);

  auto streams = ended_streams(2);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams[0].fin && streams[1].fin);
  EXPECT_EQ(streams[0].bytes, envelopes[0]);  // no framing, no length prefix
  auto read = support::read_relay_stream(streams[1].bytes);
  EXPECT_TRUE(read.batch);
  EXPECT_EQ(read.messages, envelopes) << read.error;
}

TEST_F(BatchStream, ARequesterGoneWhileTheOpenWaitsResetsThatStreamAndTheRestGoOnANewOne) {
  auto clock = std::make_shared<support::TestClock>();
  clock_ = clock;
  start({.uni_stream_limit = 0});
  const std::vector<std::vector<std::uint8_t>> envelopes{envelope_of(100, 1), envelope_of(100, 2), envelope_of(100, 3)};
  std::vector<QueuedMember> members;
  for (auto& e : envelopes) members.push_back(member(e));
  auto pending = write(std::move(members));
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 5s));  // the writer waits for stream credit
  { auto gone = std::move(receivers_[1]); }
  relay_->release_uni_credit(4);
  auto result = written(pending);
  ASSERT_TRUE(result.outcome) << result.outcome.error().text();
  EXPECT_EQ(result.members.size(), 2u);

  auto streams = ended_streams(2);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].reset_code, 0u);
  EXPECT_FALSE(streams[0].fin);
  EXPECT_TRUE(streams[1].fin);
  auto read = support::read_relay_stream(streams[1].bytes);
  EXPECT_EQ(read.messages, (std::vector{envelopes[0], envelopes[2]})) << read.error;
}

TEST_F(BatchStream, RequestersAllGoneOpenNoStream) {
  start({});
  std::vector<QueuedMember> members;
  members.push_back(member(envelope_of(100, 1)));
  members.push_back(member(envelope_of(100, 2)));
  receivers_.clear();
  auto pending = write(std::move(members));
  auto result = written(pending);
  EXPECT_TRUE(result.outcome);
  EXPECT_TRUE(result.members.empty());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(relay_->connections()[0].streams.empty());
}

TEST_F(BatchStream, AFrameThatCannotBeEncodedIsTheOutcomeAndOpensNoStream) {
  start({});
  std::vector<QueuedMember> members;
  members.push_back(member(envelope_of(600'000, 1)));
  members.push_back(member(envelope_of(600'000, 2)));
  auto pending = write(std::move(members));
  auto result = written(pending);
  ASSERT_FALSE(result.outcome);
  EXPECT_EQ(result.outcome.error().text(), "stream batch exceeds maximum receive size");
  EXPECT_EQ(result.members.size(), 2u);
  EXPECT_TRUE(relay_->connections()[0].streams.empty());
}

// A relay that grants no stream, and one that reads nothing past a 1,024-byte window: each
// bound is 5 seconds (on a clock the test moves), and nothing half-written is ever finished.
TEST_F(BatchStream, OpenAndWriteAreEachBoundedByFiveSeconds) {
  struct Case {
    const char* name;
    TestRelayOptions relay;
    std::size_t streams_seen;
  };
  for (const Case& c : {Case{"no stream credit", {.uni_stream_limit = 0}, 0},
                        Case{"held 1,024-byte window", {.stream_window = 1024, .hold_reads = true}, 1}}) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<support::TestClock>();
    clock_ = clock;
    start(c.relay);
    std::vector<QueuedMember> members;
    members.push_back(member(envelope_of(4000, 7)));
    const auto from = clock->now();
    auto pending = write(std::move(members));
    ASSERT_TRUE(TestRelay::wait([&] { return relay_->connections()[0].streams.size() == c.streams_seen; }));
    ASSERT_TRUE(clock->wait_for_sleeper(from + 5s));  // the open's bound, or the write's
    clock->advance(4900ms);
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "ended before 5 s";
    clock->advance(100ms);
    auto result = written(pending);
    ASSERT_FALSE(result.outcome);
    EXPECT_EQ(result.outcome.error().text(), "batch sender stream timed out");
    relay_->hold_reads(false);  // the relay sees the reset once it reads the stream again
    auto streams = ended_streams(c.streams_seen);
    ASSERT_EQ(streams.size(), c.streams_seen);
    for (auto& s : streams) {
      EXPECT_EQ(s.reset_code, 0u);
      EXPECT_FALSE(s.fin);
    }
    connection_.reset();
    relay_.reset();
  }
}

// The writer dropped mid-write (its task aborted): the stream is reset, never finished short.
TEST_F(BatchStream, AWriterDroppedMidWriteResetsItsStream) {
  start({.stream_window = 1024, .hold_reads = true});
  std::vector<QueuedMember> members;
  members.push_back(member(envelope_of(4000, 7)));
  auto aborted = await(common::rt::with_deadline(send_batch_stream(*connection_, observer_, {}, std::move(members)), 300ms));
  EXPECT_FALSE(aborted);
  relay_->hold_reads(false);
  auto streams = ended_streams(1);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].reset_code, 0u);
  EXPECT_FALSE(streams[0].fin);
}

}  // namespace transport_batch_stream_test
