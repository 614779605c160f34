// The thread's blocks: taken on one thread and given back on another at the same moment, a block
// never has two holders and no pool is corrupted; a thread keeps no more than its bound, however
// many blocks it is given back.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/rt/block_pool.h"
#include "common/rt/notify.h"

namespace common_rt_block_pool_test {

namespace rt = common::rt;
namespace pool = common::rt::block_pool;

// Sizes in every class, at a class's edges and one above the largest class.
constexpr std::array<std::size_t, 9> kSizes{1, 64, 65, 200, 512, 1025, 4096, pool::kLargestClass, pool::kLargestClass + 1};

struct Item {
  void* block = nullptr;
  std::size_t size = 0;
  std::uint64_t stamp = 0;
  std::unique_ptr<rt::Notify> notify;
  std::optional<rt::Notify::Waiter> waiter;
};

// One direction of the hand-over: batches of items from one thread to the other.
class Lane {
 public:
  void push(std::vector<Item> batch) {
    {
      std::lock_guard lock(mutex_);
      batches_.push_back(std::move(batch));
    }
    ready_.notify_one();
  }
  std::vector<Item> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !batches_.empty(); });
    std::vector<Item> batch = std::move(batches_.front());
    batches_.pop_front();
    return batch;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<Item>> batches_;
};

// Stamps the block's first and last bytes (a block given to two holders at once is stamped by
// the other too, and found so by its checker); all of it is written, so that the address
// sanitizer sees any block shorter than asked.
void stamp(Item& item) {
  std::memset(item.block, 0xa5, item.size);
  std::memcpy(item.block, &item.stamp, std::min(item.size, sizeof item.stamp));
  if (item.size >= 2 * sizeof item.stamp)
    std::memcpy(static_cast<unsigned char*>(item.block) + item.size - sizeof item.stamp, &item.stamp, sizeof item.stamp);
}
bool intact(const Item& item) {
  std::uint64_t first = 0, last = item.stamp;
  std::memcpy(&first, item.block, std::min(item.size, sizeof first));
  if (item.size >= 2 * sizeof last)
    std::memcpy(&last, static_cast<const unsigned char*>(item.block) + item.size - sizeof last, sizeof last);
  const std::uint64_t mask = item.size >= sizeof first ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * item.size)) - 1;
  return (first & mask) == (item.stamp & mask) && last == item.stamp;
}

// Each thread makes blocks (and every so often a notify with a registered waiter) and hands them
// to the other in batches, which checks, notifies and frees them, both at once, 100,000 times
// each way.
TEST(BlockPool, BlocksMadeOnOneThreadAndFreedOnAnotherAtTheSameMomentKeepEveryPoolSound) {
  constexpr std::uint64_t kItems = 100'000, kBatch = 50;
  Lane to_second, to_first;
  std::atomic<std::uint64_t> broken{0}, unnotified{0};
  std::array<std::size_t, 2> kept{};
  auto side = [&](int me, Lane& out, Lane& in) {
    for (std::uint64_t i = 0; i < kItems; i += kBatch) {
      std::vector<Item> made(kBatch);
      for (std::uint64_t j = 0; j < kBatch; ++j) {
        Item& m = made[j];
        m.size = kSizes[(i + j) % kSizes.size()];
        m.block = rt::pool_allocate(m.size);
        m.stamp = (i + j) * 2 + static_cast<std::uint64_t>(me);
        stamp(m);
        if (j % 16 == 0) {
          m.notify = std::make_unique<rt::Notify>();
          m.waiter.emplace(m.notify->waiter());
        }
      }
      out.push(std::move(made));
      for (Item& got : in.pop()) {
        if (!intact(got)) broken.fetch_add(1);
        if (got.notify) {
          got.notify->notify_waiters();
          if (!got.waiter->notified()) unnotified.fetch_add(1);
          got.waiter.reset();
          got.notify.reset();  // the notify's memory goes to this thread's blocks
        }
        rt::pool_deallocate(got.block, got.size);
      }
    }
    kept[static_cast<std::size_t>(me)] = pool::kept_on_this_thread();
  };
  std::thread first(side, 0, std::ref(to_second), std::ref(to_first));
  std::thread second(side, 1, std::ref(to_first), std::ref(to_second));
  first.join();
  second.join();
  EXPECT_EQ(broken.load(), 0u);
  EXPECT_EQ(unnotified.load(), 0u);
  const std::size_t classes = 8;
  for (auto k : kept) EXPECT_LE(k, classes * pool::kKeptPerClass);
}

// A thread that only gives back blocks others took keeps at most its bound of each class; the
// rest go back to the heap, and what it keeps goes when it ends (the leak checker would tell).
TEST(BlockPool, AThreadGivenBackManyBlocksKeepsNoMoreThanItsBound) {
  constexpr std::size_t kBlocks = 1'000;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back(rt::pool_allocate(300));
  std::size_t kept = 0;
  std::thread freeing([&] {
    for (void* b : blocks) rt::pool_deallocate(b, 300);
    kept = pool::kept_on_this_thread();
  });
  freeing.join();
  EXPECT_EQ(kept, pool::kKeptPerClass);
}

}  // namespace common_rt_block_pool_test
