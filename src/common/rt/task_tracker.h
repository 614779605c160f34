// TaskTracker: tasks that are never aborted and run to their own end, counted so that an owner's
// stop can close the tracker and then wait until the last of them has ended.
//
//   rt::TaskTracker tracked(executor);
//   tracked.spawn(announce(...));           // false once closed: the task is dropped unstarted
//   ...
//   tracked.close();
//   co_await tracked.wait();                // every task spawned before the close has ended
//
// A spawn and a close racing each other are ordered by one lock: the task is either refused or
// counted before the close, so a wait after the close never misses it. A task that throws ends
// like one that returns; its error is dropped. Every member may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace common::rt {

class TaskTracker {
 public:
  struct State;

  explicit TaskTracker(boost::asio::any_io_executor executor);
  TaskTracker(const TaskTracker&) = delete;
  TaskTracker& operator=(const TaskTracker&) = delete;

  // Starts `task` on the executor and counts it until it ends; refused (false, never started)
  // once the tracker is closed.
  bool spawn(boost::asio::awaitable<void> task);
  // Refuses later spawns; the running tasks go on. A second close does nothing.
  void close();
  bool closed() const;
  // Tracked tasks not yet ended.
  std::size_t size() const;
  // Completes once the tracker is closed and holds no running task; no deadline.
  boost::asio::awaitable<void> wait() const;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace common::rt
