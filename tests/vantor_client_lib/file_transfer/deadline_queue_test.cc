// The file-transfer engine's keyed deadlines: one deadline per key, earliest first, equal
// deadlines in the order they were last set.
#include "vantor_client_lib/file_transfer/deadline_queue.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace vantor_client_lib::file_transfer {
namespace {

using namespace std::chrono_literals;
const common::Instant kT0{std::chrono::steady_clock::time_point(std::chrono::hours(1))};
common::Instant at(std::chrono::nanoseconds d) { return common::Instant(kT0.time_point() + d); }

TimerKey transfer(std::uint8_t kind, std::uint8_t id) {
  TimerKey key{.kind = kind};
  key.transfer.fill(id);
  return key;
}

std::vector<TimerKey> drain(DeadlineQueue& q, common::Instant now) {
  std::vector<TimerKey> out;
  while (auto k = q.pop_due(now)) out.push_back(*k);
  return out;
}

TEST(DeadlineQueue, OneDeadlinePerKeyAndAPresentKeyKeepsItsOwn) {
  DeadlineQueue q;
  q.schedule(transfer(1, 7), at(10s));
  q.schedule(transfer(1, 7), at(20s));  // moved, not added
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.next_deadline(), at(20s));
  q.schedule_if_absent(transfer(1, 7), at(5s));  // earlier, and still ignored
  EXPECT_EQ(q.next_deadline(), at(20s));
  q.schedule_if_absent(transfer(1, 8), at(30s));
  EXPECT_EQ(q.size(), 2u);
  q.cancel(transfer(3, 7));  // absent: nothing changes
  EXPECT_EQ(q.size(), 2u);
  q.cancel(transfer(1, 7));
  EXPECT_FALSE(q.contains(transfer(1, 7)));
  EXPECT_EQ(drain(q, at(30s)), std::vector<TimerKey>{transfer(1, 8)});
  EXPECT_EQ(q.size(), 0u);
}

TEST(DeadlineQueue, EqualDeadlinesLeaveInTheOrderLastScheduled) {
  DeadlineQueue q;
  const auto a = transfer(0, 1), b = transfer(0, 2), c = transfer(0, 3);
  q.schedule(a, at(1s));
  q.schedule(b, at(1s));
  q.schedule(c, at(1s));
  q.schedule(a, at(1s));  // the first, again at the same instant: now the last
  EXPECT_EQ(q.pop_due(at(1s - 1ns)), std::nullopt) << "one nanosecond early";
  EXPECT_EQ(drain(q, at(1s)), (std::vector<TimerKey>{b, c, a}));
}

TEST(DeadlineQueue, KeysOfTheEngineTimerAreOneKeyAndTransferKeysDifferByIdentifier) {
  TimerKey engine_a = TimerKey::engine();
  TimerKey engine_b{.kind = TimerKey::kEngine};
  engine_b.transfer.fill(0xee);  // not part of a kind-5 key
  EXPECT_EQ(engine_a, engine_b);
  EXPECT_NE(transfer(2, 1), transfer(2, 2));
  EXPECT_NE(transfer(2, 1), transfer(3, 1));

  DeadlineQueue q;
  q.schedule(engine_a, at(5s));
  q.schedule(engine_b, at(6s));
  q.schedule(transfer(2, 1), at(4s));
  q.schedule(transfer(2, 2), at(4s));
  EXPECT_EQ(q.size(), 3u);
  EXPECT_TRUE(q.contains(engine_b));
  EXPECT_EQ(drain(q, at(6s)), (std::vector<TimerKey>{transfer(2, 1), transfer(2, 2), engine_a}));
}

}  // namespace
}  // namespace vantor_client_lib::file_transfer
