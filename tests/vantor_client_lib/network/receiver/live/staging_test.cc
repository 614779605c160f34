// The staging state of one connection's live receive engine, driven by the test as its actor:
// lanes per identity and their workers, staging behind a full worker, the worker-slot hand-over,
// expiry, a retired peer session, the staging caps and what a worker refuses.
#include "vantor_client_lib/network/receiver/live/staging.h"

#include "vantor_client_lib/network/receiver/live/identity_worker.h"
#include "vantor_client_lib/network/receiver/live/live_engine_fixture.h"

namespace live_staging_test {

using namespace live_engine_fixture;
using namespace std::chrono_literals;

TEST(LiveStaging, SeventeenIdentitiesWithOneSinkHeld) {
  Capture capture;
  StagingBench b(17);
  const std::string& a = b.identities[0].text;
  b.identities[0].sink->hold();

  // Before any worker runs: 65 frames for A, the last signed 8 s ago; one for each of 15 more.
  std::vector<live::LiveFrame> frames;
  for (std::uint32_t n = 0; n < 65; ++n) frames.push_back(b.frame(0, numbered(n)));
  frames.back().packet.signed_timestamp -= 8'000'000'000;
  b.accept(std::move(frames));
  ASSERT_EQ(b.state->staged_frames(), 1u) << "64 fill A's worker, the 65th waits\n" << capture.dump();
  for (std::size_t i = 1; i < 16; ++i) {
    std::vector<live::LiveFrame> one;
    one.push_back(b.frame(i, numbered(1000 + static_cast<std::uint32_t>(i))));
    b.accept(std::move(one));
  }
  EXPECT_EQ(b.state->running_workers(), 16u);
  std::vector<live::LiveFrame> seventeenth;
  seventeenth.push_back(b.frame(16, numbered(17)));
  b.accept(std::move(seventeenth));
  EXPECT_EQ(b.state->running_workers(), 16u);
  EXPECT_FALSE(b.state->has_worker(b.identities[16].text));
  EXPECT_EQ(b.state->staged_frames(), 2u);

  b.pool.start();
  ASSERT_TRUE(b.identities[0].sink->wait_entered(1));
  for (std::size_t i = 1; i < 16; ++i) {
    ASSERT_TRUE(b.identities[i].sink->wait_for(1)) << "identity " << i << " is not held up by A";
    EXPECT_EQ(number_of(b.identities[i].sink->items()[0].payload), 1000 + i);
  }

  // The staged 65th expires within a second on the clock, before A's lane is looked at again; the
  // 17th's frame has 9 s.
  b.bench.clock->advance(1500ms);
  b.state->expire_staged();
  EXPECT_EQ(capture.count("Live receive expired in staging"), 1u);
  EXPECT_EQ(b.state->staged_frames(), 1u);

  // A's worker announced its lane once, when it took its first frame with the 65th waiting.
  ASSERT_TRUE(b.turn_until([&] { return b.notices_of(a) > 0; }));
  EXPECT_EQ(b.notices_of(a), 1u);

  // An idle lane was retired for the 17th, which then got its worker.
  ASSERT_TRUE(b.turn_until([&] { return !b.identities[16].sink->items().empty(); }))
      << "the 17th's frame was served once a slot was free\n" << capture.dump();
  EXPECT_EQ(number_of(b.identities[16].sink->items()[0].payload), 17u);
  EXPECT_TRUE(b.turn_until([&] { return b.state->running_workers() <= 16 && b.state->staged_frames() == 0; }));

  // A's worker still holds its first frame with 63 queued: one more fits, three are staged. Their
  // session is then retired: the three go with one WARN.
  std::vector<live::LiveFrame> more;
  for (std::uint32_t n = 100; n < 104; ++n) more.push_back(b.frame(0, numbered(n)));
  b.accept(std::move(more));
  EXPECT_EQ(b.state->staged_frames(), 3u);
  auto inbound = b.bench.manager->identities.get(a)->peer_sessions->sessions().session(b.identities[0].session->session_id());
  ASSERT_TRUE(inbound);
  ASSERT_TRUE(sa::retire(*inbound));
  EXPECT_TRUE(b.turn_until([&] { return b.state->staged_frames() == 0; }));
  EXPECT_EQ(capture.count("Live receive staged endpoint retired"), 1u);
  EXPECT_EQ(b.state->staged_bytes(), 0u);

  // A's queued frames come through in order once the sink takes them again; those of the retired
  // session are refused one by one.
  b.identities[0].sink->release();
  ASSERT_TRUE(b.turn_until([&] { return b.state->lane_state(a) == nullptr || b.state->lane_state(a)->queued_frames == 0; }));
  auto got = b.identities[0].sink->items();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(number_of(got[0].payload), 0u);
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(number_of(got[i - 1].payload), number_of(got[i].payload));
}

TEST(LiveStaging, ReplaysBehindAHeldSinkStayWithinTheCaps) {
  Capture capture;
  StagingBench b(1);
  b.identities[0].sink->hold();
  const auto replayed = b.opened(b.identities[0].text,
                                 make_packet(b.owner, b.identities[0].session, b.identities[0].text, {.payload = Bytes(4'000, 7)}));
  for (int n = 0; n < 10'000; ++n) {
    std::vector<live::LiveFrame> one;
    one.push_back(replayed.copy());
    b.accept(std::move(one));
    ASSERT_LE(b.state->staged_bytes(), live::kLaneByteBudget);
  }
  EXPECT_GT(capture.count("Authenticated live receive refused", "live receive staging capacity exhausted"), 9'000u);
  b.pool.start();
  ASSERT_TRUE(b.identities[0].sink->wait_entered(1));
  b.identities[0].sink->release();
  // One copy is committed; every other that reaches the worker is a replay.
  ASSERT_TRUE(capture.wait_for("Live receive refused", "Session record is duplicate or stale"));
  EXPECT_TRUE(b.turn_until([&] {
    auto lane = b.state->lane_state(b.identities[0].text);
    return b.state->staged_frames() == 0 && (!lane || lane->queued_frames == 0);
  }));
  EXPECT_EQ(b.identities[0].sink->items().size(), 1u);
}

TEST(LiveStaging, TheStateCapHoldsAcrossLanes) {
  Capture capture;
  StagingBench b(17);
  // No worker runs: each of 16 lanes takes what its worker's byte budget holds and stages as much
  // again; the 17th has no worker and stages only what is left of the state's bytes.
  std::size_t size = 0;
  for (std::size_t i = 0; i < 17; ++i) {
    const auto replayed = b.opened(b.identities[i].text, make_packet(b.owner, b.identities[i].session, b.identities[i].text,
                                                                     {.payload = Bytes(60'000, 3)}));
    size = replayed.size;
    for (int n = 0; n < 40; ++n) {
      std::vector<live::LiveFrame> one;
      one.push_back(replayed.copy());
      b.accept(std::move(one));
      ASSERT_LE(b.state->staged_bytes(), staging::kStateStagedBytes);
    }
  }
  const std::size_t per_lane = live::kLaneByteBudget / size;
  EXPECT_EQ(b.state->running_workers(), 16u);
  EXPECT_GT(b.state->staged_bytes() + size, staging::kStateStagedBytes) << "the state is full to within one frame";
  EXPECT_LT(b.state->staged_frames(), 17 * per_lane) << "the 17th lane was held to what the state had left";
  EXPECT_EQ(capture.count("Authenticated live receive refused", "live receive staging capacity exhausted"),
            17 * 40 - 16 * per_lane - b.state->staged_frames());
}

TEST(LiveStaging, WhatTheWorkerRefusesCostsOnlyThatFrame) {
  Capture capture;
  StagingBench b(3, false);
  b.bench.manager->set_live_sink(b.identities[2].text, std::make_shared<RecordingSink>(), nullptr);
  b.pool.start();
  struct Case {
    std::string name;
    std::size_t identity;
    Bytes payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no sink, a payload that is no data packet", 0, Bytes{0xff, 0xff, 0xff}, "unsupported live payload"},
      {"no sink, a media packet", 1, data_packet(Bytes{1, 2}, 1), "invalid live payload"},
  };
  for (const auto& c : cases) {
    std::vector<live::LiveFrame> one;
    one.push_back(b.frame(c.identity, c.payload));
    b.accept(std::move(one));
    EXPECT_TRUE(capture.wait_for("Live receive refused", c.error)) << c.name;
  }
  // A data packet without a sink reaches the application.
  auto* handler = static_cast<RecordingHandler*>(b.bench.manager->handlers_for(b.identities[0].text).at(0).get());
  std::vector<live::LiveFrame> data;
  data.push_back(b.frame(0, data_packet(Bytes{4, 5})));
  b.accept(std::move(data));
  EXPECT_TRUE(handler->wait_for("message:" + b.owner.text()));

  // Re-registered between the commit and the hand-over: refused, never handed to the old sink.
  const std::string& c = b.identities[2].text;
  auto key = b.bench.manager->identity_signing_key(c);
  live::testing::set_after_delivery([&] { b.bench.manager->register_identity(key, std::make_shared<RecordingHandler>()); });
  std::vector<live::LiveFrame> late;
  late.push_back(b.frame(2, Bytes{1}));
  b.accept(std::move(late));
  EXPECT_TRUE(capture.wait_for("Live receive refused", "live receive identity changed during rate admission"));
  live::testing::set_after_delivery(nullptr);
}

TEST(LiveStaging, ACopySentTwiceBeforeItsCommitReachesTheSinkOnce) {
  Capture capture;
  StagingBench b(1);
  const Bytes packet = make_packet(b.owner, b.identities[0].session, b.identities[0].text, {.payload = Bytes{5}});
  std::vector<live::LiveFrame> twice;
  twice.push_back(b.frame_of_packet(b.identities[0].text, packet));
  twice.push_back(b.frame_of_packet(b.identities[0].text, packet));
  b.accept(std::move(twice));
  b.pool.start();
  ASSERT_TRUE(capture.wait_for("Live receive refused", "Session record is duplicate or stale"));
  ASSERT_TRUE(b.identities[0].sink->wait_for(1));
  EXPECT_EQ(b.identities[0].sink->items().size(), 1u);
  EXPECT_EQ(b.identities[0].sink->items()[0].sender, b.owner.text());
}

TEST(LiveStaging, ARegistrationReplacedSinceTheFrameWasOpenedIsRefusedAtIntake) {
  Capture capture;
  StagingBench b(1);
  auto frame = b.frame(0, Bytes{1});
  b.bench.manager->register_identity(b.bench.manager->identity_signing_key(b.identities[0].text),
                                     std::make_shared<RecordingHandler>());
  std::vector<live::LiveFrame> one;
  one.push_back(std::move(frame));
  b.accept(std::move(one));
  EXPECT_EQ(capture.count("Authenticated live receive refused"), 1u);
  EXPECT_EQ(b.state->lane_count(), 0u);
}

}  // namespace live_staging_test
