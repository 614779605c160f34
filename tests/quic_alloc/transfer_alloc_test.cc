// A steady bulk transfer between two of our endpoints over loopback allocates nothing per datagram
// on either side: the sender copies its writes into reused send blocks and encodes its frames
// into the datagram buffer, the receiver receives into its pool of buffers, decrypts in place
// and hands the stream pieces on as views, and both sides' sent-packet records, queues and
// channels reuse their storage. Each side runs on a runtime of its own whose threads count their
// allocations apart: those of operator new (replaced in this executable) and, under the address
// sanitizer, every allocation of the threads, the C libraries' and Asio's own included.

#include <atomic>
#include <cstdio>
#include <latch>
#include <limits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quic/runtime/connection_fixture.h"
#include "quic/runtime/endpoint_pair.h"
#include "quic/runtime/recv_stream.h"
#include "quic/runtime/send_stream.h"
#include "support/allocation_counter.h"

namespace quic_alloc_transfer_alloc_test {

using namespace quic_runtime_test;
using quic::runtime::Connection;
namespace asio = boost::asio;

constexpr std::size_t kWorkers = 2;

// A runtime whose worker threads all count into `tally` and `every`: each worker takes one of as
// many tasks, and each task waits until all have begun, so no thread takes two.
std::unique_ptr<common::rt::Runtime> counted_runtime(const char* name, std::atomic<std::uint64_t>& tally,
                                                     std::atomic<std::uint64_t>& every, std::size_t workers) {
  auto runtime = common::rt::Runtime::create({.name = name, .worker_threads = workers}).value();
  // Shared: a worker may still be leaving the latch when the last arrival releases this thread.
  auto all = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(workers) + 1);
  for (std::size_t i = 0; i < workers; ++i) {
    asio::post(runtime->executor(), [&tally, &every, all] {
      support::count_thread_into(&tally, &every);
      all->arrive_and_wait();
    });
  }
  all->arrive_and_wait();
  return runtime;
}

struct Side {
  std::atomic<std::uint64_t> allocations{0};  // of operator new
  std::atomic<std::uint64_t> every{0};        // of any kind, where they are counted
  std::unique_ptr<common::rt::Runtime> runtime;
  std::shared_ptr<rt::RuntimeAdapter> adapter;
  std::optional<Connection> connection;

  explicit Side(const char* name, std::size_t workers = kWorkers)
      : runtime(counted_runtime(name, allocations, every, workers)),
        adapter(std::make_shared<rt::RuntimeAdapter>(runtime->executor())) {}

  // A future's value must be default-constructible: the result comes in an optional.
  template <typename T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(runtime->executor(), wrap(std::move(task)), asio::use_future);
  }
  template <typename T>
  static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
};

// The sender's connection to the receiver, both kept in their sides: the endpoints, or none with
// the failure reported.
std::optional<EndpointPair> connect(Side& sender, Side& receiver, ClientConfigs& tls) {
  auto made = EndpointPair::make(receiver.adapter, sender.adapter, tls.client());
  if (!made) {
    ADD_FAILURE() << made.error();
    return std::nullopt;
  }
  std::optional<EndpointPair> pair(std::move(*made));
  auto connected = sender.spawn(pair->connect());
  if (connected.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "no connection within 10 s";
    return std::nullopt;
  }
  auto both = *connected.get();
  if (!both) {
    ADD_FAILURE() << both.error();
    return std::nullopt;
  }
  sender.connection.emplace(std::move(both->first));
  receiver.connection.emplace(std::move(both->second));
  return pair;
}

// Drops the (closed) connections and the endpoints, and ends both runtimes.
void end(Side& sender, Side& receiver, std::optional<EndpointPair>& pair) {
  sender.connection.reset();
  receiver.connection.reset();
  pair.reset();
  sender.runtime->shutdown(5s);
  receiver.runtime->shutdown(5s);
}

// The counts of one side at one moment.
struct Sample {
  std::uint64_t allocations = 0;
  std::uint64_t every = 0;
  std::uint64_t sent = 0;      // datagrams
  std::uint64_t received = 0;  // datagrams
};

Sample sample(Side& side) {
  const auto stats = side.connection->stats();
  return {side.allocations.load(), side.every.load(), stats.udp_tx.datagrams, stats.udp_rx.datagrams};
}

TEST(SteadyState, ABulkTransferAllocatesNothingPerDatagramOnEitherSide) {
  constexpr std::uint64_t kWarmUp = 20'000, kCounted = 50'000;  // datagrams the receiver takes in
  Side sender("quic-alloc-tx"), receiver("quic-alloc-rx");

  ClientConfigs tls;
  std::optional<EndpointPair> pair = connect(sender, receiver, tls);
  ASSERT_TRUE(pair);

  // The writer writes 1 MB pieces until told to stop, the reader reads every chunk as it comes.
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> read = 0;
  const std::vector<std::uint8_t> piece(1 << 20, 0x5a);
  auto writer = [&]() -> asio::awaitable<bool> {
    auto send = co_await sender.connection->open_uni();
    if (!send) co_return false;
    while (!stop.load())
      if (!co_await send->write_all(piece)) co_return false;
    co_return send->finish().has_value();
  };
  auto reader = [&]() -> asio::awaitable<bool> {
    auto recv = co_await receiver.connection->accept_uni();
    if (!recv) co_return false;
    for (;;) {
      auto chunk = co_await recv->read_chunk(std::numeric_limits<std::size_t>::max(), true);
      if (!chunk) co_return false;
      if (!*chunk) co_return true;
      read.fetch_add((*chunk)->bytes.size(), std::memory_order_relaxed);
    }
  };
  auto written = sender.spawn(writer());
  auto reading = receiver.spawn(reader());

  auto received = [&] { return receiver.connection->stats().udp_rx.datagrams; };
  ASSERT_TRUE(eventually([&] { return received() >= kWarmUp; }, 60s)) << "the transfer never got going";
  const Sample tx0 = sample(sender), rx0 = sample(receiver);

  ASSERT_TRUE(eventually([&] { return received() >= rx0.received + kCounted; }, 120s)) << "the transfer stalled";
  const Sample tx1 = sample(sender), rx1 = sample(receiver);

  stop = true;
  ASSERT_EQ(written.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(written.get(), std::optional(true));
  ASSERT_EQ(reading.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(reading.get(), std::optional(true));
  EXPECT_GT(read.load(), kCounted * 1000);

  // Counted per datagram of the side's own direction: data out for the sender, data in for the
  // receiver; each side's datagrams the other way (acknowledgements) are in its count too.
  const double sender_rate = double(tx1.allocations - tx0.allocations) / double(tx1.sent - tx0.sent);
  const double receiver_rate = double(rx1.allocations - rx0.allocations) / double(rx1.received - rx0.received);
  std::printf("allocations per datagram: sender %.4f (%llu for %llu sent, %llu received), receiver %.4f (%llu for "
              "%llu received, %llu sent)\n",
              sender_rate, static_cast<unsigned long long>(tx1.allocations - tx0.allocations),
              static_cast<unsigned long long>(tx1.sent - tx0.sent),
              static_cast<unsigned long long>(tx1.received - tx0.received), receiver_rate,
              static_cast<unsigned long long>(rx1.allocations - rx0.allocations),
              static_cast<unsigned long long>(rx1.received - rx0.received),
              static_cast<unsigned long long>(rx1.sent - rx0.sent));
  // Zero per datagram, amortised: a queue or record that reaches a new high-water mark still
  // grows once (a few times in a run), so the bound is one allocation per thousand datagrams.
  // Copying each write step, each receive batch past a pinned pool or each packet's record of a
  // MAX_STREAM_DATA frame came to several per hundred.
  EXPECT_LE(sender_rate, 0.001);
  EXPECT_LE(receiver_rate, 0.001);
  // Counted with every allocation (mallocs of the TLS library, Asio's coroutine frames and
  // handlers), what is left is Asio's per-thread recycling of those: a block made on one worker
  // and freed on the other now and then finds its thread's cache empty or full. How often
  // depends on how many of the four workers run at the same moment: about one in four hundred
  // datagrams on two cores, up to four in a hundred with a core for each. Six in a hundred leaves
  // room for that on any machine; an awaited read that allocated its frames whenever it waited
  // came to one in ten.
  if (support::counts_every_allocation()) {
    const double sender_every = double(tx1.every - tx0.every) / double(tx1.sent - tx0.sent);
    const double receiver_every = double(rx1.every - rx0.every) / double(rx1.received - rx0.received);
    std::printf("allocations of any kind per datagram: sender %.4f, receiver %.4f\n", sender_every, receiver_every);
    EXPECT_LE(sender_every, 0.06);
    EXPECT_LE(receiver_every, 0.06);
  }

  sender.connection->close(0, {});
  receiver.connection->close(0, {});
  end(sender, receiver, pair);
}

// A stream a packet, as the relay sends: each stream is opened, written with one small write and
// finished by the sender, accepted and read to its end by the receiver. The handles' signals and
// the awaited open's and accept's come from the threads' blocks; what a stream still costs is the
// connection's own record of it. Each side runs on one worker: the blocks are kept per thread,
// and a signal made on one worker and dropped on another would leave the first worker's blocks
// for the second's, so that the first would take from the heap again now and then.
TEST(SteadyState, AStreamAPacketCostsItsHandlesNoAllocationOnceWarm) {
  constexpr std::uint64_t kWarmUp = 1'000, kCounted = 4'000;  // streams the receiver reads
  Side sender("quic-alloc-tx", 1), receiver("quic-alloc-rx", 1);
  ClientConfigs tls;
  std::optional<EndpointPair> pair = connect(sender, receiver, tls);
  ASSERT_TRUE(pair);

  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> opened = 0, read = 0;
  const std::vector<std::uint8_t> packet(64, 0x5a);
  auto writer = [&]() -> asio::awaitable<bool> {
    while (!stop.load()) {
      auto send = co_await sender.connection->open_uni();
      if (!send) co_return false;
      if (!co_await send->write_all(packet)) co_return false;
      if (!send->finish()) co_return false;
      opened.fetch_add(1);
    }
    co_return true;
  };
  auto reader = [&]() -> asio::awaitable<bool> {
    for (;;) {
      auto recv = co_await receiver.connection->accept_uni();
      if (!recv) co_return stop.load();  // the sender's close ends the last accept
      auto whole = co_await recv->read_to_end(1024);
      if (!whole || whole->size() != packet.size()) co_return false;
      read.fetch_add(1);
    }
  };
  auto written = sender.spawn(writer());
  auto reading = receiver.spawn(reader());

  ASSERT_TRUE(eventually([&] { return read.load() >= kWarmUp; }, 60s)) << "the streams never got going";
  const std::uint64_t tx0 = sender.allocations.load(), rx0 = receiver.allocations.load();
  const std::uint64_t opened0 = opened.load(), read0 = read.load();
  ASSERT_TRUE(eventually([&] { return read.load() >= read0 + kCounted; }, 120s)) << "the streams stalled";
  const std::uint64_t tx1 = sender.allocations.load(), rx1 = receiver.allocations.load();
  const std::uint64_t opened1 = opened.load(), read1 = read.load();
  stop = true;
  ASSERT_EQ(written.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(written.get(), std::optional(true));

  const double sender_rate = double(tx1 - tx0) / double(opened1 - opened0);
  const double receiver_rate = double(rx1 - rx0) / double(read1 - read0);
  std::printf("allocations per stream: sender %.3f (%llu for %llu), receiver %.3f (%llu for %llu)\n", sender_rate,
              static_cast<unsigned long long>(tx1 - tx0), static_cast<unsigned long long>(opened1 - opened0),
              receiver_rate, static_cast<unsigned long long>(rx1 - rx0),
              static_cast<unsigned long long>(read1 - read0));

  // Two a stream on the receiver are the connection's records of the stream; the sender's send
  // record and its segment ring are those of an earlier stream, kept for reuse (they were two a
  // stream). The handles' signals (a signal and its notify for each handle, a notify for each
  // awaited open and accept) came to three more on each side; a high-water mark reached now and
  // then adds a few in a run (up to about one in twenty streams on the sender, which has no
  // records of its own left to hide them).
  EXPECT_LE(sender_rate, 0.25);
  EXPECT_LE(receiver_rate, 2.01);

  sender.connection->close(0, {});
  ASSERT_EQ(reading.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(reading.get(), std::optional(true));
  receiver.connection->close(0, {});
  end(sender, receiver, pair);
}

}  // namespace quic_alloc_transfer_alloc_test
