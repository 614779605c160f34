// An in-process stand-in for the managed send that file-transfer lanes send through: it records
// each frame it delivers and can hold sends until released, fail them, drop them (success that
// delivers nothing) or throw from them, one scripted behaviour per coming send.
//
//   auto sender = std::make_shared<support::FrameSenderDouble>();
//   sender->hold();                                   // sends wait from now on
//   sender->script({Next::Fail, Next::Throw});        // the next two sends; then Deliver
//   ASSERT_TRUE(sender->wait_for_held(1));
//   sender->release();
//   ASSERT_TRUE(sender->wait_for_delivered(3));
//
// Every wait is bounded (10 s).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/rt/notify.h"
#include "vantor_client_lib/file_transfer/lanes/lanes.h"

namespace support {

class FrameSenderDouble final : public vantor_client_lib::file_transfer::lanes::FrameSender {
 public:
  enum class Next { Deliver, Fail, Drop, Throw };
  struct Sent {
    std::string peer;
    std::vector<std::uint8_t> frame;
  };

  boost::asio::awaitable<common::Result<void, common::Error>> send(const std::string& peer,
                                                                 std::vector<std::uint8_t> frame) override {
    for (;;) {
      auto waiter = gate_.waiter();
      {
        std::lock_guard lock(mutex_);
        if (!held_) break;
        ++waiting_;
      }
      changed_.notify_all();
      co_await waiter.wait();
      std::lock_guard lock(mutex_);
      --waiting_;
    }
    Next next = Next::Deliver;
    {
      std::lock_guard lock(mutex_);
      ++attempts_;
      if (!script_.empty()) {
        next = script_.front();
        script_.pop_front();
      }
      if (next == Next::Deliver) delivered_.push_back({peer, std::move(frame)});
    }
    changed_.notify_all();
    switch (next) {
      case Next::Deliver:
      case Next::Drop: co_return common::Result<void, common::Error>{};
      case Next::Fail: co_return std::unexpected(common::Error("relay send failed"));
      case Next::Throw: throw std::runtime_error("send double threw");
    }
    co_return common::Result<void, common::Error>{};
  }

  void script(std::initializer_list<Next> next) {
    std::lock_guard lock(mutex_);
    script_.insert(script_.end(), next.begin(), next.end());
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    gate_.notify_waiters();
  }

  std::vector<Sent> delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  std::size_t attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  bool wait_for_delivered(std::size_t n) const {
    return wait([&] { return delivered_.size() >= n; });
  }
  bool wait_for_attempts(std::size_t n) const {
    return wait([&] { return attempts_ >= n; });
  }
  bool wait_for_held(std::size_t n) const {
    return wait([&] { return waiting_ >= n; });
  }

 private:
  template <typename P>
  bool wait(P&& done) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), done);
  }

  common::rt::Notify gate_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Next> script_;
  std::vector<Sent> delivered_;
  std::size_t attempts_ = 0;
  std::size_t waiting_ = 0;
  bool held_ = false;
};

}  // namespace support
