// The connection's driver stepped in place: the endpoint steps the connection it routed a datagram
// to in its own turn, and a stream's finish hands the stream's bytes and end to the socket in the
// finishing call, each answering as the driver's task would have in a turn of its own.
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "quic/core/config.h"
#include "quic/runtime/endpoint.h"
#include "quic/runtime/handle_fixture.h"

namespace quic_runtime_test {
namespace {

namespace asio = boost::asio;

// ---- receive: the endpoint steps the connection ----

// A client endpoint over a scripted socket on a context that the test runs one handler at a time.
class EndpointInPlace : public ::testing::Test {
 protected:
  EndpointInPlace() {
    auto endpoint = quic::runtime::Endpoint::create(core::EndpointConfig::defaults(), nullptr, socket_, adapter_);
    EXPECT_TRUE(endpoint);
    endpoint_.emplace(std::move(*endpoint));
    // The default initial RTT: no probe falls due while the test looks.
    auto client = configs_.client();
    auto transport = std::make_shared<core::TransportConfig>(*client.transport);
    transport->initial_rtt = core::TransportConfig::defaults().initial_rtt;
    client.transport = std::move(transport);
    endpoint_->set_default_client_config(std::move(client));
  }

    // A datagram for the connection (its ID as the destination, from its peer): an Initial whose
  // protection fails, so that the connection counts it and drops it.
  void peer_sends_datagram_to(quic::runtime::ConnectionState& state) {
    std::vector<std::uint8_t> datagram{0xc3, 0, 0, 0, 1};
    {
      std::lock_guard lock(state.mutex);
      const auto cid = state.inner.core->handshake_cid.span();
      datagram.push_back(static_cast<std::uint8_t>(cid.size()));
      datagram.insert(datagram.end(), cid.begin(), cid.end());
    }
    datagram.insert(datagram.end(), {8, 1, 2, 3, 4, 5, 6, 7, 8, 0});
    const std::size_t rest = 1200 - datagram.size() - 2;
    datagram.push_back(static_cast<std::uint8_t>(0x40 | (rest >> 8)));
    datagram.push_back(static_cast<std::uint8_t>(rest & 0xff));
    datagram.resize(1200, 0x5a);
    socket_->script_receive([this, datagram](std::span<const std::span<std::uint8_t>> buffers,
                                             std::span<quic::udp::ReceiveMeta> meta) -> rt::Result<std::size_t> {
      std::copy(datagram.begin(), datagram.end(), buffers[0].begin());
      meta[0] = quic::udp::ReceiveMeta{.source = kPeer, .len = datagram.size(), .stride = datagram.size()};
      taken_ = true;
      return 1;
    });
  }

  // Runs handlers one at a time until the endpoint has taken the scripted datagram: the rest of
  // that handler's work is done, nothing queued after it has run.
  void run_until_taken() {
    while (!taken_) ASSERT_EQ(io_.run_one(), 1u) << "the context ran dry before the endpoint received";
  }

  static std::uint64_t datagrams_received(quic::runtime::ConnectionState& state) {
    std::lock_guard lock(state.mutex);
    return state.inner.core->counters.udp_rx.datagrams;
  }

  static inline const core::SocketAddress kPeer = core::SocketAddress::v4({192, 0, 2, 30}, 4433);
  asio::io_context io_;
  std::shared_ptr<rt::RuntimeAdapter> adapter_ = std::make_shared<rt::RuntimeAdapter>(io_.get_executor());
  std::shared_ptr<ScriptedSocket> socket_ = std::make_shared<ScriptedSocket>();
  ClientConfigs configs_;
  std::optional<quic::runtime::Endpoint> endpoint_;
  bool taken_ = false;
};

TEST_F(EndpointInPlace, TheConnectionTakesItsDatagramInTheEndpointsTurnAndOnlyOnce) {
  auto connecting = endpoint_->connect(kPeer, "peer.test");
  ASSERT_TRUE(connecting);
  auto& state = *connecting->state();
  io_.poll();  // the endpoint waits for a datagram; the connection has sent its first flight
  ASSERT_FALSE(socket_->offered().empty());
  peer_sends_datagram_to(state);
  run_until_taken();
  EXPECT_EQ(datagrams_received(state), 1u) << "handled in the endpoint's turn, with no turn of the connection's own";
  // A wake-up of the connection's task that is still queued finds nothing more to take.
  io_.poll();
  EXPECT_EQ(datagrams_received(state), 1u);
}

// ---- handles: finish and accept step the connection ----

class HandleInPlace : public HandleTest {
 protected:
  void SetUp() override { establish(PeerLimits{.uni = 100, .stream_data = 1000}); }

  // Holds both of the runtime's threads while it lives, so that no task of the connection runs
  // meanwhile: whatever reaches the socket does so in the test's own calls. The blockers keep
  // their own share of the release: they may outlive the fixture until the runtime goes.
  class Hold {
   public:
    explicit Hold(common::rt::Runtime& runtime) {
      auto held = std::make_shared<std::atomic<int>>(0);
      for (int i = 0; i < 2; ++i)
        asio::post(runtime.executor(), [held, release = released_] {
          ++*held;
          release.wait();
        });
      EXPECT_TRUE(eventually([&] { return held->load() == 2; }));
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release_.set_value(); }

   private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
  };

  struct Half {
    quic::core::streams::SendPhase phase;
    bool pending;
  };
  Half half_of(quic::core::StreamId id) {
    std::lock_guard lock(state_->mutex);
    auto* half = state_->inner.core->streams.find_send_half(id);
    EXPECT_NE(half, nullptr);
    return half ? Half{half->phase, half->is_pending()} : Half{};
  }
  bool no_blocked_writer(quic::core::StreamId id) {
    std::lock_guard lock(state_->mutex);
    auto* entry = state_->inner.blocked_writers.find(id);
    return entry == nullptr || !entry->has_value();
  }

};

TEST_F(HandleInPlace, AWholeWriteAndItsEndReachTheSocketTogetherInTheFinishingCall) {
  auto opened = connection_->try_open_uni();
  ASSERT_TRUE(opened && *opened);
  quic::runtime::SendStream stream = std::move(**opened);
  Hold hold(*runtime_);
  const std::size_t before = socket_->offered().size();
  const std::string payload(200, 'p');
  std::span<const std::uint8_t> remaining(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  auto written = stream.try_write_before_finish(remaining);
  ASSERT_TRUE(written && *written);
  EXPECT_TRUE(remaining.empty());
  EXPECT_EQ(socket_->offered().size(), before) << "a write before its finish sends nothing yet";
  ASSERT_TRUE(stream.finish());
  // (A probe the connection owes may go in the same step: at least one datagram.)
  const auto offered = socket_->offered();
  ASSERT_GT(offered.size(), before) << "sent in the finishing call";
  EXPECT_GT(offered.back().size, payload.size());
  const Half half = half_of(stream.id());
  EXPECT_EQ(half.phase, quic::core::streams::SendPhase::Finishing);
  EXPECT_FALSE(half.pending) << "the bytes and the end are both sent";
}

// The write before a finish answers as try_write does, and leaves the stream as try_write with
// the same next call leaves it, once the connection's task has had its turn.
TEST_F(HandleInPlace, TheWriteBeforeAFinishAnswersAsTryWriteAndEndsTheSame) {
  enum class Then { Finish, Reset, Drop };
  struct Case {
    const char* name;
    std::size_t bytes;
    Then then;
  };
  const Case cases[] = {
      {"taken whole, finished", 300, Then::Finish},
      {"taken whole, reset (a gate failed after the write)", 300, Then::Reset},
      {"taken whole, the handle dropped", 300, Then::Drop},
      {"taken in part (the stream's credit is 1000 bytes), finished", 2500, Then::Finish},
      {"nothing to write, finished", 0, Then::Finish},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Outcome {
      bool ready = false, ok = false;
      std::size_t left = 0;
      Half half{};
      bool no_blocked_writer = false;
    };
    auto run = [&](bool before_finish) {
      Outcome out;
      auto opened = await(connection_->open_uni());
      EXPECT_TRUE(opened);
      if (!opened) return out;
      std::optional<quic::runtime::SendStream> stream(std::move(*opened));
      const auto id = stream->id();
      const std::string payload(c.bytes, 'q');
      std::span<const std::uint8_t> remaining(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
      auto written = before_finish ? stream->try_write_before_finish(remaining) : stream->try_write(remaining);
      out.ready = written.has_value();
      out.ok = written && *written;
      out.left = remaining.size();
      switch (c.then) {
        case Then::Finish: EXPECT_TRUE(stream->finish()); break;
        case Then::Reset: EXPECT_TRUE(stream->reset(0)); break;
        case Then::Drop: stream.reset(); break;  // the handle goes (std::optional::reset)
      }
      if (c.then == Then::Reset) {
        // The connection's task has stepped since the reset woke it (a woken task's waker is
        // taken until its step leaves it again).
        EXPECT_TRUE(eventually([&] {
          std::lock_guard lock(state_->mutex);
          return state_->inner.driver_waker.has_value();
        }));
      } else {
        // Everything taken and the end go out, in this call or at a later step (pacing).
        EXPECT_TRUE(eventually([&] { return !half_of(id).pending; }));
      }
      out.half = half_of(id);
      out.no_blocked_writer = no_blocked_writer(id);
      return out;
    };
    const Outcome waiting = run(false);
    const Outcome in_place = run(true);
    EXPECT_EQ(in_place.ready, waiting.ready);
    EXPECT_EQ(in_place.ok, waiting.ok);
    EXPECT_EQ(in_place.left, waiting.left);
    EXPECT_EQ(in_place.half.phase, waiting.half.phase);
    // (What a reset stream still holds unsent is never sent; how much of it went before the reset
    // depends on when the woken task ran: a reset stream is compared by its phase alone.)
    EXPECT_TRUE(in_place.no_blocked_writer) << "nothing is left registered";
    EXPECT_EQ(in_place.no_blocked_writer, waiting.no_blocked_writer);
  }
}

TEST_F(HandleInPlace, AWriteOnAnEndedConnectionFailsAsTryWriteAndFinishSendsNothing) {
  auto opened = connection_->try_open_uni();
  ASSERT_TRUE(opened && *opened);
  quic::runtime::SendStream stream = std::move(**opened);
  connection_times_out();
  ASSERT_TRUE(eventually([&] { return terminal_error().has_value(); }));
  const std::size_t before = socket_->offered().size();
  const std::string payload(50, 'e');
  std::span<const std::uint8_t> a(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  std::span<const std::uint8_t> b = a;
  auto waiting = stream.try_write(a);
  auto in_place = stream.try_write_before_finish(b);
  ASSERT_TRUE(waiting && in_place);
  ASSERT_FALSE(*waiting);
  ASSERT_FALSE(*in_place);
  EXPECT_EQ(in_place->error().text(), waiting->error().text());
  (void)stream.finish();
  EXPECT_EQ(socket_->offered().size(), before);
}

// A send that fails for good inside a finishing call ends the connection there, and the task,
// woken to return that end, logs it once as its own failed step would.
TEST_F(HandleInPlace, ASendFailingInTheFinishingCallEndsTheConnectionAsTheTaskWould) {
  LogCapture log("quic::runtime::connection=debug");
  auto opened = connection_->try_open_uni();
  ASSERT_TRUE(opened && *opened);
  quic::runtime::SendStream stream = std::move(**opened);
  socket_->script({ScriptedSocket::error(EACCES)});
  {
    Hold hold(*runtime_);
    const std::string payload(100, 'f');
    std::span<const std::uint8_t> remaining(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    ASSERT_TRUE(stream.try_write_before_finish(remaining));
    ASSERT_TRUE(stream.finish());
    auto error = terminal_error();
    ASSERT_TRUE(error) << "ended in the finishing call";
    EXPECT_EQ(error->kind, core::ConnectionError::Kind::LocallyClosed);
  }
  const std::string logged = "I/O error: " + common::IoError(EACCES).text();
  EXPECT_TRUE(eventually([&] { return log.count(logged) == 1; }));
  std::size_t drained = 0;
  EXPECT_TRUE(eventually([&] {
    for (auto& m : inbox_->take()) drained += is_drained(m) ? 1 : 0;
    return drained == 1;
  }));
  // Nothing steps the ended connection again: a later finish or accept offers nothing.
  const std::size_t offered = socket_->offered().size();
  (void)stream.reset(0);
  EXPECT_EQ(socket_->offered().size(), offered);
  EXPECT_EQ(log.count(logged), 1u);
}

TEST_F(HandleInPlace, AnAcceptLetsTheConnectionSendWhatItHoldsInTheAcceptingCall) {
  for (std::uint64_t index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    peer_sends(peer_stream(core::Dir::Uni, index), 0, "hello", true);
    // The peer's stream is forwarded by the connection's task, which then waits again.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(state_->mutex);
      return state_->inner.driver_waker.has_value();
    }));
    Hold hold(*runtime_);
    {
      std::lock_guard lock(state_->mutex);  // a window update to send, left without a wake-up
      state_->inner.core->space(core::SpaceId::Data).pending.max_data = true;
    }
    const std::size_t before = socket_->offered().size();
    rt::WakeSignal signal;
    auto accepted = connection_->poll_accept_uni(signal.waker());
    ASSERT_TRUE(accepted && *accepted);
    EXPECT_GT(socket_->offered().size(), before) << "sent in the accepting call";
    std::lock_guard lock(state_->mutex);
    EXPECT_FALSE(state_->inner.core->space(core::SpaceId::Data).pending.max_data);
  }
}

}  // namespace
}  // namespace quic_runtime_test
