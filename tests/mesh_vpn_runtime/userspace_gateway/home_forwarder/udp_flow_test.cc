// A Home UDP flow's steps on real loopback sockets, with no namespace: the worker's send for a
// flow that waits (against the flow's own guarded send), the idle timeout that such a send puts
// off, the host socket read only after its readiness until it runs dry, and the whole flow's
// checks of its authorization around a wait for the stack's lock.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ipstack_bridge/device.h"
#include "mesh_vpn/userspace_gateway/home_budget.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/udp.h"
#include "mesh_vpn/userspace_gateway/host_addresses.h"
#include "support/home_rig.h"
#include "support/test_clock.h"

namespace mesh_vpn::userspace_gateway::home_forwarder::udp {
namespace udp_flow_test {

namespace asio = boost::asio;
namespace auth = admission::home_authorization;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const ipstack::wire::IpEndpoint kDestination{.addr = ipstack::wire::Ipv4Address{{127, 0, 0, 1}}, .port = 9};

// A flow's host socket connected to `peer` on loopback, and the device's authorization on a clock
// the test moves.
struct Flow {
  asio::io_context io{1};
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  std::shared_ptr<auth::HomeAuthorizationInner> inner;
  std::optional<auth::HomeAuthorization> authorization;
  asio::ip::udp::socket peer{io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<FlowLink> link;

  explicit Flow(std::chrono::seconds lifetime = 1h, int concurrency = 1) : io(concurrency) {
    (void)home_rig::make_lease(2, 0x61, HomeDnsPolicy::CurrentNetwork, clock, &inner, lifetime);
    authorization.emplace(inner);
    asio::ip::udp::socket socket(io, asio::ip::udp::v4());
    socket.connect(peer.local_endpoint());
    socket.non_blocking(true);
    link = std::make_shared<FlowLink>(std::move(socket));
    peer.non_blocking(true);
  }
  // As after a receive that would block.
  void dry() { link->readiness->dry(link->readiness->seen()); }
  bool may_read() const { return FlowReadiness::may_read(link->readiness->seen()); }
  // What reached the peer, without waiting.
  std::vector<Bytes> received() {
    std::vector<Bytes> got;
    for (;;) {
      Bytes buffer(2048);
      boost::system::error_code ec;
      const std::size_t n = peer.receive(asio::buffer(buffer), 0, ec);
      if (ec) return got;
      buffer.resize(n);
      got.push_back(std::move(buffer));
    }
  }
  template <typename T>
  T run(asio::awaitable<T> work) {
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    io.restart();
    while (done.wait_for(0s) != std::future_status::ready) io.run_one_for(100ms);
    return done.get();
  }
};

// The worker's send for a waiting flow gives what the flow's own send would: the datagram goes
// out and the time is kept; an authorization that has lapsed or was revoked sends nothing (the
// flow then takes the datagram, and its own look ends it with the guard's error); a refused
// destination is the send's error either way.
TEST(HomeUdpFlow, TheWorkersSendForAWaitingFlowAnswersAsTheFlowsOwnSend) {
  enum class Case { Valid, Lapsed, Revoked, Refused };
  struct Row {
    const char* name;
    Case what;
  };
  for (const Row& row : {Row{"valid", Case::Valid}, Row{"lapsed", Case::Lapsed}, Row{"revoked", Case::Revoked},
                         Row{"refused", Case::Refused}}) {
    SCOPED_TRACE(row.name);
    // Each form gets its own flow in the same state.
    auto prepare = [&](Flow& f) {
      if (row.what == Case::Lapsed) f.clock->advance(61s);
      if (row.what == Case::Revoked) f.run(f.inner->revoke());
      if (row.what == Case::Refused) {
        // The peer goes: the kernel's port unreachable is the connected socket's next error.
        f.peer.close();
        boost::system::error_code ignored;
        f.link->socket.send(asio::buffer("x", 1), 0, ignored);
        pollfd polled{.fd = f.link->socket.native_handle(), .events = POLLIN, .revents = 0};
        ASSERT_EQ(::poll(&polled, 1, 5'000), 1);
      }
    };
    const Bytes payload{1, 2, 3, 4};

    Flow direct(row.what == Case::Lapsed ? 60s : 1h);
    prepare(direct);
    const auto before = direct.clock->now();
    auto sent = send_for_waiting_flow(*direct.authorization, *direct.link, payload);

    Flow guarded(row.what == Case::Lapsed ? 60s : 1h);
    prepare(guarded);
    auto own = guarded.run(send_guarded(*guarded.authorization, guarded.link->socket, payload));

    switch (row.what) {
      case Case::Valid:
        ASSERT_TRUE(sent && *sent);
        ASSERT_TRUE(own);
        EXPECT_EQ(direct.received(), std::vector<Bytes>{payload});
        EXPECT_EQ(guarded.received(), std::vector<Bytes>{payload});
        EXPECT_EQ(direct.link->sent_at.load(), before.time_since_epoch().count()) << "the flow's silence starts again";
        break;
      case Case::Lapsed:
      case Case::Revoked:
        ASSERT_TRUE(sent);
        EXPECT_FALSE(*sent) << "left for the flow";
        ASSERT_FALSE(own);
        EXPECT_TRUE(direct.received().empty());
        EXPECT_TRUE(guarded.received().empty());
        EXPECT_EQ(direct.link->sent_at.load(), 0) << "nothing went";
        // The flow's own look at the datagram left to it gives the guard's error.
        EXPECT_EQ(auth::check_while_valid(*direct.authorization).error().text(), own.error().text());
        break;
      case Case::Refused:
        ASSERT_FALSE(sent);
        ASSERT_FALSE(own);
        EXPECT_EQ(sent.error().code(), ECONNREFUSED);
        EXPECT_EQ(VpnError::io(sent.error()).text(), own.error().text());
        break;
    }
  }
}

// A datagram the worker sent for a waiting flow counts as the flow's: its 60 silent seconds run
// from there, not from the start of the wait.
TEST(HomeUdpFlow, ADatagramTheWorkerSentPutsTheFlowsTimeoutOffToSixtySecondsAfterIt) {
  Flow f;
  auto [tx, rx] = common::rt::bounded_channel<Bytes>(kHomeUdpFlowQueue);
  common::rt::CancellationToken session;
  Bytes buffer(kHomeUdpReceiveBuffer);
  f.dry();
  const auto start = f.clock->now();
  auto waiting = asio::co_spawn(f.io, next_event_guarded(*f.authorization, session, rx, *f.link, buffer, kDestination),
                                asio::use_future);
  struct Runner {
    asio::io_context& io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~Runner() {
      work.reset();
      io.stop();
      thread.join();
    }
  } runner{f.io};
  ASSERT_TRUE(f.clock->wait_for_sleeper(start + 60s));
  EXPECT_TRUE(f.link->waiting.load()) << "the worker may send for it";
  // An authorization lapses 60 s after its last renewal: the device keeps renewing it.
  auto renew = [&] {
    ASSERT_TRUE(f.authorization->renew({.deadline = f.clock->now() + 1h, .session_key = {}, .link = nullptr}));
  };
  f.clock->advance(40s);
  renew();
  // On the flow's own thread, as the worker sends, while the flow is parked in its wait.
  std::promise<common::Result<bool, common::IoError>> sending;
  asio::post(f.io, [&] { sending.set_value(send_for_waiting_flow(*f.authorization, *f.link, Bytes{7})); });
  auto sent = sending.get_future().get();
  ASSERT_TRUE(sent && *sent);
  f.clock->advance(20s);
  renew();
  ASSERT_TRUE(f.clock->wait_for_sleeper(start + 100s)) << "60 s after the datagram";
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "60 s after the wait began, 20 after the datagram";
  f.clock->advance(40s);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), VpnError::Kind::ConnectionTimeout);
  EXPECT_FALSE(f.link->waiting.load());
}

// Replies are read from the socket's readiness until it runs dry: one that came before the wait
// still ends it, those behind it come without a wait, and a dry socket is not read again until
// its next readiness. A socket not known to be readable is still read while the queue has work,
// so a stream of datagrams never holds a reply off.
TEST(HomeUdpFlow, RepliesAreReadFromTheirReadinessUntilTheSocketRunsDry) {
  Flow f;
  common::rt::CancellationToken session;
  Bytes buffer(kHomeUdpReceiveBuffer);
  const auto to_flow = f.link->socket.local_endpoint();
  auto reply = [&](std::uint8_t n) { f.peer.send_to(asio::buffer(Bytes{n}), to_flow); };
  auto length = [](const common::Result<FlowEvent, VpnError>& event) -> std::optional<std::size_t> {
    if (!event || !std::holds_alternative<HostReply>(*event) || !std::get<HostReply>(*event)) return std::nullopt;
    return *std::get<HostReply>(*event);
  };
  {
    auto [tx, rx] = common::rt::bounded_channel<Bytes>(kHomeUdpFlowQueue);
    f.dry();
    reply(1);
    reply(2);
    reply(3);
    for (std::uint8_t n = 1; n <= 3; ++n) {
      auto event = f.run(next_event_guarded(*f.authorization, session, rx, *f.link, buffer, kDestination));
      ASSERT_EQ(length(event), 1u) << "reply " << int(n);
      EXPECT_EQ(buffer[0], n);
    }
    // The receive that took the last reply found nothing behind it: no receive is left to fail.
    EXPECT_FALSE(f.may_read()) << "not found dry by the receive of the last reply";
    ASSERT_TRUE(tx.try_send(Bytes{9}));
    auto queued = f.run(next_event_guarded(*f.authorization, session, rx, *f.link, buffer, kDestination));
    ASSERT_TRUE(queued && std::holds_alternative<Bytes>(*queued));
    // The next look finds the socket dry and waits; a reply wakes it.
    auto waiting = asio::co_spawn(f.io, next_event_guarded(*f.authorization, session, rx, *f.link, buffer, kDestination),
                                  asio::use_future);
    f.io.restart();
    for (int i = 0; i < 1000 && !f.link->waiting.load(); ++i) f.io.run_one_for(10ms);
    ASSERT_TRUE(f.link->waiting.load());
    EXPECT_FALSE(f.may_read()) << "found dry";
    reply(4);
    while (waiting.wait_for(0s) != std::future_status::ready) f.io.run_one_for(100ms);
    auto woken = waiting.get();
    ASSERT_EQ(length(woken), 1u);
    EXPECT_EQ(buffer[0], 4);
  }
  {
    // A queue that never runs dry: the pending reply still comes out among its datagrams.
    auto [tx, rx] = common::rt::bounded_channel<Bytes>(kHomeUdpFlowQueue);
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(tx.try_send(Bytes{1}));
    f.dry();
    reply(5);
    bool replied = false;
    for (int i = 0; i < 60 && !replied; ++i) {
      auto event = f.run(next_event_guarded(*f.authorization, session, rx, *f.link, buffer, kDestination));
      ASSERT_TRUE(event);
      replied = length(event).has_value();
    }
    EXPECT_TRUE(replied);
  }
}

// A receive takes up to two replies: the second is kept whole for the flow's next look and comes
// before anything read after it, whatever its size (none, one byte, the largest a datagram holds);
// a receive that finds nothing behind its one reply marks the socket dry, and a reply that comes
// after that is reported and read.
TEST(HomeUdpFlow, RepliesTakenTwoAtATimeComeWholeInOrderAndTheLastFindsTheSocketDry) {
  Flow f;
  common::rt::CancellationToken session;
  Bytes buffer(kHomeUdpReceiveBuffer);
  const auto to_flow = f.link->socket.local_endpoint();
  f.peer.set_option(asio::socket_base::send_buffer_size(1 << 20));
  f.link->socket.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  auto reply_of = [](std::size_t size, std::uint8_t n) {
    Bytes reply(size);
    for (std::size_t i = 0; i < size; ++i) reply[i] = static_cast<std::uint8_t>(n + i * 7);
    return reply;
  };
  constexpr std::size_t kLargest = 65'507;  // an IPv4 datagram's largest payload
  const std::vector<std::vector<std::size_t>> cases = {
      {1}, {3, 5}, {0, 0, 0}, {kLargest, 1}, {1, kLargest, kLargest}, {kLargest, kLargest, 0, 9}};
  auto [tx, rx] = common::rt::bounded_channel<Bytes>(kHomeUdpFlowQueue);
  std::uint8_t n = 0;
  for (const auto& sizes : cases) {
    SCOPED_TRACE(testing::PrintToString(sizes));
    std::vector<Bytes> sent;
    for (const auto size : sizes) {
      sent.push_back(reply_of(size, ++n));
      f.peer.send_to(asio::buffer(sent.back()), to_flow);
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto event = f.run(next_event_guarded(*f.authorization, session, rx, *f.link, buffer, kDestination));
      ASSERT_TRUE(event && std::holds_alternative<HostReply>(*event) && std::get<HostReply>(*event)) << "reply " << i;
      const std::size_t length = *std::get<HostReply>(*event);
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)), sent[i]) << "reply " << i;
    }
    // Taken in twos: a last receive that took a single reply found the socket empty behind it;
    // one that took two cannot tell, and the socket is read once more before a wait.
    EXPECT_EQ(f.may_read(), sizes.size() % 2 == 0) << "dry as the last receive found it";
    EXPECT_FALSE(f.link->holding);
  }
  // Dry, a reply that comes later is reported by the watch and ends the flow's wait.
  auto waiting = asio::co_spawn(f.io, next_event_guarded(*f.authorization, session, rx, *f.link, buffer, kDestination),
                                asio::use_future);
  f.io.restart();
  for (int i = 0; i < 1000 && !f.link->waiting.load(); ++i) f.io.run_one_for(10ms);
  ASSERT_TRUE(f.link->waiting.load());
  const Bytes late = reply_of(4, 99);
  f.peer.send_to(asio::buffer(late), to_flow);
  while (waiting.wait_for(0s) != std::future_status::ready) f.io.run_one_for(100ms);
  auto woken = waiting.get();
  ASSERT_TRUE(woken && std::holds_alternative<HostReply>(*woken) && std::get<HostReply>(*woken));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*std::get<HostReply>(*woken))), late);
}

// A flow whose own ready-work look (its next_event_now) just found nothing passes that to the
// guarded step, which then skips its own first look: whatever became ready in between (a queued
// datagram, the queue's end, a revocation, a lapse, the session's end) still ends the step as the
// whole guarded step would end it, and with nothing ready it waits for the reply.
TEST(HomeUdpFlow, AGuardedStepAfterTheFlowsOwnLookAnswersAsTheWholeStep) {
  enum class Case { Queued, QueueClosed, Revoked, Lapsed, SessionEnded, ReplyLater };
  struct Row {
    const char* name;
    Case what;
  };
  auto text_of = [](const common::Result<FlowEvent, VpnError>& event) -> std::string {
    if (!event) return "error: " + event.error().text();
    if (const auto* datagram = std::get_if<Bytes>(&*event)) return "datagram of " + std::to_string(datagram->size());
    if (std::holds_alternative<QueueClosed>(*event)) return "queue closed";
    const auto& reply = std::get<HostReply>(*event);
    return reply ? "reply of " + std::to_string(*reply) : "reply error";
  };
  for (const Row& row : {Row{"queued", Case::Queued}, Row{"queue closed", Case::QueueClosed},
                         Row{"revoked", Case::Revoked}, Row{"lapsed", Case::Lapsed},
                         Row{"session ended", Case::SessionEnded}, Row{"reply later", Case::ReplyLater}}) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> answers;
    for (const bool looked_now : {false, true}) {
      Flow f(row.what == Case::Lapsed ? 60s : 1h);
      auto [tx, rx] = common::rt::bounded_channel<Bytes>(kHomeUdpFlowQueue);
      common::rt::CancellationToken session;
      Bytes buffer(kHomeUdpReceiveBuffer);
      f.dry();
      switch (row.what) {
        case Case::Queued: ASSERT_TRUE(tx.try_send(Bytes{1, 2})); break;
        case Case::QueueClosed: { auto gone = std::move(tx); } break;
        case Case::Revoked: f.run(f.inner->revoke()); break;
        case Case::Lapsed: f.clock->advance(61s); break;
        case Case::SessionEnded: session.cancel(); break;
        case Case::ReplyLater: break;
      }
      auto step = asio::co_spawn(
          f.io, next_event_guarded(*f.authorization, session, rx, *f.link, buffer, kDestination, looked_now),
          asio::use_future);
      f.io.restart();
      if (row.what == Case::ReplyLater) {
        for (int i = 0; i < 1000 && !f.link->waiting.load(); ++i) f.io.run_one_for(10ms);
        ASSERT_TRUE(f.link->waiting.load());
        f.peer.send_to(asio::buffer(Bytes{4, 5, 6}), f.link->socket.local_endpoint());
      }
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (step.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until)
        f.io.run_one_for(100ms);
      ASSERT_EQ(step.wait_for(0s), std::future_status::ready) << "looked_now " << looked_now << ": left waiting";
      answers.push_back(text_of(step.get()));
    }
    EXPECT_EQ(answers[1], answers[0]);
    if (row.what == Case::Queued) {
      EXPECT_EQ(answers[0], "datagram of 2");
    }
    if (row.what == Case::ReplyLater) {
      EXPECT_EQ(answers[0], "reply of 3");
    }
  }
}

// A reply that had to wait for the stack's lock is looked at again once the flow has the lock:
// a revocation or a lapse during that wait keeps it out of the stack and ends the flow, while a
// reply read and delivered with nothing in between takes the check made as it was read. One
// flow (run_flow) on real sockets, the stack's output a channel the test reads.
TEST(HomeUdpFlow, AReplyThatWaitedForTheStacksLockIsCheckedAgainBeforeTheStack) {
  enum class Case { Valid, Revoked, Lapsed };
  struct Row {
    const char* name;
    Case what;
  };
  for (const Row& row : {Row{"valid", Case::Valid}, Row{"revoked", Case::Revoked}, Row{"lapsed", Case::Lapsed}}) {
    SCOPED_TRACE(row.name);
    Flow f(row.what == Case::Lapsed ? 60s : 1h);
    auto [out_tx, out_rx] = common::rt::bounded_channel<ipstack_bridge::device::Packet>(8);
    auto sink = std::make_shared<UdpSink>(
        ipstack_bridge::udp::UdpDatagramWriter(std::move(out_tx), std::make_shared<ipstack_bridge::device::PacketPool>(4)));
    auto budget = *home_budget::HomeBudget::plan(513, 149'120, std::uint64_t{8} << 30);
    auto share = std::make_shared<home_budget::HomeDeviceShare>();
    auto reservation = home_budget::HomeBudget::reserve_flow(budget, home_budget::HomeReservationKind::UdpFlow, share,
                                                             home_budget::kUdpFlowBytes);
    ASSERT_TRUE(reservation);
    auto [tx, rx] = common::rt::bounded_channel<Bytes>(kHomeUdpFlowQueue);
    common::rt::CancellationToken session;
    const FlowKey key{.source = {.addr = ipstack::wire::Ipv4Address{{10, 0, 0, 2}}, .port = 5000}, .destination = kDestination};
    tcp::HostAccess access(host_addresses::HostAddresses::of_this_namespace(), asio::ip::address_v4::loopback(), 9);
    auto held = sink->lock.try_acquire();  // the stack's lock is out: the flow's delivery must wait for it
    ASSERT_TRUE(held);
    auto flow = asio::co_spawn(
        f.io, run_flow(f.link, std::move(*reservation), key, std::move(rx), *f.authorization, sink, session, 1, access),
        asio::use_future);
    f.io.restart();
    for (int i = 0; i < 1000 && !f.link->waiting.load(); ++i) f.io.run_one_for(10ms);
    ASSERT_TRUE(f.link->waiting.load());
    f.peer.send_to(asio::buffer(Bytes{4, 5, 6}), f.link->socket.local_endpoint());
    // The flow reads the reply and parks on the lock in one turn: the socket then holds nothing.
    for (int i = 0; i < 1000 && (f.link->waiting.load() || f.link->socket.available() > 0); ++i) f.io.run_one_for(10ms);
    ASSERT_FALSE(f.link->waiting.load());
    ASSERT_EQ(f.link->socket.available(), 0u);
    ASSERT_EQ(flow.wait_for(0s), std::future_status::timeout) << "waits for the lock";
    if (row.what == Case::Revoked) f.run(f.inner->revoke());
    if (row.what == Case::Lapsed) f.clock->advance(61s);
    held->release();
    if (row.what == Case::Valid) {
      for (int i = 0; i < 1000 && !f.link->waiting.load(); ++i) f.io.run_one_for(10ms);
      ASSERT_TRUE(f.link->waiting.load()) << "back in its wait after the delivery";
      session.cancel();
    }
    while (flow.wait_for(0s) != std::future_status::ready) f.io.run_one_for(100ms);
    auto ended = flow.get();
    ASSERT_TRUE(ended);
    std::vector<ipstack_bridge::device::Packet> delivered;
    while (auto packet = out_rx.try_receive()) delivered.push_back(std::move(*packet));
    if (row.what == Case::Valid) {
      ASSERT_EQ(delivered.size(), 1u);
      ASSERT_GE(delivered[0].size(), 3u);
      EXPECT_EQ(Bytes(delivered[0].end() - 3, delivered[0].end()), (Bytes{4, 5, 6}));
    } else {
      EXPECT_TRUE(delivered.empty()) << "the reply reached the stack after the authorization ended";
    }
  }
}

// A whole flow (run_flow) on a strand, fed as the worker feeds it: on a shard (one thread, where
// the socket's readiness runs the flow in the same handler) or on two threads, where the reactor
// reports it on whichever thread runs it, often while the flow is between its reads (sending the
// next datagram, delivering the last reply).
struct LiveFlow {
  using FlowResult = std::optional<std::pair<FlowKey, std::uint64_t>>;
  const int thread_count;
  Flow f{1h, thread_count};
  asio::strand<asio::io_context::executor_type> strand{f.io.get_executor()};
  std::optional<common::rt::Receiver<ipstack_bridge::device::Packet>> out;
  std::shared_ptr<UdpSink> sink;
  std::optional<common::rt::BoundedSender<Bytes>> queue;
  common::rt::CancellationToken session;
  std::future<FlowResult> flow;
  asio::executor_work_guard<asio::io_context::executor_type> work{f.io.get_executor()};
  std::vector<std::thread> threads;

  explicit LiveFlow(int runners) : thread_count(runners) {
    auto [out_tx, out_rx] = common::rt::bounded_channel<ipstack_bridge::device::Packet>(64);
    out.emplace(std::move(out_rx));
    sink = std::make_shared<UdpSink>(
        ipstack_bridge::udp::UdpDatagramWriter(std::move(out_tx), std::make_shared<ipstack_bridge::device::PacketPool>(4)));
    auto budget = *home_budget::HomeBudget::plan(513, 149'120, std::uint64_t{8} << 30);
    auto reservation = home_budget::HomeBudget::reserve_flow(budget, home_budget::HomeReservationKind::UdpFlow,
                                                             std::make_shared<home_budget::HomeDeviceShare>(),
                                                             home_budget::kUdpFlowBytes);
    EXPECT_TRUE(reservation);
    auto [tx, rx] = common::rt::bounded_channel<Bytes>(kHomeUdpFlowQueue);
    queue.emplace(std::move(tx));
    const FlowKey key{.source = {.addr = ipstack::wire::Ipv4Address{{10, 0, 0, 2}}, .port = 5000},
                      .destination = kDestination};
    // Decided for an address the host does not hold (the socket's peer is on loopback, which a
    // device's flow may never reach), so the flow sends what it is given.
    tcp::HostAccess access(host_addresses::HostAddresses::of_this_namespace(), asio::ip::make_address_v4("192.0.2.9"), 9);
    flow = asio::co_spawn(strand,
                          run_flow(f.link, std::move(*reservation), key, std::move(rx), *f.authorization, sink, session,
                                   1, access),
                          asio::use_future);
    for (int i = 0; i < thread_count; ++i) threads.emplace_back([this] { f.io.run(); });
  }
  ~LiveFlow() {
    session.cancel();
    if (flow.valid()) (void)flow.wait_for(10s);
    // The socket's close ends the read watch, the last work of the context.
    f.link.reset();
    work.reset();
    for (auto& t : threads) t.join();
  }
  // A device datagram for the flow, as the worker hands it on.
  void from_device(Bytes payload) {
    ASSERT_TRUE(queue->try_send(std::move(payload)));
    f.link->queued.fetch_add(1, std::memory_order_acq_rel);
  }
  // The payloads the flow delivered into the stack until `count` came, or 10 s passed.
  std::vector<Bytes> delivered(std::size_t count) {
    std::vector<Bytes> got;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
      if (auto packet = out->try_receive()) {
        got.emplace_back(packet->begin() + 28, packet->end());  // past the IPv4 and UDP headers
      } else {
        std::this_thread::yield();
      }
    }
    return got;
  }
  bool wait_until_waiting() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!f.link->waiting.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return f.link->waiting.load();
  }
};

// Replies that come together in one readiness all reach the stack, in order, with no further
// event to wake the flow; and after a burst the flow waits again with its read watch in place.
TEST(HomeUdpFlow, RepliesOfOneReadinessAllComeWithNoFurtherEvent) {
  for (const int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    LiveFlow live(threads);
    const auto to_flow = live.f.link->socket.local_endpoint();
    std::uint8_t next = 0;
    for (const std::size_t burst : {1u, 2u, 5u, 1u}) {
      SCOPED_TRACE(burst);
      ASSERT_TRUE(live.wait_until_waiting());
      std::vector<Bytes> sent;
      for (std::size_t i = 0; i < burst; ++i) sent.push_back(Bytes{++next, 0x55});
      for (const auto& reply : sent) live.f.peer.send_to(asio::buffer(reply), to_flow);
      EXPECT_EQ(live.delivered(burst), sent);
      EXPECT_TRUE(live.f.link->readiness->watching.load());
    }
  }
}

// A peer that answers each datagram at once, its answer arriving while the flow is still busy
// with the datagram (or with the last answer): every answer reaches the stack before the next
// datagram is sent, none is left for a later readiness.
TEST(HomeUdpFlow, AnAnswerArrivingBetweenTheFlowsReadsIsNotLeftForTheNextOne) {
  for (const int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    LiveFlow live(threads);
    std::atomic<bool> stop{false};
    std::atomic<int> echoed{0};
    struct Joined {
      std::atomic<bool>& stop;
      std::thread thread;
      ~Joined() {
        stop.store(true);
        thread.join();
      }
    };
    Joined echo{stop, std::thread([&] {
      const int fd = live.f.peer.native_handle();
      Bytes buffer(2048);
      while (!stop.load()) {
        pollfd polled{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&polled, 1, 20) != 1) continue;
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n > 0) (void)::sendto(fd, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
        if (n > 0) echoed.fetch_add(1);
      }
    })};
    for (int i = 0; i < 300; ++i) {
      const Bytes datagram{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 7};
      // As the worker does: sent for the flow while it waits with nothing queued, queued otherwise.
      bool sent = false;
      if (live.f.link->waiting.load() && live.f.link->queued.load() == 0) {
        auto direct = send_for_waiting_flow(*live.f.authorization, *live.f.link, datagram);
        ASSERT_TRUE(direct);
        sent = *direct;
      }
      if (!sent) live.from_device(datagram);
      auto answers = live.delivered(1);
      ASSERT_EQ(answers, std::vector<Bytes>{datagram}) << "round " << i << ", sent directly " << sent << ", echoed "
                                                       << echoed.load() << ", waiting " << live.f.link->waiting.load();
    }
  }
}

// A flow that ends while its read watch is queued on the socket's registration leaves nothing
// behind: once its link goes, the watch (which holds the flow's readiness) is gone too.
TEST(HomeUdpFlow, AFlowThatEndsWithItsReadWatchPlacedLeavesNothingRegistered) {
  for (const int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    std::weak_ptr<FlowReadiness> readiness;
    LiveFlow live(threads);
    ASSERT_TRUE(live.wait_until_waiting());
    ASSERT_TRUE(live.f.link->readiness->watching.load());
    readiness = live.f.link->readiness;
    live.session.cancel();
    ASSERT_EQ(live.flow.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(live.flow.get());
    live.f.link.reset();  // the socket closes: the reactor aborts the watch
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!readiness.expired() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(readiness.expired()) << "the watch is still queued on a closed socket";
  }
}

}  // namespace udp_flow_test
}  // namespace mesh_vpn::userspace_gateway::home_forwarder::udp
