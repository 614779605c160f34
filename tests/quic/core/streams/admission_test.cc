/*
 * Tests pacing admission, which caps how many accepted stream bytes may wait without ever having
 * been put in a packet, and the index of writers blocked along the way. A write adds to the
 * waiting count, building a packet moves bytes to the packetized count, and a reset or close moves
 * the remainder to the discarded count. Writers that hit the cap are linked in the index and
 * offered a wake-up once budget is free. Most tests drive a connected client through this cycle
 * and read its counters.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quic/core/streams/harness.h"

namespace streams_admission_test {

using namespace stream_harness;

std::vector<std::uint8_t> bytes_of(std::size_t n) { return std::vector<std::uint8_t>(n, 0x33); }

// A connected pair with admission active on the client only. Streams must be opened and written
// after construction, since activation is refused once stream data has been accepted.
struct Admitted {
  explicit Admitted(std::uint64_t quantum) : c(Side::Client, {}), s(Side::Server, {}) {
    connect(c, s);
    // A constructor cannot use the ASSERT macros, which return a value from the function, so a
    // failed activation is only recorded here.
    EXPECT_TRUE(c.table.activate_admission(false, quantum));
  }
  // Dereferences the admission state directly, which relies on the constructor having activated
  // it.
  UnsentAdmissionStats& stats() { return *c.table.admission; }
  StreamId open() { return *c.table.open(Dir::Uni, false); }
  Peer c, s;
};

TEST(PacingAdmission, Activation) {
  Peer c(Side::Client, {}), s(Side::Server, {});
  connect(c, s);
  // The first argument says whether the connection is closed; the second is the budget in bytes.
  EXPECT_EQ(c.table.activate_admission(true, 10).error(), PacingAdmissionError::ConnectionClosed);
  EXPECT_EQ(fmt::format("{}", PacingAdmissionError::ConnectionClosed), "connection is closed");
  ASSERT_TRUE(c.table.activate_admission(false, 10));
  c.table.admission->pacing_budget_limited_writes = 3;
  ASSERT_TRUE(c.table.activate_admission(false, 99));  // already on: unchanged
  EXPECT_EQ(c.table.admission->pacing_quantum_bytes, 10u);
  EXPECT_EQ(c.table.admission->pacing_budget_limited_writes, 3u);

  Peer d(Side::Client, {});
  connect(d, s);
  const StreamId id = *d.table.open(Dir::Uni, false);
  ASSERT_TRUE(d.send(id).write(bytes_of(1)));
  // The one byte written above was accepted without being counted, so the waiting count could not
  // start out correct and activation is refused.
  const auto e = d.table.activate_admission(false, 10);
  ASSERT_FALSE(e);
  EXPECT_EQ(fmt::format("{}", e.error()), "stream data was accepted before pacing admission activation");
}

TEST(PacingAdmission, TheBudgetLimitsWrites) {
  Admitted a(10'000);
  const StreamId first = a.open(), second = a.open();
  ASSERT_EQ(a.c.send(first).write(bytes_of(9000)), 9000u);
  a.stats().pacing_budget_limited_writes = 0;  // the example starts from here
  // 9,000 of the 10,000 bytes are taken, so the write is cut to the remaining 1,000 instead of
  // failing.
  EXPECT_EQ(a.c.send(second).write(bytes_of(5000)), 1000u);
  EXPECT_EQ(a.stats().pacing_budget_limited_writes, 1u);
  EXPECT_EQ(a.stats().pacing_budget_blocked_writes, 0u);
  EXPECT_EQ(a.c.send(second).write(bytes_of(4000)).error(), StreamWriteError::blocked());
  // A limited write is one the budget shortened, including to nothing; a blocked write accepted no
  // bytes at all. The short write counted once as limited, this one counts in both.
  EXPECT_EQ(a.stats().pacing_budget_limited_writes, 2u);
  EXPECT_EQ(a.stats().pacing_budget_blocked_writes, 1u);
  EXPECT_EQ(a.stats().peer_connection_credit_blocked_writes, 0u);
  EXPECT_EQ(a.stats().local_send_window_blocked_writes, 0u);
  EXPECT_EQ(a.stats().never_first_packetized_stream_bytes, std::optional<std::uint64_t>(10'000));
  EXPECT_EQ(a.stats().peak_never_first_packetized_stream_bytes, 10'000u);
  const auto* node = a.c.table.blocked_writers.node(second);
  ASSERT_TRUE(node);
  // The flag marks a writer held back by the budget alone, with connection credit still available.
  EXPECT_TRUE(node->pacing_only);
  EXPECT_EQ(a.c.table.blocked_writers.pacing_only_linked(), 1u);

  // Packetizing frees the budget; the index offers the writer one wake-up.
  EXPECT_EQ(a.c.table.next_indexed_writable(), std::nullopt);
  ASSERT_TRUE(a.c.build());
  // Packetizing moves bytes from one count to the other, so their sum stays at the 10,000
  // accepted.
  EXPECT_EQ(a.stats().first_packetized_stream_bytes + *a.stats().never_first_packetized_stream_bytes, 10'000u);
  EXPECT_EQ(a.c.table.next_indexed_writable(), second);
  EXPECT_EQ(a.stats().blocked_writer_index_pops, 1u);
  EXPECT_EQ(a.stats().indexed_writable_events, 1u);
  EXPECT_EQ(a.c.table.next_indexed_writable(), std::nullopt);
  // The entry stays, unlinked, until the stream writes again.
  ASSERT_TRUE(a.c.table.blocked_writers.node(second));
  EXPECT_FALSE(a.c.table.blocked_writers.node(second)->linked);
  EXPECT_EQ(a.c.table.blocked_writers.pacing_only_linked(), 0u);
  // The total includes entries that are known but unlinked, whereas the linked count dropped to 0
  // with the pop.
  EXPECT_EQ(a.c.table.blocked_writers.pacing_only_total(), 1u);
  // A write that succeeds removes the stream's entry altogether.
  ASSERT_TRUE(a.c.send(second).write(bytes_of(10)));
  EXPECT_EQ(a.c.table.blocked_writers.entry_count(), 0u);
  EXPECT_EQ(a.c.table.blocked_writers.pacing_only_total(), 0u);
}

TEST(PacingAdmission, WithoutConnectionCreditBothCausesCount) {
  Admitted a(10'000);
  const StreamId id = a.open();
  a.c.table.peer_max_data = 0;
  a.c.table.send_window = 0;
  // One refused write counts under both credit causes, because the peer's limit and the local
  // window are each exhausted. The budget still has 10,000 bytes free, so it gets no share of the
  // blame.
  EXPECT_EQ(a.c.send(id).write(bytes_of(1)).error(), StreamWriteError::blocked());
  EXPECT_EQ(a.stats().peer_connection_credit_blocked_writes, 1u);
  EXPECT_EQ(a.stats().local_send_window_blocked_writes, 1u);
  EXPECT_EQ(a.stats().pacing_budget_blocked_writes, 0u);
  EXPECT_FALSE(a.c.table.blocked_writers.node(id)->pacing_only);
}

TEST(PacingAdmission, RepeatedBytesAreNotFirstPacketized) {
  Admitted a(100'000);
  const StreamId id = a.open();
  ASSERT_TRUE(a.c.send(id).write(bytes_of(500)));
  auto p = a.c.build();
  ASSERT_TRUE(p);
  EXPECT_EQ(a.stats().never_first_packetized_stream_bytes, std::optional<std::uint64_t>(0));
  a.c.lose(p->pn);
  // The lost 500 bytes are sent again, but they left the waiting count with the first packet.
  // Subtracting them twice would underflow it.
  ASSERT_TRUE(a.c.build());
  EXPECT_EQ(a.stats().never_first_packetized_stream_bytes, std::optional<std::uint64_t>(0));
  EXPECT_EQ(a.stats().first_packetized_stream_bytes, 500u);
}

TEST(PacingAdmission, ResetDiscardsTheNeverPacketizedBytes) {
  Admitted a(100'000);
  const StreamId id = a.open();
  ASSERT_TRUE(a.c.send(id).write(bytes_of(100)));
  ASSERT_TRUE(a.c.build());
  ASSERT_TRUE(a.c.send(id).write(bytes_of(200)));
  // Only the 200 bytes still waiting are discarded; the 100 already packetized keep their place in
  // the other count.
  ASSERT_TRUE(a.c.send(id).reset(VarInt::from_u32(1)));
  EXPECT_EQ(a.stats().never_first_packetized_stream_bytes, std::optional<std::uint64_t>(0));
  EXPECT_EQ(a.stats().discarded_never_packetized_stream_bytes, 200u);
  EXPECT_EQ(a.stats().first_packetized_stream_bytes, 100u);
}

TEST(PacingAdmission, FaultStopsWritesAndClosesTheConnection) {
  struct Case {
    const char* name;
    AccountingFault fault;
    const char* reason;
  } cases[] = {
      {"underflow", AccountingFault::Underflow, "never-first-packetized stream accounting underflow"},
      {"overflow", AccountingFault::Overflow, "never-first-packetized stream accounting overflow"},
  };
  for (const auto& c : cases) {
    Admitted a(100'000);
    const StreamId id = a.open();
    ASSERT_TRUE(a.c.send(id).write(bytes_of(10)));
    EXPECT_EQ(never_first_packetized_check(a.c.table, false), std::nullopt);
    if (c.fault == AccountingFault::Underflow) {
      // Only 10 bytes are waiting, so packetizing 11 would take the count below zero.
      a.stats().first_packetized(11);
    } else {
      // Adding the largest 64-bit value to the 10 bytes already counted exceeds the range.
      a.stats().accept_write(~std::uint64_t{0});
    }
    // After a fault the count is empty rather than wrong, and without a count no write is
    // admitted, however much budget was left.
    EXPECT_FALSE(a.stats().never_first_packetized_stream_bytes) << c.name;
    EXPECT_EQ(a.stats().accounting_fault, c.fault) << c.name;
    EXPECT_EQ(a.c.send(id).write(bytes_of(1)).error(), StreamWriteError::blocked()) << c.name;
    EXPECT_EQ(a.c.table.next_indexed_writable(), std::nullopt);
    const auto e = never_first_packetized_check(a.c.table, false);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->code, Code::INTERNAL_ERROR);
    EXPECT_EQ(e->reason, c.reason);
    EXPECT_EQ(never_first_packetized_check(a.c.table, true), std::nullopt);  // already closing
    // The first fault stays recorded.
    a.stats().first_packetized(1);
    // Each case calls both operations again, so the opposite kind of fault cannot replace the
    // recorded one either.
    a.stats().accept_write(1);
    EXPECT_EQ(a.stats().accounting_fault, c.fault) << c.name;
  }
}

TEST(PacingAdmission, CloseSettlesTheCountOnce) {
  Admitted a(100'000);
  const StreamId id = a.open();
  ASSERT_TRUE(a.c.send(id).write(bytes_of(70)));
  // Links a second stream by hand, so that closing has an index entry to clear as well as 70
  // waiting bytes to discard.
  a.c.table.blocked_writers.insert(a.open(), true);
  a.c.table.close_accounting();
  EXPECT_EQ(a.stats().never_first_packetized_stream_bytes, std::optional<std::uint64_t>(0));
  EXPECT_EQ(a.stats().discarded_never_packetized_stream_bytes, 70u);
  EXPECT_EQ(a.c.table.blocked_writers.entry_count(), 0u);
  EXPECT_EQ(a.c.table.blocked_writers.pacing_only_total(), 0u);
  // From then on nothing moves the accounting.
  ASSERT_TRUE(a.c.build());
  // The build, this reset and the second close would each normally touch the counts. The 70 bytes
  // are already settled as discarded, so counting them again would report them twice.
  ASSERT_TRUE(a.c.send(id).reset(VarInt::from_u32(0)));
  a.c.table.close_accounting();
  EXPECT_EQ(a.stats().discarded_never_packetized_stream_bytes, 70u);
  EXPECT_EQ(a.stats().first_packetized_stream_bytes, 0u);
}

TEST(UnsentAdmissionStats, CountersSaturate) {
  UnsentAdmissionStats s;
  s.pacing_budget_blocked_writes = ~std::uint64_t{0} - 1;
  s.count(s.pacing_budget_blocked_writes);
  EXPECT_FALSE(s.counter_overflowed);
  // The first count reached the maximum exactly, which is no overflow; this one would pass it, so
  // the value stays put and the flag is set.
  s.count(s.pacing_budget_blocked_writes);
  EXPECT_EQ(s.pacing_budget_blocked_writes, ~std::uint64_t{0});
  EXPECT_TRUE(s.counter_overflowed);
  // Pins the exact text, field order included, for a default-constructed value.
  EXPECT_EQ(debug_string(UnsentAdmissionStats{}),
            "UnsentAdmissionStats { never_first_packetized_stream_bytes: Some(0), "
            "peak_never_first_packetized_stream_bytes: 0, pacing_quantum_bytes: 0, pacing_budget_limited_writes: 0, "
            "pacing_budget_blocked_writes: 0, peer_connection_credit_blocked_writes: 0, "
            "local_send_window_blocked_writes: 0, first_packetized_stream_bytes: 0, "
            "discarded_never_packetized_stream_bytes: 0, blocked_writer_index_pops: 0, indexed_writable_events: 0, "
            "counter_overflowed: false, accounting_fault: None }");
}

TEST(BlockedWriterIndex, InsertRemoveAndPops) {
  BlockedWriterIndex ix;
  const StreamId a{0}, b{4}, c{8};
  ix.insert(a, false);
  ix.insert(b, true);
  ix.insert(c, false);
  ix.insert(b, true);  // linked, same flag: nothing changes
  EXPECT_EQ(ix.pacing_only_total(), 1u);
  ix.insert(a, true);  // linked, other flag: only the counts change, not the place
  EXPECT_EQ(ix.pacing_only_total(), 2u);
  EXPECT_EQ(ix.pacing_only_linked(), 2u);
  EXPECT_EQ(ix.head(), a);
  // The two pops differ: taking the oldest unlinks the entry but keeps it known, with its flag,
  // while taking the newest deletes it.
  EXPECT_EQ(ix.pop_oldest(), a);  // unlinked, still known
  EXPECT_EQ(ix.entry_count(), 3u);
  EXPECT_EQ(ix.pacing_only_linked(), 1u);
  EXPECT_EQ(ix.pacing_only_total(), 2u);
  // Clearing the flag on re-insertion also lowers the total from 2 to 1.
  ix.insert(a, false);  // blocked again: re-linked at the tail
  EXPECT_EQ(ix.tail(), a);
  EXPECT_EQ(ix.pacing_only_total(), 1u);
  ix.remove(c);  // from the middle
  EXPECT_EQ(ix.node(b)->next, a);
  EXPECT_EQ(ix.node(a)->prev, b);
  EXPECT_EQ(ix.pop_newest(), a);  // removed entirely
  EXPECT_EQ(ix.node(a), nullptr);
  EXPECT_EQ(ix.pop_oldest(), b);
  EXPECT_EQ(ix.pop_oldest(), std::nullopt);
  EXPECT_EQ(ix.pop_newest(), std::nullopt);
  EXPECT_EQ(ix.pacing_only_linked(), 0u);
  // The remaining one is b, popped as the oldest and therefore still known with its flag set.
  EXPECT_EQ(ix.pacing_only_total(), 1u);
  // Removal works on an unlinked entry too, and takes it out of the total.
  ix.remove(b);
  EXPECT_EQ(ix.pacing_only_total(), 0u);
  EXPECT_EQ(ix.entry_count(), 0u);
}

// The notice path takes the newest writer; the index path the oldest, one per call, skipping
// those that cannot write.
TEST(BlockedWriterIndex, WakeUpOrder) {
  Peer c(Side::Client, {}), s(Side::Server, {});
  connect(c, s);
  const StreamId a = *c.table.open(Dir::Uni, false), b = *c.table.open(Dir::Uni, false);
  c.table.peer_max_data = 0;
  EXPECT_FALSE(c.send(a).write(bytes_of(1)));
  EXPECT_FALSE(c.send(b).write(bytes_of(1)));
  c.table.on_max_data(10);
  EXPECT_EQ(c.table.poll_notice(true), StreamNotice::writable(b));
  EXPECT_EQ(c.table.poll_notice(true), StreamNotice::writable(a));

  Admitted ad(100);
  const StreamId x = ad.open(), y = ad.open(), z = ad.open();
  ASSERT_EQ(ad.c.send(x).write(bytes_of(100)), 100u);
  // The first write used up the whole budget of 100, so each of these fails and links its stream;
  // the order y, z, x sets who is oldest.
  for (StreamId id : {y, z, x}) EXPECT_FALSE(ad.c.send(id).write(bytes_of(1)));
  // Done only after y is linked, so the index still holds a writer that has since lost its ability
  // to write.
  ad.c.table.find_send_half(y)->max_data = 0;  // y has no stream credit left
  // Builds until nothing is left to send, which frees the whole budget.
  while (ad.c.build()) {
  }
  // One call examines one entry, so an empty result does not prove the index is empty: z and x are
  // still waiting.
  EXPECT_EQ(ad.c.table.next_indexed_writable(), std::nullopt);  // y cannot write: dropped
  EXPECT_EQ(ad.c.table.blocked_writers.node(y), nullptr);
  EXPECT_EQ(ad.c.table.next_indexed_writable(), z);
  EXPECT_EQ(ad.c.table.next_indexed_writable(), x);
  EXPECT_EQ(ad.c.table.next_indexed_writable(), std::nullopt);
  // Dropping y counts as a pop but not as a writable event, and the last call on the empty index
  // counts as neither.
  EXPECT_EQ(ad.stats().blocked_writer_index_pops, 3u);
  EXPECT_EQ(ad.stats().indexed_writable_events, 2u);
}

}  // namespace streams_admission_test
