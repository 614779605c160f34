// The staging dispatcher of one connection: the hand-over of a stream's frames, which never waits,
// the actor that owns the staging state, and how it ends.
#include "vantor_client_lib/network/receiver/live/dispatcher.h"

#include <boost/asio/co_spawn.hpp>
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

// Two streams hand their identities' frames over from two threads at once, one frame a batch and
// at most 8 of a thread's undelivered (so that the 16 batches the channel holds always do); with
// `close_after`, the connection closes once that many of the first thread's frames are handed
// over. Each sink's numbers are then its first ones in order, each once; after the close every
// hand-over is refused as stopped, and once the senders are gone (as the receiver's go at its
// end) every batch's handle is let go, those still queued on the closed channel included.
void hand_over_from_two_threads(std::optional<std::uint32_t> close_after) {
  constexpr std::uint32_t kFrames = 300;
  constexpr std::size_t kWindow = 8;
  StagingBench b(2);
  auto closed = std::make_shared<rt::Watch<bool>>(false);
  auto sender = staging::spawn_dispatcher(b.bench.manager, closed);
  // Made on this thread (the packets' session numbers are the fixture's), fresh for the run.
  std::vector<std::vector<live::LiveFrame>> frames(2);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::uint32_t n = 0; n < kFrames; ++n) frames[i].push_back(b.frame(i, numbered(n)));
  auto owner = std::make_shared<int>(0);
  std::atomic<bool> go{false};
  std::vector<std::string> ends(2);
  auto hand_over = [&](std::size_t i) {
    auto copy = sender;  // each stream with its own copy, as the receiver's and a proof lane's
    while (!go.load()) std::this_thread::yield();
    for (std::uint32_t n = 0; n < kFrames; ++n) {
      if (close_after && i == 0 && n == *close_after) closed->store(true);
      // After the close the frames go on unpaced: what is queued then is dropped, not delivered.
      const auto stalled = std::chrono::steady_clock::now() + 10s;
      while (n >= kWindow && b.identities[i].sink->items().size() < n - kWindow + 1 && !closed->snapshot().first) {
        if (std::chrono::steady_clock::now() > stalled) {
          ends[i] = "stalled at " + std::to_string(n);
          return;
        }
        std::this_thread::sleep_for(100us);
      }
      auto sent = live::dispatch_frames(copy, one(std::move(frames[i][n])), owner);
      if (!sent) {
        ends[i] = sent.error();
        return;
      }
    }
    ends[i] = "all handed over";
  };
  std::thread first(hand_over, 0), second(hand_over, 1);
  go.store(true);
  first.join();
  second.join();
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
}

TEST(LiveDispatcher, TwoStreamsHandingOverAtOnceKeepEachIdentitysFramesInOrderOnce) { hand_over_from_two_threads(std::nullopt); }

TEST(LiveDispatcher, AConnectionClosedMidHandOverLeavesEachSinkAPrefixAndHoldsNothing) { hand_over_from_two_threads(100); }

}  // namespace live_dispatcher_test
