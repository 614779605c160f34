// Sixteen identities' live frames through one staging state at once: batches of random sizes,
// sinks that stall now and then, the test as the actor on its own thread, the workers on four.
// Every frame reaches its sink once and in order; afterwards nothing is held.
#include <random>

#include "vantor_client_lib/network/receiver/live/live_engine_fixture.h"

namespace live_race_test {

using namespace live_engine_fixture;
using namespace std::chrono_literals;

// A sink that stalls for a moment every so often and keeps the numbers it was given.
class StallingSink final : public vantor_client_lib::LiveReceiveSink {
 public:
  explicit StallingSink(unsigned seed) : random_(seed) {}
  bool deliver(ReceivedPayload item) override {
    if (random_() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random_() % 500));
    std::lock_guard lock(mutex_);
    numbers_.push_back(number_of(item.payload));
    return true;
  }
  std::vector<std::uint32_t> numbers() const {
    std::lock_guard lock(mutex_);
    return numbers_;
  }

 private:
  std::minstd_rand random_;  // used by the one worker of its identity at a time
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> numbers_;
};

TEST(LiveRace, SixteenIdentitiesOfTenThousandFramesEachArriveInOrderOnce) {
  constexpr std::uint32_t kFrames = 10'000;
  constexpr std::size_t kIdentities = 16;
  StagingBench b(kIdentities, false);
  std::vector<std::shared_ptr<StallingSink>> sinks;
  std::vector<std::shared_ptr<const sa::LiveSession>> sessions;
  for (std::size_t i = 0; i < kIdentities; ++i) {
    sinks.push_back(std::make_shared<StallingSink>(static_cast<unsigned>(i + 1)));
    b.bench.manager->set_live_sink(b.identities[i].text, sinks.back(), nullptr);
    auto entry = b.bench.manager->identities.get(b.identities[i].text);
    sessions.push_back(entry->peer_sessions->sessions().session(b.identities[i].session->session_id()));
    ASSERT_TRUE(sessions.back());
  }
  // A frame as the connection opens it, made when it is handed over so that it is fresh.
  auto frame = [&](std::size_t i, std::uint32_t n) {
    auto to = receiver::recipient_of(*b.bench.manager, b.identities[i].text).value();
    receiver::OpenedSessionPacket packet{
        .sender = b.owner.text(),
        .payload = numbered(n),
        .session = sessions[i],
        .sequence = n,
        .signed_timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count(),
        .session_deadline = sessions[i]->deadline(),
        .trace = std::nullopt};
    return live::frame_of(std::move(to), std::move(packet), 64);
  };
  auto worker_slots = b.state->worker_slots();
  b.pool.start(4);

  std::minstd_rand random(7);
  std::vector<std::uint32_t> next(kIdentities, 0);
  for (std::size_t done = 0; done < kIdentities;) {
    const std::size_t i = random() % kIdentities;
    if (next[i] == kFrames) {
      done = static_cast<std::size_t>(std::count(next.begin(), next.end(), kFrames));
      continue;
    }
    std::vector<live::LiveFrame> batch;
    for (std::uint32_t k = 1 + random() % 48; k > 0 && next[i] < kFrames; --k) batch.push_back(frame(i, next[i]++));
    b.accept(std::move(batch));
    b.turn();
    // The actor is never behind by more than a few thousand frames, so nothing expires.
    while (b.state->staged_frames() > 2'000) {
      b.turn();
      std::this_thread::sleep_for(100us);
    }
  }
  ASSERT_TRUE(b.turn_until([&] {
    return std::all_of(sinks.begin(), sinks.end(), [&](const auto& s) { return s->numbers().size() >= kFrames; });
  }));
  for (std::size_t i = 0; i < kIdentities; ++i) {
    auto numbers = sinks[i]->numbers();
    ASSERT_EQ(numbers.size(), kFrames) << "identity " << i;
    for (std::uint32_t n = 0; n < kFrames; ++n) ASSERT_EQ(numbers[n], n) << "identity " << i;
  }
  ASSERT_TRUE(b.turn_until([&] {
    for (const auto& id : b.identities) {
      auto lane = b.state->lane_state(id.text);
      if (lane && (lane->queued_frames.load() != 0 || b.state->lane_budget_available(id.text) != live::kLaneByteBudget))
        return false;
    }
    return b.state->staged_frames() == 0 && b.state->staged_bytes() == 0;
  }));
  b.state.reset();
  for (int n = 0; n < 10'000 && worker_slots->available() != live::kWorkerLimit; ++n) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(worker_slots->available(), live::kWorkerLimit);
}

}  // namespace live_race_test
