/*
 * Covers a queued send from its first size and expiry checks to the count of live members. Members
 * wait in a queue under their destination key; next_batch takes a group for one destination and
 * holds that destination back until finish is called. Members whose requester has dropped its
 * receiver are left out, both when a batch is formed and when it is pruned later. Times are passed
 * in as arguments, so no test has to sleep.
 */
#include "relay_lib/transport/batched_uni_sender/members.h"

#include <thread>

#include <gtest/gtest.h>

namespace transport_members_test {
using namespace relay_lib::transport::batched_uni_sender;
using relay_lib::transport::SendError;
using Kind = SendError::Kind;
using namespace std::chrono_literals;
namespace oneshot = common::rt::oneshot;

// Members with their requesters' receivers, which a test may drop.
struct Fixture {
  // Receivers stand in the order of the member() calls, so replacing entry i abandons the i-th
  // member made. Keeping them here keeps the other requesters present.
  std::vector<oneshot::Receiver<MemberResult>> receivers;
  // Members made without a key share one destination. Both offsets start at zero, so a new
  // member's remaining() equals its size.
  QueuedMember member(std::size_t size, DestinationKey key = {}, std::uint8_t fill = 1) {
    auto [tx, rx] = oneshot::channel<MemberResult>();
    receivers.push_back(std::move(rx));
    return QueuedMember{{std::make_shared<const std::vector<std::uint8_t>>(size, fill), 0}, 0, std::nullopt,
                        std::move(tx), key, std::nullopt};
  }
};

// Keeps batch order, so comparing the result checks the sequence as well as the sizes.
std::vector<std::size_t> sizes(const Batch& batch) {
  std::vector<std::size_t> out;
  for (const auto& m : batch.members) out.push_back(m.remaining());
  return out;
}

TEST(SendChecks, PayloadSizeAndExpiry) {
  EXPECT_EQ(check_payload_size(0).error().kind, Kind::EmptyPayload);
  EXPECT_EQ(check_payload_size(0).error().text(), "empty batch sender payload");
  EXPECT_TRUE(check_payload_size(1));
  EXPECT_TRUE(check_payload_size(1'049'088));
  EXPECT_EQ(check_payload_size(1'049'089).error().text(), "batch sender payload exceeds receive limit");

  auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(check_not_expired(std::nullopt, now));
  EXPECT_TRUE(check_not_expired(now + 1ns, now));
  // An expiry equal to now already counts as passed; one nanosecond later is still valid.
  EXPECT_EQ(check_not_expired(now, now).error().text(), "signed packet expired before transport emission");
  // A missing expiry sets no bound, so the other time wins.
  EXPECT_EQ(earliest_expiry(now, std::nullopt), now);
  EXPECT_EQ(earliest_expiry(now, now - 1s), now - 1s);
  EXPECT_EQ(earliest_expiry(now, now + 1s), now);
  // A passed expiry takes precedence over the caller's text; the timeout is reported only while
  // the expiry is still ahead.
  EXPECT_EQ(check_expiry_or(now, "batch sender direct send timed out", now).kind, Kind::Expired);
  auto timed_out = check_expiry_or(now + 1s, "batch sender direct send timed out", now);
  EXPECT_EQ(timed_out.kind, Kind::TimedOut);
  EXPECT_EQ(fmt::format("{}", timed_out), "batch sender direct send timed out");
}

TEST(MemberQueue, LargeMembersTravelAlone) {
  Fixture f;
  MemberQueue q;
  // One byte over the sharing limit, so this member leaves alone although smaller ones wait behind
  // it.
  q.enqueue(f.member(31'791));
  q.enqueue(f.member(100));
  q.enqueue(f.member(31'790));
  q.enqueue(f.member(5));
  auto first = q.next_batch(false, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(sizes(*first), std::vector<std::size_t>{31'791});
  EXPECT_FALSE(q.next_batch(false, 0));  // the destination has a batch in flight
  q.finish(first->destination);
  auto second = q.next_batch(false, 0);
  ASSERT_TRUE(second);
  // With false as first argument the budget of 0 does not apply: 31,895 bytes leave together, in
  // queue order.
  EXPECT_EQ(sizes(*second), (std::vector<std::size_t>{100, 31'790, 5}));  // 31,790 may share
}

TEST(MemberQueue, ByteBudgetCountsFramingOfEveryMember) {
  Fixture f;
  MemberQueue q;
  for (int i = 0; i < 3; ++i) q.enqueue(f.member(300));
  auto batch = q.next_batch(true, 1'000);
  ASSERT_TRUE(batch);
  // The step from 856 to 1,220 is 364 bytes, 300 of payload and 64 of framing, so payload alone
  // (900) would have let the third member in.
  EXPECT_EQ(batch->members.size(), 2u);  // 856 fits, 1,220 does not
  // The first member always enters, whatever the budget.
  MemberQueue tiny;
  tiny.enqueue(f.member(5'000));
  tiny.enqueue(f.member(1));
  // Without this rule a member larger than the budget would never leave the queue.
  EXPECT_EQ(tiny.next_batch(true, 10)->members.size(), 1u);
}

TEST(MemberQueue, AtMost32AndAbandonedMembersAreDropped) {
  Fixture f;
  MemberQueue q;
  DestinationKey a{{{1, 2}}}, b{{{3, 4}}};
  for (int i = 0; i < 40; ++i) q.enqueue(f.member(10, a));
  q.enqueue(f.member(10, b));
  q.enqueue(f.member(10, b));
  // Assigning over the stored receiver destroys the original, which is how the member learns that
  // its requester is gone.
  f.receivers[40] = oneshot::channel<MemberResult>().second;  // b's requesters are gone
  f.receivers[41] = oneshot::channel<MemberResult>().second;
  auto first = q.next_batch(false, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->destination, a);
  EXPECT_EQ(first->members.size(), 32u);
  // a is in flight and b yields nothing: no batch, and b's queue is gone.
  q.enqueue(f.member(10, a));  // in flight: not made ready again
  EXPECT_FALSE(q.next_batch(false, 0));
  q.finish(a);
  auto rest = q.next_batch(false, 0);
  ASSERT_TRUE(rest);
  // 40 queued, less 32 taken, plus the one added in flight leaves 9.
  EXPECT_EQ(rest->members.size(), 9u);
}

TEST(MemberQueue, ResidenceIsRecordedWhenTakenAndCancelledWhenPruned) {
  relay_lib::metrics::SendPhaseMetrics metrics;
  auto& cell = metrics.cell(relay_lib::metrics::Scope::UnmanagedQueuedTransport,
                            relay_lib::metrics::Phase::SenderResidence);
  Fixture f;
  MemberQueue q;
  auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto m = f.member(10);
    m.residence = ResidenceTiming{&cell, now};
    q.enqueue(std::move(m));
  }
  // Three members that each waited 5 microseconds add up to the 15 expected below.
  auto batch = q.next_batch(false, 0, now + 5us);
  EXPECT_EQ(cell.succeeded, 3u);
  EXPECT_EQ(cell.total_micros, 15u);
  // Taking the batch has already recorded the residence, so a new timing is set for pruning to end
  // as cancelled.
  for (auto& m : batch->members) m.residence = ResidenceTiming{&cell, now};
  f.receivers[1] = oneshot::channel<MemberResult>().second;
  // No member carries an expiry, so the dropped receiver alone explains the removal.
  expire_queued_packets(batch->members, now);
  ASSERT_EQ(batch->members.size(), 2u);
  EXPECT_EQ(cell.cancelled, 1u);
  EXPECT_EQ(unsent_bytes(batch->members[0]).size(), 10u);
}

// What is left to write of a window of a shared buffer: its end less its start less the write
// position, and nothing (not a wrapped count) once the position has reached the end.
TEST(PayloadBufferUnsent, WindowLessWritePosition) {
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(100, 0x5a);
  struct Case {
    // For example, head 30 with 20 written leaves 100 - 30 - 20 = 50.
    std::size_t head, written, unsent;
  } cases[] = {{0, 0, 100}, {30, 0, 70}, {30, 20, 50}, {30, 70, 0}, {30, 71, 0}, {100, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.head << " " << c.written);
    EXPECT_EQ(buffer::unsent_len({.bytes = bytes, .head = c.head}, c.written), c.unsent);
  }
  EXPECT_EQ(buffer::unsent_len({}, 0), 0u);  // no buffer at all
}

TEST(MemberCounter, RefusesAtTheLargestValueAndCountsDownOnDrop) {
  // One more would wrap the counter to zero, so the reservation is refused and the value must stay
  // as it was.
  std::atomic<std::uint64_t> counter{UINT64_MAX};
  EXPECT_EQ(reserve_member(counter).error().text(), "batch sender capacity exhausted");
  EXPECT_EQ(counter, UINT64_MAX);
  counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < 1000; ++i) {
        // The guard dies at the end of each pass, pairing every increment with a decrement; a lost
        // update among the 8,000 would leave the counter off zero.
        auto guard = reserve_member(counter);
        ASSERT_TRUE(guard);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 0u);
  auto g = reserve_member(counter);
  EXPECT_EQ(g->before(), 0u);
  // g is still alive, so this reservation finds one member before it.
  EXPECT_EQ(reserve_member(counter)->before(), 1u);
}

}  // namespace transport_members_test
