// The copy between a stream's staging rings and a host TCP socket on loopback, with this test in
// the runner's place: it fills the receive ring and drains the send ring by hand. The host side
// has a socket buffer far below a ring's size, so that most writes are taken only in part.
#include "ipstack_bridge/tcp/host_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/rt/semaphore.h"

namespace ipstack_bridge_host_socket_test {
namespace asio = boost::asio;
namespace tcp = ipstack_bridge::tcp;
using Socket = asio::ip::tcp::socket;

const bool kNever = false;

// Bytes with no period a ring size could hide a repeated or lost run behind.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 0x9E3779B9;
  for (auto& b : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// A stream over a control of its own, the runner's notification, and a connected loopback pair
// whose `near` end (the one the copy uses) has a small send buffer.
struct Fixture {
  asio::io_context io;
  common::rt::Semaphore lifetime{1};
  std::shared_ptr<common::rt::Notify> runner = std::make_shared<common::rt::Notify>();
  std::shared_ptr<tcp::TcpStreamControl> control;
  std::optional<tcp::TcpStream> stream;
  Socket near{io};
  Socket far{io};

  explicit Fixture(std::size_t send_staging = 32'768, std::size_t receive_staging = 32'768) {
    control = std::make_shared<tcp::TcpStreamControl>(send_staging, receive_staging, *lifetime.try_acquire(), std::nullopt);
    stream.emplace(ipstack::wire::IpEndpoint{}, ipstack::wire::IpEndpoint{}, runner, control);
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    near.connect(acceptor.local_endpoint());
    acceptor.accept(far);
    near.set_option(asio::socket_base::send_buffer_size(4096));
  }

  // The runner's part: stages `down` as room frees (in odd pieces, so that the ring wraps at ever
  // other places), then the end of stream; takes what the stream stages into `up` until `stop`.
  asio::awaitable<void> run_runner(const std::vector<std::uint8_t>& down, std::vector<std::uint8_t>& up,
                                   const bool& stop) {
    std::size_t staged = 0;
    for (;;) {
      auto waiter = runner->waiter();
      bool moved = false;
      {
        std::lock_guard lock(*control);
        if (staged < down.size()) {
          const std::size_t n = control->receive_staging.enqueue_slice(
              std::span(down).subspan(staged, std::min<std::size_t>(down.size() - staged, 7'001)));
          staged += n;
          moved = n > 0;
          if (staged == down.size()) control->receive_half = tcp::TcpHalfState::Closed;
          control->receive_waiter.notify_waiters();
        }
        std::uint8_t piece[777];
        const std::size_t n = control->send_staging.dequeue_slice(piece);
        up.insert(up.end(), piece, piece + n);
        moved = moved || n > 0;
        control->send_waiter.notify_waiters();
      }
      if (stop && staged == down.size()) co_return;
      if (moved) {
        co_await asio::post(io, asio::use_awaitable);
      } else {
        co_await waiter.wait();
      }
    }
  }
};

// Half a megabyte each way byte-exact through rings of 32 KiB (receive) and 5,000 bytes (send),
// with the kernel taking most writes only in part; each copy ends at its source's end of stream.
TEST(HostSocket, BothDirectionsAreByteExactThroughShortWritesAndWrappingRings) {
  Fixture f(5'000);
  const auto down = pattern(500'000);
  const auto up = pattern(500'003);
  std::vector<std::uint8_t> at_host, at_stack;
  std::optional<int> sent, received;
  bool up_done = false;
  asio::co_spawn(f.io, f.run_runner(down, at_stack, up_done), asio::detached);
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> { sent = co_await tcp::send_staged(*f.stream, f.near); },
                 asio::detached);
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    received = co_await tcp::receive_to_stream(f.near, *f.stream);
    up_done = true;
    f.runner->notify_one();
  }, asio::detached);
  // The far end reads slowly, in small pieces, and writes its own bytes, then half-closes.
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> piece(1'500);
    for (;;) {
      auto [ec, n] = co_await f.far.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      at_host.insert(at_host.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
      if (ec) break;
    }
  }, asio::detached);
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    co_await asio::async_write(f.far, asio::buffer(up), asio::use_awaitable);
    f.far.shutdown(Socket::shutdown_send);
  }, asio::detached);
  // The stream's end: the copy returns, and the far end sees the end once this side shuts.
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    while (!sent) co_await asio::post(f.io, asio::use_awaitable);
    f.near.shutdown(Socket::shutdown_send);
  }, asio::detached);
  f.io.run_for(std::chrono::seconds(60));
  ASSERT_EQ(sent, 0);
  ASSERT_EQ(received, 0);
  EXPECT_TRUE(at_host == down) << at_host.size() << " bytes at the host";
  std::lock_guard lock(*f.control);
  std::uint8_t rest[5'000];
  const std::size_t n = f.control->send_staging.dequeue_slice(rest);
  at_stack.insert(at_stack.end(), rest, rest + n);
  EXPECT_TRUE(at_stack == up) << at_stack.size() << " bytes at the stack";
}

// The runner reads and writes the host socket too while the copies run (the shared source and
// sink): here a second thread in the runner's place takes its turns at the socket at the same
// time as the copies, besides staging and draining by hand. Half a megabyte each way still
// arrives byte-exact, each copy ends at its source's end however the end was found, and once the
// copies have returned the socket is no longer shared.
TEST(HostSocket, ARunnerThreadSharingTheHostSocketKeepsBothDirectionsByteExact) {
  Fixture f(5'000, 20'000);
  const auto down = pattern(500'000);
  const auto up = pattern(500'003);
  std::vector<std::uint8_t> at_host, at_stack;
  std::optional<int> sent, received;
  std::atomic<bool> copies_done{false};
  std::atomic<std::uint64_t> runner_reads{0}, runner_writes{0};
  std::thread runner([&] {
    std::size_t staged = 0;
    for (; !copies_done.load(); std::this_thread::yield()) {
      std::lock_guard lock(*f.control);
      if (staged < down.size()) {
        staged += f.control->receive_staging.enqueue_slice(
            std::span(down).subspan(staged, std::min<std::size_t>(down.size() - staged, 3'001)));
        if (staged == down.size()) f.control->receive_half = tcp::TcpHalfState::Closed;
      }
      if (f.control->write_receive_sink() == tcp::SinkWrite::Sent) ++runner_writes;
      if (f.control->read_send_source() == tcp::SourceRead::Staged) ++runner_reads;
      std::uint8_t piece[1'111];
      const std::size_t n = f.control->send_staging.dequeue_slice(piece);
      at_stack.insert(at_stack.end(), piece, piece + n);
      f.control->receive_waiter.notify_waiters();
      f.control->send_waiter.notify_waiters();
    }
  });
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    sent = co_await tcp::send_staged(*f.stream, f.near);
    f.near.shutdown(Socket::shutdown_send);
  }, asio::detached);
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    received = co_await tcp::receive_to_stream(f.near, *f.stream);
  }, asio::detached);
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> piece(1'500);
    for (;;) {
      auto [ec, n] = co_await f.far.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      at_host.insert(at_host.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
      if (ec) break;
    }
  }, asio::detached);
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    co_await asio::async_write(f.far, asio::buffer(up), asio::use_awaitable);
    f.far.shutdown(Socket::shutdown_send);
  }, asio::detached);
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    while (!(sent && received)) co_await asio::post(f.io, asio::use_awaitable);
    copies_done = true;
  }, asio::detached);
  f.io.run_for(std::chrono::seconds(60));
  copies_done = true;
  runner.join();
  ASSERT_EQ(sent, 0);
  ASSERT_EQ(received, 0);
  EXPECT_TRUE(at_host == down) << at_host.size() << " bytes at the host";
  std::lock_guard lock(*f.control);
  std::uint8_t rest[5'000];
  const std::size_t n = f.control->send_staging.dequeue_slice(rest);
  at_stack.insert(at_stack.end(), rest, rest + n);
  EXPECT_TRUE(at_stack == up) << at_stack.size() << " bytes at the stack";
  EXPECT_GT(runner_writes.load(), 0u) << "the runner's side never wrote the socket";
  EXPECT_GT(runner_reads.load(), 0u) << "the runner's side never read the socket";
  EXPECT_EQ(f.control->read_send_source(), tcp::SourceRead::Off);
  f.control->receive_staging.enqueue_slice(pattern(10));
  EXPECT_EQ(f.control->write_receive_sink(), tcp::SinkWrite::Off);
}

// The end of the host's bytes found by the runner's read while the copy waits for room in a full
// staging ring: the runner wakes the send waiter (as its grants do) and the copy, which would
// otherwise wait for room or for a socket that has nothing more to give, ends with the end of
// stream; every byte before the end is staged once, in order.
TEST(HostSocket, AnEndTheRunnerReadsEndsTheCopyThatWaitsForRoom) {
  Fixture f(16'384, 16'384);
  const auto up = pattern(16'384 + 100);
  std::vector<std::uint8_t> at_stack;
  std::optional<int> received;
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    received = co_await tcp::receive_to_stream(f.near, *f.stream);
  }, asio::detached);
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    co_await asio::async_write(f.far, asio::buffer(up), asio::use_awaitable);
    f.far.shutdown(Socket::shutdown_send);
    // The copy fills the ring and waits for room; the runner's side takes over from there.
    while (!f.control->send_staging.is_full()) co_await asio::post(f.io, asio::use_awaitable);
    for (int i = 0; i < 100; ++i) co_await asio::post(f.io, asio::use_awaitable);
    EXPECT_FALSE(received) << "the copy ended with its ring full";
    tcp::SourceRead read = tcp::SourceRead::Staged;
    for (int spins = 0; read != tcp::SourceRead::Ended && spins < 100'000; ++spins) {
      std::lock_guard lock(*f.control);
      std::uint8_t piece[4'096];
      for (std::size_t n; (n = f.control->send_staging.dequeue_slice(piece)) > 0;) {
        at_stack.insert(at_stack.end(), piece, piece + n);
      }
      read = f.control->read_send_source();
    }
    EXPECT_EQ(read, tcp::SourceRead::Ended);
    {
      std::lock_guard lock(*f.control);
      std::uint8_t piece[4'096];
      for (std::size_t n; (n = f.control->send_staging.dequeue_slice(piece)) > 0;) {
        at_stack.insert(at_stack.end(), piece, piece + n);
      }
    }
    f.control->send_waiter.notify_waiters();
    for (int i = 0; i < 1'000 && !received; ++i) co_await asio::post(f.io, asio::use_awaitable);
    f.io.stop();
  }, asio::detached);
  f.io.run_for(std::chrono::seconds(30));
  EXPECT_EQ(received, 0);
  EXPECT_TRUE(at_stack == up) << at_stack.size() << " bytes at the stack";
}

// The errors: a host that reset its end stops the device-to-host copy with its error and leaves
// the unsent bytes staged; a send half that finished while a receive waited stages nothing more
// (EPIPE); a host that never reads nor sends holds each copy only until it is aborted.
TEST(HostSocket, AResetHostAFinishedSendHalfAndAnAbortedWaitEndTheCopy) {
  {
    Fixture f;
    f.far.set_option(asio::socket_base::linger(true, 0));
    f.far.close();  // a reset towards `near`
    std::optional<int> sent;
    const auto down = pattern(1'000'000);
    std::vector<std::uint8_t> up;
    asio::co_spawn(f.io, f.run_runner(down, up, kNever), asio::detached);
    asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
      sent = co_await tcp::send_staged(*f.stream, f.near);
      f.io.stop();
    }, asio::detached);
    f.io.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(sent);
    EXPECT_TRUE(*sent == ECONNRESET || *sent == EPIPE) << *sent;
    std::lock_guard lock(*f.control);
    EXPECT_FALSE(f.control->receive_staging.is_empty());
  }
  {
    Fixture f;
    std::optional<int> received;
    asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
      received = co_await tcp::receive_to_stream(f.near, *f.stream);
      f.io.stop();
    }, asio::detached);
    asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
      co_await asio::async_write(f.far, asio::buffer(pattern(100)), asio::use_awaitable);
      // Once the 100 bytes are staged, the runner finishes the send half, then more arrives.
      while (f.control->send_staging.len() < 100) co_await asio::post(f.io, asio::use_awaitable);
      {
        std::lock_guard lock(*f.control);
        f.control->send_half = tcp::TcpHalfState::Closed;
        f.control->send_waiter.notify_waiters();
      }
      co_await asio::async_write(f.far, asio::buffer(pattern(50)), asio::use_awaitable);
    }, asio::detached);
    f.io.run_for(std::chrono::seconds(30));
    ASSERT_EQ(received, EPIPE);
    std::lock_guard lock(*f.control);
    EXPECT_EQ(f.control->send_staging.len(), 100u);
  }
  {
    Fixture f;
    asio::cancellation_signal stop_send, stop_receive;
    std::optional<int> sent, received;
    const auto down = pattern(1'000'000);
    std::vector<std::uint8_t> up;
    asio::co_spawn(f.io, f.run_runner(down, up, kNever), asio::detached);
    asio::co_spawn(f.io, [&]() -> asio::awaitable<void> { sent = co_await tcp::send_staged(*f.stream, f.near); },
                   asio::bind_cancellation_slot(stop_send.slot(), asio::detached));
    asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
      received = co_await tcp::receive_to_stream(f.near, *f.stream);
    }, asio::bind_cancellation_slot(stop_receive.slot(), asio::detached));
    // Both wait on the socket once its buffers are full and nothing comes; then they are aborted.
    asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 1000; ++i) co_await asio::post(f.io, asio::use_awaitable);
      stop_send.emit(asio::cancellation_type::terminal);
      stop_receive.emit(asio::cancellation_type::terminal);
      for (int i = 0; i < 100 && !(sent && received); ++i) co_await asio::post(f.io, asio::use_awaitable);
      f.io.stop();
    }, asio::detached);
    f.io.run_for(std::chrono::seconds(30));
    EXPECT_EQ(sent, ECANCELED);
    EXPECT_EQ(received, ECANCELED);
  }
}

// A runner pass reads a quiet host socket at most once: after a read found it empty, the runner's
// reads answer without one (bytes that came since stay in the socket) until the copy, which reads
// after its readiness wait, has staged bytes again; a newly shared socket is read at once.
TEST(HostSocket, TheRunnerLeavesASocketFoundEmptyToTheCopyUntilItStagesBytes) {
  Fixture f;
  const auto runner_read = [&] {
    std::lock_guard lock(*f.control);
    return f.control->runner_read_send_source();
  };
  const auto staged = [&] {
    std::lock_guard lock(*f.control);
    return f.control->send_staging.len();
  };
  const auto send_and_wait_readable = [&](std::size_t n) {
    const auto bytes = pattern(n);
    asio::write(f.far, asio::buffer(bytes));
    pollfd readable{.fd = f.near.native_handle(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&readable, 1, 10'000), 1);
  };
  f.stream->share_send_source(f.near.native_handle());
  EXPECT_EQ(runner_read(), tcp::SourceRead::WouldBlock);
  send_and_wait_readable(100);
  EXPECT_EQ(runner_read(), tcp::SourceRead::WouldBlock);
  EXPECT_EQ(staged(), 0u) << "the runner read a socket it had found empty";
  EXPECT_EQ(f.stream->read_send_source(), tcp::SourceRead::Staged);
  EXPECT_EQ(staged(), 100u);
  send_and_wait_readable(50);
  EXPECT_EQ(runner_read(), tcp::SourceRead::Staged);
  EXPECT_EQ(staged(), 150u);

  EXPECT_EQ(runner_read(), tcp::SourceRead::WouldBlock);
  send_and_wait_readable(30);
  f.stream->share_send_source(-1);
  f.stream->share_send_source(f.near.native_handle());
  EXPECT_EQ(runner_read(), tcp::SourceRead::Staged) << "a socket shared anew is read at once";
  EXPECT_EQ(staged(), 180u);
}

}  // namespace ipstack_bridge_host_socket_test
