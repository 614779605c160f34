#include "mesh_vpn/service/sender/select_loop.h"

#include <optional>
#include <utility>

#include "common/log.h"
#include "common/rt/select.h"
#include "common/rt/task_set.h"
#include "mesh_vpn/service/sender/queue.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn::service::sender {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kSelectLoopTarget = "mesh_vpn::service::sender";

using Send = common::Result<BatchSendTotals, VpnError>;

// Waits for whichever may let the loop move on: the token, a send's end (when one is in flight),
// the class's wake-up (when a place is free). Each takes nothing, so the loser of the race loses
// nothing: the loop looks at everything again after any of them.
asio::awaitable<void> wait_for_work(const common::rt::CancellationToken& token, const common::rt::TaskSet<Send>& sends,
                                    VpnOutboundQueue& queue, std::uint8_t cls, bool completions, bool batches) {
  if (completions && batches) {
    // One race of three, not a race nested in another: the priority order is the same.
    co_await common::rt::first_of(common::rt::Race::Fixed, token.cancelled(), sends.wait_ended(), queue.notified(cls));
  } else if (completions) {
    co_await common::rt::select_biased(token.cancelled(), sends.wait_ended());
  } else {
    co_await common::rt::select_biased(token.cancelled(), queue.notified(cls));
  }
}

}  // namespace

asio::awaitable<common::Result<void, VpnError>> select_loop(BatchSendServices services,
                                                            std::shared_ptr<VpnOutboundQueue> queue,
                                                            common::rt::CancellationToken token,
                                                            std::shared_ptr<status::VpnRuntimeState> runtime,
                                                            std::uint8_t cls) {
  common::rt::TaskSet<Send> sends(co_await asio::this_coro::executor);
  BatchSendTotals totals;
  std::optional<common::Result<void, VpnError>> ended;
  while (!ended) {
    co_await common::rt::select_detail::consume_budget();
    // In priority order: the run's cancellation, a finished send, the next batch.
    if (token.is_cancelled()) {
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
    if (auto done = sends.try_join_next()) {
      if (!*done) {
        // An aborted or failed send task counts for nothing; its batch was retired undelivered.
        continue;
      }
      if (!**done) {
        ended.emplace(std::unexpected(std::move((*done)->error())));
        break;
      }
      totals += ***done;
      continue;
    }
    const bool room = sends.size() < kSendsInFlight;
    if (room) {
      auto batch = flow_queue::select_batch(queue, cls, runtime);
      if (!batch) {
        ended.emplace(std::unexpected(std::move(batch.error())));
        break;
      }
      if (*batch) {
        sends.spawn(send_batch(services.engine, services.guard, runtime, std::move(*batch)));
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
    co_await wait_for_work(token, sends, *queue, cls, !sends.empty(), room);
  }
  // What is still in flight goes unsent.
  sends.abort_all();
  co_await sends.join_all();
  co_return std::move(*ended);
}

}  // namespace mesh_vpn::service::sender
