#include "common/poison_mutex.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace common_poison_mutex_test {

TEST(PoisonMutex, OnlyAnExceptionLeavingAGuardedSectionMarksIt) {
  common::PoisonMutex m;
  { common::PoisonGuard hold(m); }
  { std::lock_guard plain(m); }
  EXPECT_FALSE(m.poisoned());
  // An exception thrown and caught inside the section does not count.
  {
    common::PoisonGuard hold(m);
    try {
      throw std::runtime_error("inner");
    } catch (const std::exception&) {
    }
  }
  EXPECT_FALSE(m.poisoned());
  // A guard taken while another exception is already unwinding counts only its own.
  try {
    struct Unwinder {
      common::PoisonMutex& m;
      ~Unwinder() { common::PoisonGuard hold(m); }
    } unwinder{m};
    throw std::runtime_error("outer");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(m.poisoned());
  EXPECT_THROW(
      {
        common::PoisonGuard hold(m);
        throw std::runtime_error("escapes");
      },
      std::runtime_error);
  EXPECT_TRUE(m.poisoned());
  EXPECT_TRUE(m.try_lock());  // still usable as a lock; the mark stays
  m.unlock();
  EXPECT_TRUE(common::PoisonGuard(m).poisoned());
}

}  // namespace common_poison_mutex_test
