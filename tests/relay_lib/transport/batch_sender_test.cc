// The batched sender against the test relay over loopback: the choice between a stream of its
// own and a batch, many sends at once with the relay's stream credit held until all have
// started, the member permits and their 5-second bound, 64 writers at most, and a writer's
// failure reaching exactly its own members.

#include "relay_lib/transport/batched_uni_sender/batch_sender.h"

#include <deque>
#include <map>

#include <boost/asio/use_future.hpp>

#include "relay_lib/schema/envelope.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "relay_lib/transport/support.h"
#include "support/relay_stream.h"
#include "support/test_clock.h"
#include "support/test_relay.h"

namespace transport_batch_sender_test {

using namespace relay_transport_test;
using namespace relay_lib::transport::batched_uni_sender;
namespace asio = boost::asio;
namespace oneshot = common::rt::oneshot;
using relay_lib::transport::quic_client::build_client_config;
using relay_lib::transport::quic_client::QuicClient;
using support::TestRelay;
using support::TestRelayOptions;
using Result = BatchSender::Result;

// An envelope of about 200 bytes that names `index`.
std::vector<std::uint8_t> envelope_for(std::uint32_t index) {
  std::vector<std::uint8_t> block(150, 0xEE);
  for (int i = 0; i < 4; ++i) block[i] = static_cast<std::uint8_t>(index >> (8 * i));
  return relay_lib::schema::envelope::write_envelope({.pub_key = "author", .data = block});
}

class BatchSenderTest : public RuntimeTest {
 protected:
  void start(TestRelayOptions options) {
    relay_.emplace(std::move(options));
    client_.emplace(on_runtime([] { return build_client_config(compiled_in_quic()); }).value());
    auto endpoint = on_runtime([&] { return client_->endpoint_for(relay_->address()); });
    auto connection = await(endpoint->connect(relay_->address(), "relay")->established()).value();
    ASSERT_TRUE(TestRelay::wait([&] { return relay_->connections().size() == 1; }));
    sender_ = BatchSender::create(connection, observer_, clock_);
  }
  // The payload is kept by the test until the end: a send refers to its caller's bytes.
  std::future<Result> send(std::vector<std::uint8_t> payload) {
    kept_.push_back(std::move(payload));
    return asio::co_spawn(runtime_->executor(), sender_->send(kept_.back()), asio::use_future);
  }
  static Result got(std::future<Result>& f) {
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the send did not end in time");
    return f.get();
  }
  bool counts_reach(auto predicate) {
    return TestRelay::wait([&] { return predicate(sender_->counts()); });
  }
  // The streams the relay has seen, once there are at least `count` of them and every one has
  // ended. A send is done when its stream is finished, which can be before the relay has the
  // stream, so a test waits for what it expects to arrive.
  std::vector<support::RelayStream> ended_streams(std::size_t count = 0) {
    std::vector<support::RelayStream> streams;
    EXPECT_TRUE(TestRelay::wait([&] {
      streams = relay_->connections()[0].streams;
      return streams.size() >= count &&
             std::all_of(streams.begin(), streams.end(), [](auto& r) { return r.fin || r.reset_code; });
    }));
    return streams;
  }
  // The same, once the ended streams carry at least `messages` envelopes between them.
  std::vector<support::RelayStream> streams_carrying(std::size_t messages) {
    std::vector<support::RelayStream> streams;
    EXPECT_TRUE(TestRelay::wait([&] {
      streams = relay_->connections()[0].streams;
      std::size_t carried = 0;
      for (const auto& r : streams) {
        if (!r.fin && !r.reset_code) return false;
        if (r.fin) carried += support::read_relay_stream(r.bytes).messages.size();
      }
      return carried >= messages;
    }));
    return streams;
  }

  std::optional<TestRelay> relay_;
  std::optional<QuicClient> client_;
  std::shared_ptr<relay_lib::transport::completion_observer::CompletionObserver> observer_ =
      std::make_shared<relay_lib::transport::completion_observer::CompletionObserver>();
  std::shared_ptr<common::rt::Clock> clock_ = common::rt::Clock::steady();
  std::shared_ptr<BatchSender> sender_;
  std::deque<std::vector<std::uint8_t>> kept_;
};

TEST_F(BatchSenderTest, ManySendsWithCreditHeldUntilAllStartEachArriveOnce) {
  start({.uni_stream_limit = 0});
  constexpr std::uint32_t kSends = 300;
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::uint32_t i = 0; i < kSends; ++i) payloads.push_back(envelope_for(i));
  std::vector<std::future<Result>> sends;
  sends.push_back(send(payloads[0]));
  sends.push_back(send(payloads[1]));
  ASSERT_TRUE(counts_reach([](auto c) { return c.in_flight == 2; }));  // the first two go direct
  for (std::uint32_t i = 2; i < kSends; ++i) sends.push_back(send(payloads[i]));
  ASSERT_TRUE(counts_reach([](auto c) { return c.in_flight == kSends; }));
  relay_->release_uni_credit(1000);
  for (std::uint32_t i = 0; i < kSends; ++i) {
    auto r = got(sends[i]);
    EXPECT_TRUE(r) << i << ": " << r.error().text();
  }

  std::map<std::vector<std::uint8_t>, int> arrived;
  std::map<std::vector<std::uint8_t>, bool> alone;
  for (const auto& stream : streams_carrying(kSends)) {
    EXPECT_TRUE(stream.fin);
    auto read = support::read_relay_stream(stream.bytes);
    ASSERT_TRUE(read.error.empty()) << read.error;
    if (read.batch) {
      EXPECT_GE(read.messages.size(), 2u);
      EXPECT_LE(read.messages.size(), 32u);
    }
    for (auto& m : read.messages) {
      ++arrived[m];
      alone[m] = !read.batch;
    }
  }
  EXPECT_EQ(arrived.size(), kSends);
  for (std::uint32_t i = 0; i < kSends; ++i) EXPECT_EQ(arrived[payloads[i]], 1) << i;
  EXPECT_TRUE(alone[payloads[0]] && alone[payloads[1]]);
  ASSERT_TRUE(counts_reach([](auto c) { return c.in_flight == 0 && !c.flush_scheduled && c.writers == 0; }));
  EXPECT_EQ(sender_->counts().peak_writers, 1u);  // one destination: one batch in flight at a time
}

TEST_F(BatchSenderTest, ThePathFollowsTheSendsInProgressAndThePayloadSize) {
  start({.uni_stream_limit = 0});
  std::vector<std::future<Result>> sends;
  sends.push_back(send(envelope_for(0)));
  sends.push_back(send(envelope_for(1)));
  ASSERT_TRUE(counts_reach([](auto c) { return c.in_flight == 2; }));
  const std::vector<std::uint8_t> large(31'791, 0x4C), largest_batched(31'790, 0x42);
  sends.push_back(send(large));
  ASSERT_TRUE(counts_reach([](auto c) { return c.in_flight == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sender_->counts().flush_tasks, 0u) << "31,791 bytes went into a batch";
  sends.push_back(send(largest_batched));
  ASSERT_TRUE(counts_reach([](auto c) { return c.flush_tasks == 1; }));
  relay_->release_uni_credit(10);
  for (auto& s : sends) EXPECT_TRUE(got(s));

  // Refused before they count as in progress.
  for (auto [size, text] : {std::pair<std::size_t, std::string_view>{0, "empty batch sender payload"},
                            {1'049'089, "batch sender payload exceeds receive limit"}}) {
    auto refused = send(std::vector<std::uint8_t>(size, 1));
    auto r = got(refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), text);
  }
  EXPECT_EQ(sender_->counts().in_flight, 0u);
  auto largest = send(std::vector<std::uint8_t>(1'049'088, 0x11));
  EXPECT_TRUE(got(largest));
  EXPECT_TRUE(TestRelay::wait([&] {
    auto streams = relay_->connections()[0].streams;
    return std::any_of(streams.begin(), streams.end(), [](auto& s) { return s.fin && s.received == 1'049'088; });
  }));
  EXPECT_TRUE(TestRelay::wait([&] {
    auto streams = relay_->connections()[0].streams;
    return std::any_of(streams.begin(), streams.end(), [&](auto& s) { return s.fin && s.bytes == large; });
  })) << "31,791 bytes went alone on a stream";
}

TEST_F(BatchSenderTest, A65thMemberWithoutAPermitTimesOutAfterFiveSeconds) {
  auto clock = std::make_shared<support::TestClock>();
  clock_ = clock;
  start({});
  std::vector<common::rt::Semaphore::Permit> held;
  for (std::size_t i = 0; i < kMemberPermits; ++i) held.push_back(std::move(sender_->member_permits().try_acquire().value()));
  const auto payload = envelope_for(65);
  const auto from = clock->now();
  auto waiting = asio::co_spawn(runtime_->executor(), sender_->enqueue_and_wait(payload), asio::use_future);
  ASSERT_TRUE(clock->wait_for_sleeper(from + 5s));
  clock->advance(4900ms);
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "ended before 5 s";
  clock->advance(100ms);
  auto r = got(waiting);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "batch send timed out");
  EXPECT_EQ(sender_->counts().flush_tasks, 0u);  // nothing was queued
}

// Members of their own destinations, queued as a managed send queues them (with no permit).
class Destinations : public BatchSenderTest {
 protected:
  void enqueue(std::uint64_t destination, std::vector<std::uint8_t> payload) {
    auto [tx, rx] = oneshot::channel<MemberResult>();
    receivers_.push_back(std::move(rx));
    sender_->enqueue(QueuedMember{.payload = {std::make_shared<const std::vector<std::uint8_t>>(std::move(payload)), 0},
                                  .written = 0,
                                  .residence = std::nullopt,
                                  .completion = std::move(tx),
                                  .destination = DestinationKey{std::array<std::uint64_t, 2>{destination, 0}},
                                  .permit = std::nullopt});
  }
  MemberResult outcome(std::size_t i) {
    auto r = await(receivers_.at(i).receive());
    if (!r) return std::unexpected(relay_lib::transport::SendError::of(relay_lib::transport::SendError::Kind::Stopped, "dropped"));
    return *r;
  }
  std::vector<oneshot::Receiver<MemberResult>> receivers_;
};

TEST_F(Destinations, AHundredReadyDestinationsGetExactly64Writers) {
  start({.uni_stream_limit = 0});
  for (std::uint32_t i = 0; i < 100; ++i) enqueue(i, envelope_for(i));
  ASSERT_TRUE(counts_reach([](auto c) { return c.writers == kMaxWriters; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sender_->counts().writers, kMaxWriters);
  relay_->release_uni_credit(200);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_TRUE(outcome(i)) << i;
  ASSERT_TRUE(counts_reach([](auto c) { return !c.flush_scheduled && c.writers == 0; }));
  EXPECT_EQ(sender_->counts().peak_writers, kMaxWriters);
  EXPECT_EQ(ended_streams(100).size(), 100u);
}

TEST_F(Destinations, AFailedWriterFailsItsOwnMembersOnly) {
  start({.uni_stream_limit = 0});
  enqueue(1, envelope_for(1));  // its writer waits for stream credit
  ASSERT_TRUE(counts_reach([](auto c) { return c.writers == 1; }));
  enqueue(1, {});  // queued behind the batch in flight: two empty payloads cannot be framed together
  enqueue(1, {});
  enqueue(2, envelope_for(2));
  relay_->release_uni_credit(10);
  EXPECT_TRUE(outcome(0));
  for (std::size_t i : {1u, 2u}) {
    auto r = outcome(i);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "stream batch contains an empty message");
  }
  EXPECT_TRUE(outcome(3));
  ASSERT_TRUE(counts_reach([](auto c) { return !c.flush_scheduled; }));
}

}  // namespace transport_batch_sender_test
