#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay_lib/circuit/pool_fixture.h"
#include "relay_lib/circuit/storage.h"

namespace circuit_storage_race_test {

using relay_lib::circuit::CircuitStorage;
using relay_lib::circuit::InsertMode;

// Eight threads insert in every mode and remove at the same time (the race test runs once more
// under ThreadSanitizer): every circuit in the table has its own slot, the table never exceeds
// its capacity, and topology_generation counts exactly the circuits that were inserted.
TEST(CircuitStorageRace, EightThreadsInsertingInAllModesAndRemoving) {
  pool_fixture::Pool p(16);
  std::atomic<bool> over_capacity{false};
  std::vector<std::vector<std::string>> returned(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const InsertMode modes[] = {InsertMode::Add, InsertMode::Replace, InsertMode::AddIfRoom, InsertMode::ReuseOrAdd,
                                  InsertMode::Rotate};
      for (int i = 0; i < 300; ++i) {
        std::string owner = "owner" + std::to_string(i % 3);
        std::vector<std::string> names{owner, "t" + std::to_string(t) + "-" + std::to_string(i)};
        if (i % 2) names.push_back("end" + std::to_string(i % 5));
        auto id = CircuitStorage::insert_circuit(*p.manager, pool_fixture::path(names), modes[(t + i) % 5]);
        // No path repeats, so every id is either a new circuit's, handed to its inserter, or one
        // that ReuseOrAdd found (handed out before): the distinct ids are the circuits inserted.
        if (id) returned[t].push_back(*id);
        {
          // The count sums the shards one by one: a removal from a shard already counted and an
          // insertion into one not yet counted would be seen both, so it is read while no
          // insertion can run (removals alone only lower it).
          std::lock_guard no_insertion(*p.manager->insertion_lock);
          if (CircuitStorage::count_circuits(*p.manager) > p.manager->capacity()) over_capacity = true;
        }
        if (i % 7 == 0 && id) (void)CircuitStorage::remove_circuit(*p.manager, *id);
        if (i % 11 == 0) (void)CircuitStorage::remove_circuits_through_relay(*p.manager, names[1]);
        p.manager->record_emission(id.value_or(""));
        (void)relay_lib::circuit::session_lookup(*p.manager, id.value_or(""));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over_capacity.load());
  std::set<std::uint32_t> slots;
  std::size_t circuits = 0;
  p.manager->circuits->for_each([&](const std::string&, const relay_lib::circuit::CircuitRecord& r) {
    ++circuits;
    EXPECT_TRUE(slots.insert(r.session_slot).second) << "slot " << r.session_slot << " held twice";
    EXPECT_LT(r.session_slot, 16u);
  });
  EXPECT_LE(circuits, 16u);
  std::set<std::string> inserted;
  for (const auto& ids : returned) inserted.insert(ids.begin(), ids.end());
  EXPECT_EQ(p.manager->topology_generation_value(), inserted.size());
}

}  // namespace circuit_storage_race_test
