// The file-transfer engine's timing check.
#include <gtest/gtest.h>

#include "vantor_client_lib/file_transfer/timings.h"

namespace file_transfer_timings_test {

namespace ft = vantor_client_lib::file_transfer;
using common::Duration;

TEST(TransferTimings, TheSharingLinksPassAndEachBrokenRuleFails) {
  const Duration ns = Duration::from_nanos(1);
  auto with = [](std::size_t position, Duration value) {
    auto t = ft::TransferTimings::sharing_link();
    t.durations[position - 1] = value;
    return t;
  };
  auto five_and_six = [](Duration fifth, Duration sixth) {
    auto t = ft::TransferTimings::sharing_link();
    t.durations[4] = fifth;
    t.durations[5] = sixth;
    return t;
  };
  struct Case {
    std::string name;
    ft::TransferTimings timings;
    bool valid;
  };
  const std::vector<Case> cases{
      {"sharing link", ft::TransferTimings::sharing_link(), true},
      {"sixth zero", with(6, Duration::zero()), false},
      {"sixth zero, all else at its largest", [] {
         ft::TransferTimings t;
         t.durations.fill(ft::kMaxTiming);
         t.durations[5] = Duration::zero();
         return t;
       }(), false},
      {"fifth and sixth equal", five_and_six(Duration::from_secs(1), Duration::from_secs(1)), true},
      {"sixth one ns above fifth", five_and_six(Duration::from_secs(1), Duration::from_secs(1).saturating_add(ns)), false},
      {"seventh one ns below fifth", with(7, Duration::from_secs(2).saturating_sub(ns)), false},
      {"seventh equal to fifth", with(7, Duration::from_secs(2)), true},
      {"exactly a day", with(2, ft::kMaxTiming), true},
      {"a day and 1 ns", with(2, ft::kMaxTiming.saturating_add(ns)), false},
      {"a day and 1 s", with(10, Duration::from_secs(86'401)), false},
      {"the largest duration", with(1, Duration::max()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.timings.validate();
    EXPECT_EQ(result.has_value(), c.valid);
    if (!result) {
      EXPECT_EQ(result.error().text(), "file transfer timings are inconsistent or out of range");
    }
  }
}

}  // namespace file_transfer_timings_test
