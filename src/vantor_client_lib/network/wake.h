// Wake: a notification that counts how often it was raised, so that a waiter (and a test) can
// tell that a wake-up came after the state it looked at.
//
//   manager.relay_wake->notify_one();
//   auto seen = manager.relay_wake->notifications.load();
#pragma once

#include <atomic>
#include <cstdint>

#include "common/rt/notify.h"

namespace vantor_client_lib::network {

struct Wake {
  common::rt::Notify notify;
  std::atomic<std::uint64_t> notifications{0};
  void notify_one() {
    notifications.fetch_add(1, std::memory_order_relaxed);
    notify.notify_one();
  }
};

}  // namespace vantor_client_lib::network
