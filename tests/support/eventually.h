// A bounded wait for a condition that another thread makes true: polls it until it holds or the
// limit passes. For waits on a real clock only; a test that moves a manual clock waits for the
// sleeper instead (support/test_clock.h).
//
//   ASSERT_TRUE(support::eventually([&] { return member.available(); }));
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace support {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace support
