// Sixteen identities' live frames through one staging state at once: batches of random sizes,
// sinks that stall now and then, the test as the actor on its own thread, the workers on four.
// Every frame reaches its sink once and in order; afterwards nothing is held.
//
// The frames carry real signed times, stamped as far ahead as a receiver takes (9 s) so that they
// stay valid for 17 s; the test hands a frame over only while few of its identity's and of all
// frames are still undelivered, so that no frame ages on a slow or loaded machine, and it waits on
// the sinks' progress, never on a fixed time. Only a run that stops making progress at all fails
// for time, and it then says what was refused and where the missing frames are.
#include <condition_variable>
#include <map>
#include <random>

#include "vantor_client_lib/network/receiver/live/live_engine_fixture.h"

namespace live_race_test {

using namespace live_engine_fixture;
using namespace std::chrono_literals;

constexpr std::uint32_t kFrames = 10'000;
constexpr std::size_t kIdentities = 16;
// Frames handed over and not yet delivered: per identity more than a worker's queue holds (so
// that frames are staged behind it), and for all identities together.
constexpr std::uint32_t kIdentityWindow = 2 * live::kWorkerFrameCapacity;
constexpr std::uint32_t kTotalWindow = 1'024;
// How far ahead of the wall clock the frames are stamped: a second short of the receiver's
// tolerance, so that the clock's own steps cannot make a frame read as from the future.
constexpr auto kStampedAhead = 8s;
// A run that delivers nothing for this long is stuck, not slow.
constexpr auto kStalled = 60s;

// Every sink's deliveries, counted together so that the test can wait for the next one.
class Progress {
 public:
  void delivered() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  std::uint64_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Waits until the count passes `seen` or `poll` has gone by; the count then.
  std::uint64_t wait_past(std::uint64_t seen, std::chrono::milliseconds poll) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, poll, [&] { return count_ > seen; });
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t count_ = 0;
};

// A sink that stalls for a moment every so often and keeps the numbers it was given.
class StallingSink final : public vantor_client_lib::LiveReceiveSink {
 public:
  StallingSink(unsigned seed, Progress& progress) : random_(seed), progress_(progress) {}
  bool deliver(ReceivedPayload item) override {
    if (random_() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random_() % 500));
    {
      std::lock_guard lock(mutex_);
      numbers_.push_back(number_of(item.payload));
    }
    progress_.delivered();
    return true;
  }
  std::vector<std::uint32_t> numbers() const {
    std::lock_guard lock(mutex_);
    return numbers_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return numbers_.size();
  }

 private:
  std::minstd_rand random_;  // used by the one worker of its identity at a time
  Progress& progress_;
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> numbers_;
};

// What the live receive refused or expired, each kind once with its count: the reason a run stalls.
std::string refusals(const Capture& capture) {
  std::map<std::string, std::size_t> kinds;
  for (const auto& r : capture.sink->records()) {
    const std::string* error = r.field("error");
    ++kinds[r.message + (error ? ": " + *error : "")];
  }
  std::string out;
  for (const auto& [kind, n] : kinds) out += "\n  " + std::to_string(n) + " x " + kind;
  return out.empty() ? " (nothing refused)" : out;
}

// Turns the actor until `done` holds; false once nothing was delivered for `kStalled` (the
// actor's own work, such as handing frames back, counts as progress through `done`'s calls).
bool turn_while_progressing(StagingBench& b, const Progress& progress, const std::function<bool()>& done) {
  std::uint64_t seen = progress.count();
  auto last_progress = std::chrono::steady_clock::now();
  for (;;) {
    b.turn();
    if (done()) return true;
    const std::uint64_t now_seen = progress.wait_past(seen, 1ms);
    if (now_seen != seen) {
      seen = now_seen;
      last_progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_progress > kStalled) {
      return done();
    }
  }
}

TEST(LiveRace, SixteenIdentitiesOfTenThousandFramesEachArriveInOrderOnce) {
  Capture capture;
  StagingBench b(kIdentities, false);
  Progress progress;
  std::vector<std::shared_ptr<StallingSink>> sinks;
  std::vector<std::shared_ptr<const sa::LiveSession>> sessions;
  for (std::size_t i = 0; i < kIdentities; ++i) {
    sinks.push_back(std::make_shared<StallingSink>(static_cast<unsigned>(i + 1), progress));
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
                                (std::chrono::system_clock::now() + kStampedAhead).time_since_epoch())
                                .count(),
        .session_deadline = sessions[i]->deadline(),
        .trace = std::nullopt};
    return live::frame_of(std::move(to), std::move(packet), 64);
  };
  auto worker_slots = b.state->worker_slots();
  b.pool.start(4);

  std::minstd_rand random(7);
  std::vector<std::uint32_t> next(kIdentities, 0);
  std::uint64_t handed = 0;
  auto undelivered = [&] { return handed - progress.count(); };
  auto room = [&](std::size_t i) {
    return kIdentityWindow - std::min<std::uint32_t>(kIdentityWindow, next[i] - static_cast<std::uint32_t>(sinks[i]->count()));
  };
  auto finished = [&] { return std::all_of(next.begin(), next.end(), [](std::uint32_t n) { return n == kFrames; }); };
  while (!finished()) {
    // Room for a batch: wait for deliveries while every unfinished identity, or all together,
    // is too far ahead.
    ASSERT_TRUE(turn_while_progressing(b, progress, [&] {
      if (undelivered() >= kTotalWindow) return false;
      for (std::size_t i = 0; i < kIdentities; ++i)
        if (next[i] < kFrames && room(i) > 0) return true;
      return false;
    })) << "no frame was delivered for " << kStalled.count() << " s; refused:" << refusals(capture);
    const std::size_t i = random() % kIdentities;
    std::vector<live::LiveFrame> batch;
    for (std::uint32_t k = std::min<std::uint32_t>(room(i), 1 + random() % 48); k > 0 && next[i] < kFrames; --k)
      batch.push_back(frame(i, next[i]++));
    if (batch.empty()) continue;
    handed += batch.size();
    b.accept(std::move(batch));
    b.turn();
  }
  // Where the missing frames are when the run stalls: lost (refused, expired) or still held.
  auto missing = [&] {
    std::string out;
    for (std::size_t i = 0; i < kIdentities; ++i) {
      if (sinks[i]->count() >= kFrames) continue;
      auto lane = b.state->lane_state(b.identities[i].text);
      out += "\n  identity " + std::to_string(i) + ": " + std::to_string(sinks[i]->count()) + " delivered, " +
             (lane ? std::to_string(lane->queued_frames.load()) + " queued to its worker" : std::string("no lane")) +
             (b.state->has_worker(b.identities[i].text) ? "" : ", no worker");
    }
    return out + "\n  " + std::to_string(b.state->staged_frames()) + " staged in all";
  };
  ASSERT_TRUE(turn_while_progressing(b, progress, [&] {
    return std::all_of(sinks.begin(), sinks.end(), [&](const auto& s) { return s->count() >= kFrames; });
  })) << "no frame was delivered for " << kStalled.count() << " s; refused:" << refusals(capture) << missing();
  for (std::size_t i = 0; i < kIdentities; ++i) {
    auto numbers = sinks[i]->numbers();
    ASSERT_EQ(numbers.size(), kFrames) << "identity " << i;
    for (std::uint32_t n = 0; n < kFrames; ++n) ASSERT_EQ(numbers[n], n) << "identity " << i;
  }
  // Every frame is delivered: what is left is the workers giving back their budgets and queues.
  auto nothing_held = [&] {
    for (const auto& id : b.identities) {
      auto lane = b.state->lane_state(id.text);
      if (lane && (lane->queued_frames.load() != 0 || b.state->lane_budget_available(id.text) != live::kLaneByteBudget))
        return false;
    }
    return b.state->staged_frames() == 0 && b.state->staged_bytes() == 0;
  };
  EXPECT_TRUE(turn_while_progressing(b, progress, nothing_held));
  b.state.reset();
  // The workers end once their lanes are gone and give their slots back.
  for (auto until = std::chrono::steady_clock::now() + kStalled;
       worker_slots->available() != live::kWorkerLimit && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(worker_slots->available(), live::kWorkerLimit);
}

}  // namespace live_race_test
