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

}  // namespace vpn_batch_alloc_test
}  // namespace mesh_vpn::wire::vpn_batch
