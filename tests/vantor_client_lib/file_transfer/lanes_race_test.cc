// Frames queued while the peer's lane task decides to end: each lands in the old lane before it
// closes (and is sent by it) or opens a new lane; none is lost or sent twice. Also run under
// ThreadSanitizer (vantor_client_lib_race_tests).
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/rt/runtime.h"
#include "support/frame_sender_double.h"
#include "vantor_client_lib/file_transfer/lanes/lanes.h"

namespace file_transfer_lanes_race_test {

namespace lanes = vantor_client_lib::file_transfer::lanes;

TEST(LanesRace, AnEnqueueRacingTheLanesCloseLosesNothing) {
  auto runtime = common::rt::Runtime::create({.name = "lanes-race", .worker_threads = 3, .blocking_threads = 1}).value();
  auto sender = std::make_shared<support::FrameSenderDouble>();
  auto [reports, reports_rx] = common::rt::bounded_channel<lanes::ChunkReport>(128);
  constexpr std::uint32_t kFrames = 3'000;
  {
    lanes::TransferLanes lanes(runtime->executor(), sender, reports);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      lanes::TransferId id{};
      id[0] = static_cast<std::uint8_t>(i);
      id[1] = static_cast<std::uint8_t>(i >> 8);
      std::vector<std::uint8_t> frame{id[0], id[1]};
      if (i % 3 == 0) {
        ASSERT_TRUE(lanes.enqueue_chunk("peer", id, i, frame));
      } else {
        lanes.enqueue_control("peer", id, lanes::ControlKind::Ack, lanes::FrameOrigin::Transfer, frame);
      }
      // Now and then let the lane drain, so that the next frame meets a task about to close.
      if (i % 7 == 0) std::this_thread::yield();
      if (i % 4 == 0) {
        ASSERT_TRUE(sender->wait_for_delivered(i + 1));
      }
      if (i % 5 == 0) {
        // Drain the reports so a chunk's lane never waits for room.
        while (reports_rx.try_receive()) {
        }
      }
    }
    for (int spins = 0; spins < 10'000 && sender->delivered().size() < kFrames; ++spins) {
      while (reports_rx.try_receive()) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::set<std::uint32_t> seen;
    for (auto& sent : sender->delivered())
      EXPECT_TRUE(seen.insert(sent.frame[0] | sent.frame[1] << 8).second) << "sent twice";
    EXPECT_EQ(seen.size(), kFrames);
  }
  runtime->shutdown(std::chrono::seconds(5));
}

}  // namespace file_transfer_lanes_race_test
