// The four admission lanes of a host loop: admission work runs as jobs beside the loop, at most
// two in each lane; a full lane refuses a new job at once, so a flood of admission requests can
// neither pile up work nor stall the packet path.
//
//   AdmissionLanes lanes(executor);
//   if (!lanes.submit(0, admit(request))) runtime->record_activity();    // lane full: dropped unstarted
//   auto ended = co_await lanes.join_next();     // lanes 0, 1, 2, 3 asked in this order
//   co_await lanes.shutdown();                    // aborts and collects every job
//
// Lane 0: pairing frames and undecided Home admission requests; lane 1: renewals of a current
// session; lane 2: requests of refused devices; lane 3: refusals. The lanes belong to the loop's
// task alone; the jobs run as tasks of their own.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/rt/task_set.h"

namespace mesh_vpn::service {

class AdmissionLanes {
 public:
  static constexpr std::size_t kLanes = 4;
  static constexpr std::size_t kJobsPerLane = 2;
  using Outcome = common::rt::TaskSet<void>::Joined;

  explicit AdmissionLanes(const boost::asio::any_io_executor& executor);

  // Starts the job in the lane (0 to 3) unless it holds two uncollected jobs: then the job is
  // dropped unstarted and the answer is false.
  bool submit(std::size_t lane, boost::asio::awaitable<void> job);
  // Some lane holds fewer than two jobs.
  bool has_room() const;
  // Some lane holds a job (running, or finished and not collected).
  bool any_job() const;
  std::size_t jobs(std::size_t lane) const { return lanes_[lane].size(); }
  // The outcome of one finished job, lanes asked in the order 0 to 3; waits while jobs run; none
  // when every lane is empty.
  boost::asio::awaitable<std::optional<Outcome>> join_next();
  // A finished job's outcome without waiting.
  std::optional<Outcome> try_join_next();
  // Ends once some job has finished (at once when one has), taking nothing: a side of a select
  // whose loss must lose no outcome; try_join_next then takes it. Ends at once when no job runs.
  boost::asio::awaitable<void> wait_ended();
  // Aborts every job, then collects all of them, discarding their outcomes.
  boost::asio::awaitable<void> shutdown();

 private:
  std::array<common::rt::TaskSet<void>, kLanes> lanes_;
};

}  // namespace mesh_vpn::service
