#include "mesh_vpn/service/admission_lanes.h"

#include <vector>

#include "common/rt/select.h"

namespace mesh_vpn::service {

namespace {

// Ends once any of the waits ends.
boost::asio::awaitable<void> first_of(std::vector<boost::asio::awaitable<void>> waits, std::size_t from) {
  if (from + 1 == waits.size()) {
    co_await std::move(waits[from]);
    co_return;
  }
  auto head = std::move(waits[from]);
  auto rest = first_of(std::move(waits), from + 1);
  (void)co_await common::rt::select_random(std::move(head), std::move(rest));
}

}  // namespace

AdmissionLanes::AdmissionLanes(const boost::asio::any_io_executor& executor)
    : lanes_{common::rt::TaskSet<void>(executor), common::rt::TaskSet<void>(executor), common::rt::TaskSet<void>(executor),
             common::rt::TaskSet<void>(executor)} {}

bool AdmissionLanes::submit(std::size_t lane, boost::asio::awaitable<void> job) {
  if (lane >= kLanes || lanes_[lane].size() >= kJobsPerLane) return false;
  lanes_[lane].spawn(std::move(job));
  return true;
}

bool AdmissionLanes::has_room() const {
  for (const auto& lane : lanes_)
    if (lane.size() < kJobsPerLane) return true;
  return false;
}

bool AdmissionLanes::any_job() const {
  for (const auto& lane : lanes_)
    if (!lane.empty()) return true;
  return false;
}

std::optional<AdmissionLanes::Outcome> AdmissionLanes::try_join_next() {
  for (auto& lane : lanes_)
    if (auto ended = lane.try_join_next()) return ended;
  return std::nullopt;
}

boost::asio::awaitable<std::optional<AdmissionLanes::Outcome>> AdmissionLanes::join_next() {
  for (;;) {
    if (auto ended = try_join_next()) co_return ended;
    std::vector<boost::asio::awaitable<void>> waits;
    for (auto& lane : lanes_)
      if (!lane.empty()) waits.push_back(lane.wait_ended());
    if (waits.empty()) co_return std::nullopt;
    co_await first_of(std::move(waits), 0);
  }
}

boost::asio::awaitable<void> AdmissionLanes::wait_ended() {
  std::vector<boost::asio::awaitable<void>> waits;
  for (auto& lane : lanes_)
    if (!lane.empty()) waits.push_back(lane.wait_ended());
  if (waits.empty()) co_return;
  co_await first_of(std::move(waits), 0);
}

boost::asio::awaitable<void> AdmissionLanes::shutdown() {
  for (auto& lane : lanes_) lane.abort_all();
  for (;;) {
    auto ended = co_await join_next();
    if (!ended) co_return;
  }
}

}  // namespace mesh_vpn::service
