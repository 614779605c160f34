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
//
// Every job runs with a lane context and a CancelOnDrop guard: work that a job hands on beyond
// its own frame is published as the context's current record, and a job that goes without having
// completed (aborted by the shutdown, or failed) cancels that record's token.
//
//   auto context = std::make_shared<LaneContext>();
//   lanes.submit(0, job(context), context);     // the job: context->begin({token}) ... end()
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/rt/cancellation.h"
#include "common/rt/task_set.h"

namespace mesh_vpn::service {

// What an admission job is working on now, as its lane knows it: the record of the work in
// progress, whose token that work watches. The job sets and clears it.
class LaneContext {
 public:
  struct Record {
    common::rt::CancellationToken token;
  };
  // `record` becomes the current one (replacing an earlier one).
  void begin(Record record);
  // None is current any more.
  void end();
  bool holds_record() const;
  // Cancels the current record's token, if there is one.
  void cancel_current() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Record> current_;
};

// The guard an admission job carries for its whole run: going without its completion mark, it
// cancels the record its lane context holds then; a completed job cancels nothing. A moved-from
// guard cancels nothing either.
class CancelOnDrop {
 public:
  explicit CancelOnDrop(std::shared_ptr<LaneContext> context) : context_(std::move(context)) {}
  CancelOnDrop(CancelOnDrop&& other) noexcept
      : completed_(other.completed_), context_(std::exchange(other.context_, nullptr)) {}
  CancelOnDrop& operator=(CancelOnDrop&&) = delete;
  ~CancelOnDrop();
  // The completion mark, set once the job has ended normally.
  void complete() { completed_ = true; }

 private:
  bool completed_ = false;
  std::shared_ptr<LaneContext> context_;
};

// One user at a time (the host loop, or a step run in its place under its turn's lock): the jobs
// each lane holds are counted in place, so that the loop's looks at the lanes take no lock while
// no job runs.
class AdmissionLanes {
 public:
  static constexpr std::size_t kLanes = 4;
  static constexpr std::size_t kJobsPerLane = 2;
  using Outcome = common::rt::TaskSet<void>::Joined;

  explicit AdmissionLanes(const boost::asio::any_io_executor& executor);

  // Starts the job in the lane (0 to 3) unless it holds two uncollected jobs: then the job is
  // dropped unstarted and the answer is false. The job runs under a CancelOnDrop guard of
  // `context` (none: a context of its own, which nobody else sees).
  bool submit(std::size_t lane, boost::asio::awaitable<void> job, std::shared_ptr<LaneContext> context = nullptr);
  // Some lane holds fewer than two jobs.
  bool has_room() const;
  // Some lane holds a job (running, or finished and not collected).
  bool any_job() const;
  std::size_t jobs(std::size_t lane) const { return held_[lane]; }
  // The outcome of one finished job, lanes asked in the order 0 to 3; waits while jobs run; none
  // when every lane is empty.
  boost::asio::awaitable<std::optional<Outcome>> join_next();
  // A finished job's outcome without waiting.
  std::optional<Outcome> try_join_next();
  // Ends once some job has finished (at once when one has), taking nothing: a side of a select
  // whose loss must lose no outcome; try_join_next then takes it. Ends at once when no job runs.
  boost::asio::awaitable<void> wait_ended();
  // The callback arm of a race (common/rt/race.h) that ends once a job of `lane` has finished,
  // taking nothing; never for a lane that holds no job. The lanes must outlive the race.
  auto joinable_waiter(std::size_t lane) const { return lanes_[lane].joinable_waiter(); }
  // Aborts every job, then collects all of them, discarding their outcomes.
  boost::asio::awaitable<void> shutdown();

 private:
  std::array<common::rt::TaskSet<void>, kLanes> lanes_;
  // The jobs each lane holds: started and not yet collected (its task set's size).
  std::array<std::size_t, kLanes> held_{};
};

}  // namespace mesh_vpn::service
