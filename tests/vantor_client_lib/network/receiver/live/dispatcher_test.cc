// The staging dispatcher of one connection: the hand-over of a stream's frames, which never waits,
// the actor that owns the staging state, and how it ends.
#include "vantor_client_lib/network/receiver/live/dispatcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "vantor_client_lib/network/receiver/live/live_engine_fixture.h"

namespace live_dispatcher_test {

using namespace live_engine_fixture;
using namespace std::chrono_literals;

std::vector<live::LiveFrame> one(live::LiveFrame frame) {
  std::vector<live::LiveFrame> out;
  out.push_back(std::move(frame));
  return out;
}

// Hands `frames` over until the dispatcher says it stopped (10 s at most); its last answer.
std::string until_stopped(live::LiveFrameSender& sender, const std::function<live::LiveFrame()>& frame) {
  std::string last;
  for (int i = 0; i < 10'000; ++i) {
    auto sent = live::dispatch_frames(sender, one(frame()), nullptr);
    last = sent ? "accepted" : sent.error();
    if (last == "live receive dispatcher stopped") break;
    std::this_thread::sleep_for(1ms);
  }
  return last;
}

TEST(LiveDispatcher, TheDirectSendsPacketsReachTheSinkThroughTheActor) {
  StagingBench b(1);
  auto closed = std::make_shared<rt::Watch<bool>>(false);
  auto sender = staging::spawn_dispatcher(b.bench.manager, closed);
  const auto& id = b.identities[0];
  std::vector<live::LiveFrame> frames;
  for (std::uint32_t n = 0; n < 3; ++n)
    frames.push_back(b.frame_of_packet(id.text, direct_send_packet(b.owner, id.session, id.text, numbered(n))));
  auto owner = std::make_shared<int>(0);
  ASSERT_TRUE(live::dispatch_frames(sender, std::move(frames), owner));
  ASSERT_TRUE(id.sink->wait_for(3));
  auto got = id.sink->items();
  for (std::uint32_t n = 0; n < 3; ++n) {
    EXPECT_EQ(number_of(got[n].payload), n);
    EXPECT_EQ(got[n].sender, b.owner.text());
    EXPECT_EQ(got[n].recipient, id.text);
  }
  EXPECT_TRUE(live::dispatch_frames(sender, {}, nullptr)) << "an empty batch is nothing to refuse";
  closed->store(true);
  EXPECT_EQ(until_stopped(sender, [&] { return b.frame(0, Bytes{1}); }), "live receive dispatcher stopped");
  for (int i = 0; i < 10'000 && owner.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(owner.use_count(), 1) << "the stream's handle went with its batch";
}

TEST(LiveDispatcher, APausedActorRefusesTheSeventeenthBatchAndAStoppedOneEveryBatch) {
  StagingBench b(1);
  auto closed = std::make_shared<rt::Watch<bool>>(false);
  auto [sender, actor] = staging::make_dispatcher(b.bench.manager, closed, b.pool.context.get_executor());
  for (int n = 0; n < 16; ++n) ASSERT_TRUE(live::dispatch_frames(sender, one(b.frame(0, numbered(n))), nullptr)) << n;
  auto seventeenth = live::dispatch_frames(sender, one(b.frame(0, Bytes{17})), nullptr);
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error(), "live frame ownership capacity invariant failed");

  // Running, it takes the 16 batches; the connection's end then ends it.
  auto done = boost::asio::co_spawn(b.pool.context, staging::run(std::move(actor)), boost::asio::use_future);
  b.pool.start();
  ASSERT_TRUE(b.identities[0].sink->wait_for(16));
  closed->store(true);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto after = live::dispatch_frames(sender, one(b.frame(0, Bytes{18})), nullptr);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "live receive dispatcher stopped");
}

TEST(LiveDispatcher, AnExhaustedCounterStopsTheActor) {
  Capture capture;
  StagingBench b(1);
  auto closed = std::make_shared<rt::Watch<bool>>(false);
  auto [sender, actor] = staging::make_dispatcher(b.bench.manager, closed, b.pool.context.get_executor());
  actor->state->set_sequence_for_testing(std::numeric_limits<std::uint64_t>::max());
  auto done = boost::asio::co_spawn(b.pool.context, staging::run(std::move(actor)), boost::asio::use_future);
  b.pool.start();
  ASSERT_TRUE(live::dispatch_frames(sender, one(b.frame(0, Bytes{1})), nullptr));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  std::size_t errors = 0;
  for (const auto& r : capture.sink->records())
    if (r.level == log::Level::Error && r.message == "Live receive sequence exhausted") ++errors;
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(until_stopped(sender, [&] { return b.frame(0, Bytes{2}); }), "live receive dispatcher stopped");
  EXPECT_TRUE(b.identities[0].sink->items().empty());
}

// Where the streams hand their frames over from: threads of their own, or the manager's runtime
// (as a connection's receive does), where a frame for an idle worker may run in the caller.
enum class From : std::uint8_t { OwnThreads, Runtime };

// Two streams hand their identities' frames over at once, one frame a batch and at most 8 of a
// stream's undelivered (so that the 16 batches the channel holds always do); every `paced`-th
// frame (0: none) has a download pacing, whose wait only the worker's task can run, so that the
// frames run in place and those queued for the task interleave. With `close_after`, the
// connection closes once that many of the first stream's frames are handed over. Each sink's
// numbers are then its first ones in order, each once; after the close every hand-over is refused
// as stopped, and once the senders are gone (as the receiver's go at its end) every batch's handle
// is let go, those still queued on the closed channel included.
void hand_over_from_two_streams(std::optional<std::uint32_t> close_after, From from, std::uint32_t paced = 0) {
  constexpr std::uint32_t kFrames = 300;
  constexpr std::size_t kWindow = 8;
  StagingBench b(2);
  auto closed = std::make_shared<rt::Watch<bool>>(false);
  auto sender = staging::spawn_dispatcher(b.bench.manager, closed);
  auto pacing = std::make_shared<ScriptedPacing>(ScriptedPacing::Answer::Admit);
  // Made on this thread (the packets' session numbers are the fixture's), fresh for the run.
  std::vector<std::vector<live::LiveFrame>> frames(2);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::uint32_t n = 0; n < kFrames; ++n) {
      const bool with_pacing = paced != 0 && n % paced == 0;
      frames[i].push_back(b.frame(i, numbered(n), [&](receiver::Recipient& to) {
        // On the runtime the rest go unpaced, so that they can run in place (the fixture's
        // pacing always waits).
        if (with_pacing) to.entry.download_pacing = pacing;
        else if (from == From::Runtime) to.entry.download_pacing = nullptr;
      }));
    }
  auto owner = std::make_shared<int>(0);
  std::atomic<bool> go{false};
  std::vector<std::string> ends(2);
  // One step of stream `i` at frame `n`: false while its window is full (the caller pauses and
  // comes back), else true once the frame was handed over or the stream has ended.
  auto step = [&](std::size_t i, std::uint32_t& n, live::LiveFrameSender& copy) {
    if (close_after && i == 0 && n == *close_after && !closed->snapshot().first) closed->store(true);
    // After the close the frames go on unpaced: what is queued then is dropped, not delivered.
    if (n >= kWindow && b.identities[i].sink->items().size() < n - kWindow + 1 && !closed->snapshot().first) return false;
    auto sent = live::dispatch_frames(copy, one(std::move(frames[i][n])), owner);
    if (!sent) {
      ends[i] = sent.error();
      n = kFrames;
      return true;
    }
    if (++n == kFrames) ends[i] = "all handed over";
    return true;
  };
  auto stalled = [](std::chrono::steady_clock::time_point since) { return std::chrono::steady_clock::now() - since > 10s; };
  auto on_own_thread = [&](std::size_t i) {
    auto copy = sender;  // each stream with its own copy, as the receiver's and a proof lane's
    while (!go.load()) std::this_thread::yield();
    for (std::uint32_t n = 0; n < kFrames;) {
      const auto since = std::chrono::steady_clock::now();
      while (!step(i, n, copy)) {
        if (stalled(since)) {
          ends[i] = "stalled at " + std::to_string(n);
          return;
        }
        std::this_thread::sleep_for(100us);
      }
    }
  };
  // On the runtime a full window yields the thread to the actor and the workers.
  auto on_runtime = [&](std::size_t i) -> boost::asio::awaitable<void> {
    auto copy = sender;
    auto executor = co_await boost::asio::this_coro::executor;
    while (!go.load()) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    for (std::uint32_t n = 0; n < kFrames;) {
      const auto since = std::chrono::steady_clock::now();
      while (!step(i, n, copy)) {
        if (stalled(since)) {
          ends[i] = "stalled at " + std::to_string(n);
          co_return;
        }
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
      }
    }
  };
  if (from == From::OwnThreads) {
    std::thread first(on_own_thread, 0), second(on_own_thread, 1);
    go.store(true);
    first.join();
    second.join();
  } else {
    auto first = b.bench.start(on_runtime(0));
    auto second = b.bench.start(on_runtime(1));
    go.store(true);
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  }
  for (std::size_t i = 0; i < 2; ++i) {
    auto got = b.identities[i].sink->items();
    if (!close_after) {
      EXPECT_EQ(ends[i], "all handed over") << "identity " << i;
      ASSERT_TRUE(b.identities[i].sink->wait_for(kFrames)) << "identity " << i;
      got = b.identities[i].sink->items();
      ASSERT_EQ(got.size(), kFrames) << "identity " << i;
    } else {
      // A channel filled after the close, before the actor saw it, refuses as full.
      EXPECT_TRUE(ends[i] == "live receive dispatcher stopped" || ends[i] == "all handed over" ||
                  ends[i] == "live frame ownership capacity invariant failed")
          << ends[i];
    }
    for (std::uint32_t n = 0; n < got.size(); ++n) ASSERT_EQ(number_of(got[n].payload), n) << "identity " << i;
  }
  closed->store(true);
  EXPECT_EQ(until_stopped(sender, [&] { return b.frame(0, Bytes{1}); }), "live receive dispatcher stopped");
  { auto last = std::move(sender); }
  for (int i = 0; i < 10'000 && owner.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(owner.use_count(), 1) << "every batch's handle went with it";
  if (!close_after && paced != 0) {
    EXPECT_GT(pacing->calls.load(), 0) << "the paced frames went through the worker's wait";
  }
}

TEST(LiveDispatcher, TwoStreamsHandingOverAtOnceKeepEachIdentitysFramesInOrderOnce) {
  hand_over_from_two_streams(std::nullopt, From::OwnThreads);
  hand_over_from_two_streams(std::nullopt, From::Runtime);
}

TEST(LiveDispatcher, AConnectionClosedMidHandOverLeavesEachSinkAPrefixAndHoldsNothing) {
  hand_over_from_two_streams(100, From::OwnThreads);
  hand_over_from_two_streams(100, From::Runtime);
}

// Frames run in place and frames that wait for the worker's task (every third is paced) keep
// their identity's order, from two streams on the runtime at once; and the close while they mix.
TEST(LiveDispatcher, FramesRunInPlaceNeverOvertakeThoseQueuedForTheWorker) {
  hand_over_from_two_streams(std::nullopt, From::Runtime, 3);
  hand_over_from_two_streams(100, From::Runtime, 3);

  // Within one batch: a paced frame queued for the worker's task, which has not yet woken, then
  // unpaced ones behind it, which must wait for it.
  StagingBench b(1);
  auto closed = std::make_shared<rt::Watch<bool>>(false);
  auto sender = staging::spawn_dispatcher(b.bench.manager, closed);
  auto pacing = std::make_shared<ScriptedPacing>(ScriptedPacing::Answer::Admit);
  constexpr std::uint32_t kBatches = 100;
  for (std::uint32_t batch = 0; batch < kBatches; ++batch) {
    std::vector<live::LiveFrame> frames;
    for (std::uint32_t k = 0; k < 3; ++k)
      frames.push_back(b.frame(0, numbered(batch * 3 + k), [&](receiver::Recipient& to) {
        to.entry.download_pacing = k == 0 ? pacing : nullptr;
      }));
    auto on_runtime = [&]() -> boost::asio::awaitable<bool> {
      co_return live::dispatch_frames(sender, std::move(frames), nullptr).has_value();
    };
    auto sent = b.bench.start(on_runtime());
    ASSERT_TRUE(ManagerBench::got(sent));
    // The worker waits again before the next batch (its task resumed in between).
    ASSERT_TRUE(b.identities[0].sink->wait_for((batch + 1) * 3)) << batch;
  }
  auto got = b.identities[0].sink->items();
  ASSERT_EQ(got.size(), kBatches * 3);
  for (std::uint32_t n = 0; n < got.size(); ++n) ASSERT_EQ(number_of(got[n].payload), n);
}

// A hand-over on the runtime that finds the identity's worker waiting with nothing queued runs
// the frame to the sink before it returns: no wake of the worker, no resume of its task.
TEST(LiveDispatcher, AFrameForAnIdleWorkerReachesTheSinkBeforeTheHandOverReturns) {
  StagingBench b(1);
  auto closed = std::make_shared<rt::Watch<bool>>(false);
  auto sender = staging::spawn_dispatcher(b.bench.manager, closed);
  auto& sink = *b.identities[0].sink;
  // The first frame starts the worker; the next ones run in place once it waits.
  auto hand_over = [&](std::uint32_t n) {
    // Unpaced (the fixture's pacing always waits, which only the worker's task can).
    auto frame = b.frame(0, numbered(n), [](receiver::Recipient& to) { to.entry.download_pacing = nullptr; });
    auto on_runtime = [&]() -> boost::asio::awaitable<std::size_t> {
      auto sent = live::dispatch_frames(sender, one(std::move(frame)), nullptr);
      EXPECT_TRUE(sent);
      co_return sink.items().size();
    };
    auto answered = b.bench.start(on_runtime());
    return ManagerBench::got(answered);
  };
  (void)hand_over(0);
  std::uint32_t n = 1;
  bool in_place = false;
  for (; n < 2'000 && !in_place; ++n) {
    ASSERT_TRUE(sink.wait_for(n)) << n;
    in_place = hand_over(n) == n + 1;
  }
  EXPECT_TRUE(in_place) << "no hand-over found the worker waiting";
  ASSERT_TRUE(sink.wait_for(n));
  auto got = sink.items();
  for (std::uint32_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(number_of(got[i].payload), i);
    ASSERT_EQ(got[i].recipient, b.identities[0].text) << "the frame's recipient text went with its payload";
  }
}

// Two streams on one runtime thread take their frame vectors at the same moment: each gets room of
// its own (the room of a batch accepted before, or none), never the other's, and the frames of
// both reach the sink whole and in order, whether they ran in place or waited for the worker.
TEST(LiveDispatcher, StreamsAtTheSameMomentOnOneThreadNeverShareTheRoomOfTheLastBatch) {
  StagingBench b(1);
  auto closed = std::make_shared<rt::Watch<bool>>(false);
  auto sender = staging::spawn_dispatcher(b.bench.manager, closed);
  auto& sink = *b.identities[0].sink;
  constexpr std::uint32_t kRounds = 200;
  bool reused = false;
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    auto frame = [&](std::uint32_t n) {
      return b.frame(0, numbered(n), [](receiver::Recipient& to) { to.entry.download_pacing = nullptr; });
    };
    auto first_frame = frame(2 * round), second_frame = frame(2 * round + 1);
    auto on_runtime = [&]() -> boost::asio::awaitable<bool> {
      std::vector<live::LiveFrame> first = live::take_frame_room();
      std::vector<live::LiveFrame> second = live::take_frame_room();
      reused = reused || first.capacity() > 0;
      EXPECT_TRUE(first.empty());
      EXPECT_TRUE(second.empty());
      EXPECT_EQ(second.capacity(), 0u) << "the thread's room went to the first stream alone";
      first.push_back(std::move(first_frame));
      second.push_back(std::move(second_frame));
      const bool sent_first = live::dispatch_frames(sender, std::move(first), nullptr).has_value();
      const bool sent_second = live::dispatch_frames(sender, std::move(second), nullptr).has_value();
      co_return sent_first && sent_second;
    };
    auto sent = b.bench.start(on_runtime());
    ASSERT_TRUE(ManagerBench::got(sent)) << round;
    ASSERT_TRUE(sink.wait_for((round + 1) * 2)) << round;
  }
  EXPECT_TRUE(reused) << "no stream found the room of a batch accepted on its thread";
  auto got = sink.items();
  ASSERT_EQ(got.size(), kRounds * 2);
  for (std::uint32_t n = 0; n < got.size(); ++n) {
    ASSERT_EQ(number_of(got[n].payload), n);
    ASSERT_EQ(got[n].payload, numbered(n));
  }
}

// A sink that throws for one payload number, and records the others.
class ThrowingSink final : public vantor_client_lib::LiveReceiveSink {
 public:
  explicit ThrowingSink(std::uint32_t throw_at) : throw_at_(throw_at) {}
  bool deliver(ReceivedPayload item) override {
    if (number_of(item.payload) == throw_at_) throw std::runtime_error("sink failed");
    std::lock_guard lock(mutex_);
    numbers_.push_back(number_of(item.payload));
    return true;
  }
  std::vector<std::uint32_t> numbers() const {
    std::lock_guard lock(mutex_);
    return numbers_;
  }

 private:
  const std::uint32_t throw_at_;
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> numbers_;
};

// A frame that throws ends its worker as a panic whether the worker's task ran it or a hand-over
// ran it in place: one ERROR, the lane retired, the hand-over itself unharmed, and the next frame
// served by a fresh worker.
TEST(LiveDispatcher, AFrameThatThrowsEndsItsWorkerAsAPanicAndTheNextFrameGetsAFreshOne) {
  Capture capture;
  StagingBench b(1, false);
  auto sink = std::make_shared<ThrowingSink>(5);
  b.bench.manager->set_live_sink(b.identities[0].text, sink, nullptr);
  auto closed = std::make_shared<rt::Watch<bool>>(false);
  auto sender = staging::spawn_dispatcher(b.bench.manager, closed);
  auto hand_over = [&](std::uint32_t n) {
    auto frame = b.frame(0, numbered(n), [](receiver::Recipient& to) { to.entry.download_pacing = nullptr; });
    auto on_runtime = [&]() -> boost::asio::awaitable<bool> {
      co_return live::dispatch_frames(sender, one(std::move(frame)), nullptr).has_value();
    };
    auto sent = b.bench.start(on_runtime());
    return ManagerBench::got(sent);
  };
  auto delivered = [&](std::size_t count) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (sink->numbers().size() >= count) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  for (std::uint32_t n = 0; n < 5; ++n) {
    ASSERT_TRUE(hand_over(n));
    ASSERT_TRUE(delivered(n + 1)) << n;
  }
  ASSERT_TRUE(hand_over(5));
  ASSERT_TRUE(capture.wait_for("Live receive identity worker panicked")) << capture.dump();
  ASSERT_TRUE(hand_over(6));
  ASSERT_TRUE(delivered(6));
  EXPECT_EQ(sink->numbers(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 6}));
  EXPECT_EQ(capture.count("Live receive identity worker panicked"), 1u);
}

}  // namespace live_dispatcher_test
