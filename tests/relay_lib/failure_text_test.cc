#include "relay_lib/failure_text.h"

#include <chrono>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "common/poison_mutex.h"

namespace relay_lib_failure_text_test {
namespace failure_text = relay_lib::failure_text;
using namespace std::chrono_literals;

TEST(RelayFailureText, TheManagedOpenTimeoutReadsAsExpiredFromTheSignedDeadlineOn) {
  const auto deadline = std::chrono::steady_clock::time_point(100s);
  EXPECT_EQ(failure_text::managed_open_timeout(deadline - 1ns, deadline), "managed transport open timed out");
  EXPECT_EQ(failure_text::managed_open_timeout(deadline, deadline), "managed packet timestamp expired before emission");
  EXPECT_EQ(failure_text::managed_open_timeout(deadline + 1s, deadline), "managed packet timestamp expired before emission");
  EXPECT_EQ(failure_text::kStreamSendTimedOut, "send_message (uni) timed out after 5s");
  EXPECT_EQ(failure_text::encryption_failed("bad key"), "Encryption failed: bad key");
}

// A caller that found its lock poisoned gives its guard back before it returns the text: the
// next reader and writer are not blocked by it.
TEST(RelayFailureText, ALockFailureReleasesTheGuardItWasGiven) {
  common::PoisonSharedMutex lock;
  lock.poison();
  {
    std::shared_lock read(lock);
    EXPECT_EQ(failure_text::lock_poisoned(read, failure_text::kRelayIdentityLock), "relay identity lock poisoned");
    EXPECT_EQ(lock.readers(), 0u);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
  }
  {
    common::PoisonWriteGuard write(lock);
    EXPECT_EQ(failure_text::lock_poisoned(write, failure_text::kRouteGraphLock), "route graph lock poisoned");
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
  }
  EXPECT_TRUE(lock.poisoned());
  std::unique_lock write(lock);
  EXPECT_EQ(failure_text::lock_poisoned(write, failure_text::kBandwidthAssignmentLock),
            "relay bandwidth assignment lock poisoned");
  EXPECT_FALSE(write.owns_lock());
}

}  // namespace relay_lib_failure_text_test
