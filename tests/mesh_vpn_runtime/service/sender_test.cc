/*
 * Follows outbound tunnel packets through their stages: the enqueue task reads, inspects and
 * queues them, a selection loop per traffic class takes batches off the queue, and send_batch
 * encodes each batch into one frame for the mesh engine, behind a guard when the batch carries an
 * authorization. Fixture joins queue, runtime status, guard and log capture on a hand-run
 * io_context; Task adds the reading side and Loops the selection loops. The engines mainly differ
 * in when a send ends: at once, on a token, by a throw, or on a pool's threads. Outcomes are read
 * from counters, queue drops and captured log lines as much as from the frames.
 */
#include "mesh_vpn/service/sender/sender.h"

#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/service/outbound.h"

#include <atomic>
#include <deque>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/blake3.h"
#include "common/hex.h"
#include "common/internet_checksum.h"
#include "common/log.h"
#include "common/rt/clock.h"
#include "common/rt/select.h"
#include "mesh_vpn/service/sender/queue.h"
#include "mesh_vpn/service/sender/select_loop.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/wire/vpn_batch.h"
#include "relay_lib/telemetry/packet_path.h"
#include "support/flatc_json.h"

namespace service_sender_test {

namespace asio = boost::asio;
namespace sender = mesh_vpn::service::sender;
using mesh_vpn::VpnError;
using sender::Bytes;
using sender::SharedBytes;

// A 32-byte identity with n in each byte. Each call allocates anew, so two identities of the same
// n are equal by content but not by pointer; the engines and tests compare the pointed-to bytes.
SharedBytes identity(std::uint8_t n) { return std::make_shared<const Bytes>(32, n); }

// An IPv4 UDP packet with a sound header; `tag` goes into the payload.
Bytes udp4(std::size_t size, std::uint16_t sport, std::uint16_t dport, std::uint32_t tag = 0) {
  // The size must be at least 32: 20 bytes of IPv4 header, 8 of UDP header and the 4-byte tag that
  // starts the payload.
  Bytes p(size, 0);
  // Version 4 in the high nibble and a header of 5 words of 4 bytes, 20 bytes, in the low one.
  p[0] = 0x45;
  // The total length, high byte first: 60 gives 0x00 0x3c, 1600 gives 0x06 0x40.
  p[2] = static_cast<std::uint8_t>(size >> 8), p[3] = static_cast<std::uint8_t>(size);
  // Time to live 64, protocol 17 (UDP).
  p[8] = 64, p[9] = 17;
  p[12] = 10, p[15] = 2, p[16] = 10, p[19] = 1;
  p[20] = static_cast<std::uint8_t>(sport >> 8), p[21] = static_cast<std::uint8_t>(sport);
  p[22] = static_cast<std::uint8_t>(dport >> 8), p[23] = static_cast<std::uint8_t>(dport);
  // Lowest byte first. Packets with different tags differ in content even when their size and
  // ports are equal.
  for (int i = 0; i < 4; ++i) p[28 + i] = static_cast<std::uint8_t>(tag >> (8 * i));
  // Comes last because the checksum covers the header fields written above.
  common::write_ipv4_header_checksum(std::span(p).first(20));
  return p;
}

// Runs the context until it has no work left, not merely until the task ends, so whatever the task
// spawned or posted has finished too. An exception from the task is rethrown in the completion
// handler and leaves through context.run(). The restart lets the same context serve the next call.
template <typename T>
T run(asio::io_context& context, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  context.run();
  context.restart();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

// An authorization whose own checks pass. It implements the view alone and is not a
// HomeAuthorizationInner, a difference the test of the host's guard uses.
struct Authorization final : mesh_vpn::admission::home_authorization::HomeAuthorizationView {
  common::Result<void, VpnError> revalidate() const override { return {}; }
  bool home_dns_stopped() const override { return false; }
  std::array<std::uint8_t, 16> session_id() const override { return {7}; }
  std::uint64_t policy_generation() const override { return 1; }
};

// The guard's stand-in: a validity flag and the Home session's retirement token.
struct Guard final : sender::HomeSendGuard {
  // Kept apart from `retirement`: a false `valid` refuses sends while retired() still says no,
  // which is how a test gets an invalid session that is not a retired one.
  bool valid = true;
  int runs = 0;
  common::rt::CancellationToken retirement;
  asio::awaitable<common::Result<void, VpnError>> run_while_valid(
      const sender::AuthorizationHandle&, const std::shared_ptr<const void>&,
      asio::awaitable<common::Result<void, VpnError>> operation) override {
    ++runs;
    // A coroutine of this kind does not start until awaited, so returning here means that the
    // operation never ran.
    if (!valid || retirement.is_cancelled()) co_return std::unexpected(VpnError::home_readmission_required());
    // The operation races the retirement. Index 1 means that the retirement came first; the send
    // then counts as refused, whatever it had done so far. Both refusals give the same error, so
    // the caller needs retired() to tell them apart.
    auto first = co_await common::rt::select_random(std::move(operation), retirement.cancelled());
    if (first.index() == 1) co_return std::unexpected(VpnError::home_readmission_required());
    co_return std::get<0>(std::move(first));
  }
  bool retired(const sender::AuthorizationHandle&) const override { return retirement.is_cancelled(); }
  // The checks alone, for a send without a wait, when the test gives the guard them.
  bool checks_now = false;
  mutable int checks = 0;
  // Three answers: nullopt says that the guard has no immediate check and the send must go through
  // run_while_valid, an error refuses the send, and an empty success lets it go. `checks` counts
  // just the calls that really checked, and is mutable because the method is const.
  std::optional<common::Result<void, VpnError>> check_valid_now(const sender::AuthorizationHandle&,
                                                                const std::shared_ptr<const void>&) const override {
    if (!checks_now) return std::nullopt;
    ++checks;
    if (!valid || retirement.is_cancelled()) return std::unexpected(VpnError::home_readmission_required());
    return common::Result<void, VpnError>();
  }
};

// The mesh send's stand-in: records frames; fails, or waits until told, when asked to.
struct Engine final : sender::VpnPayloadSender {
  std::vector<std::pair<Bytes, Bytes>> sent;
  std::optional<VpnError> failure;
  std::function<void()> on_send = [] {};
  std::optional<common::rt::CancellationToken> hold;
  // The order is part of what tests rely on: on_send runs before the hold, so it can arrange what
  // happens during the wait, and the frame is recorded last, so a held or failed send leaves
  // `sent` empty.
  asio::awaitable<common::Result<void, VpnError>> send_vpn_payload(SharedBytes destination, Bytes payload) override {
    on_send();
    if (hold) co_await hold->cancelled();
    if (failure) co_return std::unexpected(*failure);
    sent.emplace_back(*destination, std::move(payload));
    co_return common::Result<void, VpnError>();
  }
  // The send without a wait, when the test gives the engine one: sent at once, or begun with a
  // rest that sends when it runs; `during_now` runs in the middle of it.
  enum class Now { None, Done, Rest } now = Now::None;
  std::function<void()> during_now = [] {};
  int now_calls = 0;
  // The result's index tells the caller how far the send got: 0, it would wait and has not begun;
  // 1, it is done; 2, it has begun and the returned coroutine must be run to finish it.
  common::rt::NowOrRest<common::Result<void, VpnError>> send_vpn_payload_now(SharedBytes destination,
                                                                             Bytes& payload) override {
    using Out = common::rt::NowOrRest<common::Result<void, VpnError>>;
    // The payload is left untouched here, since the caller goes on to hand the same frame to the
    // waiting form.
    if (now == Now::None) return Out(std::in_place_index<0>);
    ++now_calls;
    // Runs after the guard's first check and before the send reports its end, the moment at which
    // a revocation is caught by the second check alone.
    during_now();
    if (now == Now::Done) {
      sent.emplace_back(*destination, std::move(payload));
      return Out(std::in_place_index<1>);
    }
    // The lambda captures nothing because its closure is gone when this method returns, before the
    // coroutine runs. The destination and frame live on as parameters; the engine is held by
    // reference and must outlive the rest.
    auto rest = [](Engine& self, Bytes to, Bytes frame) -> asio::awaitable<common::Result<void, VpnError>> {
      self.sent.emplace_back(std::move(to), std::move(frame));
      co_return common::Result<void, VpnError>();
    };
    return Out(std::in_place_index<2>, rest(*this, *destination, std::move(payload)));
  }
};

struct Fixture {
  asio::io_context context;
  // No test here moves this clock, so packets do not age between being queued and being selected.
  std::shared_ptr<common::rt::ManualClock> clock = std::make_shared<common::rt::ManualClock>();
  std::shared_ptr<mesh_vpn::status::VpnRuntimeState> runtime = mesh_vpn::status::VpnRuntimeState::create();
  std::shared_ptr<sender::VpnOutboundQueue> queue = sender::VpnOutboundQueue::create(1500, clock).value();
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  std::shared_ptr<Guard> guard = std::make_shared<Guard>();
  std::shared_ptr<Authorization> authorization = std::make_shared<Authorization>();
  std::shared_ptr<common::log::CaptureSink> capture = std::make_shared<common::log::CaptureSink>();

  // Logging is process-wide: each fixture installs its own capture and the destructor takes it out
  // again, so tests built on a fixture do not see one another's lines.
  Fixture() { common::log::install(*common::log::Filter::parse("debug"), {capture}); }
  ~Fixture() { common::log::install(*common::log::Filter::parse("off"), {}); }

  // Queues n packets for one peer and returns copies in queue order for comparison. By default
  // packet i has 60 + i bytes and tag i, so no two are alike. They share the destination, context
  // and flow fields, which lets a single selection take them as one batch.
  std::vector<Bytes> fill(std::size_t n, bool with_authorization, std::function<Bytes(std::uint32_t)> make = {}) {
    std::vector<Bytes> packets;
    for (std::uint32_t i = 0; i < n; ++i) {
      sender::QueuedPacket p;
      p.data = make ? make(i) : udp4(60 + i, 5000, 6000, i);
      packets.push_back(p.data);
      p.enqueued_at = clock->now();
      p.destination = identity(1);
      // The context decides whether the batch goes through the guard; left null, the guard is not
      // asked.
      if (with_authorization) p.context = authorization;
      p.flow.protocol = 17;
      EXPECT_EQ(sender::flow_queue::insert(*queue, std::move(p)).value(), 0u);
    }
    return packets;
  }
  std::unique_ptr<sender::SelectedBatch> select() { return sender::flow_queue::select_batch(queue, 0, runtime).value(); }
  // Reports an error through EXPECT_TRUE and goes on with zero totals, since a helper that returns
  // a value cannot use ASSERT.
  sender::BatchSendTotals send(std::unique_ptr<sender::SelectedBatch> batch) {
    auto totals = run(context, sender::send_batch(engine, guard, runtime, std::move(batch)));
    EXPECT_TRUE(totals) << totals.error().text();
    return totals.value_or(sender::BatchSendTotals{});
  }
  std::size_t count(std::string_view message, common::log::Level level) const {
    std::size_t n = 0;
    // Adds 1 for each record where both the message and the level match.
    for (const auto& r : capture->records()) n += r.message == message && r.level == level;
    return n;
  }
};

TEST(SendBatch, AFrameOfThirtyTwoPacketsReadsBackAsTheSamePackets) {
  Fixture f;
  auto packets = f.fill(32, true);
  auto totals = f.send(f.select());
  ASSERT_EQ(f.engine->sent.size(), 1u);
  const auto& [to, frame] = f.engine->sent.front();
  EXPECT_EQ(to, *identity(1));
  std::uint64_t ip_bytes = 0;
  for (const auto& p : packets) ip_bytes += p.size();
  // One batch, 32 packets, their IP bytes and the encoded size. The packets are 60 to 91 bytes
  // long, so the IP bytes are 32 × 60 + 496 = 2416; the frame's own size is counted separately.
  EXPECT_EQ(totals, (sender::BatchSendTotals{1, 32, ip_bytes, frame.size()}));

  auto decoded = mesh_vpn::wire::vpn_batch::decode(frame);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 32u);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_TRUE(std::ranges::equal((*decoded)[i], packets[i])) << i;
  // Reads the frame a second time through the schema with flatc, so a mistake that the project's
  // encoder and decoder had in common would still show.
  auto json = nlohmann::json::parse(support::flatc_json("vpn.fbs", frame, {.root_type = "VpnPacketBatch"}));
  ASSERT_EQ(json["packets"].size(), 32u);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(json["packets"][i]["data"].get<Bytes>(), packets[i]) << i;

  // Once the send is over, the batch must no longer count as selected, and a delivered one adds
  // nothing to the drops.
  auto s = f.queue->snapshot().value();
  EXPECT_EQ(s.selected_drops, 0u);
  EXPECT_EQ(s.selected_packets, 0u);
  EXPECT_EQ(f.runtime->packets_sent.load(), 32u);
  EXPECT_EQ(f.runtime->bytes_sent.load(), ip_bytes);
}

// In all three cases the 32 packets are lost and counted once as drops; what differs is the log
// line. A retired session is an expected end and logs at debug level, while an invalid session and
// an engine error warn.
TEST(SendBatch, AGuardEndingTheSendTellsARetiredSessionFromAnInvalidOne) {
  struct Case {
    const char* name;
    bool retire_during_send;
    bool valid;
    std::optional<VpnError> engine_failure;
    // A null text means that this line is not looked for.
    const char* debug;
    const char* warn;
  };
  for (const Case& c :
       {Case{"retired while sending", true, true, std::nullopt, "VPN batch dropped with its retired Home session", nullptr},
        Case{"invalid, not retired", false, false, std::nullopt, nullptr, "VPN batch send failed"},
        Case{"engine failure", false, true, VpnError::state("VPN send cancelled"), nullptr, "VPN batch send failed"}}) {
    Fixture f;
    f.fill(32, true);
    f.guard->valid = c.valid;
    f.engine->failure = c.engine_failure;
    if (c.retire_during_send) {
      // A token that nobody cancels, so the retirement alone can end this send.
      f.engine->hold = common::rt::CancellationToken();
      // Posted, not cancelled on the spot: the handler runs after the current one returns, and by
      // then the send has reached its hold. The retirement thus interrupts a send already under
      // way.
      f.engine->on_send = [&] { asio::post(f.context, [&] { f.guard->retirement.cancel(); }); };
    }
    auto totals = f.send(f.select());
    EXPECT_EQ(totals.batches, 1u) << c.name;  // a failed send still counts its batch
    EXPECT_EQ(totals.packets, 32u) << c.name;
    EXPECT_TRUE(f.engine->sent.empty()) << c.name;
    EXPECT_EQ(f.queue->snapshot().value().selected_drops, 32u) << c.name;
    EXPECT_EQ(f.runtime->snapshot().dropped_packets, 32u) << c.name;
    EXPECT_EQ(f.runtime->packets_sent.load(), 0u);
    if (c.debug) {
      EXPECT_EQ(f.count(c.debug, common::log::Level::Debug), 1u) << c.name;
    }
    if (c.warn) {
      EXPECT_EQ(f.count(c.warn, common::log::Level::Warn), 1u) << c.name;
    }
    EXPECT_EQ(f.count("VPN batch send failed", common::log::Level::Warn), c.warn ? 1u : 0u) << c.name;
    auto records = f.capture->records();
    // Finds the first record with an "error" field, whichever of the two messages it belongs to.
    // Both refusals of the guard carry the same text; an engine failure carries its own.
    auto line = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.field("error") != nullptr; });
    ASSERT_NE(line, records.end());
    EXPECT_EQ(line->target, "mesh_vpn::service::sender");
    EXPECT_EQ(*line->field("error"), c.engine_failure ? c.engine_failure->text() : "Home authorization needs to be renewed");
  }
}

// A send that needs no wait runs between the guard's two checks, with no watch of the guard's;
// a revocation that comes during it drops its outcome as the guarded send's would; a begun rest
// and a send that would wait run under the guard's watch; a guard without the checks gets every
// send through its watch.
TEST(SendBatch, ASendWithoutAWaitRunsBetweenTheGuardsChecksAndOnlyARestUnderItsWatch) {
  using Now = Engine::Now;
  // The three numbers are calls of the guard's immediate check, of its watch and of the engine's
  // immediate send. For "revoked during it" they are 2, 0, 1: the check passes, the send is made,
  // the second check refuses, and both packets count as dropped although the engine took the
  // frame. For "a rest to wait for" they are 1, 1, 1: after the first check the watch takes over
  // from the second.
  struct Case {
    const char* name;
    bool checks_now;
    Now now;
    bool revoked_during;
    bool valid_before;
    int checks, runs, now_calls;
    bool delivered;
  };
  for (const Case& c : {
           Case{"sent at once", true, Now::Done, false, true, 2, 0, 1, true},
           Case{"revoked during it", true, Now::Done, true, true, 2, 0, 1, false},
           Case{"invalid before", true, Now::Done, false, false, 1, 0, 0, false},
           Case{"a rest to wait for", true, Now::Rest, false, true, 1, 1, 1, true},
           Case{"it would wait", true, Now::None, false, true, 1, 1, 0, true},
           Case{"a guard without the checks", false, Now::Done, false, true, 0, 1, 0, true},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.fill(2, true);
    f.guard->checks_now = c.checks_now;
    f.guard->valid = c.valid_before;
    f.engine->now = c.now;
    if (c.revoked_during) f.engine->during_now = [&] { f.guard->retirement.cancel(); };
    auto totals = f.send(f.select());
    // The totals count what was tried, so they are 2 in refused cases as well; delivery shows in
    // packets_sent and the queue's drops.
    EXPECT_EQ(totals.packets, 2u);
    EXPECT_EQ(f.guard->checks, c.checks);
    EXPECT_EQ(f.guard->runs, c.runs);
    EXPECT_EQ(f.engine->now_calls, c.now_calls);
    EXPECT_EQ(f.runtime->packets_sent.load(), c.delivered ? 2u : 0u);
    EXPECT_EQ(f.queue->snapshot().value().selected_drops, c.delivered ? 0u : 2u);
    if (c.revoked_during) {
      EXPECT_EQ(f.count("VPN batch dropped with its retired Home session", common::log::Level::Debug), 1u);
    }
  }
}

// The host's guard around sends without a wait, with a revocation on another thread at the same
// moment: no send starts once the revocation has returned, and no batch that began after it is
// counted delivered.
TEST(SendBatch, NoSendWithoutAWaitStartsOnceARevocationOnAnotherThreadHasReturned) {
  namespace ha = mesh_vpn::admission::home_authorization;
  std::array<std::uint8_t, 16> ones{};
  ones.fill(1);
  ha::HomeGrant grant{.attempt_id = *mesh_vpn::HomeAttemptId::create(ones),
                      .session_id = *mesh_vpn::HomeSessionId::create(ones)};
  // The last argument makes the record active from the start, and the deadline an hour away keeps
  // expiry out of the test, leaving the revocation as the one thing that can end it.
  auto inner = ha::HomeAuthorizationInner::create(grant, {.deadline = ha::Clock::steady()->now() + std::chrono::hours(1)},
                                                  true);
  std::atomic<bool> revoke_returned{false};
  std::atomic<int> sends{0};
  // A plain int, unlike the two atomics: it is written and read on the sending thread alone, while
  // the others are shared with the revoking thread.
  int started_after = 0;
  // A local struct cannot capture the test's variables, so it reaches them through pointers set
  // below.
  struct Recording final : sender::VpnPayloadSender {
    std::atomic<bool>* revoke_returned;
    std::atomic<int>* sends;
    int* started_after;
    asio::awaitable<common::Result<void, VpnError>> send_vpn_payload(SharedBytes, Bytes) override {
      ADD_FAILURE() << "every send here completes without a wait";
      co_return common::Result<void, VpnError>();
    }
    common::rt::NowOrRest<common::Result<void, VpnError>> send_vpn_payload_now(SharedBytes, Bytes&) override {
      // Reads the flag at the very start of a send. If it is already set, the guard let a send
      // begin after revoke() had completed, and that is the violation counted here.
      if (revoke_returned->load()) ++*started_after;
      ++*sends;
      return common::rt::NowOrRest<common::Result<void, VpnError>>(std::in_place_index<1>);
    }
  };
  Fixture f;
  auto engine = std::make_shared<Recording>();
  engine->revoke_returned = &revoke_returned;
  engine->sends = &sends;
  engine->started_after = &started_after;
  auto guard = std::make_shared<mesh_vpn::service::AuthorizationSendGuard>();
  std::thread revoker([&] {
    while (sends.load() < 50) std::this_thread::yield();
    // revoke() is a coroutine, so this thread runs it on a context of its own, in parallel with
    // the sends on the test's thread. The wait for 50 sends before it puts the revocation in the
    // middle of the traffic.
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await inner->revoke();
      // Stored after the co_await, so seeing true means that the revocation has completed, not
      // merely begun.
      revoke_returned.store(true);
    }, asio::detached);
    io.run();
  });
  int delivered_after = 0, batches_after = 0;
  // The bound only keeps a revocation that never lands from looping forever; normally the loop
  // ends at the hundredth batch begun after it.
  for (int round = 0; round < 1'000'000; ++round) {
    // Read before the packet is even queued, so a batch marked `after` lies wholly behind the
    // revocation. One that starts with false may be overtaken by it and end either way; such
    // batches are not judged.
    const bool after = revoke_returned.load();
    sender::QueuedPacket p;
    p.data = udp4(60, 5000, 6000, static_cast<std::uint32_t>(round));
    p.enqueued_at = f.clock->now();
    p.destination = identity(1);
    p.context = inner;
    p.flow.protocol = 17;
    ASSERT_TRUE(sender::flow_queue::insert(*f.queue, std::move(p)));
    const auto sent_before = f.runtime->packets_sent.load();
    auto totals = run(f.context, sender::send_batch(engine, guard, f.runtime, f.select()));
    ASSERT_TRUE(totals);
    if (after) {
      ++batches_after;
      // Adds 1 when the delivered count moved during this batch, which after the revocation must
      // not happen.
      delivered_after += f.runtime->packets_sent.load() != sent_before;
      if (batches_after == 100) break;
    }
  }
  revoker.join();
  EXPECT_EQ(batches_after, 100) << "the revocation returned while the sends went on";
  EXPECT_EQ(started_after, 0);
  EXPECT_EQ(delivered_after, 0);
}

// The host's guard around a send without a wait, one record read for both checks: what it
// finds decides, with the batch's live session when that is the same record's handle and the
// record's own state otherwise.
TEST(SendBatch, TheHostsGuardLetsASendWithoutAWaitGoOnlyWhileTheRecordItReadHolds) {
  namespace ha = mesh_vpn::admission::home_authorization;
  std::array<std::uint8_t, 16> ones{};
  ones.fill(1);
  const ha::HomeGrant grant{.attempt_id = *mesh_vpn::HomeAttemptId::create(ones),
                            .session_id = *mesh_vpn::HomeSessionId::create(ones)};
  const auto soon = ha::Clock::steady()->now() + std::chrono::hours(1);
  // The two records differ in their last argument alone: `live` is active, `inactive` is not.
  auto live = ha::HomeAuthorizationInner::create(grant, {.deadline = soon}, true);
  auto inactive = ha::HomeAuthorizationInner::create(grant, {.deadline = soon}, false);
  // `context` is the record the batch was queued under, `live_session` the extra handle that
  // travels with it. The last case matters most: a live handle of another record must not lend its
  // validity to an inactive one.
  struct Case {
    const char* name;
    sender::AuthorizationHandle context;
    std::shared_ptr<const void> live_session;
    bool delivered;
  } cases[] = {
      {"a live record", live, nullptr, true},
      {"a record not yet active", inactive, nullptr, false},
      {"a handle that is no record", std::make_shared<Authorization>(), nullptr, false},
      {"a live record with its own handle as the live session", live, std::make_shared<ha::HomeAuthorization>(live),
       true},
      {"an inactive record with another record's handle as the live session", inactive,
       std::make_shared<ha::HomeAuthorization>(live), false},
  };
  auto guard = std::make_shared<mesh_vpn::service::AuthorizationSendGuard>();
  for (const auto& c : cases) {
    Fixture f;
    // The engine would deliver at once, so a missing frame can only come from the guard's refusal.
    f.engine->now = Engine::Now::Done;
    sender::QueuedPacket p;
    p.data = udp4(60, 5000, 6000);
    p.enqueued_at = f.clock->now();
    p.destination = identity(1);
    p.context = c.context;
    p.context_extra = c.live_session;
    p.flow.protocol = 17;
    ASSERT_TRUE(sender::flow_queue::insert(*f.queue, std::move(p)));
    auto totals = run(f.context, sender::send_batch(f.engine, guard, f.runtime, f.select()));
    ASSERT_TRUE(totals) << c.name;
    EXPECT_EQ(f.runtime->packets_sent.load(), c.delivered ? 1u : 0u) << c.name;
    EXPECT_EQ(f.engine->sent.size(), c.delivered ? 1u : 0u) << c.name << ": a refused send never starts";
  }
}

TEST(SendBatch, ABatchWithoutAuthorizationGoesWithoutTheGuard) {
  Fixture f;
  f.fill(3, false);
  f.guard->valid = false;  // would refuse, but is not asked
  f.send(f.select());
  EXPECT_EQ(f.engine->sent.size(), 1u);
  EXPECT_EQ(f.runtime->packets_sent.load(), 3u);
}

// Packets whose digest the packet-path trace samples.
Bytes sampled(std::uint32_t i) {
  // Searches for a tag whose packet falls into the sample. The tag is i shifted up by 12 bits with
  // the salt in the low bits: i = 3 starts at 12288 and has 4096 tries before reaching the range
  // of i = 4. Packets of different i therefore stay distinct.
  for (std::uint32_t salt = 0;; ++salt) {
    auto p = udp4(80, 5000, 6000, i << 12 | salt);
    if (relay_lib::telemetry::packet_path::is_sampled(common::Blake3::hash(p))) return p;
  }
}

TEST(SendBatch, TheMembersAreTracedWhileTheRecordBudgetLasts) {
  namespace packet_path = relay_lib::telemetry::packet_path;
  Fixture f;
  // Everything but the packet-path target is off, so the trace records are captured without the
  // other log lines.
  common::log::install(*common::log::Filter::parse("off,vantorlink::packet_path=trace"), {f.capture});
  // Leaves room for three more records. All 32 packets are sampled, so the budget and not the
  // sampling limits the output.
  packet_path::testing::set_record_counter(packet_path::kRecordLimit - 3);
  f.fill(32, true, sampled);
  f.send(f.select());
  // The counter outlives the fixture; without the reset, later tests in this process would start
  // with the budget used up.
  packet_path::testing::set_record_counter(0);
  std::vector<common::log::CaptureSink::Record> members;
  for (const auto& r : f.capture->records()) {
    if (r.field("stage") && *r.field("stage") == "vpn_batch_member") members.push_back(r);
  }
  ASSERT_EQ(members.size(), 3u);
  const auto& frame = f.engine->sent.at(0).second;
  // The budget goes to the first members in batch order. Each record names the whole frame by the
  // hash of its encoded bytes, which ties the members to the batch they left in.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(*members[i].field("member_index"), std::to_string(i));
    EXPECT_EQ(*members[i].field("batch_digest"), common::hex::encode(common::Blake3::hash(frame)));
    EXPECT_EQ(*members[i].field("packet_count"), "32");
    EXPECT_EQ(*members[i].field("encoded_bytes"), std::to_string(frame.size()));
    EXPECT_EQ(*members[i].field("fingerprint_stage"), "after_queue_codel");
  }
}

// --- the packet-enqueue task ------------------------------------------------------------------

struct Reader final : sender::OutboundPacketReader {
  std::deque<sender::ReadOutcome> script;
  asio::awaitable<sender::ReadOutcome> read_device(const common::rt::CancellationToken&,
                                                   std::span<std::uint8_t> buffer) override {
    // An exhausted script reads as a cancellation, which ends the enqueue task without an error. A
    // test thus ends its run just by queueing no more packets.
    if (script.empty()) co_return sender::ReadCancelled{};
    auto next = std::move(script.front());
    script.pop_front();
    // For this form `owned` merely carries the bytes inside the script. They are copied into the
    // task's buffer and cleared from the packet, so the task has to take them from the buffer,
    // using `length`.
    if (auto* p = std::get_if<sender::DevicePacket>(&next); p && p->form == sender::DevicePacket::Form::InReadBuffer) {
      std::ranges::copy(p->owned, buffer.begin());  // the device wrote its bytes into the buffer
      p->owned.clear();
    }
    co_return next;
  }
};

// Packets to 10.0.0.66 have no destination; every other one goes to identity 1.
struct Destinations final : sender::TunnelDestinations {
  int asked = 0;
  asio::awaitable<common::Result<SharedBytes, VpnError>> tunnel_destination(const sender::InspectedPacket& p,
                                                                     const sender::PacketOrigin&) override {
    // Counted before the answer, so refused lookups are included.
    ++asked;
    if (p.destination == boost::asio::ip::make_address("10.0.0.66")) {
      co_return std::unexpected(VpnError::security("no destination identity for the tunnel address"));
    }
    co_return identity(1);
  }
};

struct Task {
  Fixture f;
  std::shared_ptr<Reader> reader = std::make_shared<Reader>();
  std::shared_ptr<Destinations> destinations = std::make_shared<Destinations>();
  int inspected = 0;

  // Simple checks in place of the real inspection, capturing `this` to count calls. The size is
  // tested against the MTU first, then the version nibble; addresses are read without verifying
  // the checksum, so tests may alter header bytes freely. The flow key has no ports, so UDP
  // packets between the same two addresses get the same key.
  sender::PacketChecks checks() {
    return {.inspect = [this](std::span<const std::uint8_t> bytes,
                              std::uint16_t mtu) -> common::Result<sender::InspectedPacket, VpnError> {
              ++inspected;
              if (bytes.size() > mtu) {
                return std::unexpected(VpnError::packet(fmt::format("length {} exceeds MTU {}", bytes.size(), mtu)));
              }
              if (bytes.size() < 20 || bytes[0] >> 4 != 4) return std::unexpected(VpnError::packet("unknown IP version"));
              return summary(bytes);
            },
            .flow_key = [](const sender::InspectedPacket& p) {
              return sender::PacketFlowKey{.ports = {}, .protocol = 17, .source = p.source, .destination = p.destination};
            }};
  }
  // Source and destination sit at offsets 12 and 16 of the IPv4 header. The summary's `bytes` is a
  // view, so the packet must outlive it, and at least 20 bytes are required, which inspect()
  // checks before calling.
  static sender::InspectedPacket summary(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 4> src{}, dst{};
    std::copy_n(bytes.begin() + 12, 4, src.begin());
    std::copy_n(bytes.begin() + 16, 4, dst.begin());
    return {.length = bytes.size(),
            .source = boost::asio::ip::address_v4(src),
            .destination = boost::asio::ip::address_v4(dst),
            .bytes = bytes};
  }
  void raw(Bytes bytes, sender::DevicePacket::Form form = sender::DevicePacket::Form::Owned) {
    sender::DevicePacket p;
    p.form = form;
    // The length is taken before the bytes are moved away.
    p.length = bytes.size();
    p.owned = std::move(bytes);
    reader->script.emplace_back(std::move(p));
  }
  // The token is never cancelled, so the task ends when the script runs out or a scripted read
  // fails. Each call is a new task on the same queue and status.
  common::Result<void, VpnError> run_task(std::uint16_t mtu = 1500) {
    return run(f.context, sender::enqueue_packets({reader, destinations, checks()}, f.queue,
                                                  common::rt::CancellationToken(), f.runtime, mtu));
  }
};

// Refusals alternate between inspection and missing destination, 500 of each. All 1000 are
// counted, yet the two kinds share one warning allowance, so a single line appears, of the kind
// that was refused first.
TEST(EnqueuePackets, RefusedPacketsAreAllCountedAndWarnedAboutOnceASecond) {
  Task t;
  for (int i = 0; i < 1000; ++i) {
    auto p = udp4(60, 5000, 6000);
    if (i % 2 == 0) {
      // The high nibble becomes 5, which is not IP version 4.
      p[0] = 0x50;  // inspection refuses it
    } else {
      p[19] = 66;  // no destination
    }
    t.raw(std::move(p));
  }
  ASSERT_TRUE(t.run_task());
  EXPECT_EQ(t.f.runtime->snapshot().dropped_packets, 1000u);
  EXPECT_EQ(t.f.count("local tunnel packet dropped", common::log::Level::Warn) +
                t.f.count("local tunnel policy drop", common::log::Level::Warn),
            1u);
  EXPECT_EQ(t.f.count("local tunnel packet dropped", common::log::Level::Warn), 1u);  // the first came first

  // A task warns at once for its first refusal.
  auto p = udp4(60, 5000, 6000);
  p[19] = 66;
  t.raw(std::move(p));
  // The allowance belongs to a task and not to the process: the new task warns straight away even
  // though the previous one has just warned.
  ASSERT_TRUE(t.run_task());
  EXPECT_EQ(t.f.count("local tunnel policy drop", common::log::Level::Warn), 1u);
}

TEST(EnqueuePackets, QueuesPacketsWithTheirClassInDeviceOrder) {
  Task t;
  // Port 53 on either side puts a packet in class 1. This one also arrives through the read
  // buffer, so the content check on the DNS batch below covers that form as well.
  t.raw(udp4(60, 5000, 53), sender::DevicePacket::Form::InReadBuffer);  // DNS query: class 1
  t.raw(udp4(60, 53, 5000));                                              // DNS answer: class 1
  t.raw(udp4(60, 5000, 6000));                                            // class 0
  auto parsed = std::make_shared<const Bytes>(udp4(70, 5000, 6001));
  sender::DevicePacket p;
  // This form brings its summary and an authorization along, so the task can queue the shared
  // bytes without inspecting them.
  p.form = sender::DevicePacket::Form::Parsed;
  p.shared = parsed;
  p.summary = Task::summary(*parsed);
  p.context = t.f.authorization;
  t.reader->script.emplace_back(std::move(p));
  t.raw(udp4(1600, 1, 2));  // longer than the MTU: inspected and refused
  ASSERT_TRUE(t.run_task());
  // Three raw packets within the MTU and the 1600-byte one, which is refused; the parsed packet
  // adds nothing.
  EXPECT_EQ(t.inspected, 4);  // the parsed packet within the MTU is not inspected again
  EXPECT_EQ(t.f.count("local tunnel packet dropped", common::log::Level::Warn), 1u);
  auto s = t.f.queue->snapshot().value();
  EXPECT_EQ(s.queued_packets, 4u);
  auto dns = sender::flow_queue::select_batch(t.f.queue, 1, t.f.runtime).value();
  ASSERT_TRUE(dns);
  ASSERT_EQ(dns->packets.size(), 2u);
  EXPECT_EQ(dns->packets[0], udp4(60, 5000, 53));
  auto bulk = t.f.select();
  ASSERT_TRUE(bulk);
  EXPECT_EQ(bulk->packets.size(), 1u);  // the authorized packet is another flow of another batch
  // The comma releases the first batch before the next is selected, so the two are never held
  // together.
  auto authorized = (bulk.reset(), t.f.select());
  ASSERT_TRUE(authorized);
  EXPECT_EQ(authorized->context, t.f.authorization);
  EXPECT_EQ(authorized->packets[0], *parsed);
}

// The packet read before the error stays queued and the one scripted after it is never read, which
// leaves one in the queue.
TEST(EnqueuePackets, ADeviceReadErrorEndsTheTask) {
  Task t;
  t.raw(udp4(60, 5000, 6000));
  t.reader->script.emplace_back(VpnError::tun("adapter went away"));
  t.raw(udp4(60, 5000, 6000));
  auto ended = t.run_task();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "TUN device error: adapter went away");
  EXPECT_EQ(t.f.queue->snapshot().value().queued_packets, 1u);
}


// --- the selection loops ----------------------------------------------------------------------

// Holds every send except to `free_destination` until `release` is cancelled.
struct HeldEngine final : sender::VpnPayloadSender {
  SharedBytes free_destination = identity(99);
  common::rt::CancellationToken release;
  std::size_t started = 0;
  std::vector<Bytes> sent_to;
  // Null by default, in which case no send throws.
  SharedBytes throwing;  // a send to it throws
  asio::awaitable<common::Result<void, VpnError>> send_vpn_payload(SharedBytes destination, Bytes) override {
    // Counts every send that begins, including those that then throw or are held; `sent_to` lists
    // those that completed. The gap between the two shows the sends still waiting, aborted or
    // failed.
    ++started;
    if (throwing && *destination == *throwing) throw std::runtime_error("send blew up");
    if (*destination != *free_destination) co_await release.cancelled();
    sent_to.push_back(*destination);
    co_return common::Result<void, VpnError>();
  }
};

struct Loops {
  Fixture f;
  std::shared_ptr<HeldEngine> engine = std::make_shared<HeldEngine>();
  common::rt::CancellationToken token;
  // Indexed by traffic class; empty while that class's loop is still running.
  std::array<std::optional<common::Result<void, VpnError>>, 2> ended;

  // Spawning does not run the loop; it advances only while the test drives the context. An
  // exception out of the loop surfaces through that drive.
  void start(std::uint8_t cls) {
    asio::co_spawn(f.context, sender::select_loop({engine, f.guard}, f.queue, token, f.runtime, cls),
                   [this, cls](std::exception_ptr e, common::Result<void, VpnError> r) {
                     if (e) std::rethrow_exception(e);
                     ended[cls].emplace(std::move(r));
                   });
  }
  // The packet carries no context, so its send skips the guard. Packets to different peers go out
  // as separate batches, so the tests count peers as batches.
  void offer(SharedBytes destination, Bytes packet, std::uint8_t cls) {
    sender::QueuedPacket p;
    p.data = std::move(packet);
    p.enqueued_at = f.clock->now();
    p.destination = std::move(destination);
    p.traffic_class = cls;
    p.flow.protocol = 17;
    ASSERT_EQ(sender::flow_queue::insert(*f.queue, std::move(p)).value(), 0u);
  }
  // Runs the handlers until `done` holds (bounded).
  bool drive(const std::function<bool()>& done) {
    // Runs everything ready and, if nothing was, waits up to 5 ms for one handler. The 10,000
    // passes bound the idle waiting to about 50 s, after which the caller's ASSERT reports the
    // unmet condition.
    for (int i = 0; i < 10'000 && !done(); ++i) {
      if (f.context.poll() == 0) f.context.run_one_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  // Runs until nothing is ready to run.
  void settle() {
    // Takes three polls in a row without a handler as quiet. It does not wait for timers, so it
    // suits checks that nothing further happens.
    for (int quiet = 0; quiet < 3;) quiet = f.context.poll() == 0 ? quiet + 1 : 0;
  }
  std::vector<common::log::CaptureSink::Record> stopped_lines() const {
    std::vector<common::log::CaptureSink::Record> lines;
    for (auto& r : f.capture->records())
      if (r.message == "VPN packet batching stopped") lines.push_back(r);
    return lines;
  }
};

TEST(SelectLoop, SixteenHeldSendsStopTheClassWhileDnsStillLeavesAndCancellationCountsWhatCompleted) {
  Loops l;
  l.start(1);
  l.start(0);
  // Seventeen peers with one packet each make seventeen batches, one more than a class may have in
  // flight.
  for (std::uint8_t d = 1; d <= 17; ++d) l.offer(identity(d), udp4(60, 5000, 6000, d), 0);
  ASSERT_TRUE(l.drive([&] { return l.engine->started >= 16; }));
  // Nothing more to run: the 17th batch stays queued while 16 sends wait for their streams.
  l.settle();
  EXPECT_EQ(l.engine->started, 16u);
  EXPECT_EQ(l.f.queue->snapshot().value().queued_packets, 1u);

  // Class 1 has its own places, so the sixteen held sends of class 0 do not keep this packet back.
  l.offer(identity(99), udp4(60, 53, 5000, 1), 1);  // a DNS answer
  ASSERT_TRUE(l.drive([&] { return l.engine->sent_to.size() == 1; }));
  EXPECT_EQ(l.engine->sent_to[0], *identity(99));

  // Cancelled while sixteen sends are held: the loops must drop them and still end with success.
  l.token.cancel();
  ASSERT_TRUE(l.drive([&] { return l.ended[0] && l.ended[1]; }));
  EXPECT_TRUE(*l.ended[0]);
  EXPECT_TRUE(*l.ended[1]);
  auto lines = l.stopped_lines();
  ASSERT_EQ(lines.size(), 2u);  // one per loop
  // A multiset, because the order in which the two loops end is not fixed. "0" is class 0, where
  // no send completed, and "1" is the DNS loop's single packet.
  std::multiset<std::string> batches{*lines[0].field("batches"), *lines[1].field("batches")};
  EXPECT_EQ(batches, (std::multiset<std::string>{"0", "1"}));  // the held sends never completed
  for (auto& line : lines) {
    if (*line.field("batches") == "1") {
      EXPECT_EQ(*line.field("ip_bytes"), "60");
    }
  }
  EXPECT_EQ(l.engine->sent_to.size(), 1u);  // the aborted sends sent nothing
  EXPECT_TRUE(l.f.queue->is_stopped().value());
}

TEST(SelectLoop, AFinishedSendFreesItsPlaceForTheNextBatch) {
  Loops l;
  l.start(0);
  for (std::uint8_t d = 1; d <= 17; ++d) l.offer(identity(d), udp4(60, 5000, 6000, d), 0);
  l.offer(identity(99), udp4(60, 5000, 6000, 99), 0);  // 18th batch, to a peer that answers at once
  ASSERT_TRUE(l.drive([&] { return l.engine->started >= 16; }));
  // Ends the held sends together; each gives its place back, so the batches still queued can go
  // out too. All 18 then count, one packet each.
  l.engine->release.cancel();
  ASSERT_TRUE(l.drive([&] { return l.engine->sent_to.size() == 18; }));
  l.token.cancel();
  ASSERT_TRUE(l.drive([&] { return l.ended[0].has_value(); }));
  auto lines = l.stopped_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].field("batches"), "18");
  EXPECT_EQ(*lines[0].field("packets"), "18");
}

TEST(SelectLoop, AQueueStoppedElsewhereEndsTheLoopWithoutItsLine) {
  Loops l;
  l.start(0);
  // The stop has to meet a loop that is already waiting for work, not one that has yet to start.
  l.settle();  // the loop waits for its class
  l.f.queue->stop();
  ASSERT_TRUE(l.drive([&] { return l.ended[0].has_value(); }));
  EXPECT_TRUE(*l.ended[0]);
  // The loop returns success but writes no summary; that line belongs to an end by the loop's own
  // token.
  EXPECT_TRUE(l.stopped_lines().empty());
}

TEST(SelectLoop, AClassOnePacketWakesOnlyTheDnsLoop) {
  Loops l;
  l.start(0);
  l.engine->free_destination = identity(5);
  l.offer(identity(5), udp4(60, 5000, 53), 1);
  l.settle();
  EXPECT_EQ(l.engine->started, 0u);  // the class-0 loop does not take it
  // The packet was queued before this loop existed, so the loop must look at the queue when it
  // starts and not just wait for a new arrival.
  l.start(1);
  ASSERT_TRUE(l.drive([&] { return l.engine->sent_to.size() == 1; }));
  l.token.cancel();
  ASSERT_TRUE(l.drive([&] { return l.ended[0] && l.ended[1]; }));
}

TEST(SelectLoop, ASendThatThrowsCountsForNothingAndTheNextBatchesStillGo) {
  Loops l;
  l.engine->throwing = identity(7);
  l.start(0);
  l.offer(identity(7), udp4(60, 5000, 6000, 7), 0);
  ASSERT_TRUE(l.drive([&] { return l.engine->started == 1; }));
  // Its place is free again: more batches than places still all leave, one after another.
  for (std::uint32_t n = 0; n < 20; ++n) {
    // Twenty batches one after another, more than the sixteen places; each must have left before
    // the next is offered, so finished sends have to give their places back.
    l.offer(identity(99), udp4(60, 5000, 6000, 100 + n), 0);
    ASSERT_TRUE(l.drive([&] { return l.engine->sent_to.size() == n + 1; }));
  }
  l.offer(identity(7), udp4(60, 5000, 6000, 8), 0);  // and a second throw changes nothing
  // 1 throw, 20 sends and this second throw make 22 starts.
  ASSERT_TRUE(l.drive([&] { return l.engine->started == 22; }));
  l.offer(identity(99), udp4(60, 5000, 6000, 200), 0);
  ASSERT_TRUE(l.drive([&] { return l.engine->sent_to.size() == 21; }));
  l.token.cancel();
  ASSERT_TRUE(l.drive([&] { return l.ended[0].has_value(); }));
  EXPECT_TRUE(*l.ended[0]);
  auto lines = l.stopped_lines();
  ASSERT_EQ(lines.size(), 1u);
  // 20 sends and the last one; the two that threw are not among the completed batches.
  EXPECT_EQ(*lines[0].field("batches"), "21");
}

// A mesh send with an answer on the caller's turn, by destination: sent at once, begun with a
// rest held until `release` (peers 1 and 2), or a throw (peer 7). Its waiting form sends at once.
struct TurnEngine final : sender::VpnPayloadSender {
  SharedBytes throwing = identity(7);
  common::rt::CancellationToken release;
  std::vector<Bytes> sent_to;
  // Tell which form the loop used: `now_calls` includes the throwing calls, and `waiting_calls`
  // must stay 0 as long as the immediate form always gives an answer.
  int now_calls = 0, waiting_calls = 0;
  asio::awaitable<common::Result<void, VpnError>> send_vpn_payload(SharedBytes destination, Bytes) override {
    ++waiting_calls;
    sent_to.push_back(*destination);
    co_return common::Result<void, VpnError>();
  }
  common::rt::NowOrRest<common::Result<void, VpnError>> send_vpn_payload_now(SharedBytes destination,
                                                                             Bytes& payload) override {
    using Out = common::rt::NowOrRest<common::Result<void, VpnError>>;
    ++now_calls;
    if (*destination == *throwing) throw std::runtime_error("send blew up");
    // Taken for both outcomes below: once the send is done or begun, the caller has no frame left
    // to send a second time.
    Bytes taken = std::move(payload);
    if (*destination != *identity(1) && *destination != *identity(2)) {
      sent_to.push_back(*destination);
      return Out(std::in_place_index<1>);
    }
    // The rest looks up `release` when it first runs, so a test that wants a send held must have a
    // token in place that is not yet cancelled.
    auto rest = [](TurnEngine& self, Bytes to) -> asio::awaitable<common::Result<void, VpnError>> {
      co_await self.release.cancelled();
      self.sent_to.push_back(std::move(to));
      co_return common::Result<void, VpnError>();
    };
    return Out(std::in_place_index<2>, rest(*this, *destination));
  }
};

// A batch whose send needs no wait goes on the loop's own turn; one begun there that waits, and
// what is selected behind it, finish on senders. Each goes once or, given up with the loop, not
// at all, retired undelivered; a send that throws on the loop's turn counts for nothing.
TEST(SelectLoop, ASendOnTheLoopsTurnGoesOnceAndOneBegunThereFinishesOnASenderOrNotAtAll) {
  Fixture f;
  auto engine = std::make_shared<TurnEngine>();
  common::rt::CancellationToken token;
  std::optional<common::Result<void, VpnError>> ended;
  asio::co_spawn(f.context, sender::select_loop({engine, f.guard}, f.queue, token, f.runtime, 0),
                 [&](std::exception_ptr e, common::Result<void, VpnError> r) {
                   if (e) std::rethrow_exception(e);
                   ended.emplace(std::move(r));
                 });
  std::uint32_t tag = 0;
  // A new tag for each packet, one packet per batch as long as each is drained or addressed to
  // another peer. There is no context, so the guard plays no part.
  auto offer = [&](std::uint8_t d) {
    sender::QueuedPacket p;
    p.data = udp4(60, 5000, 6000, ++tag);
    p.enqueued_at = f.clock->now();
    p.destination = identity(d);
    p.flow.protocol = 17;
    ASSERT_EQ(sender::flow_queue::insert(*f.queue, std::move(p)).value(), 0u);
  };
  auto drive = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 10'000 && !done(); ++i)
      if (f.context.poll() == 0) f.context.run_one_for(std::chrono::milliseconds(5));
    return done();
  };
  auto settle = [&] {
    for (int quiet = 0; quiet < 3;) quiet = f.context.poll() == 0 ? quiet + 1 : 0;
  };
  auto sent = [&](std::uint8_t d) {
    return static_cast<std::size_t>(std::ranges::count(engine->sent_to, *identity(d)));
  };

  // Each send completes before the next is offered, so all five find nothing in flight and raise
  // now_calls to 5.
  for (int i = 0; i < 5; ++i) {
    offer(99);
    ASSERT_TRUE(drive([&] { return sent(99) == static_cast<std::size_t>(i + 1); }));
  }
  offer(7);  // throws on the loop's turn
  // The sixth call is the one that throws. The loop must survive it, which the following sends
  // prove.
  ASSERT_TRUE(drive([&] { return engine->now_calls == 6; }));
  offer(1);  // begun, then held
  ASSERT_TRUE(drive([&] { return engine->now_calls == 7; }));
  offer(98);  // behind a send in flight: a sender's
  offer(97);
  // Peers 98 and 97 overtake the held send to peer 1: one waiting send does not block the batches
  // behind it.
  ASSERT_TRUE(drive([&] { return sent(98) == 1 && sent(97) == 1; }));
  settle();
  EXPECT_EQ(sent(1), 0u);
  engine->release.cancel();
  ASSERT_TRUE(drive([&] { return sent(1) == 1; }));
  EXPECT_EQ(engine->waiting_calls, 0);  // every send went by its answer on the turn it was tried

  // Begun and held again on the loop's turn, and one begun on a sender behind it; then the run
  // ends: neither goes.
  engine->release = common::rt::CancellationToken();
  // A cancelled token stays cancelled, hence the fresh one set above; with it peer 1 is held
  // again. This is call 10: six up to the throw, then peers 1, 98 and 97.
  offer(1);
  ASSERT_TRUE(drive([&] { return engine->now_calls == 10; }));
  offer(2);
  ASSERT_TRUE(drive([&] { return engine->now_calls == 11; }));
  settle();
  token.cancel();
  ASSERT_TRUE(drive([&] { return ended.has_value(); }));
  settle();
  ASSERT_TRUE(*ended);
  // Still the one delivery from the first round; the second send to peer 1 was given up with the
  // loop.
  EXPECT_EQ(sent(1), 1u);
  EXPECT_EQ(sent(2), 0u);
  // Five to peer 99, one each to 98 and 97, and the first to peer 1. packets_sent must agree, so
  // the abandoned sends were not counted as delivered.
  EXPECT_EQ(engine->sent_to.size(), 8u);
  EXPECT_EQ(f.runtime->packets_sent.load(), 8u);
  const auto snapshot = f.queue->snapshot().value();
  EXPECT_EQ(snapshot.selected_packets, 0u);  // every selected batch was retired
  EXPECT_EQ(snapshot.selected_drops, 3u);    // the throw's and the two given up
  std::optional<std::string> batches;
  for (const auto& r : f.capture->records())
    if (auto* b = r.field("batches"); b && r.message == "VPN packet batching stopped") batches = *b;
  EXPECT_EQ(batches, std::optional<std::string>("8"));
}

// Sends that end on other threads while another thread keeps queueing: every packet leaves once.
struct PoolEngine final : sender::VpnPayloadSender {
  // Counts sends begun, not finished. fetch_add returns the old value, so the first, third, fifth
  // and so on take the delay.
  std::atomic<std::size_t> sent{0};
  asio::awaitable<common::Result<void, VpnError>> send_vpn_payload(SharedBytes, Bytes) override {
    // Half the sends wait a turn of the pool, so that they end out of order and off the loop's thread.
    if (sent.fetch_add(1) % 2 == 0) {
      asio::steady_timer turn(co_await asio::this_coro::executor, std::chrono::microseconds(50));
      co_await turn.async_wait(asio::use_awaitable);
    }
    co_return common::Result<void, VpnError>();
  }
};

TEST(SelectLoop, PacketsQueuedFromAnotherThreadAllLeaveOnceOnAThreadPool) {
  Fixture f;
  auto engine = std::make_shared<PoolEngine>();
  common::rt::CancellationToken token;
  asio::thread_pool pool(4);
  // The result is set on a pool thread, so it reaches the test through a promise instead of a
  // plain variable.
  std::promise<common::Result<void, VpnError>> ended;
  asio::co_spawn(pool, sender::select_loop({engine, f.guard}, f.queue, token, f.runtime, 0),
                 [&](std::exception_ptr e, common::Result<void, VpnError> r) {
                   if (e) std::rethrow_exception(e);
                   ended.set_value(std::move(r));
                 });
  constexpr std::uint32_t kPackets = 400;
  for (std::uint32_t n = 0; n < kPackets; ++n) {
    sender::QueuedPacket p;
    p.data = udp4(60, 5000, 6000, n);
    p.enqueued_at = f.clock->now();
    // 400 packets over 50 peers are 8 for each.
    p.destination = identity(static_cast<std::uint8_t>(n % 50));  // many peers: batches stay small
    p.flow.protocol = 17;
    // A source port of its own puts every packet in a flow of its own, so even packets to the same
    // peer are spread over separate flows.
    p.flow.ports = std::pair<std::uint16_t, std::uint16_t>(static_cast<std::uint16_t>(n), 6000);
    ASSERT_TRUE(sender::flow_queue::insert(*f.queue, std::move(p)));
    // Gives the pool a chance to select while packets are still coming in, so that queueing and
    // sending overlap.
    if (n % 8 == 0) std::this_thread::yield();
  }
  // Bounded: the queue is empty and every send reported once it has been drained.
  for (int i = 0; i < 20'000; ++i) {
    // An empty queue alone is not enough, since selected packets may still be on their way. The
    // loop waits at least 20 s in all before giving up, and the check below then fails.
    if (f.queue->snapshot().value().queued_packets == 0 && f.runtime->packets_sent.load() == kPackets) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(f.runtime->packets_sent.load(), kPackets);
  token.cancel();
  auto future = ended.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(future.get());
  // By now the loop has ended, so joining waits just for work left on the pool; counting again
  // afterwards would reveal a packet sent late or twice.
  pool.join();
  EXPECT_EQ(f.runtime->packets_sent.load(), kPackets);  // none went twice
  std::uint64_t packets = 0;
  for (const auto& r : f.capture->records())
    if (r.message == "VPN packet batching stopped") packets = std::stoull(*r.field("packets"));
  // The cancellation comes first: a send that ended just before it may go uncounted (at most one
  // per place, and a batch holds packets of one peer: 400 packets to 50 peers).
  EXPECT_LE(packets, kPackets);
  // With the 16 places seen in the tests above and 8 packets to a peer, at most 128 packets may be
  // missing from the line, so it must report at least 272 of the 400.
  EXPECT_GE(packets + sender::kSendsInFlight * (kPackets / 50), kPackets);
}

}  // namespace service_sender_test
