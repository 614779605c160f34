#include "common/rt/task_set.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "common/rt/deadline.h"

namespace common::rt::task_set_detail {

namespace asio = boost::asio;

Registry::Started Registry::start_locked(const asio::any_io_executor& executor) {
  const std::uint64_t id = next_id_++;
  Entry entry{deadline_detail::serialised(executor), std::make_shared<asio::cancellation_signal>()};
  Started started{id, entry.strand, entry.signal};
  running_.emplace(id, std::move(entry));
  return started;
}

bool Registry::begin_locked(std::uint64_t id) {
  auto it = running_.find(id);
  if (it == running_.end()) return true;
  it->second.started = true;
  return it->second.aborted;
}

bool Registry::end_locked(std::uint64_t id) {
  auto it = running_.find(id);
  if (it == running_.end()) return false;
  const bool aborted = it->second.aborted;
  running_.erase(it);
  return aborted;
}

void Registry::abort_all() {
  std::vector<std::pair<asio::any_io_executor, std::shared_ptr<asio::cancellation_signal>>> targets;
  {
    std::lock_guard lock(mutex);
    for (auto& [id, entry] : running_) {
      if (entry.aborted) continue;
      entry.aborted = true;
      if (entry.started) targets.emplace_back(entry.strand, entry.signal);
    }
  }
  // A task whose body has not started yet is only marked: its body sees the mark and ends at once.
  // Emitting into it instead would reach Asio's spawn entry point before our body runs, which then
  // throws past the body (the task would never be counted as ended) and out of the executor.
  // The signal is emitted on the task's strand, never while the task runs on another thread.
  for (auto& [strand, signal] : targets) {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  }
}

void Registry::launch(Started started, asio::awaitable<void> run) {
  auto& slot_owner = *started.signal;
  // The completion handler keeps the signal alive as long as the task may use its slot.
  asio::co_spawn(started.strand, std::move(run),
                 asio::bind_cancellation_slot(slot_owner.slot(), [signal = started.signal](std::exception_ptr) {}));
}

TaskFailure Registry::failure_of(std::exception_ptr e, bool aborted) {
  // Whatever a task throws once it was asked to stop is its abort.
  if (aborted) return {TaskFailure::Kind::Aborted, {}};
  std::string message = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    message = x.what();
  } catch (...) {
  }
  return {TaskFailure::Kind::Failed, std::move(message)};
}

}  // namespace common::rt::task_set_detail
