#include "common/poison_mutex.h"

#include <shared_mutex>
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

TEST(PoisonSharedMutex, CountsItsReadersAndIsMarkedOnlyByAWriterLeftByAnException) {
  common::PoisonSharedMutex m;
  {
    std::shared_lock a(m);
    std::shared_lock b(m);
    EXPECT_EQ(m.readers(), 2u);
    EXPECT_FALSE(m.try_lock());
  }
  EXPECT_EQ(m.readers(), 0u);
  { common::PoisonWriteGuard write(m); }
  EXPECT_FALSE(m.poisoned());
  EXPECT_THROW(
      {
        common::PoisonWriteGuard write(m);
        throw std::runtime_error("escapes");
      },
      std::runtime_error);
  EXPECT_TRUE(m.poisoned());
  // Released early, a guard neither unlocks twice nor marks the mutex.
  {
    common::PoisonWriteGuard write(m);
    write.unlock();
    EXPECT_FALSE(write.owns_lock());
    EXPECT_TRUE(m.try_lock_shared());
    EXPECT_EQ(m.readers(), 1u);
    m.unlock_shared();
  }
  EXPECT_EQ(m.readers(), 0u);
}

}  // namespace common_poison_mutex_test
