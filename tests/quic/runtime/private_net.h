// A thread in a network namespace of its own, for tests that change the loopback device (a
// queueing discipline that keeps a sender's datagrams, so that its socket fills up). Sockets
// made on the thread belong to the namespace and are used from any thread afterwards.
#pragma once

#include <sched.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quic_runtime_test {

class PrivateNet {
 public:
  // Nothing when the process may not make a namespace.
  static std::unique_ptr<PrivateNet> create() {
    std::unique_ptr<PrivateNet> net(new PrivateNet);
    bool made = false;
    net->run([&] { made = ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0; });
    if (!made) return nullptr;
    return net;
  }
  ~PrivateNet() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Runs `job` on the namespace's thread and waits for it.
  void run(std::function<void()> job) {
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([&] {
        job();
        std::lock_guard l(mutex_);
        done = true;
        changed_.notify_all();
      });
    }
    changed_.notify_all();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done; });
  }
  // A shell command run inside the namespace; true when it succeeded.
  bool shell(const std::string& command) {
    bool ok = false;
    run([&] { ok = std::system(command.c_str()) == 0; });
    return ok;
  }

 private:
  PrivateNet() : thread_([this] { loop(); }) {}
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quic_runtime_test
