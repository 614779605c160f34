// The test relay's own records, which later relay tests rely on: each unidirectional stream with
// its bytes and its end (FIN or reset code), the peak of streams open at once, a second loopback
// address, the forwarder's dropping, a silent, a late and a refusing relay, and the client's close,
// and the order in which one connection's streams are handed on, by two threads and by one.

#include "support/test_relay.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "common/random.h"
#include "quic/runtime/send_stream.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/pow/pow.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/fixtures.h"
#include "relay_lib/schema/stream_batch.h"
#include "relay_lib/schema/wire_envelope.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "relay_lib/transport/support.h"
#include "support/relay_stream.h"

namespace transport_test_relay_test {

using namespace relay_transport_test;
namespace core = quic::core;
using quic::runtime::Connection;
using quic::runtime::SendStream;
using support::TestRelay;

class TestRelayRecords : public RuntimeTest {
 protected:
  Connection connect(const core::SocketAddress& target) {
    auto& client = clients_.emplace_back(
        on_runtime([] { return relay_lib::transport::quic_client::build_client_config(compiled_in_quic()); }).value());
    auto endpoint = on_runtime([&] { return client.endpoint_for(target); });
    auto connection = await(endpoint->connect(target, "relay")->established());
    EXPECT_TRUE(connection) << connection.error().text();
    return std::move(*connection);
  }
  SendStream open(const Connection& c) {
    return std::move(*await([](const Connection& c) -> boost::asio::awaitable<quic::runtime::Opened<SendStream>> {
      co_return co_await c.open_uni();
    }(c)));
  }
  void write(SendStream& s, std::string_view text) {
    auto done = await([](SendStream& s, std::string_view t) -> boost::asio::awaitable<bool> {
      co_return (co_await s.write_all({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()})).has_value();
    }(s, text));
    EXPECT_TRUE(done);
  }
  // Starts an open on the runtime without waiting for it.
  std::future<std::optional<quic::runtime::Opened<SendStream>>> start_open(const Connection& c) {
    return boost::asio::co_spawn(
        runtime_->executor(),
        [](Connection c) -> boost::asio::awaitable<std::optional<quic::runtime::Opened<SendStream>>> {
          co_return co_await c.open_uni();
        }(c),
        boost::asio::use_future);
  }
  std::optional<relay_lib::transport::quic_client::QuicClient> client_;
  std::list<relay_lib::transport::quic_client::QuicClient> clients_;  // one per connect
};

bool pending_for(auto& future, std::chrono::milliseconds span) {
  return future.wait_for(span) == std::future_status::timeout;
}

// Once every one of both clients' `count` streams is in and held, lets the relay read them and
// waits until all are handed on (into `handed`, under `mutex`).
bool let_go_and_wait_for_all(TestRelay& relay, std::mutex& mutex, const std::vector<std::string>& handed, int count) {
  const std::size_t all = 2 * static_cast<std::size_t>(count);
  if (!TestRelay::wait([&] { return relay.readers_held() == all; }, 30s)) return false;
  relay.hold_reads(false);
  return TestRelay::wait([&] {
    std::lock_guard lock(mutex);
    return handed.size() == all;
  }, 30s);
}

// Each client's streams ("a0", "a1", ... and "b0", ...) among `handed` in the order it sent them.
void expect_each_clients_order(const std::vector<std::string>& handed, int count) {
  for (const char client : {'a', 'b'}) {
    std::vector<std::string> order, sent_order;
    for (const auto& h : handed)
      if (h[0] == client) order.push_back(h);
    for (int i = 0; i < count; ++i) sent_order.push_back(client + std::to_string(i));
    EXPECT_EQ(order, sent_order) << client;
  }
}

// `count` finished streams on each of `a` and `b`, named "a0", "a1", ... and "b0", ...: all of
// a's, then all of b's, or taking turns when `interleaved`. None when one could not be sent.
boost::asio::awaitable<std::optional<std::vector<SendStream>>> named_streams(Connection a, Connection b, int count,
                                                                             bool interleaved) {
  std::vector<SendStream> streams;
  const std::pair<Connection*, const char*> clients[] = {{&a, "a"}, {&b, "b"}};
  for (int k = 0; k < 2 * count; ++k) {
    const int i = interleaved ? k / 2 : k % count;
    const auto [connection, name] = clients[interleaved ? k % 2 : k / count];
    auto opened = co_await connection->open_uni();
    if (!opened) co_return std::nullopt;
    const std::string text = name + std::to_string(i);
    if (!(co_await opened->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})).has_value() ||
        !opened->finish())
      co_return std::nullopt;
    streams.push_back(std::move(*opened));
  }
  co_return streams;
}

TEST_F(TestRelayRecords, StreamsWithTheirBytesTheirEndAndThePeakOpen) {
  TestRelay relay({.bind = "127.0.0.2"});
  Connection connection = connect(relay.address());
  auto finished = open(connection), reset = open(connection);
  write(finished, "abc");
  write(reset, "xy");
  ASSERT_TRUE(TestRelay::wait([&] {
    auto c = relay.connections();
    return c.size() == 1 && c[0].streams.size() == 2 && c[0].open_streams == 2;
  }));
  ASSERT_TRUE(finished.finish());
  ASSERT_TRUE(reset.reset(9));
  ASSERT_TRUE(TestRelay::wait([&] { return relay.connections()[0].open_streams == 0; }));
  const auto seen = relay.connections()[0];
  EXPECT_EQ(seen.remote.ip, core::IpAddress::parse("127.0.0.1"));
  EXPECT_EQ(seen.peak_open_streams, 2u);
  EXPECT_EQ(seen.streams[0].id, finished.id().value);
  EXPECT_EQ(std::string(seen.streams[0].bytes.begin(), seen.streams[0].bytes.end()), "abc");
  EXPECT_TRUE(seen.streams[0].fin);
  EXPECT_FALSE(seen.streams[0].reset_code);
  EXPECT_EQ(seen.streams[1].reset_code, 9u);
  EXPECT_FALSE(seen.streams[1].fin);
  EXPECT_TRUE(seen.streams[0].ended && *seen.streams[0].ended >= seen.streams[0].opened);
  EXPECT_EQ(relay.longest_stream_received(), 3u) << "the cheap look gives the longest stream's bytes read";
}

// What a benchmark reads of the relay's QUIC side: each live connection's counters in the
// relay's own direction (what it received is what the client sent, never more), and none once
// the connection closed.
TEST_F(TestRelayRecords, TransportStatsCountEachLiveConnectionFromTheRelaysSide) {
  TestRelay relay({.bind = "127.0.0.2"});
  EXPECT_TRUE(relay.transport_stats().empty());
  Connection connection = connect(relay.address());
  auto stream = open(connection);
  constexpr std::size_t kSent = 50'000;  // some 35 full datagrams, far more than the relay's answers
  write(stream, std::string(kSent, 'x'));
  ASSERT_TRUE(stream.finish());
  ASSERT_TRUE(TestRelay::wait([&] {
    auto c = relay.connections();
    return c.size() == 1 && c[0].streams.size() == 1 && c[0].streams[0].fin;
  }));
  const auto seen = relay.transport_stats();  // read before the client's, which only grow
  const auto sent = connection.stats();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_GT(seen[0].udp_rx.bytes, kSent);
  EXPECT_GE(seen[0].udp_rx.datagrams, kSent / 1452);
  EXPECT_LE(seen[0].udp_rx.datagrams, sent.udp_tx.datagrams);
  EXPECT_LE(seen[0].udp_rx.bytes, sent.udp_tx.bytes);
  EXPECT_LT(seen[0].udp_tx.bytes, kSent / 2) << "the relay sent its handshake and acknowledgements only";
  EXPECT_GE(seen[0].frame_tx.acks, 1u);
  EXPECT_GE(seen[0].path.current_mtu, 1200u);
  connection.close(0, {});
  EXPECT_TRUE(TestRelay::wait([&] { return relay.transport_stats().empty(); })) << "a closed connection is not counted";
}

TEST_F(TestRelayRecords, TheForwarderDropsWhatItIsTold) {
  TestRelay relay;
  support::UdpForwarder forwarder(relay.address());
  Connection connection = connect(forwarder.address());
  ASSERT_TRUE(TestRelay::wait([&] { return relay.connections().size() == 1; }));
  forwarder.drop_to_relay(true);
  auto stream = open(connection);
  write(stream, "lost");
  ASSERT_TRUE(stream.finish());
  ASSERT_TRUE(TestRelay::wait([&] { return forwarder.dropped() > 0; }));
  EXPECT_TRUE(relay.connections()[0].streams.empty());
  forwarder.drop_to_relay(false);  // the retransmission gets through
  ASSERT_TRUE(TestRelay::wait([&] {
    auto c = relay.connections()[0];
    return c.streams.size() == 1 && c.streams[0].fin;
  }));
}

// A relay that answers late, one that never answers and one that refuses: the Initials each got,
// the server name, and what the client sees.
TEST_F(TestRelayRecords, LateSilentAndRefusingRelays) {
  TestRelay late({.answer_after = 300ms});
  TestRelay silent({.bind = "::1", .silent = true});
  TestRelay refusing({.bind = "127.0.0.2", .protocol = ""});
  client_.emplace(on_runtime([] { return relay_lib::transport::quic_client::build_client_config(compiled_in_quic()); }).value());
  auto v6 = on_runtime([&] { return client_->endpoint_for(silent.address()); });
  auto quiet = v6->connect(silent.address(), "relay");

  const auto start = support::RelayClock::now();
  auto endpoint = client_->endpoint();
  auto connected = await(endpoint.connect(late.address(), "relay")->established());
  ASSERT_TRUE(connected) << connected.error().text();
  ASSERT_FALSE(late.initials().empty());
  EXPECT_GE(support::RelayClock::now() - late.initials()[0], 300ms);
  EXPECT_GE(late.initials()[0], start);
  EXPECT_EQ(late.server_names().front(), "relay");

  auto refused = await(endpoint.connect(refusing.address(), "relay")->established());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ConnectionError::Kind::ConnectionClosed) << refused.error().text();

  // By now the silent relay has seen the client's Initial and its retransmissions, and its
  // handshake, but the client has heard nothing.
  ASSERT_TRUE(TestRelay::wait([&] { return silent.initials().size() >= 2; }));
  EXPECT_EQ(silent.server_names().front(), "relay");
  EXPECT_TRUE(silent.connections().empty());
}

TEST_F(TestRelayRecords, TheClientsCloseCodeAndReason) {
  TestRelay relay;
  Connection connection = connect(relay.address());
  ASSERT_TRUE(TestRelay::wait([&] { return relay.connections().size() == 1; }));
  const std::string reason = "closed";
  connection.close(7, {reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()});
  ASSERT_TRUE(TestRelay::wait([&] { return relay.connections()[0].closed.has_value(); }));
  EXPECT_EQ(relay.connections()[0].close_code, 7u);
  EXPECT_EQ(relay.connections()[0].close_reason, "closed");
}

// ---- stream credit, held windows, what a stream carries --------------------------------------

TEST_F(TestRelayRecords, UniStreamCreditIsHeldUntilReleased) {
  for (std::uint64_t limit : {0u, 2u}) {
    SCOPED_TRACE(limit);
    TestRelay relay({.uni_stream_limit = limit, .hold_uni_credit = true});
    Connection connection = connect(relay.address());
    ASSERT_TRUE(TestRelay::wait([&] { return relay.connections().size() == 1; }));
    for (std::uint64_t i = 0; i < limit; ++i) {
      auto stream = open(connection);
      write(stream, "x");
      ASSERT_TRUE(stream.finish());
    }
    ASSERT_TRUE(TestRelay::wait([&] {
      auto c = relay.connections()[0];
      return c.streams.size() == limit && c.open_streams == 0;
    }));
    auto next = start_open(connection);
    EXPECT_TRUE(pending_for(next, 300ms)) << "a stream opened past the held credit";
    relay.release_uni_credit(limit == 0 ? std::optional<std::uint64_t>(1) : std::nullopt);
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
    auto opened = next.get();
    EXPECT_TRUE(opened && *opened);
  }
}

TEST_F(TestRelayRecords, HeldReadsStopAWriteAtTheStreamWindow) {
  TestRelay relay({.stream_window = 1024, .hold_reads = true});
  Connection connection = connect(relay.address());
  auto stream = open(connection);
  const std::vector<std::uint8_t> payload(4096, 0x33);
  auto written = boost::asio::co_spawn(
      runtime_->executor(),
      [](SendStream& s, std::span<const std::uint8_t> p) -> boost::asio::awaitable<bool> {
        co_return (co_await s.write_all(p)).has_value();
      }(stream, payload),
      boost::asio::use_future);
  EXPECT_TRUE(pending_for(written, 500ms)) << "the write went past a 1,024-byte window";
  ASSERT_TRUE(TestRelay::wait([&] { return relay.connections().at(0).streams.size() == 1; }));
  EXPECT_EQ(relay.connections()[0].streams[0].received, 0u);
  relay.hold_reads(false);
  ASSERT_EQ(written.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(written.get());
  ASSERT_TRUE(stream.finish());
  ASSERT_TRUE(TestRelay::wait([&] { return relay.connections()[0].streams[0].fin; }));
  EXPECT_EQ(relay.connections()[0].streams[0].bytes, payload);
}

TEST_F(TestRelayRecords, AStreamReadsBackAsOneEnvelopeOrOneBatchFrame) {
  namespace envelope = relay_lib::schema::envelope;
  std::vector<std::vector<std::uint8_t>> envelopes;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    const std::vector<std::uint8_t> block(10 * i, i);
    envelopes.push_back(envelope::write_envelope({.pub_key = "author", .data = block}));
  }
  auto one = support::read_relay_stream(envelopes[0]);
  EXPECT_FALSE(one.batch);
  EXPECT_EQ(one.messages, std::vector<std::vector<std::uint8_t>>{envelopes[0]});

  std::vector<std::span<const std::uint8_t>> spans(envelopes.begin(), envelopes.end());
  auto frame = relay_lib::schema::stream_batch::encode(spans);
  ASSERT_TRUE(frame);
  auto three = support::read_relay_stream(*frame);
  EXPECT_TRUE(three.batch);
  EXPECT_EQ(three.messages, envelopes) << three.error;

  const std::vector<std::uint8_t> cut(frame->begin(), frame->begin() + 12);
  auto torn = support::read_relay_stream(cut);
  EXPECT_FALSE(torn.error.empty()) << torn.messages.size();
}

// The relay runs the signed-envelope check on what each finished stream carried: a lone
// envelope, each message of a stream batch, or bytes that are neither.
TEST_F(TestRelayRecords, EnvelopesOfFinishedStreamsAreVerified) {
  namespace wire = relay_lib::schema::wire_envelope;
  auto author = fixtures::identity();
  auto block = fixtures::record(author.text, {});
  std::atomic<bool> abandon{false};
  ASSERT_TRUE(relay_lib::pow::mine_block(block, abandon));
  auto plain = relay_lib::schema::envelope::build_signed({.signer = author.key.get(), .record = &block}).value();
  auto command = relay_lib::schema::envelope::build_signed({.signer = author.key.get(), .record = &block, .command = 36}).value();
  auto forged = plain;
  forged[forged.size() / 2] ^= 0x01;  // somewhere in the block or its signature
  const std::span<const std::uint8_t> members[] = {command, plain};
  auto batch = relay_lib::schema::stream_batch::encode(members).value();
  auto text = [](const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); };

  TestRelay relay;
  Connection connection = connect(relay.address());
  std::vector<SendStream> streams;
  for (const auto& bytes : {plain, batch, forged}) {
    streams.push_back(open(connection));
    write(streams.back(), text(bytes));
    ASSERT_TRUE(streams.back().finish());
  }
  ASSERT_TRUE(TestRelay::wait([&] {
    auto c = relay.connections();
    return c.size() == 1 && c[0].streams.size() == 3 && c[0].open_streams == 0;
  }));
  const auto seen = relay.connections()[0].streams;
  ASSERT_EQ(seen[0].verdicts.size(), 1u);
  EXPECT_FALSE(seen[0].verdicts[0].error) << *seen[0].verdicts[0].error;
  EXPECT_FALSE(seen[0].verdicts[0].cmd);
  ASSERT_EQ(seen[1].verdicts.size(), 2u);
  EXPECT_FALSE(seen[1].verdicts[0].error || seen[1].verdicts[1].error);
  EXPECT_EQ(seen[1].verdicts[0].cmd, 36);
  ASSERT_EQ(seen[2].verdicts.size(), 1u);
  EXPECT_TRUE(seen[2].verdicts[0].error);
}

// Two clients' streams all wait at a hold and are let go at once, so that the relay's two workers
// have every one of them to read together: each client's streams are handed on in the order they
// were read, while the hand-over is slow (every other stream holds its worker a while before it
// hands on, so that the other worker would overtake it) and the first client's first stream is
// held until the second client has one handed on, which it has beside it, not behind it.
TEST_F(TestRelayRecords, OneConnectionsStreamsAreHandedOnInTheOrderTheyWereReadOthersBeside) {
  constexpr int kStreams = 48;
  TestRelay relay({.hold_reads = true});
  std::mutex mutex;
  std::condition_variable moved;
  std::vector<std::string> handed;  // "a0", "b0", "a1", ...
  bool b_while_a_held = false;
  relay.on_finished_stream([&](const support::RelayStream& stream) {
    const std::string name(stream.bytes.begin(), stream.bytes.end());
    if (name == "a0") {
      std::unique_lock lock(mutex);
      b_while_a_held = moved.wait_for(lock, 10s, [&] {
        return std::ranges::any_of(handed, [](const std::string& h) { return h[0] == 'b'; });
      });
    } else if ((std::stoi(name.substr(1)) % 2 == 1) == (name[0] == 'a')) {
      std::this_thread::sleep_for(2ms);  // A's odd streams and B's even ones
    }
    {
      std::lock_guard lock(mutex);
      handed.push_back(name);
    }
    moved.notify_all();
  });
  Connection a = connect(relay.address()), b = connect(relay.address());
  auto sent = await(named_streams(a, b, kStreams, false), 30s);
  ASSERT_TRUE(sent);
  // Every stream is in and its reader waits before any is read: the relay's two workers then have
  // all of them to read at once.
  ASSERT_TRUE(let_go_and_wait_for_all(relay, mutex, handed, kStreams));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(b_while_a_held) << "the second client waited behind the first";
  expect_each_clients_order(handed, kStreams);
}

// A relay of one thread (a loop made for one thread, as the benchmarks' rigs run it) reads every
// stream on that loop with no strand of its own: each of two clients' streams, all let go at
// once, is still handed on in the order it was read, and every one of them is.
TEST_F(TestRelayRecords, OnOneThreadEachConnectionsStreamsAreHandedOnInTheOrderTheyWereRead) {
  constexpr int kStreams = 48;
  TestRelay relay({.hold_reads = true, .threads = 1});
  std::mutex mutex;
  std::vector<std::string> handed;
  relay.on_finished_stream([&](const support::RelayStream& stream) {
    std::lock_guard lock(mutex);
    handed.emplace_back(stream.bytes.begin(), stream.bytes.end());
  });
  Connection a = connect(relay.address()), b = connect(relay.address());
  // Interleaved, so that both connections' reads are due together once let go.
  auto sent = await(named_streams(a, b, kStreams, true), 30s);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(let_go_and_wait_for_all(relay, mutex, handed, kStreams));
  std::lock_guard lock(mutex);
  expect_each_clients_order(handed, kStreams);
}

// The relay opens each hop layer as decrypt_from_sender would, with one key agreement per
// sender's ephemeral key: a flipped byte, a layer cut short and one sealed to another relay
// (also under an ephemeral key the relay already agreed for its own layers) fail with the same
// texts, and none spoils what the sender's next layer opens to.
TEST(TestRelayHopLayers, OpenAsDecryptFromSenderWithOneAgreementPerSendersKey) {
  namespace asym = relay_lib::crypto::asymmetric;
  const auto relay = asym::generate_signing_key();
  const auto other_relay = asym::generate_signing_key();
  const support::HopLayerKeys keys(relay.first);
  const auto ephemeral = common::random::bytes<32>();
  const auto sender = asym::prepare_sender(relay.second, ephemeral, asym::NonceMode::Random).value();
  const auto to_other = asym::prepare_sender(other_relay.second, ephemeral, asym::NonceMode::Random).value();
  const auto second = asym::prepare_sender_with_fresh_key(relay.second).value();
  const auto seal = [](const asym::PreparedSender& s, std::string_view text) {
    return asym::seal_prepared(s, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}).value();
  };
  auto flipped = seal(sender, "flipped");
  flipped.back() ^= 1;
  const auto whole = seal(sender, "cut short");
  const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + 43);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sealed;
    std::optional<std::string> opens_to;  // none: it fails
  };
  const Case cases[] = {
      {"first layer", seal(sender, "layer 1"), "layer 1"},
      {"flipped byte", flipped, std::nullopt},
      {"same sender again", seal(sender, "layer 2"), "layer 2"},
      {"another relay's layer", seal(to_other, "not ours"), std::nullopt},
      {"cut short", cut, std::nullopt},
      {"empty", {}, std::nullopt},
      {"another sender", seal(second, "layer 3"), "layer 3"},
      {"the first sender after all that", seal(sender, "layer 4"), "layer 4"},
  };
  for (const auto& c : cases) {
    const auto expected = asym::decrypt_from_sender(*relay.first, c.sealed);
    const auto opened = keys.open(c.sealed);
    ASSERT_EQ(opened.has_value(), c.opens_to.has_value()) << c.name;
    ASSERT_EQ(expected.has_value(), c.opens_to.has_value()) << c.name;
    if (c.opens_to) {
      EXPECT_EQ(std::string(opened->begin(), opened->end()), *c.opens_to) << c.name;
    } else {
      EXPECT_EQ(opened.error(), expected.error()) << c.name;
    }
  }
  EXPECT_EQ(keys.agreements(), 2u);
}

// Threads that open one sender's layers at the same moment each get their own layer, with the
// key agreed once.
TEST(TestRelayHopLayers, ThreadsOpeningAtOnceAgreeOnce) {
  namespace asym = relay_lib::crypto::asymmetric;
  const auto relay = asym::generate_signing_key();
  const support::HopLayerKeys keys(relay.first);
  const auto sender = asym::prepare_sender_with_fresh_key(relay.second).value();
  constexpr int kThreads = 4, kLayers = 50;
  std::vector<std::vector<std::vector<std::uint8_t>>> layers(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLayers; ++i) {
      const std::string text = std::to_string(t) + "/" + std::to_string(i);
      layers[t].push_back(
          asym::seal_prepared(sender, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}).value());
    }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLayers; ++i) {
        auto opened = keys.open(layers[t][i]);
        if (!opened || std::string(opened->begin(), opened->end()) != std::to_string(t) + "/" + std::to_string(i)) ++wrong;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(keys.agreements(), 1u);
}

}  // namespace transport_test_relay_test
