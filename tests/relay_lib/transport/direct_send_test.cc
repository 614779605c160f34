// The direct send of one managed packet against the test relay over loopback: one stream per
// packet, finished with exactly the packet's bytes; every other ending resets the stream with
// code 0 and gives the packet's reservation back, also when the send itself is dropped.

#include "common/result.h"
#include "common/rt/deadline.h"
#include "common/rt/now_or_rest.h"
#include "quic/runtime/connection/connection.h"
#include "relay_lib/errors.h"
#include "relay_lib/transport/batched_uni_sender/direct.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "relay_lib/transport/support.h"
#include "support/test_relay.h"

namespace transport_direct_send_test {

using namespace relay_transport_test;
namespace asio = boost::asio;
namespace quic_client = relay_lib::transport::quic_client;
namespace gate_ns = relay_lib::transport::emission_gate;
namespace errors = relay_lib::errors;
using relay_lib::metrics::Scope;
using relay_lib::transport::SendError;
using support::TestRelay;
using Sent = common::Result<void, common::Error>;
using Bytes = std::vector<std::uint8_t>;

// The fixture keeps one relay, one gate and at most one client. Streams are read from the relay's
// first connection, so a test connects once and counts its streams from there. Members are
// destroyed in reverse, the client before the gate and the relay.
class DirectSend : public RuntimeTest {
 protected:
  explicit DirectSend(support::TestRelayOptions options = {}) : relay_(std::move(options)) {
    gate_.set_policy(true, 100'000'000, 1'048'576);
  }
  // Establishes and installs the connection step by step, without the connect race. The wait for
  // the handshake is made from the test's thread, while the install runs on the runtime's thread.
  // Until the install, a send through this client ends with "Not connected".
  void connect() {
    client_.emplace(on_runtime([] { return quic_client::build_client_config(compiled_in_quic()); }).value());
    auto endpoint = on_runtime([&] { return client_->endpoint_for(relay_.address()); });
    auto connecting = endpoint->connect(relay_.address(), "relay");
    auto connection = await(connecting->established()).value();
    on_runtime([&] {
      client_->install_connection(connection);
      return true;
    });
  }
  // The packet is taken by value so that its bytes live in this coroutine's frame until
  // send_direct has ended. Dropping the coroutine therefore ends the inner send first and frees
  // the bytes after it.
  asio::awaitable<Sent> send(Bytes packet, std::optional<gate_ns::Instant> expiry = std::nullopt,
                             std::function<bool()> current = [] { return true; }) {
    // An empty packet asks for 100 bytes, one of 500 for 600. The cap at the gate's capacity keeps
    // an oversized packet from asking for more than the gate holds, so it reaches the size check
    // of the send itself, whose error a test expects.
    const std::uint64_t size = std::min<std::uint64_t>(packet.size() + 100, gate_ns::kCapacityBytes);
    auto reservation = co_await gate_.admit(size, std::nullopt, std::nullopt);
    if (!reservation) co_return std::unexpected(common::Error(std::string(reservation.error().text())));
    // The reservation moves into the send, so giving it back is the send's duty on every ending.
    // The tests check this by reading the gate's reserved amount afterwards.
    co_return co_await quic_client::send_direct(*client_, packet, expiry, std::move(*reservation), current,
                                                Scope::ReservedLiveSession);
  }
  // The send without a wait, tried on the runtime's thread: its step, with the reservation it
  // was given (left there when nothing was done) and the packet the step may refer to.
  struct NowTry {
    Bytes packet;
    std::optional<gate_ns::EmissionReservation> reservation;
    // Declared last so that it is destroyed first, while the packet and the reservation it may
    // refer to still exist.
    std::optional<common::rt::NowOrRest<Sent>> step;
  };
  // The try lives on the heap so that its packet and reservation keep their addresses when the
  // pointer is returned; the step may refer to both. Callers assert that the step is present
  // before they look into it.
  std::unique_ptr<NowTry> send_now(Bytes packet) {
    auto tried = std::make_unique<NowTry>();
    tried->packet = std::move(packet);
    const std::uint64_t size = std::min<std::uint64_t>(tried->packet.size() + 100, gate_ns::kCapacityBytes);
    on_runtime([&] {
      auto admitted = gate_.try_admit(size, std::nullopt);
      // Two separate refusals: the admission failed, or it gave no reservation without a wait.
      // Either one leaves the step empty, which the expectation below reports.
      if (!admitted || !*admitted) return false;
      tried->reservation.emplace(std::move(**admitted));
      tried->step.emplace(quic_client::send_direct_now(*client_, tried->packet, std::nullopt, *tried->reservation,
                                                       [] { return true; }, Scope::ReservedLiveSession,
                                                       *common::rt::Clock::steady()));
      return true;
    });
    EXPECT_TRUE(tried->step) << "admitted at once";
    return tried;
  }
  // Polls until the first connection has at least n streams and each of its streams has ended,
  // earlier ones included. After a timeout with no connection, at(0) throws instead of reading
  // past the end.
  std::vector<support::RelayStream> ended_streams(std::size_t n) {
    EXPECT_TRUE(TestRelay::wait([&] {
      auto c = relay_.connections();
      if (c.empty() || c[0].streams.size() < n) return false;
      // The reset code is tested for presence, not for its value, so a reset with code 0 counts as
      // an end.
      return std::all_of(c[0].streams.begin(), c[0].streams.end(), [](const auto& s) { return s.fin || s.reset_code; });
    }));
    return relay_.connections().at(0).streams;
  }
  // A sent packet gets a placeholder text, so comparing it with an expected error fails readably
  // and never reads the error of a success.
  std::string text(const Sent& sent) const { return sent ? "(sent)" : sent.error().full_text(); }

  TestRelay relay_;
  gate_ns::EmissionGate gate_;
  std::optional<quic_client::QuicClient> client_;
};

TEST_F(DirectSend, EachPacketOnAStreamOfItsOwnFinishedWithItsExactBytes) {
  connect();
  // The last size is the largest accepted: the next test has 1'049'089 bytes, one more, refused.
  // Each send is awaited before the next begins, so stream i belongs to packet i.
  std::vector<Bytes> packets = {Bytes(1, 1), Bytes(40'000, 2), Bytes(1'049'088, 3)};
  for (const auto& p : packets) {
    auto sent = await(send(p));
    ASSERT_TRUE(sent) << text(sent);
  }
  auto streams = ended_streams(3);
  ASSERT_EQ(streams.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(streams[i].fin);
    EXPECT_EQ(streams[i].bytes, packets[i]);
  }
  EXPECT_EQ(gate_.snapshot().reserved, 0u);
}

TEST_F(DirectSend, ChecksBeforeAnyStreamIsOpened) {
  {
    // A client without an installed connection; connect() then replaces it with a fresh one.
    client_.emplace(on_runtime([] { return quic_client::build_client_config(compiled_in_quic()); }).value());
    auto sent = await(send(Bytes{1}));
    EXPECT_EQ(text(sent), "Not connected");
  }
  connect();
  EXPECT_EQ(text(await(send(Bytes{}))), "empty batch sender payload");
  auto large = await(send(Bytes(1'049'089, 0)));
  EXPECT_EQ(text(large), "batch sender payload exceeds receive limit");
  ASSERT_NE(large.error().find<SendError>(), nullptr);
  EXPECT_EQ(large.error().find<SendError>()->kind, SendError::Kind::PayloadTooLarge);
  auto past = await(send(Bytes{1}, std::chrono::steady_clock::now() - 1ms));
  EXPECT_EQ(text(past), "signed packet expired before transport emission");
  // The relay may record the connection a little later than the client does, so its record is
  // awaited before the list of streams is read.
  ASSERT_TRUE(TestRelay::wait([&] { return !relay_.connections().empty(); }));
  EXPECT_TRUE(relay_.connections().at(0).streams.empty());
  EXPECT_EQ(gate_.snapshot().reserved, 0u);
}

TEST_F(DirectSend, ASessionReplacedBeforeTheWriteResetsTheOpenedStream) {
  connect();
  // The session check answers false from the start, yet the relay still sees one stream: the check
  // that counts comes after the open and before the write.
  auto sent = await(send(Bytes(500, 9), std::nullopt, [] { return false; }));
  ASSERT_FALSE(sent);
  EXPECT_EQ(text(sent), "peer session changed before emission");
  EXPECT_NE(sent.error().find<errors::SessionChanged>(), nullptr) << "found by type for the retry";
  auto streams = ended_streams(1);
  // An absent code does not compare equal to 0, so this also proves that a reset arrived.
  EXPECT_EQ(streams.at(0).reset_code, 0u);
  EXPECT_FALSE(streams.at(0).fin);
  EXPECT_EQ(gate_.snapshot().reserved, 0u);
  // The retry's new stream carries the packet whole.
  auto retried = await(send(Bytes(500, 9)));
  ASSERT_TRUE(retried) << text(retried);
  streams = ended_streams(2);
  EXPECT_TRUE(streams.at(1).fin);
  EXPECT_EQ(streams.at(1).bytes, Bytes(500, 9));
}

class DirectSendWithoutCredit : public DirectSend {
 protected:
  // With a limit of 0 the relay grants no unidirectional stream, so an open can only wait.
  DirectSendWithoutCredit() : DirectSend({.uni_stream_limit = 0}) {}
};

// Without a wait: a packet the stream takes whole is sent at once, as the waiting form sends it;
// one that would wait for a stream does nothing and leaves the reservation to the waiting form.
TEST_F(DirectSend, WithoutAWaitAPacketTakenWholeGoesAtOnce) {
  connect();
  auto tried = send_now(Bytes(500, 6));
  ASSERT_TRUE(tried->step);
  // A non-null outcome means the send ended within the try. The other two results are an untouched
  // step and a rest still to be awaited.
  auto* done = common::rt::now_outcome(*tried->step);
  ASSERT_NE(done, nullptr);
  ASSERT_TRUE(*done) << text(*done);
  auto streams = ended_streams(1);
  EXPECT_TRUE(streams.at(0).fin);
  EXPECT_EQ(streams.at(0).bytes, Bytes(500, 6));
  EXPECT_EQ(gate_.snapshot().reserved, 0u);
}

TEST_F(DirectSendWithoutCredit, WithoutAWaitNothingIsDoneWhileNoStreamMayOpen) {
  connect();
  auto tried = send_now(Bytes(100, 1));
  ASSERT_TRUE(tried->step);
  EXPECT_TRUE(common::rt::now_untouched(*tried->step));
  EXPECT_GT(gate_.snapshot().reserved, 0u) << "the reservation stays with the caller";
  EXPECT_GT(tried->reservation->amount(), 0u);
  // The try is destroyed on the runtime's thread, where its reservation and step were made. Only
  // this gives the reservation back, as the untouched step never took it.
  on_runtime([&] {
    tried.reset();
    return true;
  });
  EXPECT_EQ(gate_.snapshot().reserved, 0u);
  ASSERT_TRUE(TestRelay::wait([&] { return !relay_.connections().empty(); }));
  EXPECT_TRUE(relay_.connections().at(0).streams.empty());
}

TEST_F(DirectSendWithoutCredit, AnExpiryOneSecondAwayBoundsTheOpen) {
  connect();
  const auto start = std::chrono::steady_clock::now();
  auto sent = await(send(Bytes(100, 1), start + 1s));
  EXPECT_EQ(text(sent), "signed packet expired before transport emission");
  // The expiry is 1 s away. A limit of 4 s leaves room for a slow machine but stays under 5 s, so
  // an open that ignored the expiry would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the 5-second open bound did not apply";
  EXPECT_EQ(gate_.snapshot().reserved, 0u);
}

class DirectSendHeld : public DirectSend {
 protected:
  // The relay offers 4'096 bytes of stream credit and adds none while it holds its reads, so a
  // packet of 200'000 bytes cannot go out whole.
  DirectSendHeld() : DirectSend({.stream_window = 4'096, .hold_reads = true}) {}
};

// Dropped mid-write: the stream is reset with code 0, never finished half-written, and the
// reservation is given back.
TEST_F(DirectSendHeld, ADroppedSendResetsItsStreamAndReleasesItsReservation) {
  connect();
  auto dropped = await(common::rt::with_deadline(send(Bytes(200'000, 4)), 300ms));
  EXPECT_FALSE(dropped) << "the write cannot finish while the relay does not read";
  // Read while the relay still holds its reads: the release must not depend on anything the relay
  // does.
  EXPECT_EQ(gate_.snapshot().reserved, 0u);
  relay_.hold_reads(false);
  auto streams = ended_streams(1);
  EXPECT_EQ(streams.at(0).reset_code, 0u);
  EXPECT_FALSE(streams.at(0).fin);
}

// Without a wait, a packet the stream takes only in part leaves its rest: awaited, it finishes the
// stream with the whole packet; dropped unawaited, it resets the stream with code 0 and gives the
// reservation back.
TEST_F(DirectSendHeld, WithoutAWaitARestFinishesThePacketOrResetsItsStreamWhenDropped) {
  connect();
  const Bytes packet(200'000, 5);
  auto dropped = send_now(packet);
  ASSERT_TRUE(dropped->step);
  ASSERT_NE(common::rt::now_rest(*dropped->step), nullptr) << "the held relay takes only part of it";
  EXPECT_GT(gate_.snapshot().reserved, 0u) << "the begun write keeps its reservation";
  on_runtime([&] {
    dropped.reset();
    return true;
  });
  EXPECT_EQ(gate_.snapshot().reserved, 0u);
  auto kept = send_now(packet);
  ASSERT_TRUE(kept->step);
  auto* rest = common::rt::now_rest(*kept->step);
  ASSERT_NE(rest, nullptr);
  relay_.hold_reads(false);
  // The rest is moved out of the step, but the try stays alive until the send has ended, since the
  // rest may still refer to its packet and reservation.
  auto sent = await(std::move(*rest));
  ASSERT_TRUE(sent) << text(sent);
  // Stream 0 is the dropped try and stream 1 the kept one, in the order they were opened.
  auto streams = ended_streams(2);
  EXPECT_EQ(streams.at(0).reset_code, 0u);
  EXPECT_FALSE(streams.at(0).fin);
  EXPECT_TRUE(streams.at(1).fin);
  EXPECT_EQ(streams.at(1).bytes, packet);
  on_runtime([&] {
    kept.reset();
    return true;
  });
  EXPECT_EQ(gate_.snapshot().reserved, 0u);
}

}  // namespace transport_direct_send_test
