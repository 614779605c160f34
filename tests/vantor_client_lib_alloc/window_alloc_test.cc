// What a peer's hostile Acks and duplicates cost the chunk window: nothing that accumulates.
// Counted by the replaced global operator new (an executable of its own).
#include <flatbuffers/flatbuffers.h>

#include <gtest/gtest.h>

#include "common/rt/runtime.h"
#include "support/allocation_counter.h"
#include "support/frame_sender_double.h"
#include "vantor_client_lib/file_transfer/lanes/lanes.h"
#include "vantor_client_lib/file_transfer/window.h"

namespace window_alloc_test {

namespace ft = vantor_client_lib::file_transfer;
namespace window = ft::window;
namespace schema = relay_lib::schema::file_transfer;
using common::Instant;

TEST(WindowAllocations, HostileAcksChangeNothingAndAllocateNothing) {
  const auto timings = ft::TransferTimings::sharing_link();
  const Instant t0 = Instant::now();
  window::SendWindow w(timings, 100, 64);
  for (std::uint32_t k = 0; k < 10; ++k) {
    window::push_new(w, {1});
    window::record_send_time(w, k, t0);
  }
  const std::vector<std::uint8_t> bitmap(8, 0xFF);
  // At the top of the chunk numbers: the bits past 2^32 - 1 name nothing.
  window::SendWindow top(timings, UINT32_MAX, 64);
  top.base = top.next = top.recovery_point = UINT32_MAX - 4;
  for (std::uint32_t k = 0; k < 4; ++k) {
    window::push_new(top, {1});
    window::record_send_time(top, UINT32_MAX - 4 + k, t0);
  }
  (void)window::on_ack(top, UINT32_MAX, bitmap, t0);  // takes all four; the rest are beyond
  const auto top_base = top.base;

  const auto before = support::allocations();
  for (int i = 0; i < 10'000; ++i) {
    EXPECT_FALSE(window::on_ack(w, 11 + static_cast<std::uint32_t>(i), bitmap, t0).valid);  // above next
    EXPECT_FALSE(window::on_ack(top, UINT32_MAX, bitmap, t0).newly_acknowledged);
  }
  EXPECT_EQ(support::allocations() - before, 0u);
  EXPECT_EQ(w.base, 0u);
  EXPECT_EQ(w.slots.size(), 10u);
  EXPECT_EQ(w.outstanding.size(), 10u);
  EXPECT_TRUE(w.retransmit.empty());
  EXPECT_EQ(w.congestion_window, window::kInitialWindow);
  EXPECT_EQ(top.base, top_base);
  EXPECT_TRUE(top.slots.empty());
}

// Each duplicate of chunk 0 is dropped with an Ack (the sender learns where the receiver stands),
// and those Acks replace one another in the peer's lane: the cost of a duplicate is that one
// Ack's encoding, the same for the ten-thousandth as for the first.
TEST(WindowAllocations, DuplicatesLeaveTheReceiverAsItWasAndCostTheSameEachTime) {
  auto runtime = common::rt::Runtime::create({.name = "dup-alloc", .worker_threads = 1, .blocking_threads = 1}).value();
  auto sender = std::make_shared<support::FrameSenderDouble>();
  auto [reports, reports_rx] = common::rt::bounded_channel<ft::lanes::ChunkReport>(128);
  auto [sink, sink_rx] = common::rt::bounded_channel<ft::io::SinkItem>(16);
  const auto timings = ft::TransferTimings::sharing_link();
  ft::DeadlineQueue timers;
  {
    ft::lanes::TransferLanes lanes(runtime->executor(), sender, reports);
    flatbuffers::FlatBufferBuilder builder(schema::kMaxFrame);
    ft::context::FrameContext out{builder, lanes};
    window::Env env{out, timers, timings, Instant::now()};
    const ft::io::TransferId id{3};
    auto w = window::new_incoming(env, "peer", id, {.name = "f", .media_type = {}, .size = 10 * 49'152, .chunk_count = 10});
    ASSERT_FALSE(window::start_receiving(w, env, sink));
    sender->hold();
    const ft::context::TransferFrame duplicate{.transfer_id = id,
                                               .payload = schema::Chunk{.index = 0, .data = std::vector<std::uint8_t>(49'152, 0)}};
    ASSERT_FALSE(window::on_frame(w, env, duplicate));
    ASSERT_FALSE(window::on_frame(w, env, {.transfer_id = id, .payload = schema::Chunk{.index = 2, .data = std::vector<std::uint8_t>(49'152, 2)}}));
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(window::on_frame(w, env, duplicate));  // warm

    const auto count = [&](int n) {
      const auto before = support::allocations();
      for (int i = 0; i < n; ++i) (void)window::on_frame(w, env, duplicate);
      return support::allocations() - before;
    };
    const auto first = count(1'000);
    const auto later = count(9'000);
    // No more per duplicate for the ten-thousandth than for the first. The count is the process's:
    // the runtime's own threads may allocate a few times meanwhile, hence the small allowance.
    EXPECT_LE(later, first * 9 + 64);
    EXPECT_LE(first, 1'000u * 4);  // the Ack's bitmap and encoding, a few allocations each
    EXPECT_EQ(w.next, 1u);
    EXPECT_EQ(w.ring.size(), 2u);
    EXPECT_EQ(w.unacked, 0u);
    sender->release();
  }
  runtime->shutdown(std::chrono::seconds(5));
}

}  // namespace window_alloc_test
