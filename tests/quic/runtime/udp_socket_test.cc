// The socket wrapper over real sockets: readiness-driven receive and sends, writability
// pollers, the would-block record, and receive failures (one dropped, a persistent one ending
// the receive).
#include "quic/runtime/runtime/udp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "common/log.h"
#include "quic/udp/error_kind.h"
#include "quic/runtime/private_net.h"
#include "quic/runtime/support.h"
#include "quic/udp/loopback.h"

namespace runtime_udp_socket_test {

using namespace quic_udp_test;
using namespace std::chrono_literals;
using quic::runtime::runtime::poll_fn;
using quic::runtime::runtime::UdpSocket;
using quic::runtime::runtime::Waker;
using quic::udp::EcnCodepoint;
using quic::udp::Transmit;
namespace asio = boost::asio;

class UdpSocketTest : public quic_runtime_test::RuntimeTest {
 protected:
  std::shared_ptr<UdpSocket> wrap(common::UniqueFd fd) {
    auto socket = UdpSocket::wrap(*adapter_, std::move(fd));
    EXPECT_TRUE(socket) << socket.error().text();
    return socket.value();
  }
  // Awaits one batch on the wrapped socket.
  asio::awaitable<std::optional<ReceiveMeta>> receive_on(std::shared_ptr<UdpSocket> socket) {
    std::vector<std::uint8_t> buffer(64 * 1472);
    std::span<std::uint8_t> buffers[] = {buffer};
    ReceiveMeta meta[1];
    auto n = co_await poll_fn([&](const Waker& w) { return socket->poll_recv(w, buffers, meta); });
    if (!n) co_return std::nullopt;
    EXPECT_EQ(*n, 1u);
    co_return meta[0];
  }
};

TEST_F(UdpSocketTest, ReceivesWhatArrivesWhileItWaits) {
  auto socket = wrap(bind_udp(address("127.0.0.1")));
  const auto local = socket->local_addr().value();
  auto peer = prepared_udp(address("127.0.0.1"));
  const auto payload = pattern(500);
  // The datagram comes only after the receive found the socket empty and waits.
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(quic::udp::imp::send(peer.get(), Transmit{.destination = local, .ecn = EcnCodepoint::Ce,
                                                           .contents = payload}));
  });
  auto got = await(receive_on(socket));
  later.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->len, 500u);
  EXPECT_EQ(got->stride, 500u);
  EXPECT_EQ(got->source, address("127.0.0.1", port_of(peer.get())));
  EXPECT_EQ(got->ecn, EcnCodepoint::Ce);
  EXPECT_EQ(got->dst_ip, ip("127.0.0.1"));
}

// The socket's read registration is made once and serves every later wait: each datagram of a
// long exchange wakes the receiver, whether it came while the receiver waited or before, with the
// wake-ups reported on either worker.
TEST_F(UdpSocketTest, OneRegistrationWakesEveryWaitOfALongExchange) {
  auto socket = wrap(bind_udp(address("127.0.0.1")));
  const auto local = socket->local_addr().value();
  auto peer = prepared_udp(address("127.0.0.1"));
  const auto back = address("127.0.0.1", port_of(peer.get()));
  constexpr int kRounds = 300;
  auto echo = boost::asio::co_spawn(
      runtime_->executor(),
      [&]() -> asio::awaitable<int> {
        std::vector<std::uint8_t> buffer(64 * 1472);
        std::span<std::uint8_t> buffers[] = {buffer};
        ReceiveMeta meta[1];
        int echoed = 0;
        while (echoed < kRounds) {
          auto n = co_await poll_fn([&](const Waker& w) { return socket->poll_recv(w, buffers, meta); });
          if (!n) co_return -1;
          auto sent = socket->try_send(Transmit{.destination = back, .contents = std::span(buffer).first(meta[0].len)});
          if (!sent) co_return -2;
          ++echoed;
        }
        co_return echoed;
      },
      boost::asio::use_future);
  for (int i = 0; i < kRounds; ++i) {
    const auto payload = pattern(20 + i % 100);
    ASSERT_TRUE(quic::udp::imp::send(peer.get(), Transmit{.destination = local, .contents = payload}));
    auto got = receive(peer.get(), 5s);
    ASSERT_TRUE(got) << "no echo of datagram " << i;
    ASSERT_EQ(got->bytes, payload);
  }
  ASSERT_EQ(echo.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(echo.get(), kRounds);
}

// A receiver that stops waiting (its task gone while pending) leaves the registration to the
// next receive; closing the socket then ends the registration, and a context with nothing else
// to do runs out of work.
TEST(UdpSocketRegistration, AWaitGivenUpLeavesTheSocketToTheNextAndCloseLetsTheContextRunOut) {
  asio::io_context context;
  quic::runtime::runtime::RuntimeAdapter adapter(context.get_executor());
  auto socket = UdpSocket::wrap(adapter, bind_udp(address("127.0.0.1"))).value();
  auto peer = prepared_udp(address("127.0.0.1"));
  std::vector<std::uint8_t> buffer(64 * 1472);
  std::span<std::uint8_t> buffers[] = {buffer};
  ReceiveMeta meta[1];
  {
    quic::runtime::runtime::WakeSignal abandoned;
    EXPECT_FALSE(socket->poll_recv(abandoned.waker(), buffers, meta));
  }
  const auto payload = pattern(33);
  ASSERT_TRUE(quic::udp::imp::send(peer.get(), Transmit{.destination = socket->local_addr().value(),
                                                         .contents = payload}));
  std::optional<std::size_t> received;
  boost::asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto n = co_await poll_fn([&](const Waker& w) { return socket->poll_recv(w, buffers, meta); });
        if (n) received = meta[0].len;
        // The registration is queued again (pending) before the socket goes.
        quic::runtime::runtime::WakeSignal last;
        EXPECT_FALSE(socket->poll_recv(last.waker(), buffers, meta));
        socket.reset();
      },
      boost::asio::detached);
  auto ran_out = std::async(std::launch::async, [&] { context.run(); });
  if (ran_out.wait_for(5s) != std::future_status::ready) {
    context.stop();
    ran_out.wait();
    FAIL() << "the context kept work after the socket was closed";
  }
  EXPECT_EQ(received, 33u);
  EXPECT_FALSE(socket);
}

// On a context of one thread (a shard) the registration wakes the receiver from its own
// completion and goes back on the descriptor's queue: each datagram takes one handler of the
// context (the receiver's turn runs in the readiness's handler), every datagram of the exchange
// still wakes it, and once the socket is closed the context runs out of work, as before.
TEST(UdpSocketRegistration, OnAOneThreadContextEachDatagramWakesTheReceiverInOneHandler) {
  constexpr std::size_t kRounds = 50;
  asio::io_context context(1);
  quic::runtime::runtime::RuntimeAdapter adapter(context.get_executor());
  auto socket = UdpSocket::wrap(adapter, bind_udp(address("127.0.0.1"))).value();
  const auto local = socket->local_addr().value();
  auto peer = prepared_udp(address("127.0.0.1"));
  std::vector<std::size_t> lengths;
  boost::asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(64 * 1472);
        std::span<std::uint8_t> buffers[] = {buffer};
        ReceiveMeta meta[1];
        while (lengths.size() < kRounds) {
          auto n = co_await poll_fn([&](const Waker& w) { return socket->poll_recv(w, buffers, meta); });
          if (!n) co_return;
          lengths.push_back(meta[0].len);
        }
      },
      boost::asio::detached);
  while (context.poll() > 0) {
  }
  ASSERT_TRUE(lengths.empty());
  for (std::size_t i = 0; i < kRounds; ++i) {
    const auto payload = pattern(10 + i);
    ASSERT_TRUE(quic::udp::imp::send(peer.get(), Transmit{.destination = local, .contents = payload}));
    std::size_t handlers = 0;
    while (lengths.size() < i + 1) {
      ASSERT_EQ(context.run_one_for(5s), 1u) << "datagram " << i << " never woke the receiver";
      ++handlers;
    }
    EXPECT_EQ(handlers, 1u) << "datagram " << i;
    EXPECT_EQ(lengths.back(), 10 + i);
  }
  socket.reset();
  auto ran_out = std::async(std::launch::async, [&] { context.run(); });
  if (ran_out.wait_for(5s) != std::future_status::ready) {
    context.stop();
    ran_out.wait();
    FAIL() << "the context kept work after the socket was closed";
  }
}

// The socket's last holder lets go of it on another thread while datagrams keep the
// registration completing and going back on its queue on the context's thread: the registration
// ends either way, the context runs out of work, and nothing is touched after it is gone.
TEST(UdpSocketRegistration, AClosingFromAnotherThreadWhileDatagramsArriveEndsTheRegistration) {
  for (int round = 0; round < 40; ++round) {
    asio::io_context context(1);
    quic::runtime::runtime::RuntimeAdapter adapter(context.get_executor());
    auto socket = UdpSocket::wrap(adapter, bind_udp(address("127.0.0.1"))).value();
    const auto local = socket->local_addr().value();
    std::weak_ptr<UdpSocket> weak = socket;
    std::atomic<int> received{0};
    quic::runtime::runtime::WakeSignal signal;
    const Waker waker = signal.waker();
    boost::asio::co_spawn(
        context,
        [&weak, &received, &signal]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buffer(64 * 1472);
          std::span<std::uint8_t> buffers[] = {buffer};
          ReceiveMeta meta[1];
          for (;;) {
            auto armed = signal.arm();
            {
              auto held = weak.lock();
              if (!held) co_return;
              auto n = held->poll_recv(signal.waker(), buffers, meta);
              if (n && !*n) co_return;
              if (n) {
                ++received;
                continue;
              }
            }
            co_await armed.wait();
          }
        },
        boost::asio::detached);
    auto ran_out = std::async(std::launch::async, [&] { context.run(); });
    std::thread sender([local] {
      auto peer = prepared_udp(address("127.0.0.1"));
      const auto payload = pattern(16);
      for (int i = 0; i < 30; ++i) (void)quic::udp::imp::send(peer.get(), Transmit{.destination = local, .contents = payload});
    });
    while (received.load() < 1 + round % 5) std::this_thread::yield();
    socket.reset();  // closes here, or on the context's thread when the receiver holds it then
    waker.wake();    // a closed socket wakes nobody: the receiver looks and ends
    sender.join();
    if (ran_out.wait_for(5s) != std::future_status::ready) {
      context.stop();
      ran_out.wait();
      FAIL() << "round " << round << ": the context kept work after the socket was closed";
    }
  }
}

TEST_F(UdpSocketTest, SendsAndTellsItsFacts) {
  auto socket = wrap(bind_udp(address("::1"), true));
  auto peer = prepared_udp(address("::1"), true);
  const auto to = address("::1", port_of(peer.get()));
  const auto payload = pattern(2400);
  auto accepted = socket->try_send(Transmit{.destination = to, .contents = payload, .segment_size = 1200});
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(*accepted, 2400u);
  EXPECT_TRUE(socket->send_logged(Transmit{.destination = to, .contents = std::span(payload).first(10)}));
  // The two segments arrive as one coalesced batch.
  for (auto [size, stride] : {std::pair{2400u, 1200u}, std::pair{10u, 10u}}) {
    auto got = receive(peer.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes.size(), size);
    EXPECT_EQ(got->meta.stride, stride);
  }
  EXPECT_EQ(socket->max_send_segments(), 64u);
  EXPECT_EQ(socket->max_recv_segments(), 64u);
  EXPECT_FALSE(socket->may_fragment());
  EXPECT_EQ(socket->local_addr().value().ip, ip("::1"));
}

TEST_F(UdpSocketTest, AWritableSocketIsReadyAtOnceEveryTime) {
  auto socket = wrap(bind_udp(address("127.0.0.1")));
  auto poller = socket->writable_poller();
  quic::runtime::runtime::WakeSignal signal;
  for (int i = 0; i < 2; ++i) {
    auto ready = poller->poll_writable(signal.waker());
    ASSERT_TRUE(ready);
    EXPECT_TRUE(*ready);
  }
}

TEST_F(UdpSocketTest, AWrapThatFailsClosesTheSocket) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  common::UniqueFd write_end(fds[1]);
  auto socket = UdpSocket::wrap(*adapter_, common::UniqueFd(fds[0]));
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().code(), ENOTSOCK);
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
}

TEST_F(UdpSocketTest, AFullSocketRefusesWithoutASystemCallUntilTheKernelReportsItWritable) {
  auto net = quic_runtime_test::PrivateNet::create();
  if (!net) GTEST_SKIP() << "no network namespace of our own (needs CAP_SYS_ADMIN)";
  // A loopback that lets a datagram out about once a second keeps the sender's datagrams
  // charged to its small send buffer.
  if (!net->shell("tc qdisc add dev lo root tbf rate 8kbit burst 1600 latency 10s"))
    GTEST_SKIP() << "no token-bucket queueing discipline (tc, sch_tbf)";
  common::UniqueFd sender_fd, receiver_fd;
  net->run([&] {
    sender_fd = bind_udp(address("127.0.0.1"));
    receiver_fd = bind_udp(address("127.0.0.1"));
  });
  int small = 4096;
  ASSERT_EQ(::setsockopt(sender_fd.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const auto to = address("127.0.0.1", port_of(receiver_fd.get()));
  auto socket = wrap(std::move(sender_fd));
  const auto payload = pattern(1200);
  const Transmit t{.destination = to, .contents = payload};

  int accepted = 0;
  for (; accepted < 100; ++accepted) {
    auto sent = socket->try_send(t);
    if (!sent) {
      EXPECT_EQ(quic::udp::error_kind(sent.error()), quic::udp::ErrorKind::WouldBlock);
      break;
    }
  }
  ASSERT_LT(accepted, 100) << "the send buffer never filled";

  // The queue goes, and with it the charge: the kernel would take a datagram now, but the
  // wrapper has recorded the socket as full and does not ask it.
  ASSERT_TRUE(net->shell("tc qdisc del dev lo root"));
  auto refused = socket->try_send(t);
  ASSERT_FALSE(refused);
  EXPECT_EQ(quic::udp::error_kind(refused.error()), quic::udp::ErrorKind::WouldBlock);
  EXPECT_FALSE(socket->send_logged(t));

  // A writability wait asks the kernel, and sends go through again.
  auto poller = socket->writable_poller();
  auto writable = await(poll_fn([&](const Waker& w) { return poller->poll_writable(w); }), 5s);
  EXPECT_TRUE(writable);
  auto sent = socket->try_send(t);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(*sent, 1200u);
}

class UdpSocketLogTest : public UdpSocketTest {
 protected:
  UdpSocketLogTest() {
    common::log::install(*common::log::Filter::parse("warn"), {});
    common::log::add_sink(capture_);
  }
  ~UdpSocketLogTest() override { common::log::install(*common::log::Filter::parse("off"), {}); }
  std::size_t failures_logged() const {
    std::size_t n = 0;
    for (const auto& r : capture_->records())
      if (r.message == "UDP receive failed; retrying") ++n;
    return n;
  }
  std::shared_ptr<common::log::CaptureSink> capture_ = std::make_shared<common::log::CaptureSink>();
};

TEST_F(UdpSocketLogTest, AFailedReceiveIsDroppedAndTheNextBatchDelivered) {
  // An ICMP port unreachable for an earlier send leaves a pending error on a socket that asked
  // for them: the next receive fails with it once.
  auto fd = bind_udp(address("127.0.0.1"));
  int one = 1;
  ASSERT_EQ(::setsockopt(fd.get(), IPPROTO_IP, IP_RECVERR, &one, sizeof one), 0);
  std::uint16_t closed_port;
  {
    auto closed = bind_udp(address("127.0.0.1"));
    closed_port = port_of(closed.get());
  }
  const auto payload = pattern(20);
  ASSERT_TRUE(quic::udp::imp::send(fd.get(), Transmit{.destination = address("127.0.0.1", closed_port),
                                                       .contents = payload}));
  std::this_thread::sleep_for(50ms);
  auto socket = wrap(std::move(fd));
  auto peer = prepared_udp(address("127.0.0.1"));
  ASSERT_TRUE(quic::udp::imp::send(peer.get(), Transmit{.destination = socket->local_addr().value(),
                                                         .contents = std::span(payload).first(7)}));
  auto got = await(receive_on(socket));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->len, 7u);
  EXPECT_EQ(failures_logged(), 1u);
  EXPECT_TRUE(capture_->records().at(0).field("error") != nullptr);
  EXPECT_EQ(*capture_->records().at(0).field("error"), "Connection refused (os error 111)");
}

TEST_F(UdpSocketLogTest, AReceiveThatKeepsFailingEndsWithItsErrorAndLetsOtherTasksRun) {
  auto fd = bind_udp(address("127.0.0.1"));
  const int raw = fd.get();
  auto socket = wrap(std::move(fd));
  // The descriptor now names something that is not a socket: every receive fails.
  common::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::dup2(null.get(), raw), raw);

  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> other_turns = 0;
  auto other = boost::asio::co_spawn(
      runtime_->executor(),
      [&]() -> asio::awaitable<void> {
        while (!stop) {
          ++other_turns;
          co_await quic::runtime::runtime::yield_now();
        }
      },
      boost::asio::use_future);
  const auto start = std::chrono::steady_clock::now();
  auto ended = await([&]() -> asio::awaitable<std::optional<common::IoError>> {
    std::vector<std::uint8_t> buffer(2048);
    std::span<std::uint8_t> buffers[] = {buffer};
    ReceiveMeta meta[1];
    auto n = co_await poll_fn([&](const Waker& w) { return socket->poll_recv(w, buffers, meta); });
    if (n) co_return std::nullopt;
    co_return n.error();
  }());
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code(), ENOTSOCK);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  EXPECT_GT(other_turns.load(), 10u);
  EXPECT_EQ(failures_logged(), 1u);
}

TEST_F(UdpSocketTest, TheDefaultRuntimeIsTheOneRunningTheCaller) {
  auto same = await([&]() -> asio::awaitable<bool> {
    auto rt = co_await quic::runtime::runtime::default_runtime();
    co_return rt && rt->executor() == runtime_->executor();
  }());
  EXPECT_TRUE(same);
}

}  // namespace runtime_udp_socket_test
