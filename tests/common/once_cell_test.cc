/*
 * Checks that a OnceCell is filled at most once, whether by get_or_init or by set, and that a
 * failed initialisation can be tried again.
 */
#include "common/once_cell.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace common_once_cell_test {

TEST(OnceCell, ManyFirstReadersAtOnceRunOneInitialisation) {
  common::OnceCell<int> cell;
  std::atomic<int> runs{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<int> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Each thread writes its own element of a vector sized beforehand, so the results need no
      // lock. The sleep inside keeps the initialisation running while other threads arrive.
      seen[i] = cell.get_or_init([&] {
        ++runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 42;
      });
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (int v : seen) EXPECT_EQ(v, 42);
  EXPECT_FALSE(cell.set(7));
  EXPECT_EQ(*cell.get(), 42);
}

TEST(OnceCell, AThrowingInitialisationLeavesTheCellEmpty) {
  common::OnceCell<int> cell;
  EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(cell.get_or_init([] { return 3; }), 3);
}

}  // namespace common_once_cell_test
