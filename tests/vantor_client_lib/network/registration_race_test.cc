// Registration and stream retention under threads at the same moment (also run under
// ThreadSanitizer): re-registrations of one identity end the old entry before the new one is
// visible, and payloads of one sender never pass its stream's bounds.
#include <atomic>
#include <thread>
#include <vector>

#include "vantor_client_lib/network/manager_fixture.h"
#include "vantor_client_lib/network/stream_state.h"

namespace network_registration_race_test {

using namespace manager_fixture;

TEST(RegistrationRace, EightThreadsReRegisteringOneIdentity) {
  ManagerBench bench;
  auto& m = *bench.manager;
  auto key = new_identity();
  const std::string id = relay_lib::crypto::asymmetric::encode_identity(key->identity());
  constexpr int kThreads = 8, kRounds = 8;
  std::atomic<bool> done{false};
  std::atomic<int> entries_seen{0};
  // Every entry the watcher meets has its predecessor's watch already false.
  std::thread watcher([&] {
    std::shared_ptr<common::rt::Watch<bool>> last;
    while (!done) {
      auto entry = m.identities.get(id);
      if (!entry || entry->active == last) continue;
      if (last) {
        EXPECT_FALSE(last->snapshot().first);
      }
      last = entry->active;
      ++entries_seen;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) EXPECT_EQ(m.register_identity(key, std::make_shared<RecordingHandler>()), id);
    });
  for (auto& t : threads) t.join();
  done = true;
  watcher.join();
  EXPECT_GE(entries_seen.load(), 1);
  EXPECT_EQ(m.announced.size(), 1u);
  EXPECT_TRUE(m.announced.contains(id));
  EXPECT_EQ(m.identities.size(), 1u);
  EXPECT_TRUE(m.identities.get(id)->active->snapshot().first);
  EXPECT_EQ(m.relay_wake->notifications.load(), std::uint64_t{kThreads * kRounds});
  EXPECT_EQ(m.identity_ready->notifications.load(), 0u);
  EXPECT_EQ(m.stream_state->accounted(id), network::StreamUsage{});
}

TEST(RegistrationRace, SixteenThreadsRetainingIntoOneNewStreamIdentity) {
  network::StreamState state;
  ASSERT_TRUE(state.register_recipient("me"));
  constexpr int kThreads = 16, kRounds = 40;
  std::atomic<int> kept{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::vector<std::uint8_t> payload(9'000 + 100 * t + r, 0xAB);
        if (state.retain("me", "sender", "alias-" + std::to_string((t + r) % 24), payload)) ++kept;
      }
    });
  for (auto& t : threads) t.join();
  const auto stream = state.kept("me", "sender");
  EXPECT_LE(stream.bytes, 4'194'304u);
  EXPECT_LE(stream.aliases, 16u);
  EXPECT_EQ(stream.aliases, 16u);  // the bounds were reached, not merely stayed under
  EXPECT_GT(stream.bytes, 4'194'304u - 100'000);  // filled close to the bound
  EXPECT_GT(kept.load(), 0);
  EXPECT_EQ(state.kept("me"), stream);
  EXPECT_EQ(state.accounted("me"), stream);
  EXPECT_EQ(state.total(), stream);
}

}  // namespace network_registration_race_test
