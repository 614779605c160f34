// The gateway record as a packet device over a real gateway stack: a device packet written in
// comes out of the stack's UDP part, the stack's packets are read back, a packet above the
// reader's buffer is refused without losing the next one, and the ends read as their texts.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ipstack/wire/address.h"
#include "ipstack_bridge/device.h"
#include "ipstack_bridge/stack/build.h"
#include "ipstack_bridge/udp.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/admission/inspection.h"
#include "mesh_vpn/service/gateway_device.h"
#include "mesh_vpn/userspace_gateway/gateway.h"
#include "mesh_vpn/userspace_gateway/home_budget.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.h"

namespace mesh_vpn::userspace_gateway {
namespace packet_device_test {
namespace asio = boost::asio;
namespace wire = ipstack::wire;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

ipstack_bridge::udp::Datagram datagram(std::size_t size, std::uint8_t fill) {
  return {Bytes(size, fill), {wire::Ipv4Address{{10, 77, 0, 2}}, 4000}, {wire::Ipv4Address{{192, 0, 2, 9}}, 7}};
}
// Sizes the buffer with reply_length before build_reply writes into it. The result is the payload
// behind a 20-byte IPv4 header and an 8-byte UDP header, so a 10-byte datagram gives 38 bytes; the
// sizes expected in the tests rest on that 28.
Bytes packet_of(const ipstack_bridge::udp::Datagram& d) {
  Bytes packet(ipstack_bridge::udp::reply_length(d));
  ipstack_bridge::udp::build_reply(d, packet);
  return packet;
}

// Holds a real stack taken apart: the gateway owns the stack itself, while the test keeps the UDP
// halves and the TCP part and so plays whatever sits behind the gateway. Everything runs on the
// test's own thread, and nothing advances except while io_ is being run.
class GatewayPacketDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = ipstack_bridge::stack::build(ipstack_bridge::stack::gateway_options(4, 1500));
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference udp_
    // and gateway_ without checking them again.
    ASSERT_TRUE(built && built->udp && built->tcp);
    udp_.emplace(std::move(*built->udp).split());
    // Kept although no test uses TCP: the part holds one of the stack's senders, and the
    // closed-egress test has to drop it to make the egress end.
    tcp_.emplace(std::move(*built->tcp));
    // Called from SetUp and not from a constructor, so that the virtual call reaches the override
    // of a derived fixture.
    gateway_ = make_gateway(std::move(built->stack));
  }
  virtual std::shared_ptr<UserspaceGateway> make_gateway(ipstack_bridge::stack::IpPacketStack stack) {
    return std::make_shared<UserspaceGateway>(token_, std::move(stack));
  }
  // Drives one awaitable to its end and returns its value, or an empty optional if it has not
  // ended within 5 s. Callers therefore check two levels: `written` says that the task ended,
  // `*written` that it succeeded.
  template <typename T>
  std::optional<T> run(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io_, [&result, task = std::move(task)]() mutable -> asio::awaitable<void> {
      result.emplace(co_await std::move(task));
    }, asio::detached);
    const auto start = std::chrono::steady_clock::now();
    // The context is run in slices of at most 5 ms, so both the result and the deadline are looked
    // at between slices; one long run could sit out its whole time after the task had ended.
    while (!result && std::chrono::steady_clock::now() - start < 5s) {
      io_.restart();  // a task waiting on a channel alone leaves the context without work
      io_.run_for(5ms);
    }
    return result;
  }
  // Declared first and so destroyed last, after the gateway and the stack parts whose work runs on
  // it.
  asio::io_context io_;
  // The gateway is built with this token, and cancelling it here is what the tests mean by the end
  // of the run.
  common::rt::CancellationToken token_;
  std::optional<std::pair<ipstack_bridge::udp::UdpDatagramReader, ipstack_bridge::udp::UdpDatagramWriter>> udp_;
  std::optional<ipstack_bridge::tcp::TcpPart> tcp_;
  std::shared_ptr<UserspaceGateway> gateway_;
};

TEST_F(GatewayPacketDevice, AWrittenPacketReachesTheStackAndTheStacksPacketsAreRead) {
  const auto sent = datagram(100, 0x5a);
  auto written = run(gateway_->ingress(packet_of(sent)));
  ASSERT_TRUE(written && *written) << (written ? written->error().text() : "no end");
  // The stack has already taken the packet, so this read shows it parsed: payload and both
  // endpoints must equal what was sent.
  auto arrived = run(udp_->first.next());
  ASSERT_TRUE(arrived && *arrived);
  EXPECT_EQ(**arrived, sent);

  // Two replies: the first is too long for the reader and dropped, the second still comes.
  auto& writer = udp_->second;
  ASSERT_TRUE(writer.start_send({Bytes(200, 1), sent.destination, sent.source}));
  ASSERT_TRUE(writer.start_send({Bytes(10, 2), sent.destination, sent.source}));
  const std::size_t long_one = 28 + 200;
  // The limit is one byte short: the packet has 28 + 200 = 228 bytes and the reader takes 227.
  auto refused = run(gateway_->read_packet(long_one - 1));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().kind(), VpnError::Kind::Packet);
  EXPECT_EQ(refused->error().detail(), "userspace stack produced 228 bytes above packet buffer 227");
  auto next = run(gateway_->read_packet(65'535));
  ASSERT_TRUE(next && *next);
  // 38 bytes is the second reply. Had the refusal left the long packet in line, this read would
  // have returned 228 bytes.
  EXPECT_EQ((*next)->size(), 28u + 10);
}

TEST_F(GatewayPacketDevice, AMalformedPacketIsTheStacksRefusal) {
  // 0x45 announces IPv4 with a header of five 32-bit words, 20 bytes, but only three bytes are
  // there.
  auto written = run(gateway_->ingress(Bytes{0x45, 0, 0}));
  ASSERT_TRUE(written && !*written);
  EXPECT_EQ(written->error().kind(), VpnError::Kind::State);
  // rfind with position 0 can match only at the start, so this is a prefix check; whatever reason
  // the stack appends is left open.
  EXPECT_EQ(written->error().detail().rfind("userspace stack ingress failed: invalid IP packet", 0), 0u)
      << written->error().text();
}

TEST_F(GatewayPacketDevice, AStackThatSendsNoMoreReadsClosedEveryTime) {
  udp_.reset();  // the UDP writer and the TCP part's device are the stack's only senders
  tcp_.reset();
  // The second pass shows that closed is a lasting state and not a message that the first read
  // uses up.
  for (int i = 0; i < 2; ++i) {
    auto read = run(gateway_->read_packet(65'535));
    ASSERT_TRUE(read && !*read);
    EXPECT_EQ(read->error().detail(), "userspace stack egress closed");
  }
}

TEST_F(GatewayPacketDevice, CancellingTheRunEndsAReaderThatWaitsAndEveryLaterCall) {
  std::optional<common::Result<Bytes, VpnError>> read;
  // Spawned by hand and not through run(), which would block until the read ends; here the test
  // has to act while the read is still waiting.
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { read.emplace(co_await gateway_->read_packet(65'535)); },
                 asio::detached);
  // Gives the coroutine time to start and suspend inside read_packet. Without it the cancellation
  // would come before the read and the waiting case would go untested.
  io_.run_for(20ms);
  ASSERT_FALSE(read) << "nothing to read yet";
  token_.cancel();
  const auto start = std::chrono::steady_clock::now();
  while (!read && std::chrono::steady_clock::now() - start < 5s) {
    io_.restart();
    io_.run_for(5ms);
  }
  ASSERT_TRUE(read && !*read);
  // text() puts the error kind's wording before the detail; the check on `written` below compares
  // detail() alone, without that prefix.
  EXPECT_EQ(read->error().text(), "service state error: userspace gateway cancelled");
  auto written = run(gateway_->ingress(packet_of(datagram(10, 1))));
  ASSERT_TRUE(written && !*written);
  EXPECT_EQ(written->error().detail(), "userspace gateway cancelled");
}

// A gateway with an mDNS bridge's queues (the bridge itself is the test): the queries queue holds
// one packet.
class GatewayWithBridge : public GatewayPacketDevice {
 protected:
  // Makes both channels and splits their ends: the gateway gets the sender of queries and the
  // receiver of answers, the test keeps the opposite ends and acts as the bridge. Resetting
  // queries_ or answers_ is therefore how a test makes the bridge go away.
  std::shared_ptr<UserspaceGateway> make_gateway(ipstack_bridge::stack::IpPacketStack stack) override {
    auto [queries, queries_rx] = common::rt::bounded_channel<Bytes>(1);
    auto [answers, answers_rx] = common::rt::bounded_channel<Bytes>(8);
    queries_.emplace(std::move(queries_rx));
    answers_.emplace(std::move(answers));
    return std::make_shared<UserspaceGateway>(
        token_, std::move(stack), GatewayMdnsQueues{.queries = std::move(queries), .answers = std::move(answers_rx)});
  }
  // A device's mDNS packet to 224.0.0.251:5353 (a question when `response` is false).
  static Bytes mdns_packet(bool response, std::uint8_t id) {
    // Questions and responses differ in the flags byte alone, whose top bit marks a DNS response.
    // `id` goes into the low byte of the message id, so packets of one kind can still be told
    // apart.
    Bytes dns{0, id, std::uint8_t(response ? 0x84 : 0x00), 0, 0, 1, 0, 0, 0, 0, 0, 0,
              7, 'p', 'r', 'i', 'n', 't', 'e', 'r', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1};
    return packet_of({dns, {wire::Ipv4Address{{10, 77, 0, 2}}, 5353}, {wire::Ipv4Address{{224, 0, 0, 251}}, 5353}});
  }
  std::optional<common::rt::Receiver<Bytes>> queries_;
  std::optional<common::rt::BoundedSender<Bytes>> answers_;
};

TEST_F(GatewayWithBridge, AnMdnsQuestionGoesToTheBridgeAsTheDeviceSentItAResponseDoesNot) {
  const Bytes question = mdns_packet(false, 1);
  auto queued = run(gateway_->ingress(question));
  ASSERT_TRUE(queued && *queued) << (queued ? queued->error().text() : "no end");
  // The question still fills the one-place queue at this point. A response sent the same way would
  // wait for room, and run() would come back empty after 5 s.
  auto response = run(gateway_->ingress(mdns_packet(true, 2)));
  ASSERT_TRUE(response && *response);
  auto taken = queries_->try_receive();
  ASSERT_TRUE(taken);
  // Compares the whole IP packet, headers included, and not just the DNS message.
  EXPECT_EQ(*taken, question) << "the packet as the device sent it";
  EXPECT_FALSE(queries_->try_receive()) << "the response went to the stack (which keeps no multicast)";
}

TEST_F(GatewayWithBridge, TheBridgesAnswersAreReadBesideTheStacksPacketsAndItsEndLeavesTheStackAlone) {
  const auto sent = datagram(10, 1);
  // The bridge hands over complete IP packets, not payloads. This one has 48 bytes against the 38
  // of the stack's reply, so the two cannot be confused.
  const Bytes answer = packet_of({Bytes(20, 7), {wire::Ipv4Address{{192, 168, 77, 30}}, 5353}, sent.source});
  ASSERT_TRUE(answers_->try_send(answer));
  ASSERT_TRUE(udp_->second.start_send({Bytes(10, 2), sent.destination, sent.source}));
  std::vector<Bytes> read;
  // Which of the two sources is read first is not fixed, so both packets are collected and then
  // counted without regard to order.
  for (int i = 0; i < 2; ++i) {
    auto next = run(gateway_->read_packet(65'535));
    ASSERT_TRUE(next && *next) << (next ? next->error().text() : "no end");
    read.push_back(std::move(**next));
  }
  EXPECT_TRUE(std::ranges::count(read, answer) == 1) << "the bridge's answer, once";
  EXPECT_TRUE(std::ranges::count_if(read, [](const Bytes& p) { return p.size() == 28 + 10; }) == 1);

  // Closes the answers channel while the stack still has its senders; the read below must not
  // report that as a closed gateway.
  answers_.reset();  // the bridge has ended
  // Eleven bytes and not ten, so that the 39-byte packet read next can only be this one.
  ASSERT_TRUE(udp_->second.start_send({Bytes(11, 3), sent.destination, sent.source}));
  auto next = run(gateway_->read_packet(65'535));
  ASSERT_TRUE(next && *next) << (next ? next->error().text() : "no end");
  EXPECT_EQ((*next)->size(), 28u + 11);
}

TEST_F(GatewayWithBridge, AQuestionWaitsForRoomUntilTheRunEndsAndAGoneBridgeIsClosed) {
  // Takes the queue's only place, and nothing receives it yet.
  auto first = run(gateway_->ingress(mdns_packet(false, 1)));
  ASSERT_TRUE(first && *first);
  // The queue (room for one) is full: the next question waits, and the run's end ends it.
  std::optional<common::Result<void, VpnError>> waiting;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { waiting.emplace(co_await gateway_->ingress(mdns_packet(false, 2))); },
                 asio::detached);
  io_.run_for(20ms);
  ASSERT_FALSE(waiting) << "a full queue makes the writer wait";
  // Room again: the waiting question goes in.
  ASSERT_TRUE(queries_->try_receive());
  // At most 400 passes of up to 5 ms, about 2 s, bound the wait; a question that never gets in
  // fails the assertion below instead of hanging the test.
  for (int i = 0; i < 400 && !waiting; ++i) {
    io_.restart();
    io_.run_for(5ms);
  }
  ASSERT_TRUE(waiting && *waiting);
  std::optional<common::Result<void, VpnError>> blocked;
  // The second question now holds the place that was freed, and it is left there so that this
  // third one has to wait.
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { blocked.emplace(co_await gateway_->ingress(mdns_packet(false, 3))); },
                 asio::detached);
  io_.run_for(20ms);
  ASSERT_FALSE(blocked);
  token_.cancel();
  for (int i = 0; i < 400 && !blocked; ++i) {
    io_.restart();
    io_.run_for(5ms);
  }
  ASSERT_TRUE(blocked && !*blocked);
  // A wait ended by the run reads as cancelled, unlike the closed queue of a bridge that has gone,
  // which the next test checks.
  EXPECT_EQ(blocked->error().detail(), "userspace gateway cancelled");
}

TEST_F(GatewayWithBridge, AQuestionForABridgeThatHasGoneIsRefusedAsClosed) {
  // Dropping the receiver is the bridge's end as the gateway sees it: the question is refused at
  // once instead of waiting for room that cannot come.
  queries_.reset();
  auto refused = run(gateway_->ingress(mdns_packet(false, 1)));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().text(), "service state error: userspace gateway mDNS queue closed");
  // Every other packet still goes into the stack.
  auto written = run(gateway_->ingress(packet_of(datagram(10, 1))));
  ASSERT_TRUE(written && *written);
}

// A gateway tied to one device (with the bridge's queues): that device's packets go into the
// binding's own stack and nowhere else, another device's are refused, its mDNS questions still go
// to the bridge, and everything the gateway emits is read as the bound device's.
class BoundGateway : public GatewayWithBridge {
 protected:
  using HomeAuthorization = admission::home_authorization::HomeAuthorization;
  void SetUp() override {
    // Has to come first: it makes gateway_, with the bridge's queues through the override, and the
    // device below is built around it. From here on there are two stacks, the gateway's own behind
    // udp_ and the binding's behind bound_udp_.
    GatewayWithBridge::SetUp();
    auto built = ipstack_bridge::stack::build(ipstack_bridge::stack::gateway_options(4, 1500));
    ASSERT_TRUE(built && built->udp && built->tcp);
    bound_udp_.emplace(std::move(*built->udp).split());
    bound_tcp_.emplace(std::move(*built->tcp));
    // Only the sink goes into the binding, for packets on their way in. The stream is held by the
    // fixture, though these tests read the device's packets from the gateway's own stack and from
    // the bridge.
    auto [sink, stream] = std::move(built->stack).split();
    bound_stream_.emplace(std::move(stream));
    // The device gets the same token_ as the gateway, so one cancellation ends its writes too.
    device_ = std::make_shared<service::forwarding::GatewayPacketDevice>(
        gateway_, nullptr, 1500, nullptr, token_,
        service::forwarding::GatewayDeviceBinding{.authorization = own_,
                                                  .sink = std::make_shared<ipstack_bridge::stack::PacketSink>(std::move(sink))});
  }
  static HomeAuthorization authorization(std::uint8_t device) {
    std::array<std::uint8_t, 16> id{};
    id.fill(device);
    admission::home_authorization::HomeGrant grant{.route_set = {},
                                                   .attempt_id = *HomeAttemptId::create(id),
                                                   .session_id = *HomeSessionId::create(id),
                                                   .tunnel_ipv6 = {0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, device},
                                                   .tunnel_ipv4 = {10, 77, 0, device}};
    // The deadline lies an hour ahead on the steady clock, so the authorization cannot lapse while
    // a test runs.
    return HomeAuthorization(admission::home_authorization::HomeAuthorizationInner::create(
        grant, {.deadline = common::rt::Clock::steady()->now() + 1h, .session_key = {}, .link = nullptr}, true));
  }
  // Runs the real inspection with a limit of 1500 bytes and joins its result to an authorization.
  // Nothing here compares the packet's source address with `by`, which lets a test present device
  // 2's bytes under device 3's authorization.
  static service::ValidatedHomePacket validated(const Bytes& bytes, const HomeAuthorization& by) {
    auto inspected = admission::inspection::inspect_tunnel_packet(bytes, 1500);
    EXPECT_TRUE(inspected) << inspected.error().text();
    return {.transport = {}, .packet = *inspected, .authorization = by.inner()};
  }
  // Initialised with the fixture object, hence before SetUp copies it into the binding.
  HomeAuthorization own_ = authorization(2);
  std::optional<std::pair<ipstack_bridge::udp::UdpDatagramReader, ipstack_bridge::udp::UdpDatagramWriter>> bound_udp_;
  std::optional<ipstack_bridge::tcp::TcpPart> bound_tcp_;
  std::optional<ipstack_bridge::stack::PacketStream> bound_stream_;
  std::shared_ptr<service::forwarding::GatewayPacketDevice> device_;
};

TEST_F(BoundGateway, OnlyTheBoundDevicesPacketsGoAndThoseIntoItsOwnStack) {
  const auto sent = datagram(100, 0x5a);
  const Bytes bytes = packet_of(sent);
  auto written = run(device_->forward_home_packet(validated(bytes, own_), own_));
  // Three levels: the task ended, it gave no error, and the value it returned is true.
  ASSERT_TRUE(written && *written && **written) << (written && !*written ? written->error().text() : "no end");
  // try_next does not wait: once the write has ended, the datagram must already be in the bound
  // stack.
  auto arrived = bound_udp_->first.try_next();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(*arrived, sent);
  EXPECT_FALSE(udp_->first.try_next()) << "never into the gateway's own stack";

  // Another device's packet, though sound and checked against its own authorization.
  const auto other = authorization(3);
  // The bytes are the ones accepted above; only the authorization differs, so the refusal can rest
  // on nothing else.
  auto refused = run(device_->forward_home_packet(validated(bytes, other), other));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().text(), "security validation failed: Home packet authorization does not own its stack");
  EXPECT_FALSE(bound_udp_->first.try_next());
  EXPECT_FALSE(udp_->first.try_next());

  // The bound device's mDNS question goes to the bridge, as from an unbound gateway.
  const Bytes question = mdns_packet(false, 1);
  auto queued = run(device_->forward_home_packet(validated(question, own_), own_));
  ASSERT_TRUE(queued && *queued);
  auto taken = queries_->try_receive();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, question);
  // The question went to the bridge alone, with no copy into the bound stack.
  EXPECT_FALSE(bound_udp_->first.try_next());

  // A malformed packet is the bound stack's refusal; the run's end ends every later write.
  auto malformed = run(device_->write_packet(Bytes{0x45, 0, 0}));
  ASSERT_TRUE(malformed && !*malformed);
  EXPECT_EQ(malformed->error().detail().rfind("userspace stack ingress failed: invalid IP packet", 0), 0u);
  // Left to the end, because no write through this device succeeds after it.
  token_.cancel();
  auto ended = run(device_->write_packet(bytes));
  ASSERT_TRUE(ended && !*ended);
  EXPECT_EQ(ended->error().detail(), "userspace gateway cancelled");
}

TEST_F(BoundGateway, EverythingTheGatewayEmitsIsTheBoundDevicesAndALongPacketIsDroppedAlone) {
  const auto sent = datagram(10, 1);
  // Sent through the gateway's own stack, not the bound one: packets go in through the binding's
  // stack but are read from what the gateway emits.
  ASSERT_TRUE(udp_->second.start_send({Bytes(200, 1), sent.destination, sent.source}));
  // The reader has a token of its own, apart from token_, so its reads can be cancelled while the
  // gateway keeps running.
  common::rt::CancellationToken reader;
  Bytes buffer(227);
  auto refused = run(device_->read_device(reader, buffer));
  // A read ends as one of three alternatives: a packet, an error or ReadCancelled. The long packet
  // is an error of this read alone, and the reads below go on with the same device.
  ASSERT_TRUE(refused && std::holds_alternative<VpnError>(*refused));
  EXPECT_EQ(std::get<VpnError>(*refused).detail(), "userspace stack produced 228 bytes above packet buffer 227");

  ASSERT_TRUE(udp_->second.start_send({Bytes(10, 2), sent.destination, sent.source}));
  const Bytes answer = packet_of({Bytes(20, 7), {wire::Ipv4Address{{192, 168, 77, 30}}, 5353}, sent.source});
  ASSERT_TRUE(answers_->try_send(answer));
  buffer.resize(65'535);
  std::vector<Bytes> read;
  for (int i = 0; i < 2; ++i) {
    auto next = run(device_->read_device(reader, buffer));
    ASSERT_TRUE(next && std::holds_alternative<service::sender::DevicePacket>(*next));
    auto& packet = std::get<service::sender::DevicePacket>(*next);
    EXPECT_EQ(packet.context, own_.inner()) << "the bound device's, whatever the destination";
    ASSERT_TRUE(packet.context_extra) << "with the handle its send is guarded by";
    // The packet's bytes are taken from `owned`, not from the buffer passed in.
    read.push_back(std::move(packet.owned));
  }
  EXPECT_EQ(std::ranges::count(read, answer), 1) << "the bridge's answer, once";
  EXPECT_EQ(std::ranges::count_if(read, [](const Bytes& p) { return p.size() == 28 + 10; }), 1);

  reader.cancel();
  auto cancelled = run(device_->read_device(reader, buffer));
  // Cancelling the reader is an outcome of its own and not a VpnError, so a caller can tell its
  // own stop from a failure.
  ASSERT_TRUE(cancelled && std::holds_alternative<service::sender::ReadCancelled>(*cancelled));
}

// A gateway beside a Home forwarder, unbound: the gateway's packets and the forwarder's are pumped
// into one queue of 64 that the device's reads drain.
class PumpedGateway : public GatewayPacketDevice {
 protected:
  void SetUp() override {
    GatewayPacketDevice::SetUp();
    // The forwarder runs on io_, so it advances only while the test runs that context. No binding
    // is given to the device below, which leaves it unbound.
    forwarder_ = home_forwarder::HomeForwarder::create(io_.get_executor(), 1500, budget_, token_);
    device_ = std::make_shared<service::forwarding::GatewayPacketDevice>(gateway_, nullptr, 1500, forwarder_, token_);
  }
  // The cast has to come before the shift: 8 << 30 is 2^33, more than a 32-bit int holds.
  std::shared_ptr<home_budget::HomeBudget> budget_ = *home_budget::HomeBudget::plan(513, 149'120, std::uint64_t{8} << 30);
  std::shared_ptr<home_forwarder::HomeForwarder> forwarder_;
  std::shared_ptr<service::forwarding::GatewayPacketDevice> device_;
};

// Far more packets than the pumped queue holds, emitted while nothing is read: the pump waits for
// room and drops none, and every packet is read in the order the stack emitted it.
TEST_F(PumpedGateway, APumpThatFindsItsQueueFullWaitsForRoomAndDropsNothing) {
  common::rt::CancellationToken reader;
  Bytes buffer(65'535);
  // Gives 0 for a read that did not end, failed or was cancelled. A real packet has at least 28
  // bytes, so 0 never matches an expected size.
  auto size_of = [&](const std::optional<service::sender::ReadOutcome>& read) -> std::size_t {
    if (!read || !std::holds_alternative<service::sender::DevicePacket>(*read)) return 0;
    return std::get<service::sender::DevicePacket>(*read).owned.size();
  };
  ASSERT_TRUE(udp_->second.start_send(datagram(10, 0)));
  EXPECT_EQ(size_of(run(device_->read_device(reader, buffer))), 28u + 10) << "the first read starts the pumps";

  constexpr int kPackets = 150;
  bool emitted = false;
  // Uses the awaited send, which waits for room, because 150 packets are more than the queues
  // between here and the reader are meant to take at once.
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    for (int i = 1; i <= kPackets; ++i) {
      // The length serves as a sequence number: packet 1 is 28 + 11 = 39 bytes and packet 150 is
      // 188, so a lost or reordered packet shows up as a wrong size.
      const auto d = datagram(10 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
      if (!co_await udp_->second.send(d)) co_return;
    }
    emitted = true;
  }, asio::detached);
  io_.restart();
  io_.run_for(100ms);  // the pump fills its queue and waits for room; the stack's queue fills behind it
  // Each run() also drives the pump and the sender, which move on as the reads make room.
  for (int i = 1; i <= kPackets; ++i)
    ASSERT_EQ(size_of(run(device_->read_device(reader, buffer))), 28u + 10 + static_cast<std::size_t>(i)) << "packet " << i;
  // Set only after the last send; a send that fails leaves the coroutine early and the flag false.
  EXPECT_TRUE(emitted);
}

// Reads that wait, by one reader's token and then by another's: each ends with the packet that
// came while it waited, or as cancelled once its own token is; a token cancelled before does not
// end the reads of the next.
TEST_F(PumpedGateway, AWaitingReadEndsByItsPacketOrByItsOwnTokensCancellation) {
  Bytes buffer(65'535);
  using Outcome = service::sender::ReadOutcome;
  // Begins a read and returns while it is still waiting. The token is captured by copy and so
  // lives in the coroutine's own closure, while `out` refers to the caller's optional, which has
  // to outlive the read.
  auto start = [&](const common::rt::CancellationToken& token, std::optional<Outcome>& out) {
    out.reset();
    asio::co_spawn(io_, [&, token]() -> asio::awaitable<void> { out.emplace(co_await device_->read_device(token, buffer)); },
                   asio::detached);
    // An earlier run may have left the context stopped, and a stopped context runs nothing until
    // it is restarted.
    io_.restart();
    io_.run_for(20ms);
  };
  auto finish = [&](std::optional<Outcome>& out) {
    const auto began = std::chrono::steady_clock::now();
    while (!out && std::chrono::steady_clock::now() - began < 5s) {
      io_.restart();
      io_.run_for(5ms);
    }
  };
  auto packet_size = [](const std::optional<Outcome>& out) -> std::size_t {
    if (!out || !std::holds_alternative<service::sender::DevicePacket>(*out)) return 0;
    return std::get<service::sender::DevicePacket>(*out).owned.size();
  };
  auto cancelled = [](const std::optional<Outcome>& out) {
    return out && std::holds_alternative<service::sender::ReadCancelled>(*out);
  };
  std::uint8_t fill = 0;
  // The second round repeats the first with a new token on the same device; a cancellation that
  // stuck to the device would end its first read at once.
  for (int token_number = 0; token_number < 2; ++token_number) {
    SCOPED_TRACE(token_number);
    common::rt::CancellationToken reader;
    for (int i = 0; i < 3; ++i) {
      std::optional<Outcome> read;
      start(reader, read);
      ASSERT_FALSE(read) << "nothing to read yet";
      // Sent only after the read is known to be waiting, so the packet has to wake it. The sizes
      // over the three passes are 38, 39 and 40 bytes.
      ASSERT_TRUE(udp_->second.start_send(datagram(10 + i, ++fill)));
      finish(read);
      EXPECT_EQ(packet_size(read), 28u + 10 + static_cast<std::size_t>(i));
    }
    std::optional<Outcome> read;
    start(reader, read);
    ASSERT_FALSE(read) << "nothing to read yet";
    // Nothing has been sent since the last read, so the cancellation is the only thing that can
    // end this one.
    reader.cancel();
    finish(read);
    EXPECT_TRUE(cancelled(read));
  }
}

}  // namespace packet_device_test
}  // namespace mesh_vpn::userspace_gateway
