// A batch's encode costs its frame alone once its thread is warm (the builder and its offsets
// were made again for every batch before). Counted with the replaced global operator new (this
// executable alone) and, under the address sanitizer, every allocation of the thread.
#include <atomic>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "mesh_vpn/wire/vpn_batch.h"
#include "support/allocation_counter.h"

namespace mesh_vpn::wire::vpn_batch {
namespace vpn_batch_alloc_test {

using Bytes = std::vector<std::uint8_t>;

TEST(VpnBatchAllocations, AnEncodeOnceWarmCostsItsFrameAlone) {
  constexpr int kCounted = 1'000;
  const std::vector<std::vector<Bytes>> batches{{Bytes(92, 0x45)}, std::vector<Bytes>(32, Bytes(1500, 0x45)),
                                                {Bytes(60, 0x45), Bytes(1400, 0x45)}};
  for (const auto& batch : batches) ASSERT_TRUE(encode(batch));  // the thread's room, at its largest

  std::atomic<std::uint64_t> tally{0}, every{0};
  support::count_thread_into(&tally, &every);
  std::size_t bytes = 0;
  for (int i = 0; i < kCounted; ++i) {
    auto frame = encode(batches[static_cast<std::size_t>(i) % batches.size()]);
    ASSERT_TRUE(frame);
    bytes += frame->size();
  }
  support::count_thread_into(nullptr);
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(tally.load(), static_cast<std::uint64_t>(kCounted));
  if (support::counts_every_allocation()) {
    EXPECT_EQ(every.load(), static_cast<std::uint64_t>(kCounted));
  }
}

// A reader that decodes batch after batch into the room it keeps allocates nothing once the room
// is at its largest, reads the same views as decode, and keeps no view of an earlier batch when a
// frame is refused.
TEST(VpnBatchAllocations, ADecodeIntoKeptRoomCostsNothingAndARefusedFrameLeavesNoViewBehind) {
  constexpr int kCounted = 1'000;
  std::vector<Bytes> frames;
  for (const auto& batch : {std::vector<Bytes>{Bytes(92, 0x45)}, std::vector<Bytes>(32, Bytes(1500, 0x45)),
                            std::vector<Bytes>{Bytes(60, 0x45), Bytes(1400, 0x45)}})
    frames.push_back(*encode(batch));
  std::vector<std::span<const std::uint8_t>> room;
  ASSERT_TRUE(decode_into(frames[1], room));

  std::atomic<std::uint64_t> tally{0}, every{0};
  support::count_thread_into(&tally, &every);
  for (int i = 0; i < kCounted; ++i) {
    const auto& frame = frames[static_cast<std::size_t>(i) % frames.size()];
    ASSERT_TRUE(decode_into(frame, room));
    ASSERT_FALSE(room.empty());
    ASSERT_GE(room.front().data(), frame.data());
    ASSERT_LE(room.back().data() + room.back().size(), frame.data() + frame.size());
  }
  support::count_thread_into(nullptr);
  EXPECT_EQ(tally.load(), 0u);
  if (support::counts_every_allocation()) {
    EXPECT_EQ(every.load(), 0u);
  }

  for (const auto& frame : frames) {
    ASSERT_TRUE(decode_into(frame, room));
    auto views = decode(frame);
    ASSERT_TRUE(views);
    ASSERT_EQ(room.size(), views->size());
    for (std::size_t i = 0; i < room.size(); ++i) {
      EXPECT_EQ(room[i].data(), (*views)[i].data());
      EXPECT_EQ(room[i].size(), (*views)[i].size());
    }
  }
  // Cut short, and no batch at all.
  Bytes cut(frames[1].begin(), frames[1].begin() + static_cast<std::ptrdiff_t>(frames[1].size() / 2));
  for (const Bytes& refused : {cut, Bytes(4, 0)}) {
    ASSERT_TRUE(decode_into(frames[1], room));
    EXPECT_FALSE(decode_into(refused, room));
    EXPECT_TRUE(room.empty());
  }
}

}  // namespace vpn_batch_alloc_test
}  // namespace mesh_vpn::wire::vpn_batch
