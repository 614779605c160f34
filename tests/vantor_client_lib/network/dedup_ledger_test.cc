// The receive deduplication ledger with a clock the test moves: the outcomes of one message
// over its life, the keys, and the bounds per sender and in total.
#include "vantor_client_lib/network/dedup_ledger.h"

#include <gtest/gtest.h>

#include "common/hex.h"

namespace network_dedup_ledger_test {

namespace network = vantor_client_lib::network;
using common::Duration;
using network::DedupLedger;
using network::DedupReservation;

struct Ledger {
  common::Instant now = common::Instant::now();
  std::shared_ptr<DedupLedger> ledger = DedupLedger::create([this] { return now; });
  void advance(Duration d) { now = now.saturating_add(d); }
  network::DedupOutcome reserve(std::string_view sender, std::string_view id, std::string_view content = "hello",
                                std::uint8_t kind = 1) {
    return ledger->reserve(sender, id, kind, content);
  }
  // Reserves and completes.
  void deliver(std::string_view sender, std::string_view id) {
    auto r = reserve(sender, id);
    ASSERT_TRUE(std::holds_alternative<DedupReservation>(r)) << sender << " " << id << " " << r.index();
    std::get<DedupReservation>(r).complete();
  }
  // Holds `n` messages of the sender: completed ones, or reservations kept in flight.
  void fill(std::string_view sender, int n, std::vector<DedupReservation>* in_flight = nullptr) {
    for (int i = 0; i < n; ++i) {
      const std::string id = "m" + std::to_string(i);
      if (!in_flight) {
        deliver(sender, id);
        continue;
      }
      auto r = reserve(sender, id);
      ASSERT_TRUE(std::holds_alternative<DedupReservation>(r));
      in_flight->push_back(std::move(std::get<DedupReservation>(r)));
    }
  }
};

enum Expect { Reserved, AlreadyCompleted, Conflict, InFlight, Saturated };

TEST(DedupLedger, OneMessageOverItsLife) {
  Ledger l;
  auto first = l.reserve("alice", "m1");
  ASSERT_EQ(first.index(), Reserved);
  EXPECT_EQ(l.reserve("alice", "m1").index(), InFlight);
  EXPECT_EQ(l.reserve("alice", "m1", "other").index(), Conflict);
  EXPECT_EQ(l.reserve("alice", "m1", "hello", 2).index(), Conflict);
  EXPECT_EQ(l.reserve("bob", "m1").index(), Reserved);  // the key includes the sender (released at once)
  std::get<DedupReservation>(first).complete();
  EXPECT_EQ(l.reserve("alice", "m1").index(), AlreadyCompleted);
  EXPECT_EQ(l.reserve("alice", "m1", "other").index(), Conflict);
  l.advance(Duration::from_millis(299'999));
  EXPECT_EQ(l.reserve("alice", "m1").index(), AlreadyCompleted);
  l.advance(Duration::from_millis(1));
  EXPECT_EQ(l.reserve("alice", "m1").index(), Reserved);
}

TEST(DedupLedger, AReleasedReservationLeavesNoTrace) {
  Ledger l;
  { auto r = l.reserve("alice", "m1"); }
  EXPECT_EQ(l.ledger->entries(), 0u);
  EXPECT_EQ(l.ledger->senders(), 0u);
  EXPECT_EQ(l.reserve("alice", "m1").index(), Reserved);
}

TEST(DedupLedger, KeysAreTheKeyedHashOfLengthSenderAndMessageId) {
  // Expected values: `b3sum --keyed` with the key 01 02 ... 20 over the same bytes.
  network::DedupKey key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  const std::string sender = "alice", id = "m-1";
  auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  auto [sender_key, message_key] = network::dedup::keys_of(key, bytes(sender), bytes(id));
  EXPECT_EQ(common::hex::encode(sender_key), "90c3e3344a4fb165f90ad50b89ea51fb7de84eb02fbcb38846fda391e3e6657c");
  EXPECT_EQ(common::hex::encode(message_key), "57473004109f9454a054505919eead035c26bdbbe7bc08a3c0affb40e83ce417");
  auto ledger = DedupLedger::create(common::Instant::now, key);
  auto r = ledger->reserve(sender, id, 1, "x");
  ASSERT_TRUE(std::holds_alternative<DedupReservation>(r));
  EXPECT_EQ(std::get<DedupReservation>(r).message_key(), message_key);
}

TEST(DedupLedger, ASenderHolding3840IsSaturatedUntilItsOldestIs120sOld) {
  Ledger l;
  l.fill("alice", 3'840);
  EXPECT_EQ(l.reserve("alice", "new").index(), Saturated);
  EXPECT_EQ(l.reserve("bob", "new").index(), Reserved);  // other senders are not held back
  l.advance(Duration::from_secs(120));
  auto r = l.reserve("alice", "new");
  EXPECT_EQ(r.index(), Reserved);
  // At the ceiling again: its next oldest goes to make room (that reservation is released at once).
  EXPECT_EQ(l.reserve("alice", "m0").index(), Reserved);
  EXPECT_EQ(l.ledger->entries(), 3'839u);
}

TEST(DedupLedger, InFlightMessagesCountTowardsTheSenderCeiling) {
  Ledger l;
  std::vector<DedupReservation> held;
  l.fill("alice", 3'840, &held);
  l.advance(Duration::from_secs(600));
  EXPECT_EQ(l.reserve("alice", "new").index(), Saturated);  // nothing completed to evict
}

TEST(DedupLedger, AboveThreeQuartersThirtyTwoSendersGet2048Each) {
  Ledger l;
  for (int s = 0; s < 32; ++s) l.fill("sender-" + std::to_string(s), 1'600);  // 51,200 entries
  for (int i = 0; i < 448; ++i) l.deliver("sender-0", "y" + std::to_string(i));
  EXPECT_EQ(l.reserve("sender-0", "z").index(), Saturated);
  EXPECT_EQ(l.reserve("sender-1", "z").index(), Reserved);
}

TEST(DedupLedger, AFullLedgerIsSaturatedUntilEntriesAre120sOld) {
  Ledger l;
  for (int s = 0; s < 32; ++s) l.fill("sender-" + std::to_string(s), 2'048);  // 65,536 entries
  ASSERT_EQ(l.ledger->entries(), 65'536u);
  EXPECT_EQ(l.reserve("newcomer", "m").index(), Saturated);
  l.advance(Duration::from_secs(120));
  EXPECT_EQ(l.reserve("newcomer", "m").index(), Reserved);  // the oldest went; released again at once
  EXPECT_EQ(l.ledger->entries(), 65'535u);
}

TEST(DedupLedger, AnElementLeftByOwnEvictionIsDroppedAsStaleLater) {
  Ledger l;
  l.fill("alice", 3'840);
  l.advance(Duration::from_secs(120));
  l.deliver("alice", "new");  // evicts alice's m0; its element stays in the completion order
  EXPECT_EQ(l.ledger->completion_order_length(), 3'841u);
  l.deliver("alice", "m0");   // m0 again (m1 makes room), completed 120 s after its first element
  l.advance(Duration::from_secs(180));
  // m1 .. m3839 expire; m0's old element is stale and goes; the new m0 and "new" stay.
  EXPECT_EQ(l.reserve("bob", "b").index(), Reserved);
  EXPECT_EQ(l.reserve("alice", "m0").index(), AlreadyCompleted);
  EXPECT_EQ(l.reserve("alice", "new").index(), AlreadyCompleted);
  EXPECT_EQ(l.ledger->completion_order_length(), 2u);
}

}  // namespace network_dedup_ledger_test
