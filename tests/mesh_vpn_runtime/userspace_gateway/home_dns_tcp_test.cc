// The pieces of Home DNS over TCP that need no device stack: the pending query table, and the
// upstream reader over a real TCP connection on loopback whose far end the test writes by hand.
#include "mesh_vpn/userspace_gateway/home_dns/tcp/pending.h"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/upstream.h"

#include <chrono>
#include <limits>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "mesh_vpn/userspace_gateway/home_budget.h"
#include "mesh_vpn/userspace_gateway/home_dns/frame.h"
#include "mesh_vpn/userspace_stack/dns_message.h"
#include "mesh_vpn_runtime/userspace_gateway/home_dns_fixture.h"
#include "support/test_clock.h"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {
namespace home_dns_tcp_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using home_dns_fixture::Device;
using home_dns_fixture::query;

// The shift is done on a 64-bit value because 8 << 30 is 8,589,934,592, which does not fit in 32
// bits.
std::shared_ptr<home_budget::HomeBudget> budget() {
  return *home_budget::HomeBudget::plan(513, 149'120, std::uint64_t{8} << 30);
}

// Every call makes a device share of its own, so the queries of one test have the budget in common
// but never a share.
HomeDnsTcpQuery pending(const std::shared_ptr<home_budget::HomeBudget>& b, std::vector<std::uint8_t> body) {
  auto share = std::make_shared<home_budget::HomeDeviceShare>();
  return {*home_budget::HomeBudget::reserve_flow(b, home_budget::HomeReservationKind::ObservedDnsQuery, share, 0),
          std::move(body)};
}

TEST(PendingQueries, SixteenDistinctKeysEachTakenOnceInTheirOrders) {
  auto b = budget();
  PendingQueryTable table;
  const Instant now{};
  // IDs given high to low: the upstream set still runs lower ID first.
  for (std::uint16_t i = 0; i < 16; ++i) {
    // IDs and times run in opposite directions: i = 0 registers ID 300 at `now`, i = 15 registers
    // ID 285 at now + 15 ms. An order by ID and an order by deadline therefore give different
    // answers below.
    auto added = table.register_query(pending(b, query("a.example.test", static_cast<std::uint16_t>(300 - i))), now + std::chrono::milliseconds(i));
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(added->generation, i + 1u);
    table.mark_upstream(added->key);
  }
  const struct {
    const char* name;
    std::vector<std::uint8_t> body;
    const char* error;
  } refused[] = {
      {"a 17th", query("b.example.test", 7), "VPN protocol error: Home DNS pending query is ambiguous or exceeds its bound"},
      {"no question", {0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "VPN protocol error: strict Home DNS requires one complete question"},
  };
  // Both bodies meet a table that already holds sixteen. The 17th has a new name and ID, so only
  // the bound can refuse it. The body without a question still gets the question error, so that
  // check comes before the bound.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto got = table.register_query(pending(b, r.body), now);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), r.error);
  }
  // A refused query leaves no entry behind.
  EXPECT_EQ(table.size(), 16u);
  // 285 is 300 - 15, the last one registered and the lowest ID marked upstream.
  EXPECT_EQ(table.first_upstream()->id, 285);
  EXPECT_EQ(table.earliest()->id, 300) << "the first registered has the first deadline";
  EXPECT_EQ(*table.earliest_deadline(), now + 5s);
  auto first = table.take(*table.earliest());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 1u);
  // The key is built again from an equal query, so this looks up the same entry by value and finds
  // it gone. The next deadline then belongs to ID 299, registered 1 ms later.
  EXPECT_FALSE(table.take(*userspace_stack::dns_message::question_key(query("a.example.test", 300), false))) << "taken once";
  EXPECT_EQ(table.earliest()->id, 299);
  EXPECT_EQ(table.size(), 15u);
}

TEST(PendingQueries, AnEqualKeyIsAmbiguousAndTheGenerationEnds) {
  auto b = budget();
  PendingQueryTable table;
  ASSERT_TRUE(table.register_query(pending(b, query("a.example.test", 9)), Instant{}));
  // The same question in another letter case and the same ID is the same key.
  auto twin = table.register_query(pending(b, query("A.EXAMPLE.test", 9)), Instant{});
  ASSERT_FALSE(twin);
  EXPECT_EQ(twin.error().text(), "VPN protocol error: Home DNS pending query is ambiguous or exceeds its bound");
  EXPECT_TRUE(table.register_query(pending(b, query("a.example.test", 10)), Instant{})) << "another ID";
  // With the counter at its maximum the next registration has no number left. It is refused
  // instead of wrapping round, and the fresh name and ID below make sure that it is not refused as
  // a duplicate.
  table.set_generation_for_test(std::numeric_limits<std::uint64_t>::max());
  auto spent = table.register_query(pending(b, query("c.example.test", 11)), Instant{});
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().text(), "service state error: Home DNS query generation exhausted");
  EXPECT_EQ(table.size(), 2u);
}

// A reader over one loopback connection; the test holds the resolver's ends.
struct ReaderRig {
  asio::io_context io;
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  Device device{clock};
  common::rt::CancellationToken cancel;
  std::shared_ptr<upstream::ReadPacing> pacing = std::make_shared<upstream::ReadPacing>();
  // Optional because the receiver only exists once the constructor has made the channel.
  std::optional<common::rt::Receiver<upstream::UpstreamRead>> rx;
  asio::ip::tcp::socket far{io};
  std::thread thread;
  // Keeps the io thread running while no operation is pending, as between two steps of a test.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);

  ReaderRig() {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto near = std::make_shared<asio::ip::tcp::socket>(io);
    // On loopback the connect completes against the listening socket's backlog, so one thread can
    // connect first and accept afterwards.
    near->connect(acceptor.local_endpoint());
    acceptor.accept(far);
    auto [tx, r] = common::rt::bounded_channel<upstream::UpstreamRead>(1);
    rx.emplace(std::move(r));
    // This only queues the reader. Nothing runs on `io` until the thread below starts, when all
    // the members it uses are set up.
    asio::co_spawn(io,
                   upstream::read_responses({.authorization = device.handle, .generation = 7, .socket = near,
                                             .cancel = cancel, .pacing = pacing, .responses = std::move(tx)}),
                   asio::detached);
    // The 60 s limit also bounds the join in the destructor if some operation never finishes.
    thread = std::thread([this] { io.run_for(60s); });
  }
  // The cancellation, the released work guard and the closed far end let the io thread run out of
  // work. The join must come before the members are destroyed, since that thread still uses them.
  ~ReaderRig() {
    cancel.cancel();
    work.reset();
    far.close();
    thread.join();
  }
  void send(const std::vector<std::uint8_t>& bytes) { asio::write(far, asio::buffer(bytes)); }
  // The next record, or nothing within 2 s (the receive then stays for the next call).
  std::optional<upstream::UpstreamRead> next(std::chrono::milliseconds within = 2s) {
    // At most one receive is outstanding. After a timeout the future stays valid and the next call
    // waits on it again, so a record that arrives late is not lost.
    if (!waiting.valid()) waiting = asio::co_spawn(io, rx->receive(), asio::use_future);
    if (waiting.wait_for(within) != std::future_status::ready) return std::nullopt;
    // Taking the result makes the future invalid, which lets the next call start a new receive. An
    // empty result from the receive itself looks the same to the caller as a timeout.
    return waiting.get();
  }
  std::future<std::optional<upstream::UpstreamRead>> waiting;
  bool pending_read() {
    // Nothing queued now, after the reader has had every chance to run.
    std::this_thread::sleep_for(50ms);
    // Runs on `io`, so the receiver is touched only by the rig's one io thread. A record found
    // here is taken out of the channel, and the function then returns false.
    auto got = asio::co_spawn(io, [this]() -> asio::awaitable<bool> { co_return rx->try_receive().has_value(); },
                              asio::use_future);
    return !got.get();
  }
};

// The size is that of the payload without its two-byte prefix: the bytes 0, 3, 1, 2, 3 give "frame
// 3".
std::string outcome_text(const upstream::UpstreamRead& read) {
  if (const auto* frame = std::get_if<upstream::Frame>(&read.outcome)) return "frame " + std::to_string(frame->size());
  if (std::holds_alternative<upstream::EndOfStream>(read.outcome)) return "end";
  return std::get<VpnError>(read.outcome).text();
}

TEST(UpstreamReader, ReadsOnlyWhatItIsAskedForAndStampsItsGeneration) {
  ReaderRig rig;
  // Two frames back to back, sent before any permit.
  rig.send({0, 3, 1, 2, 3, 0, 2, 9, 9});
  EXPECT_TRUE(rig.pending_read()) << "no permit, nothing read";
  rig.pacing->resume.notify_one();  // a resume given early is kept for later
  rig.pacing->admit();
  auto first = rig.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 7u);
  EXPECT_EQ(outcome_text(*first), "frame 3");
  rig.pacing->admit();  // the stored resume lets this permit through
  auto second = rig.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(outcome_text(*second), "frame 2");
  // This permit is not used up by the timeout below. It lets the big frame through once the resume
  // comes, which is why no further admit precedes that send.
  rig.pacing->admit();
  EXPECT_FALSE(rig.next(200ms)) << "no resume after the second frame";
  rig.pacing->resume.notify_one();
  // A 65,535-byte frame, then the stream's end between frames.
  std::vector<std::uint8_t> big(65'537, 0x5a);
  // 0xff 0xff is 65,535, the most a two-byte length can say; the vector has two more bytes for the
  // prefix itself.
  big[0] = 0xff;
  big[1] = 0xff;
  rig.send(big);
  auto whole = rig.next();
  ASSERT_TRUE(whole);
  EXPECT_EQ(outcome_text(*whole), "frame 65535");
  rig.pacing->resume.notify_one();
  rig.pacing->admit();
  // Closes the sending side only, exactly on a frame boundary, so the reader reports an end and
  // not an error.
  rig.far.shutdown(asio::ip::tcp::socket::shutdown_send);
  auto end = rig.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->generation, 7u);
  EXPECT_EQ(outcome_text(*end), "end");
  rig.pacing->resume.notify_one();
  rig.pacing->admit();
  EXPECT_FALSE(rig.next(200ms)) << "the reader ended";
}

TEST(UpstreamReader, BrokenFramesAndSilenceEndItWithTheirError) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool close;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"zero length", {0, 0}, false, "VPN protocol error: strict Home DNS TCP frame length is invalid"},
      {"one byte then the end", {0}, true, "VPN protocol error: strict Home DNS TCP length prefix is incomplete"},
      {"cut inside the payload", {0, 5, 1}, true, "early eof"},
  };
  // Each case needs a new rig because its reader ends with the error. The zero length is refused
  // from the prefix alone, with the connection still open; the other two need the end of the
  // stream to show that bytes are lacking.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderRig rig;
    rig.pacing->admit();
    rig.send(c.bytes);
    if (c.close) rig.far.shutdown(asio::ip::tcp::socket::shutdown_send);
    auto got = rig.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(outcome_text(*got), c.error);
  }
  // A permit and a silent resolver: the timeout after 10 s on the clock.
  ReaderRig rig;
  rig.pacing->admit();
  // The clock may move only once the reader sleeps on its timeout. Moved earlier, the 10 s would
  // be counted from the later time and never pass.
  ASSERT_TRUE(rig.clock->wait_for_sleeper(rig.clock->now() + 10s));
  rig.clock->advance(10s);
  auto silent = rig.next();
  ASSERT_TRUE(silent);
  EXPECT_EQ(outcome_text(*silent), "connection to Home DNS resolver timed out");
}

TEST(UpstreamReader, AnAuthorizationThatEndsWhileWaitingForAPermitSendsNothing) {
  ReaderRig rig;
  ASSERT_TRUE(rig.pending_read());
  // Waits until the revocation has finished, so the permit that follows surely comes after the
  // authorization's end.
  asio::co_spawn(rig.io, rig.device.inner->revoke(), asio::use_future).get();
  rig.pacing->admit();
  EXPECT_FALSE(rig.next(300ms));
}

TEST(FrameWriter, PrefixesLengthsAndRefusesWhatCannotBeFramed) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket near(io);
  asio::ip::tcp::socket far(io);
  near.connect(acceptor.local_endpoint());
  acceptor.accept(far);
  Device device;
  common::rt::CancellationToken cancel;
  auto write = [&](std::size_t size) {
    std::vector<std::uint8_t> message(size, 0x11);
    auto done = asio::co_spawn(io, write_frame(near, message, device.handle, cancel), asio::use_future);
    io.run_for(5s);
    // An io_context that ran out of work stays stopped. Without the restart the next run would
    // return at once and `done.get()` would block forever.
    io.restart();
    auto result = done.get();
    return result ? std::string("ok") : result.error().text();
  };
  EXPECT_EQ(write(300), "ok");
  // The writer accepts an empty message and sends a bare 0, 0 prefix, although the reader refuses
  // such a frame.
  EXPECT_EQ(write(0), "ok");
  EXPECT_EQ(write(65'536), "VPN protocol error: strict Home DNS TCP frame is too large");
  EXPECT_EQ(write(65'535), "ok");
  // The three accepted frames with their prefixes: 302 + 2 + 65,537 = 65,841 bytes. They wait in
  // the socket buffers until this read.
  std::vector<std::uint8_t> got(2 + 300 + 2 + 2 + 65'535);
  asio::read(far, asio::buffer(got));
  // 300 is 0x012C, high byte first. The empty frame's prefix follows at offset 302 and the largest
  // frame's at 304, so the refused message left nothing between them.
  EXPECT_EQ(got[0], 0x01);
  EXPECT_EQ(got[1], 0x2C);
  EXPECT_EQ(got[302], 0x00);
  EXPECT_EQ(got[303], 0x00);
  EXPECT_EQ(got[304], 0xFF);
  EXPECT_EQ(got[305], 0xFF);
  // Non-blocking, so that an empty stream gives would_block at once instead of hanging the test.
  far.non_blocking(true);
  boost::system::error_code ec;
  std::array<std::uint8_t, 1> extra{};
  EXPECT_EQ(far.read_some(asio::buffer(extra), ec), 0u) << "nothing of the refused frame";
  EXPECT_EQ(ec, asio::error::would_block);
}

}  // namespace home_dns_tcp_test
}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
