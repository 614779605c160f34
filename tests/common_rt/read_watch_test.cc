// The read watch kept on a UDP socket's reactor registration, over real loopback sockets: every
// datagram reported (on a shard in one handler of its own), the record's race with a receive that
// finds nothing, a report that completes after the socket's user closed it, a close from another
// thread while datagrams arrive, and a watch the reactor refuses.
#include "common/rt/read_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace read_watch_test {

namespace asio = boost::asio;
using common::rt::Readiness;
using namespace std::chrono_literals;

// A socket's owner that counts what its watch tells it.
struct Counting final : common::rt::ReadWatched {
  explicit Counting(asio::ip::udp::socket s) : ReadWatched(std::move(s)) {}
  std::atomic<int> reports{0};
  std::atomic<int> ended{0};
  std::atomic<bool> told_after_end{false};
  std::atomic<bool> told_before_record{false};
  boost::system::error_code ended_with;

 private:
  void readable() override {
    if (ended.load() != 0) told_after_end = true;
    if (!Readiness::ready(reads().snapshot())) told_before_record = true;
    ++reports;
  }
  void watch_ended(const boost::system::error_code& ec) override {
    ended_with = ec;
    ++ended;
  }
};

struct Loopback {
  explicit Loopback(asio::io_context& io)
      : owner(std::make_shared<Counting>(asio::ip::udp::socket(io, {asio::ip::address_v4::loopback(), 0}))),
        to(owner->socket().local_endpoint()) {
    owner->socket().non_blocking(true);
  }
  void send(std::size_t n = 1) {
    for (std::size_t i = 0; i < n; ++i) peer.send_to(asio::buffer("datagram", 8), to);
  }
  // What the socket holds, read until it would block, as its user does after a report.
  std::size_t drain() {
    const auto seen = owner->reads().snapshot();
    std::size_t n = 0;
    char buffer[64];
    boost::system::error_code ec;
    for (;;) {
      (void)owner->socket().receive(asio::buffer(buffer), 0, ec);
      if (ec) break;
      ++n;
    }
    owner->reads().clear(seen);
    return n;
  }
  asio::io_context peer_io;
  asio::ip::udp::socket peer{peer_io, {asio::ip::address_v4::loopback(), 0}};
  std::shared_ptr<Counting> owner;
  asio::ip::udp::endpoint to;
};

// Runs the context on its own thread until it runs out of work: false after 5 s.
bool runs_out(asio::io_context& io) {
  io.restart();
  auto ran = std::async(std::launch::async, [&] { io.run(); });
  if (ran.wait_for(5s) == std::future_status::ready) return true;
  io.stop();
  ran.wait();
  return false;
}

// A receive that would block marks the socket dry only when no report came in since the look
// before it: a datagram that arrived in between (its report on another thread) is read next.
TEST(ReadWatch, AReportBetweenTheLookAndTheEmptyReceiveKeepsTheSocketReadable) {
  Readiness record;
  auto may_read = [&] { return Readiness::ready(record.snapshot()); };
  ASSERT_TRUE(may_read()) << "nothing was read yet";
  record.clear(record.snapshot());
  EXPECT_FALSE(may_read());
  record.set();
  EXPECT_TRUE(may_read());
  const auto looked = record.snapshot();
  record.set();  // the next datagram's, while the receive finds the queue empty
  record.clear(looked);
  EXPECT_TRUE(may_read()) << "a report came in after the look";
  record.clear(record.snapshot());
  EXPECT_FALSE(may_read());
}

// Every datagram is reported, after the record is set, by the one watch placed at the start: on
// a shard in the one handler its readiness takes, on two threads from the reactor's pass; the
// socket's close then ends the watch (aborted), lets go of its owner and leaves the context
// without work.
TEST(ReadWatch, EveryReadinessIsReportedUntilTheCloseEndsTheWatch) {
  for (const int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    asio::io_context io(threads);
    Loopback loop(io);
    ASSERT_TRUE(common::rt::watch_reads(loop.owner));
    while (io.poll() > 0) {
    }
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      const int before = loop.owner->reports.load();
      loop.send(1 + i % 3);  // queued at once: one readiness
      std::size_t handlers = 0;
      while (loop.owner->reports.load() == before) {
        ASSERT_EQ(io.run_one_for(5s), 1u) << "the datagrams were never reported";
        ++handlers;
      }
      if (threads == 1) {
        EXPECT_EQ(handlers, 1u);
      }
      EXPECT_EQ(loop.drain(), 1u + i % 3);
      EXPECT_FALSE(Readiness::ready(loop.owner->reads().snapshot()));
      while (io.poll() > 0) {
      }
    }
    EXPECT_FALSE(loop.owner->told_before_record.load());
    std::weak_ptr<Counting> gone = loop.owner;
    loop.owner->close();
    loop.owner.reset();
    ASSERT_FALSE(gone.expired()) << "the watch holds its owner until it ends";
    ASSERT_TRUE(runs_out(io)) << "the context kept work after the socket was closed";
    EXPECT_TRUE(gone.expired());
  }
}

// A report that comes with a write wait's readiness completes after that wait's handler, which
// closes the socket and lets go of it (a flow ending on its send): the watch finds its owner
// still there and the socket closed, ends without a report, and lets go of it.
TEST(ReadWatch, AReportQueuedBehindAHandlerThatClosesTheSocketEndsTheWatch) {
  asio::io_context io(1);
  Loopback loop(io);
  ASSERT_TRUE(common::rt::watch_reads(loop.owner));
  while (io.poll() > 0) {
  }
  std::weak_ptr<Counting> gone = loop.owner;
  loop.send();
  bool closed = false;
  // One readiness for both: the write wait's operation runs first, the watch's is queued after.
  loop.owner->socket().async_wait(asio::socket_base::wait_write, [&](const boost::system::error_code&) {
    loop.owner->close();
    loop.owner.reset();
    closed = true;
  });
  ASSERT_TRUE(runs_out(io));
  ASSERT_TRUE(closed);
  ASSERT_TRUE(gone.expired()) << "the owner outlived its watch";
}

// The socket's last holder closes it on another thread while datagrams keep the watch reporting
// (and, on a shard, going back on its queue): the watch ends once, nothing is told after its end,
// the owner goes with it and the context runs out of work.
TEST(ReadWatch, ACloseFromAnotherThreadWhileDatagramsArriveEndsTheWatchOnce) {
  for (const int threads : {1, 2}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(testing::Message() << threads << " threads, round " << round);
      asio::io_context io(threads);
      Loopback loop(io);
      ASSERT_TRUE(common::rt::watch_reads(loop.owner));
      std::weak_ptr<Counting> gone = loop.owner;
      std::vector<std::future<void>> runners;
      for (int i = 0; i < threads; ++i) runners.push_back(std::async(std::launch::async, [&] { io.run(); }));
      std::atomic<bool> stop{false};
      std::thread sender([&] {
        // Spaced out, so that the reactor sees them come one readiness after another.
        for (int i = 0; i < 400 && !stop.load(); ++i) {
          loop.send();
          std::this_thread::sleep_for(50us);
        }
      });
      const std::shared_ptr<Counting> kept = loop.owner;
      while (kept->reports.load() < 1 + round % 3) std::this_thread::yield();
      loop.owner->close();
      loop.owner.reset();
      stop = true;
      sender.join();
      for (auto& runner : runners) {
        if (runner.wait_for(5s) != std::future_status::ready) {
          io.stop();
          for (auto& r : runners) r.wait();
          FAIL() << "the context kept work after the socket was closed";
        }
      }
      EXPECT_EQ(kept->ended.load(), 1);
      EXPECT_EQ(kept->ended_with, asio::error::operation_aborted);
      EXPECT_FALSE(kept->told_after_end.load());
      EXPECT_EQ(gone.use_count(), 1) << "the watch still holds its owner";
    }
  }
}

// A descriptor the reactor cannot watch (epoll refuses a regular file) ends the watch with the
// reactor's error, not as a close would; its owner goes back to waits of its own.
TEST(ReadWatch, AWatchTheReactorRefusesEndsWithItsError) {
  asio::io_context io(1);
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  asio::ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(asio::ip::udp::v4(), file, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto owner = std::make_shared<Counting>(std::move(socket));
  ASSERT_TRUE(common::rt::watch_reads(owner));
  ASSERT_TRUE(runs_out(io));
  EXPECT_EQ(owner->ended.load(), 1);
  EXPECT_EQ(owner->ended_with, asio::error::operation_not_supported);
  EXPECT_EQ(owner->reports.load(), 0);
  EXPECT_EQ(owner.use_count(), 1);
  // A closed socket takes no watch at all.
  owner->close();
  EXPECT_FALSE(common::rt::watch_reads(owner));
  EXPECT_EQ(owner.use_count(), 1);
}

}  // namespace read_watch_test
