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

}  // namespace live_dispatcher_test
