/*
 * Checks how outgoing frames wait for a peer and in what order they leave. The first tests drive
 * LaneQueue by hand: control frames go before chunks, a waiting control frame can be replaced, and
 * both sorts have bounds. The later ones run TransferLanes on a real runtime, where a task per
 * lane pops the queue, sends through a test double and reports on each chunk. To make the order
 * predictable, several tests hold the first send, queue everything else behind it and then release
 * it. They poll is_open() to learn that the lane's task has ended, after which nothing more can be
 * delivered.
 */
#include "vantor_client_lib/file_transfer/lanes/lanes.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include "common/hex.h"
#include "common/log.h"
#include "common/rt/runtime.h"
#include "support/frame_sender_double.h"
#include "vantor_client_lib/file_transfer/context.h"

namespace file_transfer_lanes_test {

namespace lanes = vantor_client_lib::file_transfer::lanes;
namespace log = common::log;
using lanes::ControlKind;
using lanes::FrameOrigin;
using Next = support::FrameSenderDouble::Next;
using Bytes = std::vector<std::uint8_t>;

// Only the first byte is set, so transfer[0] is enough to tell test transfers apart later.
lanes::TransferId id(std::uint8_t n) {
  lanes::TransferId out{};
  out[0] = n;
  return out;
}
// Frames are opaque to the lanes: a test frame is two marker bytes.
Bytes frame(std::uint8_t a, std::uint8_t b = 0) { return {a, b}; }

// ---- the queue alone ----

TEST(LaneQueue, AControlFrameOfAWaitingKindTakesItsPlaceWithTheNewBytes) {
  // A replacement needs the same transfer and the same kind. The second Ack of transfer 1
  // overwrites the first, so the count stays at 2 and the new bytes still leave ahead of the Offer
  // that was queued before them.
  lanes::LaneQueue queue;
  ASSERT_TRUE(queue.push_control(id(1), ControlKind::Ack, FrameOrigin::Transfer, frame('a', 1)));
  ASSERT_TRUE(queue.push_control(id(2), ControlKind::Offer, FrameOrigin::Transfer, frame('o')));
  ASSERT_TRUE(queue.push_control(id(1), ControlKind::Ack, FrameOrigin::Transfer, frame('a', 2)));
  EXPECT_EQ(queue.controls(), 2u);
  EXPECT_EQ(queue.pop(false)->bytes, frame('a', 2));
  EXPECT_EQ(queue.pop(false)->bytes, frame('o'));
  // An empty queue gives an empty optional; the false argument means the lane is not stopping.
  EXPECT_FALSE(queue.pop(false));
}

// Three bounds are at work: 128 control frames in all, at most 32 of them unsolicited, and 128
// chunks counted apart from the control frames.
TEST(LaneQueue, BoundsRefuseNewEntriesButTakeReplacements) {
  lanes::LaneQueue queue;
  for (std::uint8_t i = 0; i < 32; ++i)
    ASSERT_TRUE(queue.push_control(id(i), ControlKind::Refuse, FrameOrigin::Unsolicited, frame(i)));
  // Refused by the unsolicited bound alone, since only 32 of the 128 control places are taken.
  EXPECT_FALSE(queue.push_control(id(200), ControlKind::Refuse, FrameOrigin::Unsolicited, frame(200)));
  // A waiting unsolicited frame is still replaced, and transfer frames fill the rest.
  EXPECT_TRUE(queue.push_control(id(0), ControlKind::Refuse, FrameOrigin::Unsolicited, frame(0, 9)));
  // These ids repeat those of the Refuse frames, but the kind differs, so each is a new entry: 32
  // + 96 = 128.
  for (std::uint8_t i = 0; i < 96; ++i)
    ASSERT_TRUE(queue.push_control(id(i), ControlKind::Ack, FrameOrigin::Transfer, frame(i))) << int(i);
  EXPECT_EQ(queue.controls(), 128u);
  // Transfer 100 has no waiting Ack to replace, so it needs a 129th place and is refused; transfer
  // 5 just below has one and is accepted.
  EXPECT_FALSE(queue.push_control(id(100), ControlKind::Ack, FrameOrigin::Transfer, frame(100)));
  EXPECT_TRUE(queue.push_control(id(5), ControlKind::Ack, FrameOrigin::Transfer, frame(5, 9)));
  // Popping an unsolicited frame frees its room among the 32.
  EXPECT_EQ(queue.pop(false)->bytes, frame(0, 9));
  // The pop also brought the total down to 127, so the next unsolicited frame fits under both
  // bounds.
  EXPECT_EQ(queue.unsolicited(), 31u);
  EXPECT_TRUE(queue.push_control(id(201), ControlKind::Refuse, FrameOrigin::Unsolicited, frame(201)));

  lanes::LaneQueue chunks;
  // The chunks are spread over three transfers to show that the bound holds for the whole queue,
  // not for each transfer.
  for (std::uint32_t i = 0; i < 128; ++i) ASSERT_TRUE(chunks.push_chunk(id(static_cast<std::uint8_t>(i % 3)), i, frame(1)));
  EXPECT_FALSE(chunks.push_chunk(id(0), 128, frame(1)));
  EXPECT_EQ(chunks.chunks(), 128u);
}

// A1 leaves first and passes the turn to B. Finish is queued only then, yet it overtakes all four
// waiting chunks. After it the transfers alternate, B1, A2, B2, until B has run out and A3 leaves
// alone.
TEST(LaneQueue, ChunksOfSeveralTransfersLeaveRoundRobinAfterEveryControlFrame) {
  lanes::LaneQueue queue;
  for (std::uint8_t c = 1; c <= 3; ++c) ASSERT_TRUE(queue.push_chunk(id('A'), c, frame('A', c)));
  for (std::uint8_t c = 1; c <= 2; ++c) ASSERT_TRUE(queue.push_chunk(id('B'), c, frame('B', c)));
  std::vector<Bytes> out;
  out.push_back(queue.pop(false)->bytes);
  ASSERT_TRUE(queue.push_control(id('C'), ControlKind::Finish, FrameOrigin::Transfer, frame('F')));
  while (auto next = queue.pop(false)) out.push_back(next->bytes);
  EXPECT_EQ(out, (std::vector<Bytes>{frame('A', 1), frame('F'), frame('B', 1), frame('A', 2), frame('B', 2),
                                     frame('A', 3)}));
  EXPECT_TRUE(queue.empty());

  ASSERT_TRUE(queue.push_chunk(id('A'), 9, frame('A', 9)));
  ASSERT_TRUE(queue.push_control(id('A'), ControlKind::Stop, FrameOrigin::Transfer, frame('S')));
  EXPECT_EQ(queue.pop(true)->bytes, frame('S'));
  EXPECT_FALSE(queue.pop(true));  // stopping: the chunk is discarded
  // The chunk is really removed, not just held back, so a stopping lane's queue does become empty.
  EXPECT_EQ(queue.chunks(), 0u);
}

// ---- the lanes with their tasks, over the send double ----

struct Capture {
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  // Debug level is needed because the record of a dropped control frame is logged at Debug.
  Capture() { log::install(*log::Filter::parse("vantor_client_lib::file_transfer=debug"), {sink}); }
  // The installed sink outlives this object unless it is replaced, so later tests would keep
  // logging into it.
  ~Capture() { log::install(*log::Filter::parse("off"), {}); }
};

// The lanes are built on first use, from the fixture's members as they are at that moment. A test
// that needs another report channel must therefore put it in place before its first call of
// lanes().
struct LanesTest : ::testing::Test {
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "lanes-test", .worker_threads = 2, .blocking_threads = 1}).value();
  std::shared_ptr<support::FrameSenderDouble> sender = std::make_shared<support::FrameSenderDouble>();
  std::pair<common::rt::BoundedSender<lanes::ChunkReport>, common::rt::Receiver<lanes::ChunkReport>> reports =
      common::rt::bounded_channel<lanes::ChunkReport>(128);
  // A fixed time that the lanes use as their clock, so the time in a report can be compared
  // exactly.
  common::Instant sent_at = common::Instant::now();
  std::optional<lanes::TransferLanes> lanes_;
  const std::string peer = "peer-one";

  lanes::TransferLanes& lanes() {
    if (!lanes_) lanes_.emplace(runtime->executor(), sender, reports.first, [t = sent_at] { return t; });
    return *lanes_;
  }
  // Holds only the frames whose send succeeded, in sending order; a send scripted to fail or throw
  // leaves no entry.
  std::vector<Bytes> delivered() const {
    std::vector<Bytes> out;
    for (auto& sent : sender->delivered()) out.push_back(sent.frame);
    return out;
  }
  // The one frame that occupies the lane's task while the test queues the rest behind it.
  void block_lane() {
    // The hold must come before the enqueue, or the lane's task could send the frame and end
    // before the test queues anything behind it.
    sender->hold();
    lanes().enqueue_control(peer, id(99), ControlKind::Offer, FrameOrigin::Transfer, frame('x'));
    // Once the send is held, the frame has left the queue, so it takes no place under the queue's
    // bounds.
    ASSERT_TRUE(sender->wait_for_held(1));
  }
  // Polls up to 10,000 times with a 1 ms sleep, so it gives up after at least 10 seconds. It
  // returns false then and does not fail the test itself, so callers wrap it in an assertion.
  bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 10'000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Runs even after a failed ASSERT ended the test early, when a send may still be held. Releasing
  // it here keeps the lane's task from staying stuck while the runtime is destroyed.
  void TearDown() override {
    lanes_.reset();
    sender->release();
  }
};

TEST_F(LanesTest, TwoAcksOfOneTransferLeaveAsOneWithTheSecondsBytesInTheFirstsPlace) {
  block_lane();
  lanes().enqueue_control(peer, id(1), ControlKind::Ack, FrameOrigin::Transfer, frame('a', 1));
  lanes().enqueue_control(peer, id(2), ControlKind::Accept, FrameOrigin::Transfer, frame('c'));
  lanes().enqueue_control(peer, id(1), ControlKind::Ack, FrameOrigin::Transfer, frame('a', 2));
  sender->release();
  ASSERT_TRUE(sender->wait_for_delivered(3));
  // Three deliveries alone would not rule out a fourth. A lane without a holder ends once its
  // queue is empty, so its end shows that the first Ack never leaves.
  ASSERT_TRUE(wait_until([&] { return !lanes().is_open(peer); }));
  EXPECT_EQ(delivered(), (std::vector<Bytes>{frame('x'), frame('a', 2), frame('c')}));
}

TEST_F(LanesTest, ControlFramesRefusedAtCapacityAreCountedAndLoggedChunksOnlyRefused) {
  Capture capture;
  block_lane();
  for (std::uint8_t i = 0; i < 32; ++i)
    lanes().enqueue_control(peer, id(i), ControlKind::Refuse, FrameOrigin::Unsolicited, frame(i));
  EXPECT_TRUE(capture.sink->records().empty());
  // The 33rd unsolicited frame. enqueue_control gives the caller no result here, so the loss shows
  // only in dropped() and in the log.
  lanes().enqueue_control(peer, id(32), ControlKind::Refuse, FrameOrigin::Unsolicited, frame(32));
  ASSERT_EQ(lanes().dropped(), 1u);
  auto records = capture.sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].target, lanes::kTarget);
  EXPECT_EQ(records[0].message, "file transfer control frame dropped at lane capacity");
  EXPECT_EQ(*records[0].field("dropped"), "1");
  EXPECT_EQ(*records[0].field("limit"), "128");
  EXPECT_EQ(*records[0].field("unsolicited_limit"), "32");
  EXPECT_EQ(*records[0].field("kind"), "Refuse");
  EXPECT_EQ(*records[0].field("origin"), "Unsolicited");

  // The held frame is no longer queued, so these 96 bring the control frames to exactly 128 and
  // none is dropped.
  for (std::uint8_t i = 0; i < 96; ++i) lanes().enqueue_control(peer, id(i), ControlKind::Ack, FrameOrigin::Transfer, frame(i));
  EXPECT_EQ(lanes().dropped(), 1u);
  lanes().enqueue_control(peer, id(150), ControlKind::Ack, FrameOrigin::Transfer, frame(150));
  EXPECT_EQ(lanes().dropped(), 2u);
  lanes().enqueue_control(peer, id(7), ControlKind::Ack, FrameOrigin::Transfer, frame(7, 1));  // a replacement
  EXPECT_EQ(lanes().dropped(), 2u);

  // The control frames are at their bound, yet 128 chunks still fit because they are counted
  // separately.
  for (std::uint32_t c = 0; c < 128; ++c) ASSERT_TRUE(lanes().enqueue_chunk(peer, id(1), c, frame('k')));
  EXPECT_FALSE(lanes().enqueue_chunk(peer, id(1), 128, frame('k')));
  // One record for each of the two dropped control frames; the replaced Ack adds none.
  EXPECT_EQ(capture.sink->records().size(), 2u);  // the refused chunk is not logged
}

TEST_F(LanesTest, AChunkGivenAsAControlFrameIsLoggedAndNeverLeaves) {
  namespace context = vantor_client_lib::file_transfer::context;
  namespace schema = relay_lib::schema::file_transfer;
  Capture capture;
  flatbuffers::FlatBufferBuilder builder;
  context::FrameContext out{builder, lanes()};
  // Chunks have to go through enqueue_chunk, which tells the caller when there is no room. Given
  // to send_control, this one is dropped with a warning.
  context::send_control(out, peer, {.transfer_id = id(1), .payload = schema::Chunk{.index = 0, .data = {1, 2, 3}}},
                        FrameOrigin::Transfer);
  // A control frame behind it shows what the lane carried.
  context::send_control(out, peer, {.transfer_id = id(2), .payload = schema::Ack{.next_index = 0, .received_after = {}, .window = 64}},
                        FrameOrigin::Transfer);
  ASSERT_TRUE(sender->wait_for_delivered(1));
  ASSERT_TRUE(wait_until([&] { return !lanes().is_open(peer); }));
  auto sent = sender->delivered();
  ASSERT_EQ(sent.size(), 1u);
  // Reading the frame back shows that the single delivery is the Ack and not the chunk.
  EXPECT_TRUE(std::holds_alternative<schema::Ack>(schema::read(sent[0].frame).value().payload));
  std::vector<log::CaptureSink::Record> routed;
  // The capture takes in everything from debug up, so the one expected message is picked out by
  // its text.
  for (auto& r : capture.sink->records())
    if (r.message == "file transfer chunk routed as a control frame") routed.push_back(r);
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].level, log::Level::Warn);
  EXPECT_EQ(routed[0].target, context::kTarget);
  EXPECT_EQ(*routed[0].field("transfer"), common::hex::encode(id(1)));
}

TEST_F(LanesTest, ChunksLeaveRoundRobinBehindALateControlFrameEachWithItsReport) {
  block_lane();
  for (std::uint8_t c = 1; c <= 3; ++c) ASSERT_TRUE(lanes().enqueue_chunk(peer, id('A'), c, frame('A', c)));
  for (std::uint8_t c = 1; c <= 2; ++c) ASSERT_TRUE(lanes().enqueue_chunk(peer, id('B'), c, frame('B', c)));
  lanes().enqueue_control(peer, id('A'), ControlKind::Finish, FrameOrigin::Transfer, frame('F'));
  // Outcomes are used up one per send attempt, and the held send takes the first. Attempts beyond
  // the script succeed.
  sender->script({Next::Deliver, Next::Deliver, Next::Fail});  // the blocker, F, then A1 fails
  sender->release();
  // Counts attempts, not deliveries: x, F, A1, B1, A2, B2 and A3 make seven, but A1 fails and only
  // six are delivered.
  ASSERT_TRUE(sender->wait_for_attempts(7));
  ASSERT_TRUE(wait_until([&] { return !lanes().is_open(peer); }));
  EXPECT_EQ(delivered(), (std::vector<Bytes>{frame('x'), frame('F'), frame('B', 1), frame('A', 2), frame('B', 2),
                                             frame('A', 3)}));
  // Every chunk is reported with the time its send ended, the failed one too.
  std::vector<std::pair<std::uint8_t, std::uint32_t>> reported;
  // The lane has ended, so all reports are already in the channel. The control frames x and F
  // produce none.
  while (auto report = reports.second.try_receive()) {
    EXPECT_EQ(report->sent, sent_at);
    reported.emplace_back(report->transfer[0], report->chunk);
  }
  EXPECT_EQ(reported, (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{'A', 1}, {'B', 1}, {'A', 2}, {'B', 2}, {'A', 3}}));
}

TEST_F(LanesTest, ReleaseKeepsTheEndingFramesAndTheLaneEndsWithItsLastHolder) {
  lanes().retain(peer);
  block_lane();
  const auto t = id(1);
  using enum ControlKind;
  // The second byte is the kind's numeric value, so the delivered frames show which kinds survived
  // the release.
  for (ControlKind kind : {Offer, OfferReceived, Accept, Refuse, Ack, Finish, Verdict, Stop})
    lanes().enqueue_control(peer, t, kind, FrameOrigin::Transfer, frame('c', static_cast<std::uint8_t>(kind)));
  ASSERT_TRUE(lanes().enqueue_chunk(peer, t, 0, frame('k')));
  lanes().enqueue_control(peer, id(2), Accept, FrameOrigin::Transfer, frame('o'));  // another transfer's
  // Gives up the hold taken by retain and clears this transfer's queue down to four control
  // frames, those with values 3, 4, 6 and 7. The chunk goes too, while transfer 2 keeps its frame.
  lanes().release(peer, t, /*drop_ack=*/false);
  sender->release();
  ASSERT_TRUE(sender->wait_for_delivered(6));
  ASSERT_TRUE(wait_until([&] { return !lanes().is_open(peer); }));  // no holder, nothing queued
  EXPECT_EQ(delivered(), (std::vector<Bytes>{frame('x'), frame('c', 3), frame('c', 4), frame('c', 6), frame('c', 7),
                                             frame('o')}));
  // A frame afterwards opens a new lane with a task of its own.
  lanes().enqueue_control(peer, t, Stop, FrameOrigin::Transfer, frame('s'));
  // The double counts over the whole test: the six earlier deliveries plus this one.
  ASSERT_TRUE(sender->wait_for_delivered(7));
  EXPECT_EQ(delivered().back(), frame('s'));
}

TEST_F(LanesTest, EngineStopSendsTheControlFramesAndDiscardsTheChunks) {
  lanes().retain(peer);
  block_lane();
  for (std::uint32_t c = 0; c < 5; ++c) ASSERT_TRUE(lanes().enqueue_chunk(peer, id(1), c, frame('k')));
  lanes().enqueue_control(peer, id(1), ControlKind::Stop, FrameOrigin::Transfer, frame('s'));
  // Stopped while the first send is still held, so the task finds the stop at its next pop, before
  // any of the five chunks can leave.
  lanes().stop();
  sender->release();
  ASSERT_TRUE(wait_until([&] { return !lanes().is_open(peer); }));  // holders gone with the stop
  EXPECT_EQ(delivered(), (std::vector<Bytes>{frame('x'), frame('s')}));
  // A discarded chunk gets no report; only a chunk whose send was attempted does.
  EXPECT_FALSE(reports.second.try_receive());
}

TEST_F(LanesTest, ALaneWaitingForRoomForAReportGivesUpAtStopWithoutALog) {
  Capture capture;
  // Has to come before the first call of lanes(), which hands the sending end to the lanes. With
  // room for one report, the second chunk's report must wait.
  reports = common::rt::bounded_channel<lanes::ChunkReport>(1);
  lanes().retain(peer);
  ASSERT_TRUE(lanes().enqueue_chunk(peer, id(1), 0, frame('k', 0)));
  ASSERT_TRUE(lanes().enqueue_chunk(peer, id(1), 1, frame('k', 1)));  // its report finds no room
  ASSERT_TRUE(sender->wait_for_delivered(2));
  lanes().enqueue_control(peer, id(1), ControlKind::Stop, FrameOrigin::Transfer, frame('s'));
  lanes().stop();
  ASSERT_TRUE(wait_until([&] { return !lanes().is_open(peer); }));
  // The control frame was queued behind a waiting report and still leaves after the stop.
  EXPECT_EQ(delivered().back(), frame('s'));
  EXPECT_TRUE(capture.sink->records().empty());
  // Only the first chunk's report arrives; the second was given up at the stop.
  ASSERT_TRUE(reports.second.try_receive());
  EXPECT_FALSE(reports.second.try_receive());
}

TEST_F(LanesTest, ReportsToAStoppedEngineAreDroppedAndLogged) {
  Capture capture;
  // With the receiving end closed a report can never be delivered, so the lane drops it and logs
  // that, and does not wait as it does for a full channel.
  reports.second.close();
  ASSERT_TRUE(lanes().enqueue_chunk(peer, id(3), 0, frame('k')));
  ASSERT_TRUE(wait_until([&] { return !lanes().is_open(peer); }));
  EXPECT_TRUE(capture.sink->contains("file transfer chunk report dropped after engine stop"));
}

TEST_F(LanesTest, ALaneWhoseTaskThrewIsReplacedAndItsWaitingFramesStillLeave) {
  block_lane();
  lanes().retain(peer);
  sender->script({Next::Throw});  // the blocker's send throws
  lanes().enqueue_control(peer, id(1), ControlKind::Accept, FrameOrigin::Transfer, frame('a'));
  sender->release();
  // The lane counts as closed although it still has a holder and a waiting frame, because its task
  // is gone.
  ASSERT_TRUE(wait_until([&] { return !lanes().is_open(peer); }));
  lanes().enqueue_control(peer, id(1), ControlKind::Ack, FrameOrigin::Transfer, frame('b'));
  // The new lane takes over the old queue before the new frame, so 'a' leaves ahead of 'b'. The
  // frame whose send threw is not tried again.
  ASSERT_TRUE(sender->wait_for_delivered(2));
  EXPECT_EQ(delivered(), (std::vector<Bytes>{frame('a'), frame('b')}));
  // The hold passed on with the frames: the new lane stays open until it is released.
  EXPECT_TRUE(lanes().is_open(peer));
  lanes().release(peer, id(1), false);
  EXPECT_TRUE(wait_until([&] { return !lanes().is_open(peer); }));
}

}  // namespace file_transfer_lanes_test
