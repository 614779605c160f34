// SessionStartInstant: when the current Home session started running, so that the service
// start-up can tell, once the session has ended, how long it stayed up (a session that ran a
// minute or more resets the readmission delay). Shared by the start-up's loop of attempts and
// each attempt's session; always held through a shared handle.
//
//   auto started = std::make_shared<SessionStartInstant>();
//   started->mark();                           // the session runs (a second mark changes nothing)
//   auto ran = started->take_elapsed();        // after the attempt; empties the record
//   if (ran && ran->secs() >= 60) delay = 1 s;
//
// Either operation may run on any thread; one lock serialises them, clock reading included.
#pragma once

#include <mutex>
#include <optional>

#include "common/duration.h"
#include "common/instant.h"

namespace mesh_vpn::service::session_start {

class SessionStartInstant {
 public:
  explicit SessionStartInstant(common::MonotonicClock clock = common::Instant::now) : clock_(std::move(clock)) {}
  SessionStartInstant(const SessionStartInstant&) = delete;
  SessionStartInstant& operator=(const SessionStartInstant&) = delete;

  // Sets the start to now unless one is set already: the first mark since the record was created
  // or last emptied stands.
  void mark();
  // The time since the mark (zero rather than negative), leaving the record empty; none when
  // nothing was marked.
  std::optional<common::Duration> take_elapsed();

 private:
  common::MonotonicClock clock_;
  std::mutex mutex_;
  std::optional<common::Instant> start_;
};

}  // namespace mesh_vpn::service::session_start
