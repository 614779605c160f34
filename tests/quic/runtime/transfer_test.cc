// Two of our endpoints over loopback, one of them a server (the runtime's accept): bulk transfer
// both ways with stream pacing admission on and its accounting checked after the close, an early
// drop of a receive stream seen by the writer as a stop with code 0, and the close of the last
// handle reaching the peer.

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quic/runtime/connection_fixture.h"
#include "quic/runtime/endpoint_pair.h"
#include "quic/runtime/recv_stream.h"
#include "quic/runtime/seeded_bytes.h"
#include "quic/runtime/send_stream.h"

namespace runtime_transfer_test {

using namespace quic_runtime_test;
using quic::runtime::Connection;
using quic::runtime::RecvStream;
using quic::runtime::SendStream;
using quic::runtime::WriteError;
namespace asio = boost::asio;

// The span borrows the string's storage, so the string has to outlive every write that is awaited
// on it.
std::span<const std::uint8_t> bytes_view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

class Transfer : public RuntimeTest {
 protected:
  void SetUp() override {
    // One adapter serves both ends. A fatal assertion here keeps the test body from running, so
    // tests can use `pair_` without checking it.
    auto made = EndpointPair::make(adapter_, adapter_, client_tls_.client());
    ASSERT_TRUE(made) << made.error();
    pair_.emplace(std::move(*made));
  }

  // Both ends of one connection, established.
  std::pair<Connection, Connection> connect() {
    auto both = await(pair_->connect());
    // Throws because a fatal gtest assertion can only return from a void function.
    if (!both) throw std::runtime_error(both.error());
    return std::move(*both);
  }

  // Starts the task on the runtime and leaves the test thread free to drive something else. The
  // result comes back inside an optional of its own, which callers strip with `*future.get()`.
  template <typename T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_->executor(), optional_result(std::move(task)), asio::use_future);
  }

  ClientConfigs client_tls_;
  std::optional<EndpointPair> pair_;
};

// Writes `data` on the send half in pieces and finishes it; reads the receive half to its end
// and gives the digest of what arrived and its length.
asio::awaitable<std::optional<std::string>> send_all(SendStream& send, const std::vector<std::uint8_t>& data) {
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    // `min` trims the last piece: 2.5 MiB would go out as 1 MiB, 1 MiB and 512 KiB. Empty data
    // skips the loop and is only finished.
    auto w = co_await send.write_all(std::span(data).subspan(at, std::min(kPiece, data.size() - at)));
    if (!w) co_return w.error().text();
  }
  // The finish is what ends `receive_all` at the other side; without it that loop would keep
  // waiting for another chunk.
  if (!send.finish()) co_return "finish failed";
  co_return std::nullopt;
}

// An empty `error` means the stream was read to its end. Otherwise `sha` and `bytes` cover only
// what came before the failure.
struct Digest {
  std::array<std::uint8_t, 32> sha{};
  std::uint64_t bytes = 0;
  std::string error;
};

// Hashes each chunk as it arrives, so the transfer is never held in memory whole. The digest can
// match the sender's only if chunks come in stream order.
asio::awaitable<Digest> receive_all(RecvStream& recv) {
  Digest out;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  for (;;) {
    auto chunk = co_await recv.read_chunk(std::numeric_limits<std::size_t>::max(), true);
    if (!chunk) {
      out.error = chunk.error().text();
      break;
    }
    // Two levels of result: the outer one failing is a read error, while an empty inner one is the
    // regular end of the stream.
    if (!*chunk) break;
    SHA256_Update(&ctx, (*chunk)->bytes.data(), (*chunk)->bytes.size());
    out.bytes += (*chunk)->bytes.size();
  }
  SHA256_Final(out.sha.data(), &ctx);
  co_return out;
}

TEST_F(Transfer, HundredMegabytesEachWayWithAdmissionOnAndItsAccountingBalanced) {
  constexpr std::size_t kSize = 100u << 20;
  // Different seeds give the two directions different contents, so data that ended up in the wrong
  // direction would show in the digests.
  const auto up = seeded_bytes(kSize, 1), down = seeded_bytes(kSize, 2);
  auto connections = connect();
  Connection& client = connections.first;
  Connection& server = connections.second;
  // Admission goes on at both ends before any stream is opened, so the totals checked at the end
  // can cover the whole transfer.
  ASSERT_TRUE(client.activate_pacing_admission());
  ASSERT_TRUE(server.activate_pacing_admission());

  // The coroutine reaches its captures through this closure, which is therefore a named local that
  // outlives the task. It reads the upload to its end before it sends, so the client's download
  // starts to fill only then.
  auto server_task = [&]() -> asio::awaitable<std::pair<Digest, std::optional<std::string>>> {
    auto accepted = co_await server.accept_bi();
    if (!accepted) co_return std::pair{Digest{.error = accepted.error().text()}, std::nullopt};
    auto reading = receive_all(accepted->second);
    Digest got = co_await std::move(reading);
    auto sent = co_await send_all(accepted->first, down);
    co_return std::pair{got, sent};
  };
  auto served = spawn(server_task());
  auto opened = await(client.open_bi());
  ASSERT_TRUE(opened);
  // Both directions at once: the client's upload runs beside its download.
  auto uploading = spawn(send_all(opened->first, up));
  // The upload has to be under way before this blocks: a QUIC peer learns of a stream from its
  // first frames, so the server's accept depends on them.
  auto downloaded = await(receive_all(opened->second), 300s);
  ASSERT_EQ(uploading.wait_for(300s), std::future_status::ready);
  ASSERT_EQ(served.wait_for(300s), std::future_status::ready);
  EXPECT_EQ(*uploading.get(), std::nullopt);
  auto [uploaded, server_sent] = *served.get();
  EXPECT_EQ(server_sent, std::nullopt);
  EXPECT_EQ(uploaded.error, "");
  EXPECT_EQ(uploaded.bytes, kSize);
  EXPECT_EQ(uploaded.sha, sha256(up));
  EXPECT_EQ(downloaded.error, "");
  EXPECT_EQ(downloaded.bytes, kSize);
  EXPECT_EQ(downloaded.sha, sha256(down));

  const auto tx = client.stats().udp_tx;
  std::printf("client datagrams per send call: %.2f (%llu datagrams, %llu calls)\n",
              tx.ios ? double(tx.datagrams) / double(tx.ios) : 0.0, static_cast<unsigned long long>(tx.datagrams),
              static_cast<unsigned long long>(tx.ios));
  client.close(0, {});
  server.close(0, {});
  for (const Connection* c : {&client, &server}) {
    auto snapshot = c->admission_snapshot();
    ASSERT_TRUE(snapshot);
    // Each byte must be counted exactly once, as packetized or as discarded: the sum is
    // 104,857,600 even if some packets were sent again.
    EXPECT_EQ(snapshot->first_packetized_stream_bytes + snapshot->discarded_never_packetized_stream_bytes, kSize);
    // Comparing with a filled optional makes a missing value fail as well as a nonzero one.
    EXPECT_EQ(snapshot->never_first_packetized_stream_bytes, std::optional<std::uint64_t>(0));
    EXPECT_FALSE(snapshot->accounting_fault);
  }
}

TEST_F(Transfer, AnEarlyDropOfTheReceiveStreamMakesTheWriterSeeStoppedWithCodeZero) {
  auto connections = connect();
  Connection& client = connections.first;
  Connection& server = connections.second;
  auto send = await(client.open_uni());
  ASSERT_TRUE(send);
  // These bytes make the stream known to the server, and leaving it unfinished means the drop
  // below comes before its end.
  ASSERT_TRUE(await(send->write_all(bytes_view("hello"))));
  auto accepted = await(server.accept_uni());
  ASSERT_TRUE(accepted);
  { auto dropped = std::move(*accepted); }  // before the end of the stream
  auto stopped = await(send->stopped(), 10s);
  ASSERT_TRUE(stopped);
  // The code must be present and zero; an empty optional would not pass.
  EXPECT_EQ(*stopped, std::optional<std::uint64_t>(0));
  const std::vector<std::uint8_t> more(1 << 16, 1);
  // The stop has already been seen here, so the write must fail at once with the same code and not
  // be buffered.
  auto write = await(send->write_all(more));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), WriteError::stopped(0));
}

// Small streams written and finished from two threads of the test's own at once, beside the
// connection's task on the runtime's threads: each finish steps the connection in place, and
// every stream arrives whole, once.
TEST_F(Transfer, SmallStreamsFinishedFromTwoOtherThreadsAtOnceAllArriveWhole) {
  auto connections = connect();
  Connection& client = connections.first;
  Connection& server = connections.second;
  constexpr int kThreads = 2, kStreams = 150;
  // The prefix makes each payload unique, and lengths run from 300 to 1,500 bytes. For i = 10 it
  // is 300 + 3 * 200 = 900 bytes, padded with 'k'.
  auto payload_of = [](int thread, int i) {
    std::string p = "stream " + std::to_string(thread) + "-" + std::to_string(i) + " ";
    p.resize(300 + static_cast<std::size_t>(i % 7) * 200, static_cast<char>('a' + i % 26));
    return p;
  };
  // The lambda captures nothing and takes its arguments by value: they live in the coroutine's
  // frame, while the closure itself is gone after this statement.
  auto reading = spawn([](Connection server, int count) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    for (int n = 0; n < count; ++n) {
      auto recv = co_await server.accept_uni();
      if (!recv) break;
      auto all = co_await recv->read_to_end(1 << 16);
      // A failed read is kept as text that equals no expected payload, so it surfaces in the final
      // comparison.
      got.emplace_back(all ? std::string(all->begin(), all->end()) : "read failed: " + all.error().text());
    }
    co_return got;
  }(server, kThreads * kStreams));
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kStreams; ++i) {
        auto opened = await(client.open_uni());
        if (!opened) {
          ++failures;
          continue;
        }
        const std::string payload = payload_of(t, i);
        std::span<const std::uint8_t> rest = bytes_view(payload);
        auto written = opened->try_write_before_finish(rest);
        // An empty result means the attempt did not settle the write, and the awaited call takes
        // over. From here on `written` holds a value, so the next line may dereference it.
        if (!written) written = await(opened->write_all(rest));
        if (!*written || !opened->finish()) ++failures;
      }
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  auto got = *reading.get();
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kStreams; ++i) expected.push_back(payload_of(t, i));
  // Streams from the two threads arrive interleaved, so both lists are sorted. Sorting keeps
  // duplicates, and a stream delivered twice would still show.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

TEST_F(Transfer, TheLastHandlesDropClosesTheConnectionWithCodeZeroAtThePeer) {
  auto connections = connect();
  // Only the client's handle is moved into the inner scope and dropped there; left in the pair, it
  // would live until the test ends.
  Connection& server = connections.second;
  { auto gone = std::move(connections.first); }
  auto error = await(server.closed(), 10s);
  // The kind is asserted first because `std::get` throws when the payload holds another
  // alternative.
  ASSERT_EQ(error.kind, core::ConnectionError::Kind::ApplicationClosed);
  const auto& close = std::get<core::frame::ApplicationClose>(error.payload);
  EXPECT_EQ(close.error_code.value(), 0u);
  EXPECT_TRUE(close.reason.empty());
  await(pair_->client->wait_idle(), 10s);
}

}  // namespace runtime_transfer_test
