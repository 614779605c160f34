#include "mesh_vpn/service/sender/select_loop.h"

#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/log.h"
#include "common/rt/race.h"
#include "common/rt/select.h"
#include "common/rt/task_set.h"
#include "mesh_vpn/service/sender/queue.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn::service::sender {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kSelectLoopTarget = "mesh_vpn::service::sender";

using Send = common::Result<BatchSendTotals, VpnError>;
// A batch's send as a sender takes it: the whole send, or the rest of one begun on the loop's turn.
using Sending = asio::awaitable<Send>;

// A first-in first-out list that keeps its room, so that steady hand-offs cost no allocation (a
// deque makes and frees a block every few entries, every other one for an outcome's size). The
// taken front is dropped when the list runs empty, or when it is most of the list.
template <typename T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  void push_back(T item) { items_.push_back(std::move(item)); }
  T take_front() {
    T item = std::move(items_[head_++]);
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= 16 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return item;
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }
  void swap(Fifo& other) noexcept {
    items_.swap(other.items_);
    std::swap(head_, other.head_);
  }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

// The loop's long-lived senders and what passes between them and the loop. A sender takes the
// sends the loop hands it one at a time and reports each send's outcome, so a batch costs no
// task of its own; senders are started only while every one is busy (at most one per place).
// Shared with the senders, which may run on strands of their own.
struct Senders {
  std::mutex mutex;
  Fifo<Sending> handed;                         // behind `mutex`: sends no sender took yet
  Fifo<std::optional<Send>> done;               // behind `mutex`: nullopt for a send that threw
  // Behind `mutex`: the loop waits for any send's end (it has no place free), not only for one
  // that failed; and how many of `done` failed or threw.
  bool wants_every_end = false;
  std::size_t failures = 0;
  bool loop_set_every_end = false;  // the loop's own: what it last set `wants_every_end` to
  common::rt::Notify work;                            // a send was handed
  common::rt::Notify finished;                        // a send the loop waits for ended

  std::optional<Sending> take_handed() {
    std::lock_guard lock(mutex);
    if (handed.empty()) return std::nullopt;
    return handed.take_front();
  }
  std::optional<std::optional<Send>> take_done() {
    std::lock_guard lock(mutex);
    if (done.empty()) return std::nullopt;
    std::optional<std::optional<Send>> next(done.take_front());
    if (!*next || !**next) --failures;
    return next;
  }
  // A send's end that the loop must look at now: a failure, or any end while it has no place free.
  bool has_end_to_take() {
    std::lock_guard lock(mutex);
    return failures > 0 || (wants_every_end && !done.empty());
  }
  // Only the loop writes the flag, so it knows what it wrote last and takes the lock only to
  // change it.
  void set_wants_every_end(bool every) {
    if (every == loop_set_every_end) return;
    std::lock_guard lock(mutex);
    wants_every_end = every;
    loop_set_every_end = every;
  }
  // A send's outcome, for the loop to take. A send that went is taken at the loop's next look, so
  // it wakes the loop only when the loop waits for a place; one that failed or threw always does.
  void report(std::optional<Send> sent) {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      const bool failed = !sent || !*sent;
      if (failed) ++failures;
      wake = failed || wants_every_end;
      done.push_back(std::move(sent));
    }
    if (wake) finished.notify_waiters();
  }
};

// Runs `first`, then each send handed to it, until it is aborted.
asio::awaitable<void> run_sender(std::shared_ptr<Senders> senders, Sending first) {
  std::optional<Sending> sending(std::move(first));
  for (;;) {
    if (!sending) {
      auto handed = senders->work.waiter();  // registered before the look: no hand-off is missed
      sending = senders->take_handed();
      if (!sending) {
        co_await handed.wait();
        continue;
      }
    }
    std::optional<Send> sent;
    try {
      auto running = std::move(*sending);
      sending.reset();
      sent.emplace(co_await std::move(running));
    } catch (...) {
      // A send that threw counts for nothing; its batch was retired undelivered.
    }
    sending.reset();
    // Aborted, the sender takes no further batch (one may start and complete without waiting).
    // (Named first: g++ 12 miscompiles a co_await in a condition.)
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    senders->report(std::move(sent));
  }
}

// Waits for whichever may let the loop move on: the run's cancellation (the loop's kept wait), a
// send's end (when one is in flight: with a place free only a failed one, since a send that went
// changes nothing the loop would do now and is taken at its next look), the class's wake-up (when
// a place is free). Each takes nothing, so the loser of the race loses nothing: the loop looks at
// everything again after any of them. Every arm is a callback wait, so a wait costs no coroutine
// per arm.
asio::awaitable<void> wait_for_work(common::rt::KeptWait& cancelled, Senders& senders, VpnOutboundQueue& queue,
                                    std::uint8_t cls, bool completions, bool batches) {
  namespace arm = common::rt::arm;
  senders.set_wants_every_end(!batches);
  auto ended =
      arm::when([&senders] { return senders.finished.waiter(); }, [&senders] { return senders.has_end_to_take(); });
  // (Named values: g++ 12 destroys temporaries inside a co_await twice.)
  if (completions && batches) {
    // One race of three, not a race nested in another: the priority order is the same.
    auto woken = queue.waiter(cls);
    auto first = common::rt::first_of(common::rt::Race::Fixed, arm::kept(cancelled), std::move(ended),
                                      arm::notified(woken));
    (void)co_await std::move(first);
  } else if (completions) {
    auto first = common::rt::select_biased(arm::kept(cancelled), std::move(ended));
    (void)co_await std::move(first);
  } else {
    auto woken = queue.waiter(cls);
    auto first = common::rt::select_biased(arm::kept(cancelled), arm::notified(woken));
    (void)co_await std::move(first);
  }
}

}  // namespace

asio::awaitable<common::Result<void, VpnError>> select_loop(BatchSendServices services,
                                                            std::shared_ptr<VpnOutboundQueue> queue,
                                                            common::rt::CancellationToken token,
                                                            std::shared_ptr<status::VpnRuntimeState> runtime,
                                                            std::uint8_t cls) {
  common::rt::TaskSet<void> workers(co_await asio::this_coro::executor);
  auto senders = std::make_shared<Senders>();
  std::size_t in_flight = 0;  // batches handed and not yet reported
  BatchSendTotals totals;
  std::optional<common::Result<void, VpnError>> ended;
  // The run's cancellation loses nearly every wait of the loop: its wait stays registered from
  // one to the next.
  auto cancelled = common::rt::KeptWait::cancelled(token);
  while (!ended) {
    if (common::rt::race_detail::budget_spent()) {
      auto yielding = common::rt::race_detail::yield_now();
      co_await std::move(yielding);
    }
    // In priority order: the run's cancellation, a finished send, the next batch.
    if (token.is_cancelled()) {
      // The sends that went before the stop count in its line, also those not taken yet.
      while (auto done = senders->take_done()) {
        --in_flight;
        if (*done && **done) totals += ***done;
      }
      if (auto closed = queue->close(*runtime); !closed) {
        ended.emplace(std::unexpected(std::move(closed.error())));
        break;
      }
      common::log::info(kSelectLoopTarget, "VPN packet batching stopped",
                        {{"batches", totals.batches},
                         {"packets", totals.packets},
                         {"ip_bytes", totals.ip_bytes},
                         {"encoded_bytes", totals.encoded_bytes}});
      ended.emplace();
      break;
    }
    // A sender ends only when aborted: nothing of its outcome counts.
    while (workers.try_join_next()) {
    }
    // Only a send handed to a sender ends in `done`, and each counts in `in_flight` until taken.
    if (auto done = in_flight > 0 ? senders->take_done() : std::nullopt) {
      --in_flight;
      if (!*done) {
        // A send that threw counts for nothing; its batch was retired undelivered.
        continue;
      }
      if (!**done) {
        ended.emplace(std::unexpected(std::move((*done)->error())));
        break;
      }
      totals += ***done;
      continue;
    }
    const bool room = in_flight < kSendsInFlight;
    if (room) {
      auto batch = flow_queue::select_batch(queue, cls, runtime);
      if (!batch) {
        ended.emplace(std::unexpected(std::move(batch.error())));
        break;
      }
      if (*batch) {
        // With no send in flight the batch is sent on the loop's own turn, so one that need not
        // wait costs no hand-off and cannot overtake another; a send that waits, and every batch
        // behind one in flight, goes to a sender, in the order selected.
        std::optional<Sending> handing;
        if (in_flight == 0) {
          std::optional<common::rt::NowOrRest<Send>> now;
          try {
            now.emplace(send_batch_now(services.engine, services.guard, runtime, *batch));
          } catch (...) {
            // A send that threw counts for nothing; its batch was retired undelivered.
            continue;
          }
          if (auto* done = common::rt::now_outcome(*now)) {
            if (!*done) {
              ended.emplace(std::unexpected(std::move(done->error())));
              break;
            }
            totals += **done;
            continue;
          }
          if (auto* rest = common::rt::now_rest(*now)) handing.emplace(std::move(*rest));
        }
        if (!handing) handing.emplace(send_batch(services.engine, services.guard, runtime, std::move(*batch)));
        // A sender that is free (or about to be) takes it; else one more starts with it.
        if (workers.size() > in_flight) {
          {
            std::lock_guard lock(senders->mutex);
            senders->handed.push_back(std::move(*handing));
          }
          senders->work.notify_one();
        } else {
          workers.spawn(run_sender(senders, std::move(*handing)));
        }
        ++in_flight;
        continue;
      }
      auto stopped = queue->is_stopped();
      if (!stopped) {
        ended.emplace(std::unexpected(std::move(stopped.error())));
        break;
      }
      if (*stopped) {
        ended.emplace();
        break;
      }
    }
    co_await wait_for_work(cancelled, *senders, *queue, cls, in_flight > 0, room);
  }
  // What is still in flight or handed goes unsent.
  workers.abort_all();
  co_await workers.join_all();
  {
    Fifo<Sending> unsent;
    {
      std::lock_guard lock(senders->mutex);
      unsent.swap(senders->handed);
      senders->done.clear();
    }
  }
  co_return std::move(*ended);
}

}  // namespace mesh_vpn::service::sender
