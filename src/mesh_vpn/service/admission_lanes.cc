#include "mesh_vpn/service/admission_lanes.h"

#include <utility>

#include "common/rt/select.h"

namespace mesh_vpn::service {

namespace {

// The lane worker's side of a job: the guard is made before the job runs and marked complete
// once it ended normally; an abort or a failure unwinds the job's own frame first, then the guard
// cancels the record the job left published.
boost::asio::awaitable<void> guarded(boost::asio::awaitable<void> job, std::shared_ptr<LaneContext> context) {
  auto work = std::move(job);
  CancelOnDrop guard(std::move(context));
  co_await std::move(work);
  guard.complete();
}

}  // namespace

void LaneContext::begin(Record record) {
  std::lock_guard lock(mutex_);
  current_ = std::move(record);
}

void LaneContext::end() {
  std::lock_guard lock(mutex_);
  current_.reset();
}

bool LaneContext::holds_record() const {
  std::lock_guard lock(mutex_);
  return current_.has_value();
}

void LaneContext::cancel_current() const {
  std::optional<common::rt::CancellationToken> token;
  {
    std::lock_guard lock(mutex_);
    if (current_) token = current_->token;
  }
  // Outside the lock: what the cancellation wakes may touch the context.
  if (token) token->cancel();
}

CancelOnDrop::~CancelOnDrop() {
  if (!completed_ && context_) context_->cancel_current();
}

AdmissionLanes::AdmissionLanes(const boost::asio::any_io_executor& executor)
    : lanes_{common::rt::TaskSet<void>(executor), common::rt::TaskSet<void>(executor), common::rt::TaskSet<void>(executor),
             common::rt::TaskSet<void>(executor)} {}

bool AdmissionLanes::submit(std::size_t lane, boost::asio::awaitable<void> job, std::shared_ptr<LaneContext> context) {
  if (lane >= kLanes || held_[lane] >= kJobsPerLane) return false;
  if (!context) context = std::make_shared<LaneContext>();
  lanes_[lane].spawn(guarded(std::move(job), std::move(context)));
  ++held_[lane];
  return true;
}

bool AdmissionLanes::has_room() const {
  for (const auto held : held_)
    if (held < kJobsPerLane) return true;
  return false;
}

bool AdmissionLanes::any_job() const {
  for (const auto held : held_)
    if (held != 0) return true;
  return false;
}

std::optional<AdmissionLanes::Outcome> AdmissionLanes::try_join_next() {
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    if (held_[lane] == 0) continue;
    if (auto ended = lanes_[lane].try_join_next()) {
      --held_[lane];
      return ended;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<AdmissionLanes::Outcome>> AdmissionLanes::join_next() {
  for (;;) {
    if (auto ended = try_join_next()) co_return ended;
    if (!any_job()) co_return std::nullopt;
    co_await wait_ended();
  }
}

boost::asio::awaitable<void> AdmissionLanes::wait_ended() {
  if (!any_job()) co_return;
  // One race of callback arms; a lane with no job never ends its arm.
  auto first = common::rt::first_of(common::rt::Race::Fixed, joinable_waiter(0), joinable_waiter(1),
                                    joinable_waiter(2), joinable_waiter(3));
  (void)co_await std::move(first);
}

boost::asio::awaitable<void> AdmissionLanes::shutdown() {
  for (auto& lane : lanes_) lane.abort_all();
  for (;;) {
    auto ended = co_await join_next();
    if (!ended) co_return;
  }
}

}  // namespace mesh_vpn::service
