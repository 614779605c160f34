#include "mesh_vpn/service/session_start.h"

#include <gtest/gtest.h>

namespace service_session_start_test {

using common::Duration;
using common::Instant;
using mesh_vpn::service::session_start::SessionStartInstant;

struct Clock {
  Instant now = Instant::now();
  common::MonotonicClock clock() {
    return [this] { return now; };
  }
  void advance(Duration d) { now = now.saturating_add(d); }
};

TEST(SessionStartInstant, MeasuresFromTheFirstMarkAndEmptiesOnTake) {
  Clock time;
  SessionStartInstant record(time.clock());
  EXPECT_EQ(record.take_elapsed(), std::nullopt);  // never marked

  record.mark();
  time.advance(Duration::from_secs(45));
  record.mark();  // the second mark of the attempt changes nothing
  time.advance(Duration::from_secs(15));
  EXPECT_EQ(record.take_elapsed(), Duration::from_secs(60));
  EXPECT_EQ(record.take_elapsed(), std::nullopt);  // a take right after a take

  record.mark();  // a new measurement
  time.advance(Duration::from_millis(250));
  EXPECT_EQ(record.take_elapsed(), Duration::from_millis(250));
}

TEST(SessionStartInstant, AClockThatStepsBackGivesZeroNotANegativeTime) {
  Clock time;
  SessionStartInstant record(time.clock());
  record.mark();
  time.now = time.now.saturating_sub(Duration::from_secs(1));
  EXPECT_EQ(record.take_elapsed(), Duration::zero());
}

}  // namespace service_session_start_test
